// The install action: puts the package's files into a game folder from the mod's original ZIP
// archive, under an install journal that always lists every file it may have created, so that a
// failure, or a process killed half-way, can be rolled back file by file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/records.h"
#include "install/manifest.h"
#include "install/zip.h"
#include "platform/error.h"
#include "platform/hashing.h"
#include "platform/platform.h"

namespace qn {

// The test server's IPv4 address written into the generated client configuration; fixed when the
// program is built (CMake option QUENLOR_SERVER_IP).
extern const std::string_view kServerIp;

// Whether a test user name is 1 to 24 ASCII letters, digits or "_", with nothing else at all (no
// space or line break at either end; the name is never trimmed).
bool validUserName(std::string_view user);

// The generated client configuration for a user name: six lines, each ended by a line feed, with
// the name, kServerIp and port 40000.
std::string clientConfig(std::string_view user);

// Whether bytes are a client configuration this launcher generates: clientConfig of a valid user
// name, with kServerIp, exactly.
bool generatedConfig(std::string_view bytes);

// The SHA-256 and byte count of a journalled file read from its start, as verify and rollback
// compare them with its entry. bin/WitcherOnline/config.xml counts only when its bytes are a
// configuration this launcher generates (generatedConfig; at most the longest one is read), and
// gives an error of kind invalid otherwise: a journal written by hand cannot make a player's own
// config.xml pass for the launcher's.
HashResult hashInstalled(File& file, const Entry& entry);

// Copies an archive entry's stream into a new staging file, the child name of the staging folder
// (created exclusively, mode 0600), and checks it against its manifest entry. At most the manifest size plus one byte is read, so a
// longer entry shows up, and the last read always asks for more than an entry of the right length
// holds, which drives the stream to its end, where the ZIP reader checks the length and CRC-32. A
// read, decompression, CRC-32 or size fault gives "Arquivo interno inválido: <path>"; creating,
// writing or closing the staging file gives the platform's error. The bytes go to hashing as they
// are read, and the digest is finished there against the entry's: a mismatch is hashing's to
// report (HashPipe::firstMismatch), after this returns.
Expected<void> stageEntry(Reader& stream, const Entry& entry, const Folder& staging, const std::string& name,
                          HashPipe& hashing);

// The mod's archive, open for the whole install, with its directory.
struct OpenArchive {
  std::unique_ptr<File> file;  // in one place for as long as digest reads it
  std::uint64_t size = 0;
  std::vector<ZipEntry> entries;
  // Every entry that is not a folder, by its exact name (case and separators count): its index in entries.
  std::map<std::string, std::size_t> lookup;
  // The archive's SHA-256 against the package's, computed meanwhile on a thread of its own; last,
  // so that it stops before the file closes.
  std::optional<FileDigest> digest;
};

// Opens the archive named by the user's text (white space, then double quotes trimmed from both
// ends), checks its size against the package, starts computing its SHA-256 (see
// requireArchiveDigest) and reads its directory: a folder, anything but a regular file or another
// size gives "O arquivo não corresponde ao tamanho do ZIP original <version>.", two entries that
// are not folders with one name "Entrada duplicada"; a failed open the platform's error, an
// unreadable directory the ZIP reader's. Any of the last three only once the SHA-256 is known to
// be the package's: otherwise the SHA-256 message wins, as the archive is read for nothing else.
Expected<OpenArchive> openArchive(std::string_view text, const Package& package);

// Waits for the archive's SHA-256: "SHA256 incorreto. Use o ZIP original <version> validado."
// (the package's version) when the archive could not be read whole or its digest is another;
// otherwise nothing. Every way out of an install between openArchive and the end of
// stageArchive passes here first, so its failures are those of checks made in this order.
Expected<void> requireArchiveDigest(OpenArchive& archive, const Package& package);

// Stages every file of the package into the staging folder (the one with manifest index i in the
// file named i), in manifest order, after checking that its target below the open game folder can
// be reached without a link (reachTarget) and does not exist yet ("Arquivo existente: <path>.
// Nenhum arquivo foi instalado."); an entry
// that is absent or no regular file gives "Entrada ausente/inválida: <path>". Each entry's SHA-256
// is computed on a second thread while the next ones inflate, and the archive's own SHA-256
// (requireArchiveDigest) is awaited before this returns: the failure given is always the first
// in the order archive, then entries in manifest order, each check of an entry in stageEntry's
// order, and either thread's failure stops the staging at once.
// bin/WitcherOnline/config.xml is only checked and its file holds the generated configuration for
// user instead. Every staging file is reached through the staging folder's handle. Returns
// the staged list: the entries that the game folder's files must match (for config.xml the
// generated file's digest and size).
// A path that journalled names (the files of an earlier release being upgraded) may exist.
Expected<std::vector<Entry>> stageArchive(OpenArchive& archive, const Folder& game, const Package& package,
                                          const std::string& user, const Folder& staging,
                                          const std::vector<Entry>& journalled = {});

// The prefix of the staging folders' names in the temporary folder; random digits follow it.
inline constexpr std::string_view kStagingPrefix = "quenlor-launcher-";

// Removes the staging folders that earlier installs left in the temporary folder (a killed one
// leaves its own): every entry named kStagingPrefix and digits that is a real folder loses the
// files in it and is then removed. A link of such a name is never followed, nor a folder inside
// one entered; what cannot be removed stays, without an error: a folder an elevated run left, with
// its protected access list, is passed over by an unelevated run and removed by the next elevated
// one. Called while the operation lock is held, so no other install of this user is staging.
void removeStaleStaging(const std::string& temporary);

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
