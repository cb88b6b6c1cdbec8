#include "install/staging.h"

#include <algorithm>
#include <limits>

#include "install/client_config.h"
#include "install/paths.h"
#include "platform/text.h"

namespace qn {

namespace {

Error message(std::string text) { return Error(ErrorKind::other, std::move(text)); }

// The archive text as the user may have pasted it: white space around, then quotes around (the
// Explorer's "Copy as path" adds them).
std::string trimArchiveText(std::string_view text) {
  std::string_view trimmed = trimSpace(text);
  while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

// Reads an archive entry's stream into the staging file (or, without one, only reads it) and
// checks it against its manifest entry, as stageEntry tells; the digest is hashing's to compare.
Expected<void> readChecked(Reader& stream, const Entry& entry, File* file, HashPipe& hashing,
                           const std::function<bool()>& stop) {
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

}  // namespace

Copied copyLimited(Reader& from, File* to, std::int64_t limit, HashPipe& hashing,
                   const std::function<bool()>& stop) {
  Copied copied;
  while (copied.count < limit) {
    if (stop && stop()) {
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


Error invalidEntry(const Entry& entry) { return message("Arquivo interno inválido: " + entry.path); }

std::int64_t oneMoreThan(std::int64_t size) {
  return size < std::numeric_limits<std::int64_t>::max() ? size + 1 : size;
}

// error, unless the archive's SHA-256 is not the package's: then that, the check made first.
Error archiveFirst(OpenArchive& archive, const Package& package, const Error& error) {
  if (auto digest = requireArchiveDigest(archive, package); !digest) return digest.error();
  return error;
}

Expected<void> stageEntry(Reader& stream, const Entry& entry, const Folder& staging, const std::string& name,
                          HashPipe& hashing, const std::function<bool()>& stop) {
  auto file = staging.createFile(name, 0600);
  if (!file) return fail(file.error());
  return readChecked(stream, entry, &*file, hashing, stop);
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
  const std::function<bool()> stop = [&] { return archive.digest->failed() || hashing.mismatched(); };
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
                           : stageEntry(**stream, entry, staging, name, hashing, stop);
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

}  // namespace qn
