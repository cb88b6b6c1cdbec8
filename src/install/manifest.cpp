#include "install/manifest.h"

#include <algorithm>
#include <array>

#include "install/paths.h"
#include "platform/embedded.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace qn {

namespace {

constexpr std::string_view kSubject = "Manifesto do pacote inválido";

// Written only by loadPackage, at the start of a backend run, before anything reads it.
Package& package() {
  static Package p;
  return p;
}

Error invalidHistory(const std::string& what) {
  return Error(ErrorKind::invalid, std::string(kSubject) + ": " + what);
}

bool lowerHexDigest(std::string_view digest) {
  return digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The earlier releases of the document. They are data a release carries for good, so they are
// held to the rules of a released manifest: a journal entry is trusted for hashing and deletion
// because one of these lists names it, and a malformed list must not widen what is trusted.
Expected<void> readPrevious(const nlohmann::json& document, Package& p) {
  auto list = readArray(document, "previous", kSubject);
  if (!list) return fail(list.error());
  if (*list == nullptr) return {};
  for (const auto& item : **list) {
    if (!item.is_object()) return fail(invalidHistory("cada item do campo \"previous\" deveria ser um objeto."));
    Package& earlier = p.previous.emplace_back();
    if (auto ok = readString(item, "version", earlier.version, kSubject); !ok) return ok;
    if (auto ok = readEntries(item, "files", earlier.files, kSubject); !ok) return ok;
    if (earlier.version.empty() || earlier.version == p.version)
      return fail(invalidHistory("versão anterior \"" + earlier.version + "\" vazia ou igual à atual."));
    for (std::size_t i = 0; i + 1 < p.previous.size(); ++i)
      if (p.previous[i].version == earlier.version)
        return fail(invalidHistory("versão anterior \"" + earlier.version + "\" repetida."));
    std::vector<std::string> folded;
    for (const Entry& entry : earlier.files) {
      if (!validRelativePath(entry.path) || !lowerHexDigest(entry.sha256) || entry.size < 0)
        return fail(invalidHistory("arquivo inválido na versão " + earlier.version + ": " + entry.path));
      folded.push_back(foldCase(entry.path));
    }
    std::sort(folded.begin(), folded.end());
    if (std::adjacent_find(folded.begin(), folded.end()) != folded.end())
      return fail(invalidHistory("caminho repetido na versão " + earlier.version + "."));
  }
  return {};
}

}  // namespace

Expected<void> readEntries(const nlohmann::json& object, std::string_view key, std::vector<Entry>& entries,
                           std::string_view subject) {
  auto list = readArray(object, key, subject);
  if (!list) return fail(list.error());
  if (*list == nullptr) return {};
  const std::string what = "cada item do campo \"" + std::string(key) + "\"";
  entries.reserve((*list)->size());
  for (const auto& item : **list) {
    if (auto ok = requireObject(item, what, subject); !ok) return ok;
    Entry& entry = entries.emplace_back();
    if (auto ok = readString(item, "path", entry.path, subject); !ok) return ok;
    if (auto ok = readString(item, "sha256", entry.sha256, subject); !ok) return ok;
    if (auto ok = readInt64(item, "size", entry.size, subject); !ok) return ok;
  }
  return {};
}

Expected<Package> parsePackage(std::string_view text) {
  auto document = parseJson(text, kSubject);
  if (!document) return fail(document.error());
  if (auto ok = requireObject(*document, "o documento", kSubject); !ok) return fail(ok.error());
  Package p;
  if (auto ok = readString(*document, "version", p.version, kSubject); !ok) return fail(ok.error());
  if (auto ok = readString(*document, "sha256", p.sha256, kSubject); !ok) return fail(ok.error());
  if (auto ok = readInt64(*document, "size", p.size, kSubject); !ok) return fail(ok.error());
  if (auto ok = readEntries(*document, "files", p.files, kSubject); !ok) return fail(ok.error());
  if (auto ok = readPrevious(*document, p); !ok) return fail(ok.error());
  return p;
}

Expected<void> loadPackage() {
  auto parsed = parsePackage(embeddedFile(EmbeddedId::manifest));
  if (!parsed) return fail(parsed.error());
  package() = std::move(*parsed);
  return {};
}

const Package& loadedPackage() { return package(); }

bool manifestHasPlaceholders(const Package& p) {
  if (p.sha256.empty() || p.size == 0) return true;
  // A file of the mod may really be empty; only its digest tells a placeholder.
  for (const auto& entry : p.files)
    if (entry.sha256.empty()) return true;
  return false;
}

HashResult hashReader(Reader& reader) {
  HashResult result;
  Sha256 hash;
  // The archive and its largest entry are each well over 100 MB: never more than this in memory.
  std::array<char, 32 * 1024> buffer;
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) {
      result.error = n.error();
      break;
    }
    if (*n == 0) break;
    hash.update(std::string_view(buffer.data(), *n));
    result.count += static_cast<std::int64_t>(*n);
  }
  auto digest = hash.finish();
  if (!digest) {
    if (!result.error) result.error = digest.error();
    return result;
  }
  result.digest = hexDigest(*digest);
  return result;
}

}  // namespace qn
