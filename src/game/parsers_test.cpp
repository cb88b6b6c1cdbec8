/*
 * Checks the parsers on literal texts, with no file, registry or process involved. Each test walks
 * a table of inputs and expected results. Where the parser returns a plain value, a wrong row is
 * reported and the rest still run; the tasklist tests first assert whether there is a value or an
 * error, and a row that fails this ends its table. The tables also fix what counts as nothing: an
 * empty value in a list differs from an empty list, and a process list without the game differs
 * from one that cannot be read.
 */
#include "game/parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qn {
namespace {

using Strings = std::vector<std::string>;

// reg.exe output as Windows writes it: a blank line, the key, the value lines, a blank line, CRLF.
constexpr std::string_view kRegSteamPath =
    "\r\n"
    "HKEY_CURRENT_USER\\Software\\Valve\\Steam\r\n"
    "    SteamPath    REG_SZ    c:/program files (x86)/steam\r\n"
    "\r\n";

// The type is found as a run of characters, not by column. REG_EXPAND_SZ and REG_MULTI_SZ do not
// contain "REG_SZ", so their lines give nothing. In "V    REG_SZ    a REG_SZ b" the search stops
// at the first match, and the second stays in the value as ordinary text.
TEST(RegValues, TakesWhatFollowsRegSzOnEachLineInOrder) {
  struct Case {
    const char* name;
    std::string_view output;
    // One entry for each line with REG_SZ, even when nothing follows it: two such lines give {"",
    // ""}, while output without the type gives {}.
    Strings values;
  } cases[] = {
      {"Windows layout", kRegSteamPath, {"c:/program files (x86)/steam"}},
      {"spaces and accents survive, only the ends are trimmed",
       "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Valve\\Steam\r\n"
       "    InstallPath    REG_SZ    D:\\Jogos\\Steam Biblioteca Ação\r\n\r\n",
       {"D:\\Jogos\\Steam Biblioteca Ação"}},
      {"two values in order",
       "HKEY_CURRENT_USER\\Software\\Valve\\Steam\r\n"
       "    SteamPath    REG_SZ    C:\\Steam\r\n"
       "    InstallPath\tREG_SZ\tE:\\Outro Steam\r\n",
       {"C:\\Steam", "E:\\Outro Steam"}},
      {"an empty value is kept", "    SteamPath    REG_SZ\r\n    X    REG_SZ    \r\n", {"", ""}},
      {"LF line ends and no final line end", "a REG_SZ one\nb REG_SZ two", {"one", "two"}},
      {"only the first REG_SZ splits the line", "    V    REG_SZ    a REG_SZ b\r\n", {"a REG_SZ b"}},
      {"other value types yield nothing",
       "HKEY_CURRENT_USER\\Software\\Valve\\Steam\r\n"
       "    SteamPID    REG_DWORD    0x1a2b\r\n"
       "    Path    REG_EXPAND_SZ    %ProgramFiles%\\Steam\r\n"
       "    Names    REG_MULTI_SZ    a\\0b\r\n",
       {}},
      {"error text of a missing value", "ERRO: o sistema não pôde localizar a chave ou o valor especificado.\r\n", {}},
      {"empty output", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(regValues(c.output), c.values) << c.name;
}

// libraryfolders.vdf as current Steam clients write it (tabs, LF line ends, nested blocks).
constexpr std::string_view kLibraryFolders =
    "\"libraryfolders\"\n"
    "{\n"
    "\t\"0\"\n"
    "\t{\n"
    "\t\t\"path\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\"\n"
    "\t\t\"label\"\t\t\"\"\n"
    "\t\t\"contentid\"\t\t\"4170127532489915381\"\n"
    "\t\t\"totalsize\"\t\t\"0\"\n"
    "\t\t\"apps\"\n"
    "\t\t{\n"
    "\t\t\t\"292030\"\t\t\"51234567890\"\n"
    "\t\t}\n"
    "\t}\n"
    "\t\"1\"\n"
    "\t{\n"
    "\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"\n"
    "\t\t\"label\"\t\t\"Jogos\"\n"
    "\t}\n"
    "}\n";

// Lines are judged one by one, and braces and nesting are ignored. The key includes both of its
// quotes, so "pathx" fails at the closing quote and a bare path at the opening one. Backslashes
// are escaped once for C++ and once for the file: the share's eight in the source are four in the
// text, and taking them in pairs leaves two.
TEST(LibraryPaths, ReadsEveryPathLineInFileOrder) {
  struct Case {
    const char* name;
    std::string_view content;
    Strings paths;
  } cases[] = {
      {"current layout", kLibraryFolders, {"C:\\Program Files (x86)\\Steam", "D:\\SteamLibrary"}},
      {"CRLF, spaces and accents",
       "\"libraryfolders\"\r\n{\r\n  \"1\"\r\n  {\r\n    \"path\"   \"E:\\\\Jogos\\\\Steam Biblioteca Ação\"\r\n  }\r\n}\r\n",
       {"E:\\Jogos\\Steam Biblioteca Ação"}},
      {"a network share keeps its two leading backslashes", "\"path\" \"\\\\\\\\nas\\\\steam\"", {"\\\\nas\\steam"}},
      {"every leading and trailing quote goes", "\"path\"\t\"\"D:\\\\Steam\"\"", {"D:\\Steam"}},
      {"an empty value is kept", "\"path\"\t\t\"\"\n", {""}},
      {"older layout: numbered keys name the folders, no path key", "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\"1\"\n"
                                                                 "\t\"1\"\t\t\"D:\\\\SteamLibrary\"\n}\n",
       {}},
      {"a key that only begins like path", "\t\"pathx\"\t\"D:\\\\A\"\n\tpath\t\"D:\\\\B\"\n", {}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(libraryPaths(c.content), c.paths) << c.name;
}

// The whole name is folded once, then tested for its ending and for each word separately, so the
// words may touch, swap places or have anything between them. The ".part" row contains ".zip" and
// both words but does not end in ".zip". A match is only a first filter: findArchive also compares
// the size and passes over folders.
TEST(ArchiveNameMatches, NeedsZipEndingAndBothWordsInAnyCaseAndOrder) {
  struct Case {
    std::string_view name;
    bool matches;
  } cases[] = {
      {"Witcher-Online-4.2.ZIP", true},
      {"witcheronline.zip", true},
      {"online_witcher.zip", true},
      {"WITCHER ONLINE (1).Zip", true},
      {"Witcher Online Ação.zip", true},
      {"witcher online.zip.part", false},
      {"witcher-online.7z", false},
      {"witcher-onlin.zip", false},
      {"witcher.zip", false},
      {"online.zip", false},
      {"witcher online zip", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(archiveNameMatches(c.name), c.matches) << c.name;
}

// The first field must equal the name as a whole, apart from letter case, and fields are not
// trimmed. The doubled quote reads as witcher3".exe, and the quoted comma and quoted line end each
// stay inside one longer field. A CR that is the very last character counts as a line end;
// otherwise the field would be "witcher3.exe\r" and the game would be missed.
TEST(TaskList, FindsTheGameOnlyInAFirstField) {
  struct Case {
    const char* name;
    std::string_view output;
    bool listed;
  } cases[] = {
      {"tasklist record of the running game",
       "\r\n\"witcher3.exe\",\"14236\",\"Console\",\"1\",\"2.845.120 K\"\r\n", true},
      {"letter case is ignored", "\"Witcher3.EXE\",\"14236\",\"Console\",\"1\",\"2.845.120 K\"\r\n", true},
      {"unquoted, no final line end", "WITCHER3.EXE,14236", true},
      {"one of several records, LF line ends",
       "\"explorer.exe\",\"4120\",\"Console\",\"1\",\"98.312 K\"\n\"witcher3.exe\",\"14236\",\"Console\",\"1\",\"1 K\"\n",
       true},
      {"a CR right before the end still ends the record", "\"a\",\"b\"\r\nwitcher3.exe\r", true},
      {"blank lines around it", "\r\n\n\r\nwitcher3.exe\r\n\r\n", true},
      {"English no-match line", "INFO: No tasks are running which match the specified criteria.\r\n", false},
      {"Portuguese no-match line",
       "INFORMAÇÕES: não há tarefas em execução que correspondam aos critérios especificados.\r\n", false},
      {"only in the second field", "\"witcher3.exe.bak\",\"witcher3.exe\",\"Console\"\r\n", false},
      {"a longer name", "\"witcher3.exe.bak\",\"14236\"\r\n", false},
      {"leading spaces are part of the field", " witcher3.exe,14236\r\n", false},
      {"a doubled quote is one quote", "\"witcher3\"\".exe\",\"1\"\r\n", false},
      {"a quoted comma does not split", "\"x,witcher3.exe\",\"1\"\r\n", false},
      {"a line end inside quotes does not start a record", "\"x\r\nwitcher3.exe\",\"1\"\r\n", false},
      {"empty output", "", false},
      {"only blank lines", "\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    auto listed = gameInTaskList(c.output);
    // False has to mean that the list was read to its end without finding the game, because
    // requireClosed then lets the caller continue. An error must not be mistaken for it.
    ASSERT_TRUE(listed.has_value()) << c.name << ": " << listed.error().text();
    EXPECT_EQ(*listed, c.listed) << c.name;
  }
}

TEST(TaskList, MalformedCsvIsAnErrorEvenBesideTheGame) {
  struct Case {
    const char* name;
    std::string_view output;
    std::string_view text;
  } cases[] = {
      {"quote inside an unquoted field", "witch\"er3.exe,1\r\n",
       "A lista de processos do Windows não pôde ser lida: aspas fora de lugar na linha 1."},
      {"quote after leading spaces", " \"witcher3.exe\",1\r\n",
       "A lista de processos do Windows não pôde ser lida: aspas fora de lugar na linha 1."},
      {"text after a closing quote", "\"witcher3.exe\"x,\"1\"\r\n",
       "A lista de processos do Windows não pôde ser lida: aspas fora de lugar na linha 1."},
      {"an error after a matching line wins", "\"witcher3.exe\",\"1\"\r\n\r\n\"a\",b\"c\r\n",
       "A lista de processos do Windows não pôde ser lida: aspas fora de lugar na linha 3."},
      {"a quoted field never closed", "\"witcher3.exe\",\"1\r\n",
       "A lista de processos do Windows não pôde ser lida: campo entre aspas sem fechamento na linha 1."},
  };
  for (const Case& c : cases) {
    auto listed = gameInTaskList(c.output);
    ASSERT_FALSE(listed.has_value()) << c.name;
    EXPECT_EQ(listed.error().kind(), ErrorKind::invalid) << c.name;
    EXPECT_EQ(listed.error().text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace qn
