// The Steam candidate lists, with reg.exe played by qn-tool (built beside the tests) answering each
// query by its own rule, and the registry of Wine read back through Wine's real reg.exe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/codepage.h"
#include "game/steam.h"
#include "platform/platform.h"
#include "platform/test_folder.h"
#include "platform/test_tools.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qn {
namespace {


std::string folderIn(const std::string& parent, const std::string& name) {
  std::string path = joinPath({parent, name});
  EXPECT_TRUE(createFolders(path).has_value());
  return path;
}

// reg.exe on a PATH of its own, answering by rules: {match, exit, output}.
class RegStandIn {
 public:
  RegStandIn() : tools_("qn-detect-") {
    tools_.install("reg.exe");
    tools_.answer("reg", {});
  }

  void answer(const std::vector<ToolStandIns::Rule>& rules) { tools_.answer("reg", rules); }

  // The arguments of every run so far.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (auto& call : tools_.calls("reg")) out.push_back(call.args);
    return out;
  }

  const std::string& folder() const { return tools_.folder(); }

 private:
  ToolStandIns tools_;
};

// UTF-8 text in the console's code page, as reg.exe writes it: each character becomes the byte
// that the product's own decoder reads back as it (the code pages in use hold every one here).
std::string consoleBytes(const std::string& text) {
  const unsigned cp = consoleCodePage();
  if (cp == 65001) return text;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = (text[i] & 0x80) == 0 ? 1 : (text[i] & 0xE0) == 0xC0 ? 2 : (text[i] & 0xF0) == 0xE0 ? 3 : 4;
    const std::string ch = text.substr(i, n);
    i += n;
    if (n == 1) {
      out += ch;
      continue;
    }
    int found = -1;
    for (int b = 0x80; b <= 0xFF && found < 0; ++b)
      if (decodeCodePage(std::string(1, static_cast<char>(b)), cp) == ch) found = b;
    EXPECT_GE(found, 0) << ch << " has no byte in code page " << cp;
    out += static_cast<char>(found);
  }
  return out;
}

std::string valueLine(const std::string& name, const std::string& value) {
  return consoleBytes("\r\nHKEY_CURRENT_USER\\Software\\Valve\\Steam\r\n    " + name + "    REG_SZ    " + value +
                      "\r\n\r\n");
}

std::string game(const std::string& library) { return joinPath({library, "steamapps", "common", "The Witcher 3"}); }

const std::string kHkcu = "HKCU\\Software\\Valve\\Steam";
const std::string kHklm = "HKLM\\SOFTWARE\\WOW6432Node\\Valve\\Steam";

TEST(Candidates, FollowTheRootsInOrderAndKeepDuplicates) {
  RegStandIn reg;
  TempFolder place = testFolder("qn-steam-");
  std::string x86 = folderIn(place.path(), "Arquivos de Programas (x86)");
  std::string pf = folderIn(place.path(), "Arquivos de Programas");
  // "Ç" and "ç" are in code pages 437 and 850 alike (Wine's OEM code page in the C and pt_BR locales).
  std::string fromKey = joinPath({place.path(), "Steam Çaçapava"});
  std::string libA = joinPath({place.path(), "Jogos", "Biblioteca Área"});
  std::string libB = joinPath({place.path(), "SteamLibrary"});
  // The library file doubles its backslashes; natively the separator is "/" and passes unchanged.
  auto vdfPath = [](const std::string& p) {
    std::string out;
    for (char c : p) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
  };
  folderIn(joinPath({x86, "Steam"}), "steamapps");
  writeTestFile(joinPath({x86, "Steam", "steamapps", "libraryfolders.vdf"}),
            "\"libraryfolders\"\r\n{\r\n\t\"0\"\r\n\t{\r\n\t\t\"path\"\t\t\"" + vdfPath(libA) +
                "\"\r\n\t\t\"label\"\t\t\"\"\r\n\t}\r\n\t\"1\"\r\n\t{\r\n\t\t\"path\"\t\t\"" + vdfPath(libB) +
                "\"\r\n\t}\r\n}\r\n");
  ScopedVariable v1("ProgramFiles(x86)", x86), v2("ProgramFiles", pf);
  // HKCU: SteamPath cannot be read, InstallPath can. HKLM: SteamPath succeeds without a value, so
  // InstallPath must not be asked even though it would answer.
  reg.answer({{kHkcu + " /v SteamPath", 1, "ERROR: The system was unable to find the specified registry key or value.\r\n"},
              {kHkcu + " /v InstallPath", 0, valueLine("InstallPath", fromKey)},
              {kHklm + " /v SteamPath", 0, "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Valve\\Steam\r\n\r\n"},
              {kHklm + " /v InstallPath", 0, valueLine("InstallPath", "never")}});

  const std::vector<std::string> steamRoot = {game(joinPath({x86, "Steam"})), game(libA), game(libB),
                                              game(joinPath({pf, "Steam"})), game(fromKey)};
  EXPECT_EQ(platformCandidates(), steamRoot);
  std::vector<std::string> all = {game(joinPath({x86, "Steam"})), game(joinPath({pf, "Steam"}))};
  all.insert(all.end(), steamRoot.begin(), steamRoot.end());
  EXPECT_EQ(gameCandidates(), all) << "the default folders come first and again as roots";

  const std::vector<std::string> query = {"query", kHkcu, "/v", "SteamPath"};
  auto calls = reg.calls();
  ASSERT_EQ(calls.size(), 6u) << "three runs for each of the two lists";
  EXPECT_EQ(calls[0], query);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"query", kHkcu, "/v", "InstallPath"}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"query", kHklm, "/v", "SteamPath"}));
}

TEST(Candidates, SkipWhatIsUnsetOrUnreadable) {
  RegStandIn reg;
  ScopedVariable v1("ProgramFiles(x86)", ""), v2("ProgramFiles", std::nullopt);
  // Both queries of HKCU fail; HKLM names two roots, one of them empty.
  reg.answer({{kHklm + " /v SteamPath", 0, valueLine("SteamPath", "C:\\Steam") + "    SteamPath    REG_SZ\r\n"}});
  EXPECT_EQ(gameCandidates(), (std::vector<std::string>{game("C:\\Steam"), game("")}));
  EXPECT_EQ(reg.calls().size(), 3u);

  // No reg.exe at all: only the variables count.
  ASSERT_TRUE(deleteTestFile(joinPath({reg.folder(), "reg.exe"})).has_value());
  EXPECT_EQ(gameCandidates(), std::vector<std::string>{});
}

#ifdef _WIN32
// The prefixes of unit.pt_BR (OEMCP 850, as a Brazilian Windows has it) and unit.utf8 (OEMCP 65001,
// as "Use Unicode UTF-8 for worldwide language support" sets it): a Steam folder that reg.exe
// writes in the system's active OEM code page comes back intact. Wine's own reg.exe writes in its
// Unix locale's code page whatever the registry says, so here reg.exe is the stand-in, writing the
// bytes Windows' reg.exe writes under each setting.
TEST(Candidates, ReadInTheSystemsActiveOemCodePage) {
  auto expected = environment("QN_EXPECT_OEMCP");
  if (!expected) GTEST_SKIP() << "runs in the prefixes of unit.pt_BR and unit.utf8 only";
  ASSERT_EQ(std::to_string(consoleCodePage()), *expected);
  // The system locale's default stays 850 under both settings: it cannot tell them apart.
  DWORD localeDefault = 0;
  GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTCODEPAGE | LOCALE_RETURN_NUMBER,
                 reinterpret_cast<LPWSTR>(&localeDefault), sizeof(localeDefault) / sizeof(wchar_t));
  EXPECT_EQ(localeDefault, 850u);
  const std::string folder = "D:\\Jogos\\Steam Biblioteca Ação";
  const std::string written = *expected == "65001" ? folder : "D:\\Jogos\\Steam Biblioteca A\x87\xC6o";
  RegStandIn reg;
  ScopedVariable v1("ProgramFiles(x86)", std::nullopt), v2("ProgramFiles", std::nullopt);
  reg.answer({{kHkcu + " /v SteamPath", 0,
               "\r\nHKEY_CURRENT_USER\\Software\\Valve\\Steam\r\n    SteamPath    REG_SZ    " + written + "\r\n\r\n"}});
  EXPECT_EQ(platformCandidates(), std::vector<std::string>{game(folder)});
}

// Wine's own reg.exe writes what it stores in the console's OEM code page; when the tests run
// under a Brazilian locale (QN_EXPECT_OEMCP=850) a library folder with "ç" and "ã" must come back
// intact. Elsewhere the case is skipped: code page 437 cannot write "ã" at all.
TEST(Candidates, ReadWhatRealRegExeWrote) {
  auto expected = environment("QN_EXPECT_OEMCP");
  if (!expected) GTEST_SKIP() << "runs in the pt_BR test only";
  ASSERT_EQ(std::to_string(consoleCodePage()), *expected);
  ScopedVariable v1("ProgramFiles(x86)", std::nullopt), v2("ProgramFiles", std::nullopt);
  const std::string folder = "D:\\Jogos\\Steam Biblioteca Ação";
  const std::string other = "E:\\Bibliotecas\\Steam Área";
  ASSERT_TRUE(runTool("reg.exe", {"add", kHkcu, "/v", "SteamPath", "/t", "REG_SZ", "/d", folder, "/f"}).has_value());
  ASSERT_TRUE(runTool("reg.exe", {"add", kHklm, "/v", "InstallPath", "/t", "REG_SZ", "/d", other, "/f"}).has_value());
  auto candidates = platformCandidates();
  (void)runTool("reg.exe", {"delete", kHkcu, "/f"});
  (void)runTool("reg.exe", {"delete", kHklm, "/f"});
  EXPECT_EQ(candidates, (std::vector<std::string>{game(folder), game(other)}));
}
#endif

}  // namespace
}  // namespace qn
