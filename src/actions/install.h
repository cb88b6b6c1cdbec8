// The install action: puts the package's files into a game folder from the mod's original ZIP
// archive, under an install journal that always lists every file it may have created, so that a
// failure, or a process killed half-way, can be rolled back file by file.
#pragma once

#include "backend/records.h"

namespace qn {

// The backend action "install": checks the request, the game folder, that no install is recorded
// (or that the journal is an "installed" one of an earlier release, which it then upgrades, see
// below) and the archive, stages and verifies every file in a private temporary folder, then copies them
// into the game folder one at a time, each journalled before it is created and hashed as it is
// copied ("Arquivo interno inválido: <path>" when the bytes are not the ones checked). The game
// folder is opened once, right after it is validated, without following a link (Folder::openExact),
// and every file operation goes through that handle. On success the result
// carries the message, the game folder, status "installed", the number of files and the game's
// build; on failure it is empty and the error's text is the message (after the first journal
// write, followed by what the rollback did).
//
// Over an earlier release's journal it stages and checks the archive as always (a path the
// journal names may exist), then refuses, naming the file and writing nothing, when a journalled
// file is changed, absent or unreadable ("Atualização de <old> para <new> recusada: ..."); then,
// under the journal, it deletes the old files the new release does not ship, replaces the changed
// ones and adds the new ones; the message is "Cliente atualizado de <old> para <new>: <n> arquivos
// instalados. Cliente experimental, não homologado.".
Outcome install(const Context& context, const Request& request);

}  // namespace qn
