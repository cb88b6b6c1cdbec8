// Fuzzes the ZIP reader: the central directory, then every entry read to its end.
#include <array>
#include <cstdint>
#include <string>

#include "install/zip.h"
#include "platform/platform.h"

namespace {

// One scratch file for the whole run: the reader works on open files, not memory.
const std::string& scratch() {
  static const std::string path = [] {
    auto tmp = qn::temporaryFolder();
    auto folder = qn::createUniqueFolder(tmp ? *tmp : "/tmp", "qn-fuzz-zip-");
    return qn::joinPath({folder ? *folder : "/tmp", "input.zip"});
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    auto out = qn::File::open(scratch(), qn::File::Mode::createTruncate);
    if (!out || !out->write(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  }
  auto archive = qn::File::open(scratch(), qn::File::Mode::read);
  if (!archive) return 0;
  auto entries = qn::readZipDirectory(*archive, size);
  if (!entries) return 0;
  std::array<char, 4096> buffer;
  for (const auto& entry : *entries) {
    (void)qn::zipEntryKind(entry);
    auto stream = qn::openZipEntry(*archive, size, entry);
    if (!stream) continue;
    std::uint64_t total = 0;
    for (;;) {
      auto n = (*stream)->read(buffer);
      if (!n || *n == 0) break;
      total += *n;
      // The reader must never yield more than the header promises.
      if (total > entry.uncompressedSize) __builtin_trap();
    }
  }
  return 0;
}
