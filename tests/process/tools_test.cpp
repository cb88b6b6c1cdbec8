// The stand-ins every suite relies on: a rule answers with its bytes and status, unmatched runs
// fail, and each run is recorded with its arguments and QUENLOR_GAME_EXE, on both runners.
#include "tools.h"

#include <gtest/gtest.h>

#include "harness.h"

namespace qt {
namespace {

TEST(Tools, AnswerByRuleAndRecordEveryRun) {
  Tools tools;
  tools.answer("reg", "InstallPath", 0, std::string("    InstallPath    REG_SZ    D:\\Jogos\\Steam Biblioteca A\x87\xc6o\r\n"));
  Launch launch{.program = tools.folder() + "/reg.exe",
                .args = {"query", "HKCU\\Software\\Valve\\Steam", "/v", "InstallPath"},
                .set = tools.env()};
  launch.set["QUENLOR_GAME_EXE"] = "C:\\Jogos [1]\\\"$x\"\\witcher3.exe";
  auto child = runner().start(launch);
  child->closeInput();
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->output(), "    InstallPath    REG_SZ    D:\\Jogos\\Steam Biblioteca A\x87\xc6o\r\n");

  launch.args = {"query", "HKCU\\Software\\Valve\\Steam", "/v", "SteamPath"};
  launch.set.erase("QUENLOR_GAME_EXE");
  child = runner().start(launch);
  child->closeInput();
  EXPECT_EQ(child->wait(), 1);
  EXPECT_EQ(child->output(), "");

  auto calls = tools.calls("reg");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"query", "HKCU\\Software\\Valve\\Steam", "/v", "InstallPath"}));
  EXPECT_EQ(calls[0].gameExe, "C:\\Jogos [1]\\\"$x\"\\witcher3.exe");
  EXPECT_EQ(calls[1].args.back(), "SteamPath");
  EXPECT_EQ(calls[1].gameExe, "");
}

}  // namespace
}  // namespace qt
