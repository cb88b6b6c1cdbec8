#include "install/journal.h"

#include <unordered_set>

#include "platform/json.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace qn {

std::string journalPath(const std::string& configFolder) { return joinPath({configFolder, "installed.json"}); }

namespace {

// One entry's text as the journal's printer writes it at its depth, four spaces in.
std::string entryText(const Entry& entry) {
  nlohmann::ordered_json item;
  item["path"] = entry.path;
  item["sha256"] = entry.sha256;
  item["size"] = entry.size;
  const std::string text = writeJournalJson(item);
  std::string indented = "    ";
  indented.reserve(text.size() + 4 * 8);
  for (char c : text) {
    indented += c;
    // No string holds a raw line feed (the printer escapes it), so every one ends a line.
    if (c == '\n') indented += "    ";
  }
  return indented;
}

// The entries of the journal formatted last and their texts. An install rewrites the journal
// after every file with one entry more; formatting every entry again each time made the journal
// of a package of a few thousand files cost time quadratic in their number. Journals are
// written by one thread.
struct EntryTexts {
  std::vector<Entry> entries;
  std::vector<std::string> texts;
};

std::string formatJournal(const std::string& game, const std::string& status, std::string_view version,
                          std::string_view launcher, const std::vector<Entry>& files) {
  static EntryTexts last;
  if (last.entries.size() > files.size()) {
    last.entries.resize(files.size());
    last.texts.resize(files.size());
  }
  std::size_t size = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i == last.entries.size()) {
      last.entries.push_back(files[i]);
      last.texts.push_back(entryText(files[i]));
    } else if (!(last.entries[i] == files[i])) {
      last.entries[i] = files[i];
      last.texts[i] = entryText(files[i]);
    }
    size += last.texts[i].size() + 2;
  }
  std::string out = "{\n  \"game\": ";
  out.reserve(size + game.size() * 2 + status.size() + 64);
  out += writeJournalJson(nlohmann::ordered_json(game));
  out += ",\n  \"status\": ";
  out += writeJournalJson(nlohmann::ordered_json(status));
  if (!version.empty()) {
    out += ",\n  \"version\": ";
    out += writeJournalJson(nlohmann::ordered_json(std::string(version)));
    out += ",\n  \"launcher\": ";
    out += writeJournalJson(nlohmann::ordered_json(std::string(launcher)));
  }
  out += ",\n  \"files\": ";
  if (files.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i > 0) out += ",\n";
      out += last.texts[i];
    }
    out += "\n  ]";
  }
  out += "\n}";
  return out;
}

}  // namespace

std::string formatRecord(const Record& record) {
  return formatJournal(record.game, record.status, record.version, record.launcher, record.files);
}

namespace {

// A journal answers for each file once. A path listed twice, also in another letter case (the same
// file on Windows; keys are matched the same way), makes the journal invalid: thousands of copies
// of the largest entry would otherwise make verify and rollback hash it thousands of times.
Expected<void> requireDistinctPaths(const std::vector<Entry>& files, std::string_view subject) {
  std::unordered_set<std::string> seen;
  seen.reserve(files.size());
  for (const Entry& entry : files) {
    if (!seen.insert(foldCase(entry.path)).second)
      return fail(ErrorKind::invalid,
                  std::string(subject) + ": o caminho \"" + entry.path + "\" aparece mais de uma vez.");
  }
  return {};
}

}  // namespace

Expected<Record> parseRecord(std::string_view text, std::string_view subject) {
  auto document = parseJson(text, subject);
  if (!document) return fail(document.error());
  if (auto ok = requireObject(*document, "o documento", subject); !ok) return fail(ok.error());
  Record record;
  if (auto ok = readString(*document, "game", record.game, subject); !ok) return fail(ok.error());
  if (auto ok = readString(*document, "status", record.status, subject); !ok) return fail(ok.error());
  if (auto ok = readString(*document, "version", record.version, subject); !ok) return fail(ok.error());
  if (auto ok = readString(*document, "launcher", record.launcher, subject); !ok) return fail(ok.error());
  if (auto ok = readEntries(*document, "files", record.files, subject); !ok) return fail(ok.error());
  if (auto ok = requireDistinctPaths(record.files, subject); !ok) return fail(ok.error());
  return record;
}

namespace {

constexpr std::string_view kJournalName = "installed.json";

// The configuration folder as a handle. Its two own elements (QUENLOR\launcher under the roaming
// folder) are reached through handles and never through a link or reparse point: a user's program
// cannot point them at a folder of someone else's, where an elevated run would then write or
// delete. The folder above them is the system's, taken as its path names it. With create, missing
// folders are made (0700).
Expected<Folder> openJournalFolder(const std::string& configFolder, bool create) {
  const std::string owner = parentPath(configFolder);
  const std::string base = parentPath(owner);
  if (create) {
    if (auto made = createFolders(base, 0700); !made) return fail(made.error());
  }
  auto top = Folder::open(base);
  if (!top) return fail(top.error());
  auto middle = create ? top->createFolder(baseName(owner), 0700) : top->openFolder(baseName(owner));
  if (!middle) return fail(middle.error());
  return create ? middle->createFolder(baseName(configFolder), 0700) : middle->openFolder(baseName(configFolder));
}

}  // namespace

Expected<void> writeRecord(const std::string& configFolder, const std::string& game, const std::string& status,
                           const std::vector<Entry>& files, std::string_view version) {
  auto folder = openJournalFolder(configFolder, true);
  if (!folder) return fail(folder.error());
  std::string bytes = formatJournal(game, status, version, QN_VERSION, files);
  auto file = createUniqueFile(*folder, "journal-*.tmp", 0600);
  if (!file) return fail(file.error());
  // From here the temporary name is removed, through the folder's handle, on every way out but a
  // successful rename. A failed removal changes nothing about the journal itself, so its result is
  // not reported.
  const std::string temporary = baseName(file->path());
  struct RemoveTemporary {
    const Folder& folder;
    const std::string& name;
    bool keep = false;
    ~RemoveTemporary() {
      if (!keep) (void)folder.removeChild(name);
    }
  } removeTemporary{*folder, temporary};

  if (auto written = file->write(bytes); !written) {
    (void)file->close();
    return written;
  }
  if (auto flushed = file->flush(); !flushed) {
    (void)file->close();
    return flushed;
  }
  // Renamed through the handle that wrote it, so the rename can only land in this folder, and the
  // rename is then put on disk through the same handle before anything else is written: the install
  // writes a file's bytes right after the journal that lists it, and a power cut must not keep the
  // file (on another drive, perhaps) while losing the journal entry that lets a rollback remove it.
  if (auto renamed = folder->renameOpenOver(*file, temporary, kJournalName); !renamed) {
    (void)file->close();
    return renamed;
  }
  removeTemporary.keep = true;
  if (auto flushed = folder->flushRename(*file, kJournalName); !flushed) {
    (void)file->close();
    return flushed;
  }
  return file->close();
}

bool packageEntry(const Package& package, const Entry& entry) {
  for (const Entry& file : package.files) {
    if (file.path != entry.path) continue;
    return entry.path == kClientConfigPath || file == entry;
  }
  return false;
}

Expected<Record> readRecord(const std::string& configFolder) {
  std::string path = journalPath(configFolder);
  auto folder = openJournalFolder(configFolder, false);
  if (!folder) {
    // Before the first install the launcher's folders do not exist yet: the journal is missing,
    // and the error is the platform's for its path, not for a folder of the profile the player
    // never heard of. The journal's path is opened only for that error and closed unread.
    if (folder.error().kind() == ErrorKind::notExist) {
      if (auto absent = File::open(path, File::Mode::read); !absent) return fail(absent.error());
    }
    return fail(folder.error());
  }
  auto file = folder->openFile(kJournalName);
  if (!file) return fail(file.error());
  auto text = readWholeFile(*file);
  if (!text) return fail(text.error());
  return parseRecord(*text, "Registro de instalação inválido (" + path + ")");
}

Expected<bool> recordExists(const std::string& configFolder) {
  auto folder = openJournalFolder(configFolder, false);
  if (!folder) {
    if (folder.error().kind() == ErrorKind::notExist) return false;
    return fail(folder.error());
  }
  auto journal = folder->describeChild(kJournalName);
  if (journal) return true;
  if (journal.error().kind() == ErrorKind::notExist) return false;
  return fail(journal.error());
}

void removeStaleJournals(const std::string& configFolder) {
  auto folder = openJournalFolder(configFolder, false);
  if (!folder) return;
  auto names = folder->list();
  if (!names) return;
  for (const std::string& name : *names) {
    std::string_view digits(name);
    if (!digits.starts_with("journal-") || !digits.ends_with(".tmp")) continue;
    digits.remove_prefix(8);
    digits.remove_suffix(4);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // removeChild refuses a folder and takes a link itself away.
    (void)folder->removeChild(name);
  }
}

Expected<void> deleteRecord(const std::string& configFolder) {
  auto folder = openJournalFolder(configFolder, false);
  if (!folder) return fail(folder.error());
  return folder->removeChild(kJournalName);
}

}  // namespace qn
