// The native lock folder and window files: another user's folder, a loose folder or a link must
// never be used, and nothing in it is reached through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/test_folder.h"

namespace qn {
namespace {

class LockFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testFolder("qn-locks-João-");
    ASSERT_FALSE(root_.path().empty());
    runtime_.emplace("XDG_RUNTIME_DIR", root_.path());
    locks_ = root_.path() + "/quenlor-locks";
    outside_ = root_.path() + "/fora";
    ASSERT_EQ(mkdir(outside_.c_str(), 0700), 0);
  }

  mode_t modeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
  }

  TempFolder root_;
  std::optional<ScopedVariable> runtime_;
  std::string locks_;
  std::string outside_;
};

TEST_F(LockFolder, MadeByTheFirstLockAsAPrivateFolderDespiteTheUmask) {
  mode_t old = umask(0277);  // would leave a folder the owner cannot even enter
  auto lock = createNamedMutex("Local\\QUENLOR_Unit");
  umask(old);
  ASSERT_TRUE(lock.has_value()) << lock.error().text();
  EXPECT_EQ(modeOf(locks_) & 07777, 0700u);
  EXPECT_TRUE(S_ISREG(modeOf(locks_ + "/Local_QUENLOR_Unit.lock")));
}

// Each way the folder can be unfit: the lock is refused with the same sentence, and nothing is
// created where the folder points.
TEST_F(LockFolder, ForeignLooseOrLinkedFolderIsRefused) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  std::vector<Case> cases = {
      {"mode 0755", [&] { ASSERT_EQ(mkdir(locks_.c_str(), 0700), 0); ASSERT_EQ(chmod(locks_.c_str(), 0755), 0); }},
      {"mode 0777 sticky",
       [&] { ASSERT_EQ(mkdir(locks_.c_str(), 0700), 0); ASSERT_EQ(chmod(locks_.c_str(), 01777), 0); }},
      {"link to a private folder", [&] { ASSERT_EQ(symlink(outside_.c_str(), locks_.c_str()), 0); }},
      {"a file", [&] { writeTestFile(locks_, "x"); }},
  };
  // Only root can give a folder to another user (the CI machine builds as root).
  if (geteuid() == 0)
    cases.push_back({"another user's folder", [&] {
                       ASSERT_EQ(mkdir(locks_.c_str(), 0700), 0);
                       ASSERT_EQ(chown(locks_.c_str(), 4242, static_cast<gid_t>(-1)), 0);
                     }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)removeTree(locks_);
    c.prepare();
    auto lock = createNamedMutex("Local\\QUENLOR_Unit");
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().text(), "Pasta de travas recusada: " + locks_ +
                                       " precisa ser uma pasta do próprio usuário, com permissão 0700, e não um "
                                       "link.");
    auto names = listFolder(outside_);
    ASSERT_TRUE(names.has_value());
    EXPECT_TRUE(names->empty());
  }
}

TEST_F(LockFolder, LinksInsideTheFolderAreNeverFollowed) {
  ASSERT_EQ(mkdir(locks_.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((locks_ + "/windows").c_str(), 0700), 0);
  // A lock file's name taken by a link to a file elsewhere: refused, and the file keeps its bytes.
  const std::string victim = outside_ + "/vitima.txt";
  writeTestFile(victim, "dados do jogador");
  ASSERT_EQ(symlink(victim.c_str(), (locks_ + "/Local_QUENLOR_Unit.lock").c_str()), 0);
  auto lock = createNamedMutex("Local\\QUENLOR_Unit");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind(), ErrorKind::other);
  EXPECT_EQ(readWholeFile(victim).value_or(""), "dados do jogador");

  // A window file that is a link reads as no window, and showing it writes nothing through it.
  const std::string window = outside_ + "/janela";
  writeTestFile(window, std::to_string(ownProcessId()) + " 0\n");
  ASSERT_EQ(symlink(window.c_str(), (locks_ + "/windows/77").c_str()), 0);
  EXPECT_EQ(windowOwner(77), 0u);
  showWindow(77);
  EXPECT_EQ(readWholeFile(window).value_or(""), std::to_string(ownProcessId()) + " 0\n");

  // The same window as a real file is read, and shown.
  writeTestFile(locks_ + "/windows/78", std::to_string(ownProcessId()) + " 0\n");
  EXPECT_EQ(windowOwner(78), ownProcessId());
  EXPECT_FALSE(windowVisible(78));
  showWindow(78);
  EXPECT_TRUE(windowVisible(78));
  EXPECT_EQ(readWholeFile(locks_ + "/windows/78.shown").value_or(""), "SW_SHOW\n");

  // The windows folder itself as a link is not followed either.
  ASSERT_EQ(removeTree(locks_ + "/windows").has_value(), true);
  ASSERT_EQ(symlink(outside_.c_str(), (locks_ + "/windows").c_str()), 0);
  writeTestFile(outside_ + "/79", std::to_string(ownProcessId()) + " 1\n");
  EXPECT_EQ(windowOwner(79), 0u);
}

}  // namespace
}  // namespace qn
