/*
 * Checks the order in which acquireUpdateGuards takes and gives back its two locks, and the errors
 * it passes on, by handing it a fake taker that writes each step to a log. A last test goes
 * through namedMutex and the platform's real mutex instead.
 */
#include "entry/locks.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qn {
namespace {

// A fake lock table: records takes and releases, and refuses the names it is told to.
struct FakeLocks {
  std::set<std::string> busy;
  std::set<std::string> broken;
  std::vector<std::string> log;

  // Each attempt is logged before it can be refused, so a failed take still shows in the log. The
  // taker and its releases point back to this object, which must therefore outlive them; the tests
  // declare it before the guards.
  LockTaker taker() {
    return [this](const std::string& name) -> Expected<Release> {
      log.push_back("take " + name);
      if (busy.count(name)) return fail(alreadyOpenError());
      if (broken.count(name)) return fail(Error("Acesso negado."));
      return Release([this, name] { log.push_back("release " + name); });
    };
  }
};

TEST(AcquireUpdateGuards, TakesLauncherThenOperationAndReleasesInReverse) {
  FakeLocks locks;
  auto guards = acquireUpdateGuards(locks.taker());
  ASSERT_TRUE(guards.has_value());
  (*guards)();
  (*guards)();  // a second call does nothing
  EXPECT_EQ(locks.log, (std::vector<std::string>{
                           "take Local\\QUENLOR_Launcher_0_1", "take Local\\QUENLOR_Launcher_Backend",
                           "release Local\\QUENLOR_Launcher_Backend", "release Local\\QUENLOR_Launcher_0_1"}));
}

// When the second lock fails, the log must end with exactly one release of the first: it is given
// back explicitly, and its destructor then adds nothing. The kind must survive the added prefix,
// since callers test it.
TEST(AcquireUpdateGuards, Failures) {
  struct Case {
    std::set<std::string> busy, broken;
    std::string text;
    ErrorKind kind;
    std::vector<std::string> log;
  };
  const std::string busyText = "O launcher já está aberto. Feche a instância anterior.";
  std::vector<Case> cases = {
      {{kLauncherLock}, {}, "Trava do launcher (Local\\QUENLOR_Launcher_0_1): " + busyText, ErrorKind::alreadyOpen,
       {"take Local\\QUENLOR_Launcher_0_1"}},
      {{kOperationLock}, {}, "Trava de operacao (Local\\QUENLOR_Launcher_Backend): " + busyText,
       ErrorKind::alreadyOpen,
       {"take Local\\QUENLOR_Launcher_0_1", "take Local\\QUENLOR_Launcher_Backend",
        "release Local\\QUENLOR_Launcher_0_1"}},
      {{}, {kOperationLock}, "Trava de operacao (Local\\QUENLOR_Launcher_Backend): Acesso negado.", ErrorKind::other,
       {"take Local\\QUENLOR_Launcher_0_1", "take Local\\QUENLOR_Launcher_Backend",
        "release Local\\QUENLOR_Launcher_0_1"}},
  };
  for (const auto& c : cases) {
    FakeLocks locks{c.busy, c.broken, {}};
    auto guards = acquireUpdateGuards(locks.taker());
    ASSERT_FALSE(guards.has_value()) << c.text;
    EXPECT_EQ(guards.error().text(), c.text);
    EXPECT_EQ(guards.error().kind(), c.kind);
    EXPECT_EQ(locks.log, c.log) << c.text;
  }
}

TEST(NamedMutex, SecondTakeInTheSameProcessIsBusyUntilReleased) {
  // The process id keeps test runs going on at the same time from taking each other's name.
  const std::string name = "Local\\QUENLOR_UnitTest_" + std::to_string(ownProcessId());
  auto first = namedMutex(name);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = namedMutex(name);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), ErrorKind::alreadyOpen);
  EXPECT_EQ(second.error().text(), "O launcher já está aberto. Feche a instância anterior.");
  (*first)();
  // Succeeds only if the first release freed the name and the refused second attempt left nothing
  // holding it.
  auto third = namedMutex(name);
  EXPECT_TRUE(third.has_value());
}

}  // namespace
}  // namespace qn
