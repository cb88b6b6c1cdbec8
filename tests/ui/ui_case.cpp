#include "ui_case.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

namespace qt {

namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

void UiCase::SetUp() {
  // Steam's default library below ProgramFiles(x86); ProgramFiles itself stays Wine's, where
  // PowerShell's runtime is found.
  programs = freshFolder("Programas");
  m.env["ProgramFiles(x86)"] = seen(programs);
  game = programs + "/Steam/steamapps/common/The Witcher 3";
  fs::create_directories(game + "/bin/x64_dx12");
  std::ofstream(game + "/bin/x64_dx12/witcher3.exe", std::ios::binary) << "MZ stand-in";
  // A file of the player's own that nothing may touch.
  std::ofstream(game + "/bin/x64_dx12/player.ini", std::ios::binary) << "[player]\n";
  fs::create_directories(m.profile + "/Downloads");
  archive = m.profile + "/Downloads/Witcher Online 4.2.zip";
  fs::copy_file(runner().testArchive, archive);
}

void UiCase::TearDown() {
  if (HasFailure()) shot("failed", true);
  if (launcher) {
    // Whatever the case left open: the window, then any box, then the process itself.
    if (!launcher->wait(0ms)) {
      driver.box("QUENLOR", "OK", 500ms);
      if (!win.handle.empty()) driver.command("close\t" + win.handle, 5s);
      driver.box("QUENLOR Launcher", "OK", 500ms);
      if (!launcher->wait(10s)) launcher->kill();
    }
    if (HasFailure()) {
      // Beside the screenshot, for whoever looks at a failed run afterwards.
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      std::ofstream(screenshotFolder() + "/" + info->test_suite_name() + "." + info->name() + "-runlog.txt",
                    std::ios::binary)
          << allLogs();
      std::cerr << "run logs:\n" << allLogs() << "\n";
    }
  }
}

std::optional<Window> UiCase::open(const std::string& title, Launch launch) {
  if (launch.program.empty()) {
    launch.program = runner().testProduct;
    if (launch.args.empty()) launch.args = {"--launcher"};
  }
  for (const auto& [k, v] : m.env) launch.set.emplace(k, v);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    launcher = runner().start(launch);
    launcher->closeInput();
    if (auto w = driver.window(title, 45s)) {
      win = *w;
      return w;
    }
    shot("no-window-" + std::to_string(attempt), true);
    std::cerr << "attempt " << attempt << ": no window \"" << title << "\"; run logs:\n" << allLogs() << "\n";
    // The launcher gives up after its 30 s with a box of its own.
    driver.box("QUENLOR Launcher", "OK", 5s);
    if (!launcher->wait(5s)) launcher->kill();
    launcher->wait(10s);
  }
  ADD_FAILURE() << "the window \"" << title << "\" never showed";
  return std::nullopt;
}

void UiCase::waitIdle(std::chrono::milliseconds limit) {
  ASSERT_TRUE(driver.waitState(win, kClose, true, limit)) << driver.lastError;
}

void UiCase::act(int control) {
  driver.click(win, control);
  // The click is posted: the busy state may begin a moment later, and may be over quickly.
  driver.waitState(win, kClose, false, 3s);
  waitIdle();
}

std::optional<int> UiCase::launcherEnd(std::chrono::milliseconds limit) { return launcher->wait(limit); }

std::vector<fs::path> UiCase::runLogs() const {
  std::vector<fs::path> out;
  fs::path folder = fs::path(m.profile) / "AppData/Local/QUENLOR/logs";
  if (fs::exists(folder))
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return fs::last_write_time(a) < fs::last_write_time(b); });
  return out;
}

std::string UiCase::allLogs() const {
  std::string out;
  for (const auto& l : runLogs()) out += "== " + l.string() + "\n" + readText(l);
  return out;
}

void UiCase::shot(const std::string& state, bool wholeScreen) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name() + "-" + state;
  screenshot(name, wholeScreen || win.handle.empty() ? std::nullopt : std::optional<Window>(win));
}

}  // namespace qt
