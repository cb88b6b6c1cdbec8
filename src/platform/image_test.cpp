#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/test_folder.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qn {
namespace {

std::string ownBytes() {
  auto path = ownExecutablePath();
  if (!path) {
    ADD_FAILURE() << path.error().text();
    return {};
  }
  auto bytes = readWholeFile(*path, 1u << 30);
  if (!bytes) ADD_FAILURE() << bytes.error().text();
  return bytes.value_or("");
}

#ifdef _WIN32
// Where a section's bytes lie in the test executable's own file, read from its section table.
struct RawSection {
  std::size_t offset = 0, size = 0;
};

std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

RawSection rawSection(const std::string& b, std::string_view name) {
  const std::size_t nt = le32(b, 0x3C);
  const std::size_t count = static_cast<unsigned char>(b[nt + 6]) | static_cast<unsigned char>(b[nt + 7]) << 8;
  const std::size_t optionalSize = static_cast<unsigned char>(b[nt + 20]) | static_cast<unsigned char>(b[nt + 21]) << 8;
  for (std::size_t i = 0, at = nt + 24 + optionalSize; i < count; ++i, at += 40) {
    std::string sectionName(b.data() + at, strnlen(b.data() + at, 8));
    if (sectionName == name) return {le32(b, at + 20), std::min(le32(b, at + 16), le32(b, at + 8))};
  }
  ADD_FAILURE() << "no section " << name;
  return {};
}

// The middle byte of a section.
std::size_t middleOf(const std::string& b, std::string_view name) {
  RawSection s = rawSection(b, name);
  return s.offset + s.size / 2;
}
#endif

// A copy of the running executable with one byte changed, or cut short, must not pass for it;
// the file itself does. Under Windows each part the check reads from the file is hit once.
TEST(OwnImage, TheRunningExecutablePassesAndEveryChangedCopyFails) {
  const std::string own = ownBytes();
  ASSERT_GT(own.size(), 4096u);
  struct Case {
    std::string name;
    std::function<std::size_t(const std::string&)> byte;  // the offset to change; npos: none
    std::size_t keep = std::string::npos;                  // the size to cut the copy to
  };
  const auto none = [](const std::string&) { return std::string::npos; };
  std::vector<Case> cases = {
      {"the file itself", none},
      {"cut to half", none, own.size() / 2},
#ifdef _WIN32
      // The file ends in the symbol table, which the loader never reads; cut one byte short of the
      // relocations' end, it lacks a byte of the image.
      {"cut by one byte of the image", none, rawSection(own, ".reloc").offset + rawSection(own, ".reloc").size - 1},
      // The file header's time stamp, and the first section's entry of the section table.
      {"a header field", [](const std::string& b) { return le32(b, 0x3C) + 8; }},
      {"the section table", [](const std::string& b) { return le32(b, 0x3C) + 24 + 240 + 12; }},
      {"code", [](const std::string& b) { return middleOf(b, ".text"); }},
      {"read-only data", [](const std::string& b) { return middleOf(b, ".rdata"); }},
      {"the resources (the UI script)", [](const std::string& b) { return middleOf(b, ".rsrc"); }},
      {"relocations", [](const std::string& b) { return middleOf(b, ".reloc"); }},
      {"an import name", [](const std::string& b) {
         RawSection idata = rawSection(b, ".idata");
         std::size_t at = b.find("KERNEL32.dll", idata.offset);
         EXPECT_LT(at, idata.offset + idata.size) << "no import name KERNEL32.dll";
         return at + 2;
       }},
      {"the runtime's constructor table", [](const std::string& b) { return rawSection(b, ".CRT").offset; }},
      {"unwind data", [](const std::string& b) { return middleOf(b, ".xdata"); }},
#else
      {"cut by one byte", none, own.size() - 1},
      {"the first byte", [](const std::string&) { return std::size_t{0}; }},
      {"a middle byte", [](const std::string& b) { return b.size() / 2; }},
#endif
  };
  TempFolder folder = testFolder("qn-image-");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = own.substr(0, c.keep);
    const std::size_t at = c.byte(own);
    if (at != std::string::npos) {
      ASSERT_LT(at, bytes.size());
      bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    }
    const std::string path = joinPath({folder.path(), "copy.exe"});
    writeTestFile(path, bytes);
    auto file = File::open(path, File::Mode::read);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    auto checked = checkOwnImage(*file);
    if (bytes == own) {
      EXPECT_TRUE(checked.has_value()) << checked.error().text();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind(), ErrorKind::mismatch) << checked.error().text();
    }
  }
}

#ifdef _WIN32
// Windows loads the executable wherever address space layout randomisation puts it, and the loader
// adds the distance to every relocated value; Wine loads it where it asks to be, and relocates no
// executable. A DLL is relocated there too: the test's helper DLL, copied under two names and
// loaded twice, cannot lie at the base it asks for both times. The check undoes the relocations of
// that copy and still finds a changed byte.
TEST(OwnImage, ARelocatedImageIsComparedAsTheFileHoldsIt) {
  auto own = ownExecutablePath();
  ASSERT_TRUE(own.has_value());
  auto dll = readWholeFile(joinPath({parentPath(*own), "tests", "planted", "bcrypt.dll"}), 1u << 30);
  ASSERT_TRUE(dll.has_value()) << dll.error().text();
  const std::string& bytes = *dll;
  std::uint64_t preferred = 0;
  std::memcpy(&preferred, bytes.data() + le32(bytes, 0x3C) + 24 + 24, sizeof preferred);
  TempFolder folder = testFolder("qn-image-");
  struct Module {
    HMODULE h = nullptr;
    ~Module() {
      if (h != nullptr) FreeLibrary(h);
    }
  } modules[2];
  HMODULE relocated = nullptr;
  for (int i = 0; i < 2; ++i) {
    const std::string path = joinPath({folder.path(), "mapped" + std::to_string(i) + ".dll"});
    writeTestFile(path, bytes);
    modules[i].h = LoadLibraryExW(detail::wide(path).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(modules[i].h, nullptr) << GetLastError();
    if (reinterpret_cast<std::uintptr_t>(modules[i].h) != preferred) relocated = modules[i].h;
  }
  ASSERT_NE(relocated, nullptr) << "both copies at the base they ask for";

  struct Case {
    std::string name;
    std::size_t byte;
  };
  const Case cases[] = {{"the file itself", std::string::npos}, {"code", middleOf(bytes, ".text")},
                        {"read-only data", middleOf(bytes, ".rdata")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = bytes;
    if (c.byte != std::string::npos) changed[c.byte] = static_cast<char>(changed[c.byte] ^ 0x20);
    const std::string path = joinPath({folder.path(), "copy.dll"});
    writeTestFile(path, changed);
    auto file = File::open(path, File::Mode::read);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    auto checked = detail::checkImage(relocated, *file);
    if (c.byte == std::string::npos) {
      EXPECT_TRUE(checked.has_value()) << checked.error().text();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind(), ErrorKind::mismatch) << checked.error().text();
    }
  }
}
#endif

// The copy comes back checked and held: its bytes are the running executable's, and under Windows
// nobody can write, rename or delete it while the handle is open, while it can still be read.
TEST(OwnImage, TheCopyIsTheRunningExecutableAndIsHeld) {
  TempFolder temp = testFolder("qn-image-");
  auto folder = temp.open();
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  auto copy = copyOwnImage(*folder, "QUENLOR-Launcher.exe");
  ASSERT_TRUE(copy.has_value()) << copy.error().text();
  const std::string path = folder->childPath("QUENLOR-Launcher.exe");
  EXPECT_EQ(copy->path(), path);
  EXPECT_TRUE(readWholeFile(path, 1u << 30).value_or("") == ownBytes());
  auto again = copyOwnImage(*folder, "QUENLOR-Launcher.exe");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::alreadyExists);
#ifdef _WIN32
  auto writer = File::open(path, File::Mode::createTruncate);
  EXPECT_FALSE(writer.has_value()) << "written while held";
  auto remover = folder->openFile("QUENLOR-Launcher.exe", /*forRemoval=*/true);
  EXPECT_FALSE(remover.has_value()) << "opened for deletion while held";
  EXPECT_FALSE(folder->removeChild("QUENLOR-Launcher.exe").has_value()) << "deleted while held";
  (void)copy->close();
  EXPECT_TRUE(folder->removeChild("QUENLOR-Launcher.exe").has_value()) << "still held after the close";
#endif
}

}  // namespace
}  // namespace qn
