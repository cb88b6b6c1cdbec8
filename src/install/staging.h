// Staging: the mod's original archive checked against the package and every file of the package
// copied out of it, checked, into a private staging folder, before anything reaches the game
// folder; and the copy through the hashing buffers that the commit into the game folder shares.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/manifest.h"
#include "install/zip.h"
#include "platform/error.h"
#include "platform/hashing.h"
#include "platform/platform.h"

namespace qn {

// What a copy through the hashing buffers did; the source's and the destination's failures are
// told apart, because they mean different things to the user (a bad archive entry, a full disk).
struct Copied {
  std::int64_t count = 0;
  std::optional<Error> readError;
  std::optional<Error> writeError;
  bool stopped = false;  // given up because stop said so
};

// Copies from into to (when given), reading at most limit bytes, each piece into one of hashing's
// buffers, queued there for the current digest before it is written. Reading stops at the end of
// the source or at the limit, whichever comes first, or as soon as stop() is true (a check running
// on another thread failed, which makes the rest of the copy useless); an empty stop never stops.
Copied copyLimited(Reader& from, File* to, std::int64_t limit, HashPipe& hashing,
                   const std::function<bool()>& stop = {});

// How much of a file of the given size to read: one byte more, so that a longer one shows up.
std::int64_t oneMoreThan(std::int64_t size);

// "Arquivo interno inválido: <path>", kind other.
Error invalidEntry(const Entry& entry);

// Copies an archive entry's stream into a new staging file, the child name of the staging folder
// (created exclusively, mode 0600), and checks it against its manifest entry. At most the manifest
// size plus one byte is read, so a longer entry shows up, and the last read always asks for more
// than an entry of the right length holds, which drives the stream to its end, where the ZIP
// reader checks the length and CRC-32. A read, decompression, CRC-32 or size fault gives "Arquivo
// interno inválido: <path>"; creating, writing or closing the staging file gives the platform's
// error; stop as in copyLimited ("Cópia interrompida: <path>"). The bytes go to hashing as they are
// read, and the digest is finished there against the entry's: a mismatch is hashing's to report
// (HashPipe::firstMismatch), after this returns.
Expected<void> stageEntry(Reader& stream, const Entry& entry, const Folder& staging, const std::string& name,
                          HashPipe& hashing, const std::function<bool()>& stop = {});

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

// error, unless the archive's SHA-256 is not the package's: then that, the check made first.
Error archiveFirst(OpenArchive& archive, const Package& package, const Error& error);

// Stages every file of the package into the staging folder (the one with manifest index i in the
// file named i), in manifest order, after checking that its target below the open game folder can
// be reached without a link (reachTarget) and does not exist yet ("Arquivo existente: <path>.
// Nenhum arquivo foi instalado."); an entry that is absent or no regular file gives "Entrada
// ausente/inválida: <path>". Each entry's SHA-256 is computed on a second thread while the next
// ones inflate, and the archive's own SHA-256 (requireArchiveDigest) is awaited before this
// returns: the failure given is always the first in the order archive, then entries in manifest
// order, each check of an entry in stageEntry's order, and either thread's failure stops the
// staging at once. bin/WitcherOnline/config.xml is only checked and its file holds the generated
// configuration for user instead. Every staging file is reached through the staging folder's
// handle. Returns the staged list: the entries that the game folder's files must match (for
// config.xml the generated file's digest and size). A path that journalled names (the files of an
// earlier release being upgraded) may exist.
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

}  // namespace qn
