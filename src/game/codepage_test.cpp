#include "game/codepage.h"

#include <gtest/gtest.h>

#include "game/parsers.h"

namespace qn {
namespace {

TEST(CodePage, DecodesConsoleBytesToUtf8) {
  struct Case {
    const char* name;
    std::string_view bytes;
    unsigned codePage;
    std::string_view utf8;
  } cases[] = {
      {"Ação in 850", "\x41\x87\xC6\x6F", 850, "Ação"},
      {"the same bytes in 437, which has no ã", "\x41\x87\xC6\x6F", 437, "Aç╞o"},
      {"850 accents, box drawing and no-break space", "\x82\xA0\xB5\xC4\xFF", 850, "éáÁ─\u00A0"},
      {"437 Greek and symbols", "\xE0\xE1\xEC", 437, "αß∞"},
      {"Ação in 1252", "\x41\xE7\xE3\x6F", 1252, "Ação"},
      {"1252 euro and an undefined byte", "\x80\x81", 1252, "€\u0081"},
      {"ASCII is unchanged in every page", "reg.exe \"x\"\r\n", 850, "reg.exe \"x\"\r\n"},
      {"UTF-8 passes through", "Ação ─", 65001, "Ação ─"},
      {"invalid UTF-8 becomes U+FFFD", "A\x87o", 65001, "A\uFFFDo"},
      {"an unknown page is read as 437", "\x41\x87\xC6\x6F", 932, "Aç╞o"},
      {"NUL bytes are kept", std::string_view("a\0b", 3), 850, std::string_view("a\0b", 3)},
      {"empty", "", 850, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeCodePage(c.bytes, c.codePage), c.utf8) << c.name;
}

// reg.exe writes a folder name with accents in the console's code page; read as UTF-8 the folder
// would not be found, decoded first it is the folder Steam stands in.
TEST(CodePage, RegOutputInCodePage850GivesTheStoredFolder) {
  std::string_view bytes =
      "\r\nHKEY_CURRENT_USER\\Software\\Valve\\Steam\r\n"
      "    SteamPath    REG_SZ    D:\\Jogos\\Steam Biblioteca A\x87\xC6o\r\n\r\n";
  EXPECT_EQ(regValues(decodeCodePage(bytes, 850)), std::vector<std::string>{"D:\\Jogos\\Steam Biblioteca Ação"});
}

}  // namespace
}  // namespace qn
