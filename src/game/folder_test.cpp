/*
 * Runs gamePath against real folders on disk. Each test starts with a temporary root holding one
 * valid game, adds whatever folders, links or pipes it needs, and checks either the returned path
 * or the error. Inputs are built from the root as testFolder gave it and expected paths from the
 * root after resolveLinks, so a temporary directory that is itself reached through a link does not
 * upset the comparison. Links, pipes and the working folder are tried outside Windows only, letter
 * case and slashes on Windows only.
 */
#include "game/folder.h"
#include "platform/test_folder.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qn {
namespace {

// Expected when the path resolves but no regular file has the executable's name. A path that
// cannot be resolved fails earlier, with the platform's text.
constexpr std::string_view kNoExe = "witcher3.exe DX12 não encontrado na pasta selecionada.";

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

// A temporary folder holding "Jogos Área" with bin/x64_dx12/witcher3.exe in it.
class GamePath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testFolder("qn-game-");
    ASSERT_FALSE(root_.path().empty());
    // Resolving the root is enough: "Jogos Área" is created below it as a real folder with exactly
    // this spelling, so stored() can simply append the name.
    auto resolved = resolveLinks(root());
    ASSERT_TRUE(resolved.has_value()) << resolved.error().text();
    resolvedRoot_ = *resolved;
    game_ = joinPath({root(), "Jogos Área"});
    // A fatal failure in here returns only from the helper, but googletest then skips the test
    // body because SetUp has failed.
    makeGame(game_);
  }

  const std::string& root() const { return root_.path(); }
  // The game folder as the file system spells it, which gamePath must return.
  std::string stored(std::string_view name = "Jogos Área") const { return joinPath({resolvedRoot_, name}); }

  // gamePath looks only at the file's type, so an empty file serves as the executable. The
  // assertions leave this helper alone: called from a test body, a failure is recorded and the
  // test goes on.
  void makeFile(const std::string& path) {
    ASSERT_TRUE(createFolders(parentPath(path)).has_value());
    auto f = File::open(path, File::Mode::createExclusive);
    ASSERT_TRUE(f.has_value()) << f.error().text();
  }
  void makeGame(const std::string& folder) { makeFile(joinPath({folder, "bin", "x64_dx12", "witcher3.exe"})); }

  TempFolder root_;
  std::string resolvedRoot_;
  std::string game_;
};

TEST_F(GamePath, AcceptsTheFolderHowEverTheTextIsWrapped) {
  // Spaces go first, then quotes, and the quotes need not balance: the third text has two in front
  // and three behind. U+00A0 and U+3000 require trimming beyond ASCII white space. The last text
  // enters bin and comes back through "..", so it must collapse to the game folder itself.
  const std::string texts[] = {
      game_,
      "  \"" + game_ + "\"  ",
      "\t\"\"" + game_ + "\"\"\"\r\n",
      "\u00A0" + game_ + "\u3000",
      game_ + kSep,
      game_ + kSep + "bin" + kSep + ".." + kSep + "." + kSep,
  };
  for (const std::string& text : texts) {
    auto path = gamePath(text);
    ASSERT_TRUE(path.has_value()) << text << ": " << path.error().text();
    EXPECT_EQ(*path, stored()) << text;
  }
}

TEST_F(GamePath, NothingButSpacesAndQuotesAsksForAFolder) {
  // The check for emptiness comes before absolutePath, so none of these can end up meaning the
  // working folder. For the single quote, the front loop removes it and the back loop finds
  // nothing left.
  for (std::string_view text : {"", "   ", "\"\"", "\"", "  \"\"\"\"  ", "\t\r\n", "\u00A0\"\"\u2003"}) {
    auto path = gamePath(text);
    ASSERT_FALSE(path.has_value()) << text;
    EXPECT_EQ(path.error().text(), "Selecione a pasta do jogo.") << text;
    EXPECT_EQ(path.error().kind(), ErrorKind::invalid) << text;
  }
}

TEST_F(GamePath, RefusesAFolderWithoutTheDx12Executable) {
  // Only the DirectX 11 build.
  std::string dx11 = joinPath({root(), "DX11"});
  makeFile(joinPath({dx11, "bin", "x64", "witcher3.exe"}));
  // The executable's name taken by a folder.
  std::string named = joinPath({root(), "Pasta"});
  ASSERT_TRUE(createFolders(joinPath({named, "bin", "x64_dx12", "witcher3.exe"})).has_value());
  // An empty folder.
  std::string empty = joinPath({root(), "Vazia"});
  ASSERT_TRUE(createFolders(empty).has_value());
  // A file given instead of the folder.
  std::string exe = joinPath({game_, "bin", "x64_dx12", "witcher3.exe"});
  // All four paths resolve, so each one reaches the executable check. The last is a file:
  // resolving it succeeds, but nothing can exist at bin/x64_dx12 below it.
  for (const std::string& text : {dx11, named, empty, exe}) {
    auto path = gamePath(text);
    ASSERT_FALSE(path.has_value()) << text;
    EXPECT_EQ(path.error().text(), kNoExe) << text;
  }
}

TEST_F(GamePath, AMissingFolderFailsWithThePlatformsError) {
  std::string missing = joinPath({root(), "Não existe"});
  auto path = gamePath(missing);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().kind(), ErrorKind::notExist) << path.error().text();
  // A missing executable is notExist as well, so the kind alone would not show that resolving
  // failed; the beginning of the text does.
  EXPECT_TRUE(path.error().text().starts_with("Não foi possível resolver ")) << path.error().text();
  EXPECT_NE(path.error().text().find("Não existe"), std::string::npos) << path.error().text();
}

#ifndef _WIN32
TEST_F(GamePath, LinksAreFollowedToTheStoredFolder) {
  std::string link = joinPath({root(), "atalho"});
  ASSERT_EQ(symlink(game_.c_str(), link.c_str()), 0);
  auto path = gamePath(link);
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_EQ(*path, stored());

  // An executable that is a link to a regular file is still the game's.
  std::string linked = joinPath({root(), "Ligado"});
  makeFile(joinPath({root(), "real.exe"}));
  ASSERT_TRUE(createFolders(joinPath({linked, "bin", "x64_dx12"})).has_value());
  // Only the folder is resolved, while the executable's link is merely followed to check its type.
  // The result is therefore "Ligado", not the place where real.exe lies.
  ASSERT_EQ(symlink(joinPath({root(), "real.exe"}).c_str(), joinPath({linked, "bin", "x64_dx12", "witcher3.exe"}).c_str()), 0);
  path = gamePath(linked);
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_EQ(*path, stored("Ligado"));
}

// The two halves of the check are covered in turn: following the dangling link finds nothing,
// while the pipe exists but is not a regular file.
TEST_F(GamePath, IrregularExecutablesAreRefused) {
  std::string dangling = joinPath({root(), "Solto"});
  ASSERT_TRUE(createFolders(joinPath({dangling, "bin", "x64_dx12"})).has_value());
  ASSERT_EQ(symlink("nada.exe", joinPath({dangling, "bin", "x64_dx12", "witcher3.exe"}).c_str()), 0);
  std::string pipe = joinPath({root(), "Cano"});
  ASSERT_TRUE(createFolders(joinPath({pipe, "bin", "x64_dx12"})).has_value());
  ASSERT_EQ(mkfifo(joinPath({pipe, "bin", "x64_dx12", "witcher3.exe"}).c_str(), 0600), 0);
  for (const std::string& text : {dangling, pipe}) {
    auto path = gamePath(text);
    ASSERT_FALSE(path.has_value()) << text;
    EXPECT_EQ(path.error().text(), kNoExe) << text;
  }
}

TEST_F(GamePath, ARelativeTextIsTakenFromTheWorkingFolder) {
  // getcwd fills the buffer with a null-terminated name, and the resize below cuts off the unused
  // rest. A name that does not fit makes it return null and ends the test.
  std::string before(4096, '\0');
  ASSERT_NE(getcwd(before.data(), before.size()), nullptr);
  before.resize(std::char_traits<char>::length(before.c_str()));
  ASSERT_EQ(chdir(root().c_str()), 0);
  auto path = gamePath("\"Jogos Área\"");
  // Restored before the result is asserted: an assertion that returned first would leave the
  // process, and the tests after this one, in the temporary folder.
  ASSERT_EQ(chdir(before.c_str()), 0);
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_EQ(*path, stored());
}
#else
// Windows names are found in any letter case; the result must carry the stored spelling so that the
// journal and later comparisons see one name.
TEST_F(GamePath, OtherLetterCaseAndSeparatorsGiveTheStoredSpelling) {
  std::string shouted = joinPath({root(), "JOGOS ÁREA"});
  std::string lower = game_;
  // Relies on the path beginning with a capital drive letter: 'C' gives 67 - 65 + 97 = 99, which
  // is 'c'.
  lower[0] = static_cast<char>(lower[0] - 'A' + 'a');  // the drive letter
  std::string slashed = game_;
  for (char& c : slashed)
    if (c == '\\') c = '/';
  for (const std::string& text : {shouted, lower, slashed}) {
    auto path = gamePath(text);
    ASSERT_TRUE(path.has_value()) << text << ": " << path.error().text();
    EXPECT_EQ(*path, stored()) << text;
  }
}
#endif

}  // namespace
}  // namespace qn
