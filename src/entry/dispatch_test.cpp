/*
 * Runs uiMode over a table of argument lists and file names, where the file name decides only when
 * there are no arguments.
 */
#include "entry/dispatch.h"

#include <gtest/gtest.h>

namespace qn {
namespace {

TEST(UiMode, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string file;
    std::optional<std::string> mode;
  };
  // The last two rows miss the exact argument counts nativeEntry requires for its guard and
  // backend branches, so such command lines reach uiMode, which must refuse them.
  const std::vector<Case> cases = {
      {{}, "QUENLOR-Launcher.exe", "launcher"},
      {{}, "quenlor-launcher.EXE", "launcher"},
      {{}, "QUENLOR-Launcher (1).exe", "setup"},
      {{}, "QUENLOR-Launcher.exe.exe", "setup"},
      {{"--launcher"}, "anything.exe", "launcher"},
      {{"--launcher", "x", "y"}, "QUENLOR-Launcher.exe", "launcher"},
      {{"--uninstall"}, "QUENLOR-Launcher.exe", "uninstall"},
      {{"--uninstall", "--launcher"}, "setup.exe", "uninstall"},
      {{"--LAUNCHER"}, "QUENLOR-Launcher.exe", std::nullopt},
      {{""}, "QUENLOR-Launcher.exe", std::nullopt},
      {{"--update-guard", "extra"}, "QUENLOR-Launcher.exe", std::nullopt},
      {{"--backend"}, "QUENLOR-Launcher.exe", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uiMode(c.args, c.file), c.mode) << c.file << " with " << c.args.size() << " arguments";
  }
}

}  // namespace
}  // namespace qn
