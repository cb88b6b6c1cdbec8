#include "install/paths.h"
#include "platform/test_folder.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace qn {
namespace {

class ReachTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testFolder("qn-jogo-João-");
    ASSERT_FALSE(root_.path().empty());
  }
  const std::string& root() const { return root_.path(); }
  TempFolder root_;
};

TEST(ValidRelativePath, MalformedPathsAreRefused) {
  for (const char* relative : {"", "/bin/x", "bin\\x", "C:x", "bin/c:x", "a//b", "a/", "./a", "a/./b", "a/../b", ".",
                               "..", "a/..", "bin/dinput8.dll.", "bin./x", "a/b ", "a /b"}) {
    EXPECT_FALSE(validRelativePath(relative)) << relative;
  }
  // A NUL inside a journal path would otherwise cut the name at the first C-string call.
  EXPECT_FALSE(validRelativePath(std::string_view("bin/x64\0/dinput8.dll", 20)));
  // Spaces and dots inside names are not this check's business; only a name ending in one is.
  for (const char* relative : {"a b/c.d.e", "...x", "a.b/c", " a/b", "Área/ç.ws", "console/conin", "com0/lpt10.txt",
                               "bin/com1x.dll", "nul_/x"}) {
    EXPECT_TRUE(validRelativePath(relative)) << relative;
  }
}

// Names that Windows would open as something else than the file checked: one ending in a dot or
// a space (Win32 strips them), a device in every folder (with an extension too, in any case), and
// one longer than 255 UTF-16 units, among them a name whose length would wrap round the 16-bit
// count of the native call and open its own first characters.
TEST_F(ReachTarget, NamesWindowsWouldOpenAsSomethingElseAreRefused) {
  const std::string wraps = "dinput8.dll" + std::string(32768, 'x');
  const std::string longest(255, 'a');
  const std::string longestAccented = [] {
    std::string s;
    for (int i = 0; i < 255; ++i) s += "á";  // 255 UTF-16 units, 510 bytes
    return s;
  }();
  auto folder = Folder::open(root());
  ASSERT_TRUE(folder.has_value());
  for (const std::string& relative :
       {std::string("a./b"), std::string("bin/x64/dinput8.dll."), std::string("bin/x64 /a"), std::string("a/b "),
        std::string("CON"), std::string("bin/nul"), std::string("bin/Nul.txt"), std::string("aux.tar.gz/x"),
        std::string("prn/x"), std::string("bin/COM1"), std::string("bin/com9.dll"), std::string("lpt1/x"),
        std::string("LPT9.ws"), std::string("conin$"), std::string("bin/CONOUT$.txt"), std::string("bin/nul .txt"),
        "bin/" + wraps, longest + "a/x", "bin/" + longestAccented + "á"}) {
    EXPECT_FALSE(validRelativePath(relative)) << relative.substr(0, 40);
    for (bool create : {false, true}) {
      auto place = reachTarget(*folder, relative, create);
      ASSERT_FALSE(place.has_value()) << relative.substr(0, 40);
      EXPECT_EQ(place.error().text(), "Caminho de arquivo inválido") << relative.substr(0, 40);
    }
  }
  EXPECT_TRUE(validRelativePath("bin/" + longest));
  EXPECT_TRUE(validRelativePath("bin/" + longestAccented));
  EXPECT_EQ(listFolder(root()).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{})
      << "a refused path makes no folder";
}

// Only reparse points that stand for another file or folder are links: a compressed,
// deduplicated or cloud file is walked into and read; a reparse point whose tag is unknown is not.
TEST(UnsafeLink, SymbolicLinksAndNameSurrogateReparsePoints) {
  EXPECT_FALSE(unsafeLink(PathInfo{}));
  EXPECT_TRUE(unsafeLink(PathInfo{.symlink = true}));
  EXPECT_TRUE(unsafeLink(PathInfo{.directory = true, .attributes = 0x410, .reparseTag = 0xA0000003}));  // junction
  EXPECT_TRUE(unsafeLink(PathInfo{.regular = true, .attributes = 0x420, .reparseTag = 0xA000000C}));   // symlink
  EXPECT_TRUE(unsafeLink(PathInfo{.regular = true, .attributes = 0x420}));  // tag unreadable
  EXPECT_TRUE(unsafeLink(PathInfo{.regular = true, .attributes = 0x420, .reparseTag = 0}));  // Wine's Unix link
  EXPECT_FALSE(unsafeLink(PathInfo{.regular = true, .attributes = 0x420, .reparseTag = 0x80000017}));   // WOF
  EXPECT_FALSE(unsafeLink(PathInfo{.directory = true, .attributes = 0x410, .reparseTag = 0x9000601A}));  // cloud
  EXPECT_FALSE(unsafeLink(PathInfo{.directory = true, .attributes = 0x10}));
  EXPECT_FALSE(unsafeLink(PathInfo{.regular = true, .attributes = 0x21}));  // read-only archive
}


TEST_F(ReachTarget, RefusesMalformedPathsAndReachesOrMakesTheFolders) {
  auto root = Folder::open(this->root());
  ASSERT_TRUE(root.has_value()) << root.error().text();
  for (const char* relative : {"", "/bin/x", "bin\\x", "C:x", "a//b", "a/", "./a", "a/../b", "..", "ausente/../b",
                               "bin/dinput8.dll.", "ausente./b", "a/b "}) {
    for (bool create : {false, true}) {
      auto place = reachTarget(*root, relative, create);
      ASSERT_FALSE(place.has_value()) << relative;
      EXPECT_EQ(place.error().text(), "Caminho de arquivo inválido") << relative;
    }
  }
  for (bool create : {false, true}) {
    auto cut = reachTarget(*root, std::string_view("a\0b/c", 5), create);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().text(), "Caminho de arquivo inválido");
  }
  EXPECT_FALSE(describePath(joinPath({this->root(), "a"})).has_value()) << "a refused path makes no folder";

  auto missing = reachTarget(*root, "bin/x64/dinput8.dll", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::notExist);
  auto made = reachTarget(*root, "bin/x64/dinput8.dll", true);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(made->name, "dinput8.dll");
  EXPECT_EQ(made->folder.path(), joinPath({this->root(), "bin", "x64"}));
  EXPECT_TRUE(statPath(made->folder.path()).value_or(PathInfo{}).directory);
  auto top = reachTarget(*root, "leia-me.txt", false);
  ASSERT_TRUE(top.has_value()) << top.error().text();
  EXPECT_EQ(top->folder.path(), this->root());
  EXPECT_EQ(partialName("dinput8.dll"), "dinput8.dll.quenlor-parcial");
}

#ifndef _WIN32
TEST_F(ReachTarget, ALinkOnTheWayIsRefusedWithItsPathAndNothingIsMadeThroughIt) {
  std::string outside = joinPath({root(), "fora"});
  ASSERT_TRUE(createFolders(outside).has_value());
  ASSERT_EQ(symlink(outside.c_str(), joinPath({root(), "bin"}).c_str()), 0);
  auto folder = Folder::open(root());
  ASSERT_TRUE(folder.has_value());
  const std::string message = "Link ou reparse point bloqueado: " + joinPath({root(), "bin"});
  struct Case {
    const char* relative;
    bool create;
  };
  for (const Case& c : {Case{"bin/x64/dinput8.dll", false}, Case{"bin/x64/dinput8.dll", true}, Case{"bin/../x", false}}) {
    auto place = reachTarget(*folder, c.relative, c.create);
    ASSERT_FALSE(place.has_value()) << c.relative;
    EXPECT_EQ(place.error().kind(), ErrorKind::link) << c.relative;
    EXPECT_EQ(place.error().text(), message) << c.relative;
  }
  EXPECT_EQ(listFolder(outside).value(), std::vector<std::string>{}) << "no folder made through the link";
}
#endif

TEST(SamePath, WindowsRules) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"C:\\Games\\W3\\", "c:/games/w3", true},
      {"C:\\Games\\W3\\..\\W3", "C:\\Games\\W3", true},
      {"C:\\Games\\W3", "C:\\Games\\W4", false},
      {"C:\\Users\\JOÃO\\Jogos", "c:\\users\\joão\\jogos\\.", true},
      {"D:\\Jogos\\Steam Biblioteca Ação", "D:\\JOGOS\\STEAM BIBLIOTECA AÇÃO\\", true},
      {"\\\\servidor\\jogos\\W3", "//SERVIDOR/Jogos/w3/", true},
      {"C:\\Games\\W3", "D:\\Games\\W3", false},
      {"C:\\Games\\W3", "C:\\Games\\W3 ", false},
      {"C:\\Games\\W3a", "C:\\Games\\W3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameWindowsPath(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(sameWindowsPath(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(SamePath, PlatformPaths) {
  auto tmp = temporaryFolder();
  ASSERT_TRUE(tmp.has_value());
  std::string game = joinPath({*tmp, "Jogos", "Witcher 3"});
  EXPECT_TRUE(samePath(game, joinPath({*tmp, "JOGOS", "witcher 3", "."})));
  EXPECT_TRUE(samePath(game + "/../Witcher 3/", game));
  EXPECT_FALSE(samePath(game, joinPath({*tmp, "Jogos", "Witcher 2"})));
}

}  // namespace
}  // namespace qn
