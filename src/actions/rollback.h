// Rollback: takes out of the game folder exactly the journalled files that are still as the
// launcher wrote them, and nothing else. Folders are never removed.
#pragma once

#include "backend/records.h"
#include "install/journal.h"
#include "install/manifest.h"
#include "platform/platform.h"

namespace qn {

// Rolls back the files of a record: each entry whose file still has the recorded SHA-256 and size
// is deleted (a read-only one too) through the handle it was hashed through, and a regular file
// that an install killed during its copy left under the entry's partial name is deleted with it;
// a missing file is dropped; an entry that is no file of known or of its earlier releases (knownEntry), a refused
// path, a file of another size, a changed or unreadable file and a failed deletion are preserved.
// Then the journal in context.configFolder is deleted (nothing preserved) or rewritten as
// "rollback-partial" with the preserved entries. The result carries the record's game folder, the
// status, the number of files removed and the preserved paths in changed; the error is set only
// when the journal could not be settled. Every file is reached from root, the record's game folder
// opened once; when it could not be opened nothing is looked at, the journal stays as it is and
// the error says so ("Pasta do jogo inacessível; ..."). A partial file is taken only for a record
// whose status is "installing".
Outcome rollbackRecord(const Context& context, const Record& record, const Expected<Folder>& root,
                       const Package& known = loadedPackage());
// The same with the record's game folder opened by Folder::openExact.
Outcome rollbackRecord(const Context& context, const Record& record, const Package& known = loadedPackage());

// The backend action "rollback": checks that the game is closed, reads the journal and runs
// rollbackRecord on it when the request names the journal's game folder. Refusals before that
// leave the result empty; the journal's own folder out of reach is refused as rollbackRecord
// refuses it ("Pasta do jogo inacessível; ..."), not as a folder without the game.
Outcome rollback(const Context& context, const Request& request);

}  // namespace qn
