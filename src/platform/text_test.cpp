#include "platform/text.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace qn {
namespace {

// Byte strings in failure messages: invalid UTF-8 would otherwise print as garbage.
std::string hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

std::string hex(std::u16string_view s) {
  std::string out;
  char buf[6];
  for (char16_t c : s) {
    std::snprintf(buf, sizeof buf, "%04X ", unsigned(c));
    out += buf;
  }
  return out;
}

// ---- UTF-8 / UTF-16 ----

// The compiler's own encoding of u"" literals is the reference for the UTF-16 side.
TEST(TextUtf, AccentedAndAstralTextRoundTrips) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const std::vector<Case> cases = {
      {"", u""},
      {"C:\\Users\\João", u"C:\\Users\\Jo\u00E3o"},
      {"Jogos Área", u"Jogos \u00C1rea"},
      {"\xF0\x9F\x8E\xAE Witcher", u"\U0001F3AE Witcher"},  // outside the BMP: a surrogate pair
      {"ゲーム\U0010FFFF", u"\u30B2\u30FC\u30E0\U0010FFFF"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // NUL is ordinary text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16) << hex(c.utf8);
    EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8) << hex(c.utf16);
  }
}

// Every scalar value, in one string, survives both directions; this also covers every boundary
// between the 1-, 2-, 3- and 4-byte forms.
TEST(TextUtf, EveryScalarValueRoundTrips) {
  std::u16string all;
  std::size_t utf8Bytes = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x10000) {
      all += char16_t(c);
    } else {
      all += char16_t(0xD800 + ((c - 0x10000) >> 10));
      all += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
    utf8Bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  const std::string utf8 = utf16ToUtf8(all);
  EXPECT_EQ(utf8.size(), utf8Bytes);
  EXPECT_TRUE(utf8ToUtf16(utf8) == all);  // not EXPECT_EQ: a failure would print megabytes
}

// Each maximal subpart of an ill-formed sequence becomes one U+FFFD; the byte that broke the
// sequence starts over. The long cases are the worked examples of the Unicode Standard, chapter 3.
TEST(TextUtf, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  const std::vector<Case> cases = {
      {"\x80", u"\uFFFD"},                                  // lone continuation
      {"\xBF\x80", u"\uFFFD\uFFFD"},                        // each continuation on its own
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                        // C0 can only start overlongs
      {"\xC1\xBF", u"\uFFFD\uFFFD"},
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},              // overlong 3-byte
      {"\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},    // overlong 4-byte
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},              // UTF-16 surrogate D800 in UTF-8
      {"\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},              // DFFF
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},    // past U+10FFFF
      {"\xF5\x80", u"\uFFFD\uFFFD"},
      {"\xFE\xFF", u"\uFFFD\uFFFD"},
      {"\xC3", u"\uFFFD"},                                  // truncated at the end
      {"\xE2\x82", u"\uFFFD"},
      {"\xF0\x9F\x8E", u"\uFFFD"},
      {"\xE2\x82" "A", u"\uFFFDA"},                          // truncated before ASCII
      {"\xF0\x9F\x8E\xC3\xA3", u"\uFFFD\u00E3"},            // truncated before a valid sequence
      {"Jo\xE3o", u"Jo\uFFFDo"},                            // Latin-1 text read as UTF-8
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\u0041"},
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\u0041"},
      {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\u0041\uFFFD\uFFFD\u0042"},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", u"\uFFFD\uFFFD\uFFFD\uFFFD\u0041"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       u"\u0061\uFFFD\uFFFD\uFFFD\u0062\uFFFD\u0063\uFFFD\uFFFD\u0064"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(utf8ToUtf16(c.in)), hex(c.out)) << "input " << hex(c.in);
}

TEST(TextUtf, UnpairedSurrogatesBecomeReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::u16string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {u"\xD800", r},
      {u"\xDC00", r},
      {u"a\xDBFF" "b", "a" + r + "b"},
      {u"\xDC00\xD800", r + r},                                   // reversed pair
      {u"\xD800\xD800\xDC00", r + "\xF0\x90\x80\x80"},            // the second high pairs
      {u"\xD83C\xDFAE\xD83C", "\xF0\x9F\x8E\xAE" + r},            // high at the very end
  };
  for (const auto& c : cases) EXPECT_EQ(hex(utf16ToUtf8(c.in)), hex(c.out)) << "input " << hex(c.in);
}

// ---- Case folding ----

TEST(TextFold, CodePoints) {
  struct Case {
    char32_t in, out;
  };
  const std::vector<Case> cases = {
      {U'A', U'a'},          {U'Z', U'z'},  // both ends of the table's first run
      {U'@', U'@'},          {U'[', U'['},          {U'a', U'a'},      {U'0', U'0'},
      {0, 0},                {U'Á', U'á'},          {U'Ã', U'ã'},      {U'Ç', U'ç'},
      {U'İ', U'İ'},          // U+0130: only full (F) and Turkic (T) foldings exist
      {U'ı', U'ı'},          // dotless i has no folding at all
      {U'I', U'i'},          // the Turkic I -> ı (status T) is not used
      {U'ẞ', U'ß'},          // U+1E9E: status S; full folding would give "ss"
      {U'ß', U'ß'},          {U'ς', U'σ'},          {U'Σ', U'σ'},      {U'σ', U'σ'},
      {U'\u212A', U'k'},     // KELVIN SIGN
      {U'\u2126', U'ω'},     // OHM SIGN
      {U'µ', U'μ'},          // MICRO SIGN folds into Greek
      {U'Ж', U'ж'},          {U'\U00010400', U'\U00010428'},  // Deseret, outside the BMP
      {U'\U0001E921', U'\U0001E943'},  // the table's last entry
      {U'\U0001E922', U'\U0001E922'},  // just past it
      {U'\U0001E943', U'\U0001E943'},  {0x10FFFF, 0x10FFFF},   {0xD800, 0xD800},
      {0x110000, 0x110000},  {0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unsigned(foldCase(c.in)), unsigned(c.out)) << std::hex << "U+" << unsigned(c.in);
}

// Simple folding is stable (folding a folded code point changes nothing) and never leaves the
// scalar values: checked for every code point, which catches a lookup that lands on a neighbour.
TEST(TextFold, IsIdempotentAndStaysInRangeForEveryCodePoint) {
  int failures = 0;
  for (char32_t c = 0; c <= 0x10FFFF && failures < 10; ++c) {
    const char32_t f = foldCase(c);
    const bool scalar = c >= 0xD800 && c <= 0xDFFF ? f == c : f <= 0x10FFFF && (f < 0xD800 || f > 0xDFFF);
    if (foldCase(f) != f || !scalar) {
      ADD_FAILURE() << std::hex << "U+" << unsigned(c) << " -> U+" << unsigned(f) << " -> U+"
                    << unsigned(foldCase(f));
      ++failures;
    }
  }
}

TEST(TextFold, Strings) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"QUENLOR-Launcher.EXE", "quenlor-launcher.exe"},
      {"JOÃO", "joão"},
      {"C:\\JOGOS ÁREA\\Witcher", "c:\\jogos área\\witcher"},
      {"ὈΔΥΣΣΕΎΣ", "ὀδυσσεύσ"},
      {"STRASSE ẞ", "strasse ß"},
      {"\xE2\x84\xAA", "k"},             // Kelvin: three bytes fold to one
      {"İ", "İ"},
      {"A\xFF" "B", "a\xFF" "b"},        // invalid bytes pass through unchanged
      {"\xE2\x84" "A", "\xE2\x84" "a"},  // a truncated sequence too, and the next letter still folds
      {"Ä\xC3", "ä\xC3"},
      {"\xED\xA0\x80", "\xED\xA0\x80"},  // not replaced by U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(hex(foldCase(c.in)), hex(c.out)) << c.in;
}

TEST(TextFold, EqualFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"QUENLOR-Launcher.exe", "quenlor-launcher.EXE", true},
      {"JOÃO", "joão", true},
      {"Jogos Área", "JOGOS área", true},
      {"", "", true},
      {"a", "", false},
      {"", "a", false},
      {"launcher", "launcher.exe", false},
      {"launcher.exe", "launcher", false},
      {"ẞ", "ß", true},
      {"Straße", "STRASSE", false},  // that needs full folding
      {"ς", "Σ", true},
      {"\xE2\x84\xAA", "K", true},   // different byte lengths, one code point each
      {"İ", "i", false},
      {"ı", "I", false},
      {"\xC3\xA9", "e\xCC\x81", false},  // é precomposed vs decomposed: no normalisation
      {"a\xFF", "A\xFF", true},          // invalid bytes match themselves
      {"\xFF", "\xFE", false},
      {"\xFF", "\xEF\xBF\xBD", false},   // and not the U+FFFD they decode to
      {"\xE2\x84", "\xE2", false},       // different invalid runs
      {"\xE2\x84" "A", "\xE2\x84" "a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << hex(c.a) << "vs " << hex(c.b);
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << hex(c.b) << "vs " << hex(c.a);
    // Comparing without building the folded strings must agree with comparing them.
    EXPECT_EQ(foldCase(c.a) == foldCase(c.b), c.equal) << hex(c.a) << "vs " << hex(c.b);
  }
}

// ---- White space ----

TEST(TextSpace, IsUnicodeSpace) {
  struct Case {
    char32_t c;
    bool space;
  };
  const std::vector<Case> cases = {
      {0x08, false},    {0x09, true},     {0x0D, true},     {0x0E, false},   {0x1F, false},
      {0x20, true},     {0x21, false},    {0x84, false},    {0x85, true},    {0x86, false},
      {0xA0, true},     {0x1680, true},   {0x180E, false},  // MONGOLIAN VOWEL SEPARATOR, no longer
      {0x1FFF, false},  {0x2000, true},   {0x200A, true},   {0x200B, false},  // ZERO WIDTH SPACE
      {0x2027, false},  {0x2028, true},   {0x2029, true},   {0x202A, false}, {0x202F, true},
      {0x205F, true},   {0x2060, false},  {0x3000, true},   {0x3001, false}, {0xFEFF, false},
      {0, false},       {0x10FFFF, false}, {0xFFFFFFFF, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUnicodeSpace(c.c), c.space) << std::hex << "U+" << unsigned(c.c);
}

TEST(TextTrim, TrimSpace) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"x", "x"},
      {"\t\r\n x \t\r\n ", "x"},
      {"\t\r\n ", ""},
      {"\u00A0C:\\Jogos Área\u00A0", "C:\\Jogos Área"},
      {"\u3000ゲーム\u3000", "ゲーム"},
      {"\u2028a b\u2029", "a b"},                  // inner space kept
      {"\u00A0\u3000\u2028\v\f", ""},
      {"\u200Bx\u200B", "\u200Bx\u200B"},          // zero-width space is not White_Space
      {"\uFEFFx", "\uFEFFx"},                      // nor is a byte-order mark
      {"\xC2\x85x\xC2\x85", "x"},                  // U+0085 NEXT LINE
      {"\x85x\x85", "\x85x\x85"},                  // a lone 0x85 byte is not U+0085
      {" \xC2", "\xC2"},                           // truncated text is kept
      {"\xE3\x80 ", "\xE3\x80"},                   // even a truncated U+3000
      {" \xE3\x80\x80\xE3\x80", "\xE3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(trimSpace(c.in)), hex(c.out)) << "input " << hex(c.in);
}

TEST(TextTrim, ReturnsAViewIntoTheInput) {
  const std::string s = "\u3000 name \t";
  const std::string_view t = trimSpace(s);
  EXPECT_EQ(t, "name");
  EXPECT_EQ(t.data(), s.data() + 4);
}

// ---- Paths ----

struct CleanCase {
  std::string in, out;
};

const std::vector<CleanCase>& windowsCleanCases() {
  static const std::vector<CleanCase> cases = {
      {"", "."},
      {".", "."},
      {".\\", "."},
      {"a", "a"},
      {"a/b/../c", R"(a\c)"},
      {R"(C:\Games\W3\)", R"(C:\Games\W3)"},
      {"c:/games/w3", R"(c:\games\w3)"},
      {R"(C:\Games\W3\..\W3)", R"(C:\Games\W3)"},
      {R"(C:\Games\.\W3\\\bin\.)", R"(C:\Games\W3\bin)"},
      {R"(C:/Users\João//Jogos Área/./..\Downloads)", R"(C:\Users\João\Downloads)"},
      {R"(C:\..)", R"(C:\)"},
      {R"(C:\..\..\x)", R"(C:\x)"},
      {R"(C:\)", R"(C:\)"},
      {"C:/", R"(C:\)"},
      {R"(C:\\\)", R"(C:\)"},
      // A drive without a separator is relative to that drive's current folder.
      {"C:", "C:"},
      {"C:.", "C:"},
      {R"(C:a\..)", "C:"},
      {R"(C:..\a)", R"(C:..\a)"},
      {R"(C:a\..\..\b)", R"(C:..\b)"},
      {"c:x/", R"(c:x)"},
      // Relative paths keep the ".." that climbs above their start.
      {R"(..\..\a)", R"(..\..\a)"},
      {R"(a\..\..)", ".."},
      {R"(a\..)", "."},
      {R"(..\a\..\..\b\)", R"(..\..\b)"},
      {R"(a\...\..b\b..)", R"(a\...\..b\b..)"},  // only "." and ".." are special
      // Rooted on the current drive.
      {R"(\)", R"(\)"},
      {"/", R"(\)"},
      {R"(\..\a)", R"(\a)"},
      {R"(\a\.\b\..\)", R"(\a)"},
      // UNC: host and share are the volume; ".." stops at the share.
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\\host\share\)"},
      {R"(\\host\share\a\..\..)", R"(\\host\share\)"},
      {R"(\\host\share\..\other)", R"(\\host\share\other)"},
      {R"(\\host\share\\a\\)", R"(\\host\share\a)"},
      {"//host/share/x", R"(\\host\share\x)"},
      {R"(\\Servidor\Jogos Área\W3\..)", R"(\\Servidor\Jogos Área\)"},
      // Two leading separators without a host and a share: only the slashes change.
      {R"(\\)", R"(\\)"},
      {"//", R"(\\)"},
      {R"(\\host)", R"(\\host)"},
      {"//host/", R"(\\host\)"},
      {R"(\\host\\share\..)", R"(\\host\\share\..)"},
      {R"(\\\x\..)", R"(\\\x\..)"},
      // Device paths: the first component after \\?\ or \\.\ is part of the volume.
      {R"(\\?\C:\x)", R"(\\?\C:\x)"},
      {R"(\\?\C:\Games\..\..\x\)", R"(\\?\C:\x)"},
      {R"(\\?\C:\)", R"(\\?\C:\)"},
      {R"(\\?\C:)", R"(\\?\C:)"},
      {R"(\\.\pipe\qn\..\x)", R"(\\.\pipe\x)"},
      {R"(\\?\UNC\host\share\a\..\..)", R"(\\?\UNC\host\share\)"},
      {R"(\\.\unc\host\share/a)", R"(\\.\unc\host\share\a)"},
      {R"(\\?\UNC)", R"(\\?\UNC)"},
      {R"(\\?\UNC\host\..)", R"(\\?\UNC\host\..)"},
      // Only an ASCII letter makes a drive.
      {R"(1:\a\..)", "1:"},
      {"é:/x/../y", R"(é:\y)"},
  };
  return cases;
}

TEST(TextWindowsPath, Clean) {
  for (const auto& c : windowsCleanCases()) EXPECT_EQ(cleanWindowsPath(c.in), c.out) << "input [" << c.in << "]";
}

TEST(TextWindowsPath, CleanIsIdempotent) {
  for (const auto& c : windowsCleanCases()) {
    const std::string once = cleanWindowsPath(c.in);
    EXPECT_EQ(cleanWindowsPath(once), once) << "input [" << c.in << "]";
  }
}

TEST(TextWindowsPath, Join) {
  struct Case {
    std::vector<std::string_view> elements;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"", ""}, ""},
      {{"."}, "."},
      {{"", "a"}, "a"},
      {{R"(C:\Games)", "W3"}, R"(C:\Games\W3)"},
      {{R"(C:\Games\)", R"(\W3\)", "", "bin"}, R"(C:\Games\W3\bin)"},
      {{"C:", "Games"}, R"(C:\Games)"},
      {{R"(C:\Users)", "João", "Jogos Área"}, R"(C:\Users\João\Jogos Área)"},
      {{"a", "..", "..", "b"}, R"(..\b)"},
      {{R"(C:\Games)", R"(..\..\..)"}, R"(C:\)"},
      {{R"(\\host\share)", "dir"}, R"(\\host\share\dir)"},
      // Separate local elements never join into a network path.
      {{R"(\)", "host", "share"}, R"(\host\share)"},
      {{"/", "/host", "share"}, R"(\host\share)"},
      {{"", R"(\)", R"(\\host\share)"}, R"(\host\share)"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto e : c.elements) (shown += '[') += std::string(e) + "]";
    EXPECT_EQ(joinWindowsPath(c.elements), c.out) << shown;
  }
}

const std::vector<CleanCase>& posixCleanCases() {
  static const std::vector<CleanCase> cases = {
      {"", "."},
      {".", "."},
      {"./a", "a"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../a/", "/a"},
      {"a//b/./c/", "a/b/c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"abc/def/../..", "."},
      {"/home/joão/Jogos Área/../x", "/home/joão/x"},
      {"a\\b/..\\c", "a\\b/..\\c"},  // a backslash is an ordinary name character here
  };
  return cases;
}

TEST(TextPosixPath, Clean) {
  for (const auto& c : posixCleanCases()) {
    const std::string once = cleanPosixPath(c.in);
    EXPECT_EQ(once, c.out) << "input [" << c.in << "]";
    EXPECT_EQ(cleanPosixPath(once), once) << "input [" << c.in << "]";
  }
}

TEST(TextPosixPath, Join) {
  struct Case {
    std::vector<std::string_view> elements;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"", ""}, ""},
      {{"", "/x"}, "/x"},
      {{"/", "a"}, "/a"},
      {{"a", "", "b/"}, "a/b"},
      {{"/a", "../.."}, "/"},
      {{"/home/joão", "Jogos Área", "."}, "/home/joão/Jogos Área"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPosixPath(c.elements), c.out);
}

// What an elevated child gets: the user's own environment carries code loaders (a .NET profiler,
// PowerShell's module path, DOTNET_ settings) and its own PATH; none of that passes, the
// administrator's machine values and the fixed system paths do, and so do the player's folders and
// the QN_ variables. Machine values expand from what is built, never from the user's.
TEST(TextEnvironment, AnElevatedChildGetsTheMachinesValuesThePlayersFoldersAndTheQnVariablesOnly) {
  const Variables own = {
      {"COR_ENABLE_PROFILING", "1"},
      {"COR_PROFILER_PATH", "C:\\Users\\João\\perfil.dll"},
      {"PSModulePath", "C:\\Users\\João\\Módulos"},
      {"DOTNET_STARTUP_HOOKS", "C:\\Users\\João\\gancho.dll"},
      {"Path", "C:\\Users\\João\\bin;C:\\Windows\\system32"},
      {"SystemRoot", "C:\\Users\\João\\falso"},
      {"ProgramFiles", "C:\\Users\\João\\Programas"},
      {"APPDATA", "C:\\Users\\João\\AppData\\Roaming"},
      {"localappdata", "C:\\Users\\João\\AppData\\Local"},
      {"TEMP", "C:\\Users\\João\\AppData\\Local\\Temp"},
      {"USERNAME", "João"},
      {"qn_standin", "visible"},
  };
  const Variables machine = {
      {"ComSpec", "%SystemRoot%\\system32\\cmd.exe"},
      {"PSModulePath", "%ProgramFiles%\\WindowsPowerShell\\Modules;%SystemRoot%\\system32\\WindowsPowerShell\\v1.0\\Modules"},
      {"ProgramFiles", "C:\\Program Files"},
      {"TEMP", "%SystemRoot%\\TEMP"},
      {"USERNAME", "SYSTEM"},
      {"NUMBER_OF_PROCESSORS", "2"},
      {"DOTNET_EnableWriteXorExecute", "0"},
      {"Path", "C:\\Ferramenta;%SystemRoot%"},
      {"Estranho", "100% %NADA% %"},
  };
  Variables built = elevatedEnvironment(own, machine, "C:\\Windows", "C:\\Windows\\system32");
  std::sort(built.begin(), built.end(), [](const auto& a, const auto& b) { return foldCase(a.first) < foldCase(b.first); });
  const Variables expected = {
      {"APPDATA", "C:\\Users\\João\\AppData\\Roaming"},
      {"ComSpec", "C:\\Windows\\system32\\cmd.exe"},
      {"DOTNET_EnableWriteXorExecute", "0"},
      {"Estranho", "100% %NADA% %"},
      {"LOCALAPPDATA", "C:\\Users\\João\\AppData\\Local"},
      {"NUMBER_OF_PROCESSORS", "2"},
      {"PATH", "C:\\Windows\\system32;C:\\Windows;C:\\Windows\\system32\\Wbem;C:\\Windows\\system32\\WindowsPowerShell\\v1.0"},
      {"ProgramFiles", "C:\\Program Files"},
      {"PSModulePath", "C:\\Program Files\\WindowsPowerShell\\Modules;C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\Modules"},
      {"qn_standin", "visible"},
      {"SystemDrive", "C:"},
      {"SystemRoot", "C:\\Windows"},
      {"TEMP", "C:\\Users\\João\\AppData\\Local\\Temp"},
      {"USERNAME", "João"},
      {"windir", "C:\\Windows"},
  };
  EXPECT_EQ(built, expected);
}

}  // namespace
}  // namespace qn
