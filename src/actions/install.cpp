#include "actions/install.h"

#include <array>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "actions/rollback.h"
#include "game/folder.h"
#include "game/probes.h"
#include "install/history.h"
#include "install/journal.h"
#include "install/paths.h"
#include "install/zip.h"
#include "platform/hashing.h"
#include "platform/sha256.h"
#include "platform/text.h"

#ifndef QN_SERVER_IP
#error "QN_SERVER_IP must be set by the build (CMake option QUENLOR_SERVER_IP)"
#endif

namespace qn {

const std::string_view kServerIp = QN_SERVER_IP;

namespace {

constexpr std::size_t kMaxUserName = 24;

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
// on another thread failed, which makes the rest of the copy useless).
template <class Stop>
Copied copyLimited(Reader& from, File* to, std::int64_t limit, HashPipe& hashing, Stop stop) {
  Copied copied;
  while (copied.count < limit) {
    if (stop()) {
      copied.stopped = true;
      break;
    }
    std::span<char> buffer = hashing.buffer();
    auto room = static_cast<std::size_t>(std::min<std::int64_t>(buffer.size(), limit - copied.count));
    auto n = from.read(buffer.first(room));
    if (!n) {
      copied.readError = n.error();
      break;
    }
    if (*n == 0) break;
    std::string_view bytes(buffer.data(), *n);
    // Queued first, so that the digest of these bytes runs while they are written.
    hashing.push(*n);
    if (to != nullptr) {
      if (auto written = to->write(bytes); !written) {
        copied.writeError = written.error();
        break;
      }
    }
    copied.count += static_cast<std::int64_t>(*n);
  }
  return copied;
}

Error message(std::string text) { return Error(ErrorKind::other, std::move(text)); }

Error invalidEntry(const Entry& entry) { return message("Arquivo interno inválido: " + entry.path); }

// error, unless the archive's SHA-256 is not the package's: then that, the check made first.
Error archiveFirst(OpenArchive& archive, const Package& package, const Error& error) {
  if (auto digest = requireArchiveDigest(archive, package); !digest) return digest.error();
  return error;
}

// How much of a file of the given size to read: one byte more, so that a longer one shows up.
std::int64_t oneMoreThan(std::int64_t size) {
  return size < std::numeric_limits<std::int64_t>::max() ? size + 1 : size;
}

// The archive text as the user may have pasted it: white space around, then quotes around (the
// Explorer's "Copy as path" adds them).
std::string trimArchiveText(std::string_view text) {
  std::string_view trimmed = trimSpace(text);
  while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

// The SHA-256 of bytes held in memory, as lower-case hexadecimal.
Expected<std::string> digestOf(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  auto digest = hash.finish();
  if (!digest) return fail(digest.error());
  return hexDigest(*digest);
}

// Reads an archive entry's stream into the staging file (or, without one, only reads it) and
// checks it against its manifest entry, as stageEntry tells; the digest is hashing's to compare.
template <class Stop>
Expected<void> readChecked(Reader& stream, const Entry& entry, File* file, HashPipe& hashing, Stop stop) {
  Copied copied = copyLimited(stream, file, oneMoreThan(entry.size), hashing, stop);
  hashing.finish(entry.sha256);
  auto closed = file != nullptr ? file->close() : Expected<void>{};
  // Given up for another check's failure, which is the one to report: see settled in stageArchive.
  if (copied.stopped) return fail(message("Cópia interrompida: " + entry.path));
  // The staging folder's own faults (a full disk) are the platform's to tell; only what comes out
  // of the archive makes the entry invalid.
  if (copied.writeError) return fail(*copied.writeError);
  if (!closed) return fail(closed.error());
  if (copied.readError || copied.count != entry.size) return fail(invalidEntry(entry));
  return {};
}

// Writes the generated client configuration as the staging file name, in place of the archive's
// copy, which is only checked, and returns the entry the game folder's file must then match: the
// digest of the bytes generated, not of what the staging file holds by the time it is read again.
Expected<Entry> generateClientConfig(const Folder& staging, const std::string& name, const std::string& user) {
  const std::string bytes = clientConfig(user);
  auto file = staging.createFile(name, 0600);
  if (!file) return fail(file.error());
  if (auto written = file->write(bytes); !written) return fail(written.error());
  if (auto closed = file->close(); !closed) return fail(closed.error());
  auto digest = digestOf(bytes);
  if (!digest) return fail(digest.error());
  return Entry{std::string(kClientConfigPath), *digest, static_cast<std::int64_t>(bytes.size())};
}

// stageEntry, with stop as in copyLimited.
template <class Stop>
Expected<void> stageChecked(Reader& stream, const Entry& entry, const Folder& staging, const std::string& name,
                            HashPipe& hashing, Stop stop) {
  auto file = staging.createFile(name, 0600);
  if (!file) return fail(file.error());
  return readChecked(stream, entry, &*file, hashing, stop);
}

Error existingFile(const Entry& entry) {
  return message("Arquivo existente: " + entry.path + ". Nenhum arquivo foi instalado.");
}

// Fails with "Arquivo existente: <path>. ..." when a file, or anything but a folder, stands where
// a folder on the way to a manifest path belongs (bin/x64 as a file): the commit could not make
// that folder and would stop after it had written other files. reachTarget reports such a file
// as an absent folder, as the system does. An absent folder on the way ends the walk: nothing
// below it exists.
Expected<void> requireFoldersOnTheWay(const Folder& root, const Entry& entry) {
  Folder current;
  const Folder* at = &root;
  std::string_view rest = entry.path;
  for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    const std::string_view name = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
    auto info = at->describeChild(name);
    if (!info) {
      if (info.error().kind() == ErrorKind::notExist) return {};
      return fail(info.error());
    }
    if (unsafeLink(*info)) return fail(ErrorKind::link, "Link ou reparse point bloqueado: " + at->childPath(name));
    if (!info->directory) return fail(existingFile(entry));
    auto next = at->openFolder(name);
    if (!next) return fail(next.error());
    current = std::move(*next);
    at = &current;
  }
  return {};
}

// Fails when the target of a manifest path exists below the open game folder, or cannot be
// reached without a link: "Arquivo existente: <path>. Nenhum arquivo foi instalado." (also for a
// file where one of its folders belongs), the link message, or the platform's error. An absent
// file or folder on the way is what it should be.
Expected<void> requireAbsent(const Folder& root, const Entry& entry) {
  auto place = reachTarget(root, entry.path, false);
  if (!place) {
    if (place.error().kind() == ErrorKind::notExist) return requireFoldersOnTheWay(root, entry);
    return fail(place.error());
  }
  auto existing = place->folder.describeChild(place->name);
  if (!existing) {
    if (existing.error().kind() == ErrorKind::notExist) return {};
    return fail(existing.error());
  }
  if (unsafeLink(*existing))
    return fail(ErrorKind::link, "Link ou reparse point bloqueado: " + place->folder.childPath(place->name));
  return fail(existingFile(entry));
}

// Copies one staged file into the game folder. The entry is journalled before its file is
// created, so that whenever the file exists the journal lists it, even if the process is killed
// between the two steps; an entry whose file was never created is dropped by a later rollback as
// missing. The file is reached from the game folder's handle one folder at a time, never through a
// link, and written under its partial name, which only the launcher uses, then renamed into place
// without replacing anything: a kill during the copy leaves a partial file that the rollback takes
// away, never a short file under the entry's own name. record is the journal as it stands on disk
// and grows by this entry. hashing has every digest it was given compared as expected.
Expected<void> commitEntry(const Context& context, const Folder& root, Record& record, const Entry& entry,
                           const Folder& staging, const std::string& stagingName, HashPipe& hashing) {
  auto place = reachTarget(root, entry.path, true);
  if (!place) return fail(place.error());
  auto source = staging.openFile(stagingName);
  if (!source) return fail(source.error());

  record.files.push_back(entry);
  if (auto journalled = writeRecord(context.configFolder, record.game, record.status, record.files); !journalled) {
    // The journal on disk is still the previous one, without this entry.
    record.files.pop_back();
    return journalled;
  }
  const std::string partial = partialName(place->name);
  auto created = place->folder.createFile(partial, 0644);
  if (!created) {
    // Whatever stands under the partial name is not ours: the rollback must not count it among
    // the install's files.
    record.files.pop_back();
    return fail(created.error());
  }
  // Hashed as it is copied, from the very buffers written, on the hashing thread while the next
  // piece is read: the staging folder lies where other programs of the user can write, so what is
  // committed must be shown to be the bytes checked, not taken on trust.
  Copied copied = copyLimited(*source, &*created, oneMoreThan(entry.size), hashing, [] { return false; });
  hashing.finish(entry.sha256);
  (void)source->close();
  bool ok = !copied.writeError;
  bool intact = !hashing.firstMismatch() && !copied.readError && copied.count == entry.size;
  if (ok && !intact) {
    // Not the checked bytes: never given the entry's name. The entry stays journalled, and the
    // rollback finds nothing under its name.
    (void)place->folder.removeOpen(*created, partial);
    (void)created->close();
    return fail(invalidEntry(entry));
  }
  if (ok) ok = created->flush().has_value();
  if (ok) {
    auto renamed = place->folder.renameOpen(*created, partial, place->name);
    if (!renamed && renamed.error().kind() == ErrorKind::alreadyExists) {
      // A file appeared under the entry's name since staging: never written over, not ours.
      (void)place->folder.removeOpen(*created, partial);
      (void)created->close();
      record.files.pop_back();
      return fail(renamed.error());
    }
    ok = renamed.has_value();
    // On disk under its own name before the next file's journal entry and bytes are written.
    if (ok) ok = place->folder.flushRename(*created, place->name).has_value();
    if (!ok) (void)place->folder.removeOpen(*created, renamed ? place->name : partial);
  } else {
    // Deleted through the handle that wrote it, whatever its name leads to by now.
    (void)place->folder.removeOpen(*created, partial);
  }
  bool closed = created->close().has_value();
  if (ok && !closed) {
    // In place but not known to be whole: taken away again through the same folder.
    if (auto written = place->folder.openFile(place->name, true); written) {
      (void)place->folder.removeOpen(*written, place->name);
      (void)written->close();
    }
  }
  // The entry stays journalled; the rollback finds its file gone and passes over it.
  if (!ok || !closed) return fail(message("Falha de gravação: " + entry.path));
  return {};
}

// Writes the staged files into the game folder under the journal, which says "installing" from
// the first write on and "installed" after the last file, every file reached from root.
Expected<void> commitAll(const Context& context, const Folder& root, Record& record, const std::vector<Entry>& staged,
                         const Folder& staging) {
  HashPipe hashing;
  for (std::size_t k = 0; k < staged.size(); ++k) {
    if (auto done = commitEntry(context, root, record, staged[k], staging, std::to_string(k), hashing); !done)
      return done;
  }
  record.status = std::string(kStatusInstalled);
  if (auto written = writeRecord(context.configFolder, record.game, record.status, record.files); !written) {
    record.status = std::string(kStatusInstalling);  // the journal on disk still says so
    return written;
  }
  return {};
}

// The failure handler of the commit: rolls back what the record lists and appends the outcome to
// the error.
Error rolledBack(const Context& context, const Expected<Folder>& root, const Record& record, const Error& error) {
  Outcome undone = rollbackRecord(context, record, root);
  if (undone.error) return error.wrapped("", "; rollback: " + undone.error->text());
  return error.wrapped("", "; " + undone.result.message);
}

// ---------------------------------------------------------------------------------------------
// The install over an earlier release: the journal of an install of one of the manifest's earlier
// packages is taken over and brought to this package's files.

Error journalExists() { return message("Instalação registrada; verifique ou reverta antes de reinstalar."); }

// The journal this install upgrades: none when there is no journal; the journal when it says
// "installed" for this game folder and lists exactly the files of one earlier release (earlier
// names it); the refusal of any other journal, of whatever status, content or folder.
Expected<std::optional<Record>> journalToUpgrade(const Context& context, const std::string& game,
                                                 const Package& package, const Package*& earlier) {
  auto journal = recordExists(context.configFolder);
  if (!journal) return fail(journal.error());
  if (!*journal) return std::optional<Record>();
  auto record = readRecord(context.configFolder);
  if (!record || record->status != kStatusInstalled || !samePath(record->game, game)) return fail(journalExists());
  earlier = earlierRelease(package, record->files);
  if (earlier == nullptr) return fail(journalExists());
  return std::optional<Record>(std::move(*record));
}

// The refusal of an upgrade over a journalled file that is not as the earlier release wrote it.
Error upgradeRefused(const Package& package, const Package& earlier, const std::string& what) {
  return message("Atualização de " + earlier.version + " para " + package.version + " recusada: " + what +
                 " Nenhum arquivo foi alterado.");
}

// Whether the file of a journal entry is on disk as the journal says: "" when it is, otherwise
// why not, naming the entry's path. Reached from root without following a link; never written.
std::string journalledFileFault(const Folder& root, const Entry& entry) {
  auto place = reachTarget(root, entry.path, false);
  if (!place) {
    if (place.error().kind() == ErrorKind::notExist) return entry.path + " está ausente.";
    return entry.path + " não pôde ser lido (" + place.error().text() + ").";
  }
  auto file = place->folder.openFile(place->name);
  if (!file) {
    if (file.error().kind() == ErrorKind::notExist) return entry.path + " está ausente.";
    return entry.path + " não pôde ser lido (" + file.error().text() + ").";
  }
  const std::string changed = entry.path + " foi alterado desde a instalação.";
  // A file of another size is changed; reading it whole would only cost time.
  if (auto info = file->describe(); info && info->size != entry.size) return changed;
  HashResult hash = hashInstalled(*file, entry);
  (void)file->close();
  // A configuration the launcher did not generate is the player's own: changed, not unreadable.
  if (!hash.ok() && hash.error->kind() == ErrorKind::invalid) return changed;
  if (!hash.ok()) return entry.path + " não pôde ser lido (" + hash.error->text() + ").";
  if (hash.digest != entry.sha256 || hash.count != entry.size) return changed;
  return {};
}

// Checks, before anything is written, that every file the journal lists is on disk unchanged: a
// file the player changed, removed or locked refuses the upgrade, naming it.
Expected<void> requireJournalledIntact(const Folder& root, const Record& record, const Package& package,
                                       const Package& earlier) {
  for (const Entry& entry : record.files) {
    if (std::string fault = journalledFileFault(root, entry); !fault.empty())
      return fail(upgradeRefused(package, earlier, fault));
  }
  return {};
}

// Deletes the file of a journal entry of the earlier release, through the handle it was hashed
// through, if it still holds the journalled bytes; an absent file is already what is wanted.
Expected<void> removeJournalled(const Folder& root, const Entry& entry) {
  auto place = reachTarget(root, entry.path, false);
  if (!place) return place.error().kind() == ErrorKind::notExist ? Expected<void>{} : fail(place.error());
  auto file = place->folder.openFile(place->name, true);
  if (!file) return file.error().kind() == ErrorKind::notExist ? Expected<void>{} : fail(file.error());
  HashResult hash = hashInstalled(*file, entry);
  if (!hash.ok() || hash.digest != entry.sha256 || hash.count != entry.size) {
    (void)file->close();
    return fail(message("Arquivo alterado durante a atualização: " + entry.path));
  }
  auto removed = place->folder.removeOpen(*file, place->name);
  // Without POSIX semantics the deletion happens when this handle closes.
  (void)file->close();
  return removed;
}

// Brings the game folder from the earlier release's files to the staged ones under the journal,
// which says "installing" from the first change on: files the new release does not ship are
// deleted, then each staged file is kept when the journal already holds it byte for byte, or
// written as a fresh install writes it, after the earlier release's file at its path is deleted.
// An entry always leaves the journal after its file is gone, and a new one enters it before its
// file is created, so a journal left by a kill lists every file either release has on disk, each
// with the bytes it has; it never names one path twice. At the end the journal holds exactly the
// staged entries, in their order, and says "installed".
Expected<void> commitUpgrade(const Context& context, const Folder& root, Record& record,
                             const std::vector<Entry>& staged, const Folder& staging) {
  HashPipe hashing;
  std::set<std::string> shipped;
  for (const Entry& entry : staged) shipped.insert(entry.path);
  for (std::size_t i = 0; i < record.files.size();) {
    if (shipped.contains(record.files[i].path)) {
      ++i;
      continue;
    }
    if (auto removed = removeJournalled(root, record.files[i]); !removed) return removed;
    record.files.erase(record.files.begin() + static_cast<std::ptrdiff_t>(i));
    if (auto written = writeRecord(context.configFolder, record.game, record.status, record.files); !written)
      return written;
  }
  for (std::size_t k = 0; k < staged.size(); ++k) {
    auto old = std::find_if(record.files.begin(), record.files.end(),
                            [&](const Entry& entry) { return entry.path == staged[k].path; });
    if (old != record.files.end()) {
      if (*old == staged[k]) continue;
      if (auto removed = removeJournalled(root, *old); !removed) return removed;
      // Left in the journal on disk until the new entry replaces it there: a file that is gone is
      // passed over by a rollback.
      record.files.erase(old);
    }
    if (auto done = commitEntry(context, root, record, staged[k], staging, std::to_string(k), hashing); !done)
      return done;
  }
  record.files = staged;
  record.status = std::string(kStatusInstalled);
  if (auto written = writeRecord(context.configFolder, record.game, record.status, record.files); !written) {
    record.status = std::string(kStatusInstalling);  // the journal on disk still says so
    return written;
  }
  return {};
}

// The upgrade's commit and its result, once the archive is staged: the journalled files are
// checked before anything is written, and a failure after the first journal write is rolled
// back, every file of either release that the journal lists included.
Outcome installUpgrade(const Context& context, const Expected<Folder>& root, Record record,
                       const std::vector<Entry>& staged, const Folder& staging, const Package& package,
                       const Package& earlier) {
  if (auto intact = requireJournalledIntact(*root, record, package, earlier); !intact) return {{}, intact.error()};
  record.status = std::string(kStatusInstalling);
  if (auto first = writeRecord(context.configFolder, record.game, record.status, record.files); !first)
    return {{}, first.error()};
  if (auto committed = commitUpgrade(context, *root, record, staged, staging); !committed)
    return {{}, rolledBack(context, root, record, committed.error())};
  const auto count = static_cast<std::int64_t>(record.files.size());
  Result result;
  result.message = "Cliente atualizado de " + earlier.version + " para " + package.version + ": " +
                   std::to_string(count) + " arquivos instalados. Cliente experimental, não homologado.";
  result.game = record.game;
  result.status = std::string(kStatusInstalled);
  result.count = count;
  result.build = gameBuild(record.game);
  return {std::move(result), std::nullopt};
}

}  // namespace

bool validUserName(std::string_view user) {
  if (user.empty() || user.size() > kMaxUserName) return false;
  for (char c : user) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::string clientConfig(std::string_view user) {
  std::string text = "<?xml version=\"1.0\"?>\n<Config>\n\t<Username>";
  text += user;
  text += "</Username>\n\t<ServerIP>";
  text += kServerIp;
  text += "</ServerIP>\n\t<Port>40000</Port>\n</Config>\n";
  return text;
}

bool generatedConfig(std::string_view bytes) {
  constexpr std::string_view kOpen = "<Username>";
  constexpr std::string_view kClose = "</Username>";
  std::size_t start = bytes.find(kOpen);
  if (start == std::string_view::npos) return false;
  start += kOpen.size();
  std::size_t end = bytes.find(kClose, start);
  if (end == std::string_view::npos) return false;
  std::string_view user = bytes.substr(start, end - start);
  return validUserName(user) && bytes == clientConfig(user);
}

HashResult hashInstalled(File& file, const Entry& entry) {
  if (entry.path != kClientConfigPath) return hashReader(file);
  const std::size_t longest = clientConfig(std::string(kMaxUserName, '_')).size();
  auto bytes = readWholeFile(file, longest);
  if (!bytes) return HashResult{.error = bytes.error()};
  if (!generatedConfig(*bytes))
    return HashResult{.error = Error(ErrorKind::invalid, "Configuração que o launcher não gerou: " + file.path())};
  auto digest = digestOf(*bytes);
  if (!digest) return HashResult{.error = digest.error()};
  return HashResult{.digest = *digest, .count = static_cast<std::int64_t>(bytes->size())};
}

Expected<void> stageEntry(Reader& stream, const Entry& entry, const Folder& staging, const std::string& name,
                          HashPipe& hashing) {
  return stageChecked(stream, entry, staging, name, hashing, [] { return false; });
}

Expected<OpenArchive> openArchive(std::string_view text, const Package& package) {
  const Error wrongSize = message("O arquivo não corresponde ao tamanho do ZIP original " + package.version + ".");
  const std::string path = trimArchiveText(text);
  auto file = File::open(path, File::Mode::read);
  if (!file) {
    // Windows refuses to open a folder as a file (and the POSIX substitute does the same), but a
    // folder is no ZIP of the right size, and saying so helps the user more than "access denied".
    if (auto info = statPath(path); info && info->directory) return fail(wrongSize);
    return fail(file.error());
  }
  auto info = file->describe();
  if (!info || !info->regular || info->size != package.size) return fail(wrongSize);
  OpenArchive archive{std::make_unique<File>(std::move(*file)), static_cast<std::uint64_t>(info->size), {}, {}, {}};
  // Computed while the directory is read and the entries are staged, into the program's own
  // staging folder only: nothing reaches the game folder before it is known to be the package's.
  archive.digest.emplace(*archive.file, package.sha256);
  auto entries = readZipDirectory(*archive.file, archive.size);
  if (!entries) return fail(archiveFirst(archive, package, entries.error()));
  archive.entries = std::move(*entries);
  auto index = zipFileIndex(archive.entries);
  if (!index) return fail(archiveFirst(archive, package, index.error()));
  archive.lookup = std::move(*index);
  return archive;
}

Expected<void> requireArchiveDigest(OpenArchive& archive, const Package& package) {
  if (!archive.digest->matches())
    return fail(message("SHA256 incorreto. Use o ZIP original " + package.version + " validado."));
  return {};
}

Expected<std::vector<Entry>> stageArchive(OpenArchive& archive, const Folder& game, const Package& package,
                                          const std::string& user, const Folder& staging,
                                          const std::vector<Entry>& journalled) {
  HashPipe hashing;
  // The failure to give when staging stops at entry `at` for error: the checks the single-threaded
  // order makes before it (the archive's SHA-256, the digests of the entries before it) come first.
  auto settled = [&](std::size_t at, const Error& error) -> Error {
    auto bad = hashing.firstMismatch();
    return archiveFirst(archive, package, bad && *bad < at ? invalidEntry(package.files[*bad]) : error);
  };
  auto stop = [&] { return archive.digest->failed() || hashing.mismatched(); };
  std::vector<Entry> staged;
  staged.reserve(package.files.size());
  for (std::size_t i = 0; i < package.files.size(); ++i) {
    const Entry& entry = package.files[i];
    const bool owned = std::any_of(journalled.begin(), journalled.end(),
                                   [&](const Entry& file) { return file.path == entry.path; });
    if (!owned) {
      if (auto absent = requireAbsent(game, entry); !absent) return fail(settled(i, absent.error()));
    }
    auto found = zipFile(archive.entries, archive.lookup, entry.path);
    if (!found) return fail(settled(i, found.error()));
    auto stream = openZipEntry(*archive.file, archive.size, **found);
    if (!stream) return fail(settled(i, stream.error()));
    const std::string name = std::to_string(i);
    // The client configuration's own bytes are generated: the archive's copy is only checked.
    const bool generate = entry.path == kClientConfigPath;
    // The entry's stream is closed after the staging file, on every way out.
    auto copied = generate ? readChecked(**stream, entry, nullptr, hashing, stop)
                           : stageChecked(**stream, entry, staging, name, hashing, stop);
    stream->reset();
    if (!copied) return fail(settled(i, copied.error()));
    if (generate) {
      auto generated = generateClientConfig(staging, name, user);
      if (!generated) return fail(settled(i, generated.error()));
      staged.push_back(std::move(*generated));
    } else {
      staged.push_back(entry);
    }
  }
  if (auto digest = requireArchiveDigest(archive, package); !digest) return fail(digest.error());
  if (auto bad = hashing.firstMismatch()) return fail(invalidEntry(package.files[*bad]));
  return staged;
}

void removeStaleStaging(const std::string& temporary) {
  auto folder = Folder::open(temporary);
  if (!folder) return;
  auto names = folder->list();
  if (!names) return;
  for (const std::string& name : *names) {
    std::string_view digits(name);
    if (!digits.starts_with(kStagingPrefix)) continue;
    digits.remove_prefix(kStagingPrefix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    {
      auto staging = folder->openFolder(name);
      if (!staging) continue;  // a link named like a staging folder among them
      auto entries = staging->list();
      if (!entries) continue;
      // A staging folder holds files only; removeChild refuses a folder and takes a link itself.
      for (const std::string& entry : *entries) (void)staging->removeChild(entry);
    }
    // The folder's own handle is closed by now: Windows removes an open folder only at its close.
    (void)folder->removeFolder(name);
  }
}

Outcome install(const Context& context, const Request& request) {
  // Preconditions: nothing is written.
  if (!request.confirm) return {{}, message("Confirme o teste experimental antes de instalar.")};
  if (!validUserName(request.user)) return {{}, message("Nome: 1 a 24 letras ASCII, números ou _. ")};
  if (auto closed = requireClosed(); !closed) return {{}, closed.error()};
  auto game = gamePath(request.game);
  if (!game) return {{}, game.error()};
  // The folder just validated, opened once and never through a link: every check and every file
  // of the install goes through this handle, so a folder renamed and replaced by a link meanwhile
  // leads nothing elsewhere.
  auto root = Folder::openExact(*game);
  if (!root) return {{}, root.error()};
  const Package& package = loadedPackage();
  const Package* earlier = nullptr;
  auto upgrade = journalToUpgrade(context, *game, package, earlier);
  if (!upgrade) return {{}, upgrade.error()};
  if (request.archive.empty()) return {{}, message("Selecione o ZIP original, não a pasta do jogo.")};

  // The archive check, which ends with the staging (the SHA-256 is computed meanwhile); the
  // archive stays open until the end.
  auto archive = openArchive(request.archive, package);
  if (!archive) return {{}, archive.error()};

  // Staging: only the private folder is written. It is removed on every way out, after the
  // failure handler and before the archive is closed (members are destroyed in reverse order).
  auto temporary = temporaryFolder();
  if (!temporary) return {{}, archiveFirst(*archive, package, temporary.error())};
  removeStaleStaging(*temporary);
  auto stagingPath = createUniqueFolder(*temporary, std::string(kStagingPrefix), 0700);
  if (!stagingPath) return {{}, archiveFirst(*archive, package, stagingPath.error())};
  TempFolder staging(*stagingPath);
  // Every staging file is reached through the staging folder's handle alone: a link put in its
  // place, or in place of a file in it, leads nothing elsewhere.
  auto stagingFolder = staging.open();
  if (!stagingFolder) return {{}, archiveFirst(*archive, package, stagingFolder.error())};
  auto staged = stageArchive(*archive, *root, package, request.user, *stagingFolder,
                             *upgrade ? (*upgrade)->files : std::vector<Entry>{});
  if (!staged) return {{}, staged.error()};
  if (*upgrade) return installUpgrade(context, root, **upgrade, *staged, *stagingFolder, package, *earlier);

  // Commit: the journal exists from here on, and every failure is rolled back.
  Record record{*game, std::string(kStatusInstalling), {}};
  if (auto first = writeRecord(context.configFolder, record.game, record.status, record.files); !first) {
    // No journal stood here before; one that does now is this one, in place but not known to be on
    // disk, and is taken away again as any failed install's journal is.
    if (auto exists = recordExists(context.configFolder); exists && *exists)
      return {{}, rolledBack(context, root, record, first.error())};
    return {{}, first.error()};
  }
  if (auto committed = commitAll(context, *root, record, *staged, *stagingFolder); !committed)
    return {{}, rolledBack(context, root, record, committed.error())};

  const auto count = static_cast<std::int64_t>(record.files.size());
  Result result;
  result.message = std::to_string(count) + " arquivos instalados. Cliente experimental, não homologado.";
  result.game = *game;
  result.status = std::string(kStatusInstalled);
  result.count = count;
  result.build = gameBuild(*game);
  return {std::move(result), std::nullopt};
}

}  // namespace qn
