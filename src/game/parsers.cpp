#include "game/parsers.h"

#include <cstddef>

#include "platform/text.h"

namespace qn {
namespace {

// The lines of a text split at every line feed; a carriage return stays for trimming to remove.
template <class Visit>
void forEachLine(std::string_view text, Visit visit) {
  for (;;) {
    std::size_t end = text.find('\n');
    visit(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

std::string_view stripQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

using Record = std::vector<std::string>;

Error csvError(std::string_view what, int line) {
  std::string text = "A lista de processos do Windows não pôde ser lida: ";
  text += what;
  text += " na linha " + std::to_string(line) + ".";
  return Error(ErrorKind::invalid, std::move(text));
}

// A CSV reader for tasklist output: fields split at commas, optionally quoted with "" standing for
// a quote, records ending at LF or CRLF (a CR right before the end of the text too), blank lines
// skipped, no fixed field count. A quote inside an unquoted field, or a quoted field that is not
// followed by a comma or a line end, is refused: such output is not what tasklist writes, and
// guessing at it could hide the game.
Expected<std::vector<Record>> readCsv(std::string_view text) {
  std::vector<Record> records;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  int line = 1;
  // The length of the line end at i (1 for LF, 2 for CRLF, 1 for a CR ending the text), or 0.
  auto lineEnd = [&](std::size_t i) -> std::size_t {
    if (i >= n) return 0;
    if (text[i] == '\n') return 1;
    if (text[i] == '\r' && (i + 1 == n || text[i + 1] == '\n')) return i + 1 == n ? 1 : 2;
    return 0;
  };
  while (pos < n) {
    if (std::size_t e = lineEnd(pos)) {  // a blank line
      pos += e;
      ++line;
      continue;
    }
    Record record;
    for (;;) {
      std::string field;
      if (text[pos] == '"') {
        const int startLine = line;
        ++pos;
        for (;;) {
          if (pos >= n) return std::unexpected(csvError("campo entre aspas sem fechamento", startLine));
          char c = text[pos];
          if (c == '"') {
            if (pos + 1 < n && text[pos + 1] == '"') {
              field += '"';
              pos += 2;
              continue;
            }
            ++pos;
            break;
          }
          if (std::size_t e = lineEnd(pos)) {  // a line end inside quotes belongs to the field
            field += '\n';
            pos += e;
            ++line;
            continue;
          }
          field += c;
          ++pos;
        }
        if (pos < n && text[pos] != ',' && lineEnd(pos) == 0)
          return std::unexpected(csvError("aspas fora de lugar", line));
      } else {
        while (pos < n && text[pos] != ',' && lineEnd(pos) == 0) {
          if (text[pos] == '"') return std::unexpected(csvError("aspas fora de lugar", line));
          field += text[pos++];
        }
      }
      record.push_back(std::move(field));
      if (pos < n && text[pos] == ',') {
        ++pos;
        continue;  // a comma before a line end still opens an empty last field
      }
      break;
    }
    records.push_back(std::move(record));
    if (std::size_t e = lineEnd(pos)) {
      pos += e;
      ++line;
    }
  }
  return records;
}

}  // namespace

std::vector<std::string> regValues(std::string_view output) {
  static constexpr std::string_view kType = "REG_SZ";
  std::vector<std::string> values;
  forEachLine(output, [&](std::string_view line) {
    std::size_t at = line.find(kType);
    if (at == std::string_view::npos) return;
    values.emplace_back(trimSpace(line.substr(at + kType.size())));
  });
  return values;
}

std::vector<std::string> libraryPaths(std::string_view content) {
  static constexpr std::string_view kKey = "\"path\"";
  std::vector<std::string> paths;
  forEachLine(content, [&](std::string_view raw) {
    std::string_view line = trimSpace(raw);
    if (!line.starts_with(kKey)) return;
    std::string_view value = stripQuotes(trimSpace(line.substr(kKey.size())));
    std::string path;
    for (std::size_t i = 0; i < value.size(); ++i) {
      path += value[i];
      if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') ++i;
    }
    paths.push_back(std::move(path));
  });
  return paths;
}

bool archiveNameMatches(std::string_view name) {
  std::string folded = foldCase(name);
  return folded.ends_with(".zip") && folded.find("witcher") != std::string::npos &&
         folded.find("online") != std::string::npos;
}

Expected<bool> gameInTaskList(std::string_view output) {
  auto records = readCsv(output);
  if (!records) return std::unexpected(records.error());
  for (const Record& record : *records)
    if (!record.empty() && equalFold(record.front(), "witcher3.exe")) return true;
  return false;
}

}  // namespace qn
