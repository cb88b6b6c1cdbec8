// The stand-ins every suite relies on: a rule answers with its bytes and status, unmatched runs
// fail, and each run is recorded with its arguments and QUENLOR_GAME_EXE, on both runners.
#include "tools.h"

#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

#include "fixtures.h"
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

// A backend ended in the middle of a console tool's run (the window ends one that ran past its
// limit; here it is killed) takes the tool with it: the tool runs in a job whose only handle is
// the backend's. The tool holds a named lock while it runs, so the lock's being free tells that
// it has ended.
TEST(Tools, EndingTheBackendEndsTheToolItWaitsFor) {
  if (runner().name() != "wine") GTEST_SKIP() << "the job the tool runs in is Windows'";
  Machine m;
  const std::string lock = "Local\\QN_Ferramenta_" + std::to_string(::getpid());
  m.tools.hang("tasklist", lock);
  auto backend = runner().start(Launch{runner().testProduct, {"--backend", "rollback"}, m.env, {}});
  backend->write(m.request(m.gameFolder(), "", "", false));
  backend->closeInput();
  auto holderState = [&] {
    auto holder = runner().start(Launch{runner().lockHolder, {lock}, m.env, {}});
    std::string line = holder->readLine(30s).value_or("<no line>");
    holder->closeInput();
    (void)holder->wait(30s);
    return line;
  };
  bool running = false;
  for (int i = 0; i < 100 && !running; ++i) {
    running = holderState().starts_with("busy");
    if (!running) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(running) << "the tool never took its lock: " << backend->output() << backend->errors();
  backend->kill();
  (void)backend->wait(30s);
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = holderState() == "held";
    if (!ended) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(ended) << "the tool still runs after its backend was killed";
}

}  // namespace
}  // namespace qt
