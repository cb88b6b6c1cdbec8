#include "install/manifest.h"

#include <array>

#include "platform/embedded.h"
#include "platform/json.h"
#include "platform/sha256.h"

namespace qn {

namespace {

constexpr std::string_view kSubject = "Manifesto do pacote inválido";

// Written only by loadPackage, at the start of a backend run, before anything reads it.
Package& package() {
  static Package p;
  return p;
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

HashResult hashFile(const std::string& path) {
  auto file = File::open(path, File::Mode::read);
  if (!file) return HashResult{.error = file.error()};
  HashResult result = hashReader(*file);
  // Nothing was written, so a failing close loses nothing; the digest stands.
  (void)file->close();
  return result;
}

}  // namespace qn
