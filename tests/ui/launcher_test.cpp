// The UI script started by the launcher itself, as a player starts it: the launcher's handshake
// proven in its run log, the main window drawn and closed, and the launcher's own box when the
// script dies at start.
//
// The shipped executable is started, not the test product: the test product allows its UI only 4
// seconds to show a window (so that its time-out path runs quickly), and PowerShell 7 on Wine takes
// 3 to 7 seconds from start to window on a loaded machine. Under the test product the launcher
// therefore killed PowerShell mid-way through building the window, often before anything reached
// the run log.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ui_case.h"

namespace qt {
namespace {

namespace fs = std::filesystem;

class ThroughTheLauncher : public UiCase {
 protected:
  // Wine runs every process elevated, and an elevated launcher gives the UI (and so its backend
  // children) an environment of the machine's values, never the case's ProgramFiles(x86): Steam is
  // found through its registry key instead, as on a player's PC.
  void SetUp() override {
    UiCase::SetUp();
    ASSERT_TRUE(reg({"add", kSteamKey, "/v", "SteamPath", "/t", "REG_SZ", "/d", seen(programs + "/Steam"), "/f"}));
  }
  void TearDown() override {
    UiCase::TearDown();
    reg({"delete", kSteamKey, "/f"});
  }
  static constexpr const char* kSteamKey = "HKCU\\Software\\Valve\\Steam";

  // Starts the launcher in its main-window mode, with the case's profile.
  void startLauncher(std::map<std::string, std::string> env = {}) {
    Launch launch{runner().product, {"--launcher"}, m.env, {}};
    for (auto& [k, v] : env) launch.set[k] = v;
    script = runner().start(launch);
    script->closeInput();
  }

  // The launcher's run log of this case (Linux path), once it exists; empty after the limit.
  std::string runLog(std::chrono::milliseconds limit = 30s) {
    const fs::path logs = m.profile + "/AppData/Local/QUENLOR/logs";
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(logs, ec))
        if (e.path().filename().string().starts_with("launcher-" QN_VERSION "-")) return e.path().string();
    }
    return {};
  }

  // Waits until the run log holds a line; false after the limit.
  static bool logHas(const std::string& log, const std::string& line, std::chrono::milliseconds limit) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
      auto all = lines(readText(log));
      if (std::find(all.begin(), all.end(), line) != all.end()) return true;
    }
    return false;
  }
};

TEST_F(ThroughTheLauncher, ProvesTheWindowVisibleAndEndsWithZeroOnFechar) {
  startLauncher();
  auto w = driver.window(kMainTitle, 60s);
  ASSERT_TRUE(w) << driver.lastError << "\nthe run log:\n" << readText(runLog(1s));
  win = *w;
  EXPECT_EQ(w->w, 790);
  EXPECT_EQ(w->h, 720);
  waitIdle();
  shot("after-detect");
  EXPECT_EQ(driver.text(win, kGame), seen(game));
  // The archive field stays empty: the shipped build knows the real archive's size, and the test
  // archive in Downloads is not that.

  const std::string log = runLog();
  ASSERT_FALSE(log.empty()) << "no run log";
  ASSERT_TRUE(logHas(log, "UI visible; startup verified by Windows API", 10s)) << readText(log);

  driver.click(win, kClose);
  EXPECT_EQ(script->wait(30s), std::optional<int>(0)) << readText(log);
  EXPECT_TRUE(driver.noBox("QUENLOR Launcher", 2s)) << driver.lastError;

  // The launcher's lines and the script's own, in the order they happened.
  auto all = lines(readText(log));
  std::vector<std::string> order = {"UI process=", "UI: starting PowerShell / mode=launcher",
                                    "UI: Windows Forms loaded", "UI: entering message loop",
                                    "UI visible; startup verified by Windows API", "UI: closed, exit=0"};
  auto at = all.begin();
  for (const auto& want : order) {
    at = std::find_if(at, all.end(), [&](const std::string& l) { return l.starts_with(want); });
    EXPECT_NE(at, all.end()) << "\"" << want << "\" missing or out of order in:\n" << readText(log);
    if (at == all.end()) break;
  }
  EXPECT_EQ(readText(log).find("timeout"), std::string::npos) << readText(log);
}

TEST_F(ThroughTheLauncher, AScriptThatDiesAtStartGivesTheLaunchersBoxWithTheLog) {
  // GDI+ unavailable to this run's processes (Wine's own switch): the launcher needs none, the
  // script's first font fails while its window is built. Deleting the "Segoe UI" replacement is
  // not enough: Wine then matches another font through fontconfig and the window is drawn.
  startLauncher({{"WINEDLLOVERRIDES", "gdiplus=d"}});
  auto box = driver.box("QUENLOR Launcher", "OK", 90s);
  ASSERT_TRUE(box) << driver.lastError << "\nthe run log:\n" << readText(runLog(1s));
  shot("died", true);
  const std::string log = runLog(1s);
  ASSERT_FALSE(log.empty()) << "no run log";
  // The script's end: 1 when GDI+'s failure reaches its trap; .NET 10 under Wine ends a DPI-aware
  // process whose GDI+ cannot start with a fail-fast instead (0xC0000602 = 3221227010), before
  // the trap can write the error. Either way the launcher names the code and the run log.
  const std::string tail = ".\nLog: " + m.env["LOCALAPPDATA"] + "\\QUENLOR\\logs\\" + fs::path(log).filename().string();
  EXPECT_TRUE(box->text == "A janela do QUENLOR encerrou com código 1" + tail ||
              box->text == "A janela do QUENLOR encerrou com código 3221227010" + tail)
      << box->text;
  EXPECT_EQ(box->icon, "error");
  EXPECT_TRUE(script->wait(30s)) << "the launcher still runs after its box";

  const std::string text = readText(log);
  EXPECT_NE(text.find("UI: Windows Forms loaded"), std::string::npos) << text;
  if (box->text.find("código 1.") != std::string::npos)
    EXPECT_NE(text.find("PInvokeGdiPlus"), std::string::npos) << "the script's own error in the run log:\n" << text;
  EXPECT_EQ(text.find("UI visible"), std::string::npos) << text;
  EXPECT_EQ(text.find("UI: entering message loop"), std::string::npos) << text;
}

}  // namespace
}  // namespace qt
