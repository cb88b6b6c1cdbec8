// --backend detect, seen from outside: the journal first, the Steam candidates through reg.exe and
// libraryfolders.vdf, the archive search in Downloads, Desktop and the executable's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures.h"

namespace qt {
namespace {

namespace fs = std::filesystem;

const std::string kMessage = "Selecione o jogo e o ZIP original.";

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file of exactly size bytes (sparse, nothing is read from it).
void sizedFile(const fs::path& path, std::uintmax_t size) {
  writeFile(path, "");
  fs::resize_file(path, size);
}

std::string game(const std::string& library) { return library + "/steamapps/common/The Witcher 3"; }

// A Windows path as libraryfolders.vdf writes it: backslashes doubled.
std::string vdfPath(const std::string& seen) {
  std::string out;
  for (char c : seen) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

class Detect : public ::testing::Test {
 protected:
  void SetUp() override {
    archiveSize = fs::file_size(runner().testArchive);
    // Wine gives every process default ProgramFiles folders; name empty ones of the test's own.
    programs = freshFolder("Programas");
    m.env["ProgramFiles(x86)"] = runner().seen(programs + "/x86");
    m.env["ProgramFiles"] = runner().seen(programs + "/x64");
  }

  nlohmann::json detect() { return m.askJson("detect", "{}"); }

  Machine m;
  std::string programs;
  std::uintmax_t archiveSize = 0;
};

TEST_F(Detect, ProposesTheJournalsFolderWithoutLookingFurther) {
  // The journal's folder is gone, and a valid default folder exists: the journal still wins.
  writeFile(game(programs + "/x86/Steam") + "/bin/x64_dx12/witcher3.exe", "MZ");
  const std::string gone = runner().name() == "wine" ? "D:\\Jogos\\The Witcher 3 (apagado)" : "/nonexistent/The Witcher 3";
  writeFile(m.journal, nlohmann::json{{"game", gone}, {"status", "installed"}, {"files", nlohmann::json::array()}}.dump(2));

  auto r = detect();
  EXPECT_EQ(r.value("message", ""), kMessage);
  EXPECT_EQ(r.value("game", ""), gone);
  EXPECT_EQ(r.value("status", ""), "installed");
  EXPECT_EQ(r.value("build", ""), "4.04");
  EXPECT_EQ(r.value("error", true), false);
  EXPECT_TRUE(m.tools.calls("reg").empty()) << "the candidates are not consulted";
}

TEST_F(Detect, TakesTheFirstCandidateThatIsAGameFolder) {
  // Both default Steam folders hold the game: ProgramFiles(x86) comes first.
  std::string first = game(programs + "/x86/Steam");
  std::string second = game(programs + "/x64/Steam");
  for (const auto& g : {first, second}) writeFile(g + "/bin/x64_dx12/witcher3.exe", "MZ");
  m.tools.answer("powershell", "", 0, "  4.04.7777  \r\n");

  auto r = detect();
  EXPECT_EQ(r.value("game", ""), runner().seen(first));
  EXPECT_EQ(r.value("build", ""), "4.04.7777");
  EXPECT_FALSE(r.contains("status")) << r.dump();
  auto ps = m.tools.calls("powershell");
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].gameExe, runner().seen(first + "/bin/x64_dx12/witcher3.exe"));
}

TEST_F(Detect, FollowsRegistryRootsAndTheirLibrariesToNonAsciiFolders) {
  // HKCU's SteamPath fails, its InstallPath names a root without the game whose library file
  // names a second library, below a non-ASCII folder, that holds it.
  std::string root = freshFolder("Steam Caçador");
  std::string library = freshFolder("Jogos Área") + "/Biblioteca Ação";
  writeFile(game(library) + "/bin/x64_dx12/witcher3.exe", "MZ");
  writeFile(root + "/steamapps/libraryfolders.vdf",
            "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + vdfPath(runner().seen(root)) +
                "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + vdfPath(runner().seen(library)) + "\"\n\t}\n}\n");
  // reg.exe writes in the console's OEM code page: under Wine in the C locale that is 437, where
  // "ç" is the byte 0x87; natively the stand-in's console speaks UTF-8.
  std::string value = runner().seen(root);
  if (runner().name() == "wine") value.replace(value.find("ç"), std::string("ç").size(), "\x87");
  m.tools.answer("reg", "HKCU\\Software\\Valve\\Steam /v InstallPath", 0,
                 "\r\nHKEY_CURRENT_USER\\Software\\Valve\\Steam\r\n    InstallPath    REG_SZ    " + value + "\r\n\r\n");

  auto r = detect();
  EXPECT_EQ(r.value("game", ""), runner().seen(game(library))) << r.dump();
  auto reg = m.tools.calls("reg");
  ASSERT_EQ(reg.size(), 4u);
  EXPECT_EQ(reg[0].args, (std::vector<std::string>{"query", "HKCU\\Software\\Valve\\Steam", "/v", "SteamPath"}));
  EXPECT_EQ(reg[1].args.back(), "InstallPath");
  EXPECT_EQ(reg[2].args, (std::vector<std::string>{"query", "HKLM\\SOFTWARE\\WOW6432Node\\Valve\\Steam", "/v", "SteamPath"}));
  EXPECT_EQ(reg[3].args.back(), "InstallPath");
}

TEST_F(Detect, FindsTheArchiveByNameAndExactSize) {
  const fs::path downloads = fs::path(m.profile) / "Downloads";
  const fs::path desktop = fs::path(m.profile) / "Desktop";
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string expected;  // Linux path, empty for none
  };
  const Case cases[] = {
      {"upper-case extension",
       [&] { sizedFile(downloads / "Witcher-Online-4.2.ZIP", archiveSize); },
       (downloads / "Witcher-Online-4.2.ZIP").string()},
      {"wrong size and a folder passed over",
       [&] {
         sizedFile(downloads / "a witcheronline.zip", archiveSize + 1);
         fs::create_directories(downloads / "b witcher online.zip");
         sizedFile(downloads / "c online-witcher.zip", archiveSize);
       },
       (downloads / "c online-witcher.zip").string()},
      {"Downloads before Desktop",
       [&] {
         sizedFile(desktop / "a-witcher-online.zip", archiveSize);
         sizedFile(downloads / "z-witcher-online.zip", archiveSize);
       },
       (downloads / "z-witcher-online.zip").string()},
      {"first name in byte order",
       [&] {
         sizedFile(desktop / "b-Witcher-Online.zip", archiveSize);
         sizedFile(desktop / "B-Witcher-Online.zip", archiveSize);
         sizedFile(desktop / "c-Witcher-Online.zip", archiveSize);
       },
       (desktop / "B-Witcher-Online.zip").string()},
      {"name must hold both words and end in .zip",
       [&] {
         sizedFile(downloads / "witcher.zip", archiveSize);
         sizedFile(downloads / "witcher-online.zip.part", archiveSize);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads);
    fs::remove_all(desktop);
    c.setUp();
    auto r = detect();
    EXPECT_EQ(r.value("archive", ""), c.expected.empty() ? "" : runner().seen(c.expected));
  }
}

TEST_F(Detect, LooksBesideTheExecutableLast) {
  std::string folder = freshFolder("Baixados Ação");
  fs::path copy = fs::path(folder) / fs::path(runner().testProduct).filename();
  fs::copy_file(runner().testProduct, copy);
  fs::permissions(copy, fs::perms::owner_all, fs::perm_options::add);
  sizedFile(fs::path(folder) / "Witcher Online.zip", archiveSize);

  auto r = m.askJson("detect", "{}", copy.string());
  EXPECT_EQ(r.value("archive", ""), runner().seen(folder + "/Witcher Online.zip"));

  sizedFile(fs::path(m.profile) / "Desktop" / "witcher online 2.zip", archiveSize);
  r = m.askJson("detect", "{}", copy.string());
  EXPECT_EQ(r.value("archive", ""), runner().seen(m.profile + "/Desktop/witcher online 2.zip"));
}

TEST_F(Detect, FindingNothingGivesOnlyTheMessage) {
  EXPECT_EQ(m.ask("detect", "{}"), R"({"message":"Selecione o jogo e o ZIP original.","error":false})");
  EXPECT_TRUE(m.tools.calls("powershell").empty()) << "no build is asked without a game";
}

}  // namespace
}  // namespace qt
