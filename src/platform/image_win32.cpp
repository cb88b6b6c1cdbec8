// Windows side of the own-image check. The loader mapped this executable into memory and nobody but
// this process can change that mapping, so its headers are the trusted description of what the
// file must hold; the file is only ever read at offsets and sizes those headers give, each bounded
// by the image, and a file shorter than they say fails.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/internal.h"
#include "platform/platform.h"

namespace qn {

namespace detail {
Expected<std::string> ownImageSource() { return ownExecutablePath(); }
}  // namespace detail

namespace {

// The sections this program writes to before it checks anything, and whose bytes in memory are
// therefore no longer the file's: ".data" holds the initialised variables, and start-up writes some
// of them before main runs (MinGW's start-up code, for one, stores the show state the process was
// started with over __mingw_winmain_nShowCmd); an unchanged launcher or test executable under Wine
// differs from its file in ".data" and in no other section. ".bss" has no bytes in the file. Every other section is compared: code,
// read-only data, the import names and lookup tables, the constructor and TLS tables, unwind data,
// relocations, resources (the UI script, the manifest) and the debug sections.
constexpr const char* kWrittenSections[] = {".data", ".bss"};

// A stretch of the image, by relative virtual address; end is one past the last byte.
struct Span {
  std::uint64_t begin = 0, end = 0;
};

// A place the loader adds the load delta to (a base relocation), width 4 or 8 bytes.
struct Fixup {
  std::uint32_t rva = 0;
  std::uint32_t width = 0;
  bool operator<(const Fixup& other) const { return rva < other.rva; }
};

// The running image as its own headers describe it.
class Image {
 public:
  // The image loaded at base; nullopt when its headers are not a PE32+ image (a defective build).
  static std::optional<Image> loaded(const void* base) {
    Image image;
    image.base_ = static_cast<const std::uint8_t*>(base);
    if (image.base_ == nullptr) return std::nullopt;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.base_);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || dos->e_lfanew > 4096) return std::nullopt;
    image.nt_ = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.base_ + dos->e_lfanew);
    const auto& optional = image.nt_->OptionalHeader;
    if (image.nt_->Signature != IMAGE_NT_SIGNATURE || optional.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
      return std::nullopt;
    image.size_ = optional.SizeOfImage;
    image.headers_ = optional.SizeOfHeaders;
    const std::uint64_t sectionTable = static_cast<std::uint64_t>(dos->e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                                       image.nt_->FileHeader.SizeOfOptionalHeader;
    const std::uint64_t tableEnd =
        sectionTable + static_cast<std::uint64_t>(image.nt_->FileHeader.NumberOfSections) * sizeof(IMAGE_SECTION_HEADER);
    if (image.headers_ > image.size_ || tableEnd > image.headers_) return std::nullopt;
    image.sections_ = reinterpret_cast<const IMAGE_SECTION_HEADER*>(image.base_ + sectionTable);
    image.sectionCount_ = image.nt_->FileHeader.NumberOfSections;
    return image;
  }

  const std::uint8_t* at(std::uint64_t rva) const { return base_ + rva; }
  bool contains(std::uint64_t rva, std::uint64_t size) const { return rva <= size_ && size <= size_ - rva; }
  std::uint32_t headers() const { return headers_; }
  std::span<const IMAGE_SECTION_HEADER> sections() const { return {sections_, sectionCount_}; }
  std::uint64_t loadedBase() const { return reinterpret_cast<std::uintptr_t>(base_); }
  // Where the ImageBase field lies in the headers: the one header field the loader may rewrite.
  std::uint64_t imageBaseOffset() const {
    return static_cast<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(&nt_->OptionalHeader.ImageBase) - base_);
  }

  // The data directory entry, or an empty one when the image has none or it lies outside it.
  std::optional<Span> directory(unsigned index) const {
    if (index >= nt_->OptionalHeader.NumberOfRvaAndSizes) return Span{};
    const auto& entry = nt_->OptionalHeader.DataDirectory[index];
    if (entry.VirtualAddress == 0 || entry.Size == 0) return Span{};
    if (!contains(entry.VirtualAddress, entry.Size)) return std::nullopt;
    return Span{entry.VirtualAddress, static_cast<std::uint64_t>(entry.VirtualAddress) + entry.Size};
  }

  // Every base relocation, sorted; nullopt when the table holds a kind this check cannot undo.
  std::optional<std::vector<Fixup>> fixups() const {
    auto table = directory(IMAGE_DIRECTORY_ENTRY_BASERELOC);
    if (!table) return std::nullopt;
    std::vector<Fixup> out;
    std::uint64_t at = table->begin;
    while (table->end - at >= sizeof(IMAGE_BASE_RELOCATION)) {
      IMAGE_BASE_RELOCATION block;
      std::memcpy(&block, base_ + at, sizeof block);
      if (block.SizeOfBlock < sizeof block || block.SizeOfBlock > table->end - at) return std::nullopt;
      const std::uint64_t entries = (block.SizeOfBlock - sizeof block) / sizeof(WORD);
      for (std::uint64_t i = 0; i < entries; ++i) {
        WORD entry;
        std::memcpy(&entry, base_ + at + sizeof block + i * sizeof(WORD), sizeof entry);
        const unsigned type = entry >> 12;
        const std::uint64_t rva = static_cast<std::uint64_t>(block.VirtualAddress) + (entry & 0xFFF);
        if (type == IMAGE_REL_BASED_ABSOLUTE) continue;  // padding
        std::uint32_t width = type == IMAGE_REL_BASED_DIR64 ? 8 : type == IMAGE_REL_BASED_HIGHLOW ? 4 : 0;
        if (width == 0 || !contains(rva, width)) return std::nullopt;
        out.push_back({static_cast<std::uint32_t>(rva), width});
      }
      at += block.SizeOfBlock;
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The import address tables, which the loader fills with the imported functions' addresses:
  // the IAT directory and each imported DLL's own table (counted by its entries up to the zero
  // that ends it). nullopt when a table leaves the image or the image has delay-loaded imports,
  // whose tables the program itself fills at run time and which this build never has.
  std::optional<std::vector<Span>> addressTables() const {
    std::vector<Span> out;
    auto iat = directory(IMAGE_DIRECTORY_ENTRY_IAT);
    auto imports = directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    auto delayed = directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT);
    if (!iat || !imports || !delayed || delayed->end != 0) return std::nullopt;
    if (iat->end != 0) out.push_back(*iat);
    for (std::uint64_t at = imports->begin; imports->end - at >= sizeof(IMAGE_IMPORT_DESCRIPTOR);
         at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
      IMAGE_IMPORT_DESCRIPTOR descriptor;
      std::memcpy(&descriptor, base_ + at, sizeof descriptor);
      if (descriptor.Name == 0 && descriptor.FirstThunk == 0) break;
      // The lookup table is never written; the address table may serve as its own lookup table
      // in old linkers' output, where its zero end still stands after the loader filled it.
      std::uint64_t lookup = descriptor.OriginalFirstThunk != 0 ? descriptor.OriginalFirstThunk : descriptor.FirstThunk;
      std::uint64_t count = 0;
      for (;; ++count) {
        const std::uint64_t slot = lookup + count * sizeof(std::uint64_t);
        if (!contains(slot, sizeof(std::uint64_t))) return std::nullopt;
        std::uint64_t value;
        std::memcpy(&value, base_ + slot, sizeof value);
        if (value == 0) break;
      }
      const std::uint64_t end = descriptor.FirstThunk + (count + 1) * sizeof(std::uint64_t);
      if (!contains(descriptor.FirstThunk, end - descriptor.FirstThunk)) return std::nullopt;
      out.push_back({descriptor.FirstThunk, end});
    }
    return out;
  }

 private:
  const std::uint8_t* base_ = nullptr;
  const IMAGE_NT_HEADERS64* nt_ = nullptr;
  const IMAGE_SECTION_HEADER* sections_ = nullptr;
  std::size_t sectionCount_ = 0;
  std::uint32_t size_ = 0;
  std::uint32_t headers_ = 0;
};

// Reads exactly buffer.size() bytes at offset; a file that ends first is not the image.
Expected<void> readExactly(File& file, std::uint64_t offset, std::span<char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = file.readAt(offset + done, buffer.subspan(done));
    if (!n) return fail(n.error());
    if (*n == 0) return fail(detail::imageMismatch(file.path(), "tamanho"));
    done += *n;
  }
  return {};
}

std::string sectionName(const IMAGE_SECTION_HEADER& section) {
  const char* name = reinterpret_cast<const char*>(section.Name);
  return std::string(name, strnlen(name, IMAGE_SIZEOF_SHORT_NAME));
}

constexpr std::size_t kChunk = 64 * 1024;

// Compares one stretch of the file with the image: the bytes the loader changed are first put
// back as the file had them (a relocated value less the delta) or left out (the import address
// tables, the ImageBase field).
class Comparison {
 public:
  Comparison(const Image& image, File& file, std::vector<Fixup> fixups, std::vector<Span> skipped, std::uint64_t delta)
      : image_(image), file_(file), fixups_(std::move(fixups)), skipped_(std::move(skipped)), delta_(delta) {}

  Expected<void> compare(std::uint64_t rva, std::uint64_t fileOffset, std::uint64_t size, std::string_view part) {
    for (std::uint64_t done = 0; done < size; done += kChunk) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - done));
      if (auto ok = readExactly(file_, fileOffset + done, std::span<char>(theirs_.data(), n)); !ok) return ok;
      const std::uint64_t begin = rva + done, end = begin + n;
      std::memcpy(ours_.data(), image_.at(begin), n);
      undoFixups(begin, end);
      for (const Span& span : skipped_) {
        const std::uint64_t from = std::max(span.begin, begin), to = std::min(span.end, end);
        if (from < to) std::memcpy(ours_.data() + (from - begin), theirs_.data() + (from - begin), to - from);
      }
      if (std::memcmp(ours_.data(), theirs_.data(), n) != 0) {
        std::size_t at = 0;
        while (ours_[at] == theirs_[at]) ++at;
        return fail(detail::imageMismatch(file_.path(), std::string(part) + ", byte " + std::to_string(fileOffset + done + at)));
      }
    }
    return {};
  }

 private:
  // The relocated values that overlap [begin, end), as the file holds them.
  void undoFixups(std::uint64_t begin, std::uint64_t end) {
    if (delta_ == 0) return;
    auto it = std::lower_bound(fixups_.begin(), fixups_.end(), Fixup{static_cast<std::uint32_t>(begin > 8 ? begin - 8 : 0), 0});
    for (; it != fixups_.end() && it->rva < end; ++it) {
      if (it->rva + it->width <= begin) continue;
      std::array<std::uint8_t, 8> value{};
      std::memcpy(value.data(), image_.at(it->rva), it->width);
      if (it->width == 8) {
        std::uint64_t v;
        std::memcpy(&v, value.data(), 8);
        v -= delta_;
        std::memcpy(value.data(), &v, 8);
      } else {
        std::uint32_t v;
        std::memcpy(&v, value.data(), 4);
        v -= static_cast<std::uint32_t>(delta_);
        std::memcpy(value.data(), &v, 4);
      }
      const std::uint64_t from = std::max<std::uint64_t>(it->rva, begin), to = std::min<std::uint64_t>(it->rva + it->width, end);
      std::memcpy(ours_.data() + (from - begin), value.data() + (from - it->rva), to - from);
    }
  }

  const Image& image_;
  File& file_;
  std::vector<Fixup> fixups_;
  std::vector<Span> skipped_;
  std::uint64_t delta_;
  std::vector<char> ours_ = std::vector<char>(kChunk), theirs_ = std::vector<char>(kChunk);
};

}  // namespace

namespace detail {

Expected<void> checkImage(const void* loaded, File& file) {
  auto image = Image::loaded(loaded);
  if (!image) return fail(detail::imageMismatch(file.path(), "cabeçalhos do executável em execução"));
  auto fixups = image->fixups();
  auto tables = image->addressTables();
  if (!fixups || !tables) return fail(detail::imageMismatch(file.path(), "tabelas do executável em execução"));

  // The base the file asks for, against which the loader relocated it. Taken from the file, as the
  // loader may have written the loaded base over the field in memory; a file that names another
  // base with every relocated value shifted to match is the same program once loaded.
  const std::uint64_t baseField = image->imageBaseOffset();
  std::uint64_t preferred = 0;
  if (auto ok = readExactly(file, baseField, std::span<char>(reinterpret_cast<char*>(&preferred), sizeof preferred)); !ok)
    return ok;
  tables->push_back({baseField, baseField + sizeof preferred});
  Comparison comparison(*image, file, std::move(*fixups), std::move(*tables), image->loadedBase() - preferred);

  // The headers, the section table included, lie at the start of both.
  if (auto ok = comparison.compare(0, 0, image->headers(), "cabeçalhos"); !ok) return ok;
  for (const IMAGE_SECTION_HEADER& section : image->sections()) {
    const std::string name = sectionName(section);
    if (std::find(std::begin(kWrittenSections), std::end(kWrittenSections), name) != std::end(kWrittenSections)) continue;
    // The loader maps the section's raw bytes up to its virtual size; beyond it lies file padding
    // that is not part of the image.
    std::uint64_t size = section.SizeOfRawData;
    if (section.Misc.VirtualSize != 0) size = std::min<std::uint64_t>(size, section.Misc.VirtualSize);
    if (size == 0) continue;
    if (!image->contains(section.VirtualAddress, size))
      return fail(detail::imageMismatch(file.path(), "seção " + name + " do executável em execução"));
    if (auto ok = comparison.compare(section.VirtualAddress, section.PointerToRawData, size, "seção " + name); !ok)
      return ok;
  }
  return {};
}

}  // namespace detail

Expected<void> checkOwnImage(File& file) { return detail::checkImage(GetModuleHandleW(nullptr), file); }

}  // namespace qn
