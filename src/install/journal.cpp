#include "install/journal.h"

#include "platform/json.h"
#include "platform/platform.h"

namespace qn {

std::string journalPath(const std::string& configFolder) { return joinPath({configFolder, "installed.json"}); }

std::string formatRecord(const Record& record) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();  // [] even when empty, never null
  for (const auto& entry : record.files) {
    nlohmann::ordered_json item;
    item["path"] = entry.path;
    item["sha256"] = entry.sha256;
    item["size"] = entry.size;
    files.push_back(std::move(item));
  }
  nlohmann::ordered_json document;
  document["game"] = record.game;
  document["status"] = record.status;
  document["files"] = std::move(files);
  return writeJournalJson(document);
}

Expected<Record> parseRecord(std::string_view text, std::string_view subject) {
  auto document = parseJson(text, subject);
  if (!document) return fail(document.error());
  if (auto ok = requireObject(*document, "o documento", subject); !ok) return fail(ok.error());
  Record record;
  if (auto ok = readString(*document, "game", record.game, subject); !ok) return fail(ok.error());
  if (auto ok = readString(*document, "status", record.status, subject); !ok) return fail(ok.error());
  if (auto ok = readEntries(*document, "files", record.files, subject); !ok) return fail(ok.error());
  return record;
}

Expected<void> writeRecord(const std::string& configFolder, const std::string& game, const std::string& status,
                           const std::vector<Entry>& files) {
  if (auto made = createFolders(configFolder, 0700); !made) return made;
  std::string bytes = formatRecord(Record{game, status, files});
  auto file = createUniqueFile(configFolder, "journal-*.tmp", 0600);
  if (!file) return fail(file.error());
  // From here the temporary name is removed on every way out: after the file is closed, and after
  // a successful rename, when there is nothing left to remove. A failed removal changes nothing
  // about the journal itself, so its result is not reported.
  const std::string temporary = file->path();
  struct RemoveTemporary {
    const std::string& path;
    ~RemoveTemporary() { (void)deleteFile(path); }
  } removeTemporary{temporary};

  if (auto written = file->write(bytes); !written) {
    (void)file->close();
    return written;
  }
  if (auto flushed = file->flush(); !flushed) {
    (void)file->close();
    return flushed;
  }
  if (auto closed = file->close(); !closed) return closed;
  return renameOver(temporary, journalPath(configFolder));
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
  auto text = readWholeFile(path);
  if (!text) return fail(text.error());
  return parseRecord(*text, "Registro de instalação inválido (" + path + ")");
}

}  // namespace qn
