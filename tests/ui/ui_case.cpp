#include "ui_case.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qt {

namespace fs = std::filesystem;

// The copy does not overwrite: a second call for the same folder throws, as does an unset or empty
// variable.
void placeGameExecutable(const std::string& folder) {
  const char* standIn = std::getenv("QN_GAME_STANDIN");
  if (standIn == nullptr || *standIn == '\0') throw std::runtime_error("QN_GAME_STANDIN is not set");
  fs::create_directories(folder + "/bin/x64_dx12");
  fs::copy_file(standIn, folder + "/bin/x64_dx12/witcher3.exe");
}

// Deleting or querying a key that does not exist makes reg.exe exit non-zero, so that too comes
// back as nullopt, as does running past the 60 seconds.
std::optional<std::string> reg(const std::vector<std::string>& args) {
  auto child = runner().start(Launch{systemProgram("reg.exe"), args, {}, {}});
  child->closeInput();
  auto status = child->wait(60s);
  if (!status || *status != 0) return std::nullopt;
  return child->output();
}

bool waitLogs(const std::string& logs, const std::string& prefix, const std::string& text, std::size_t count,
              std::chrono::milliseconds limit) {
  // The logs are read before the deadline is checked, so even a limit of zero gets one look.
  for (auto deadline = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(200ms)) {
    std::size_t found = 0;
    // With the error code, a logs folder that does not exist yet counts as zero matches and is
    // polled again instead of throwing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs, ec))
      if (e.path().filename().string().starts_with(prefix) && readText(e.path()).find(text) != std::string::npos)
        ++found;
    // A file counts once however often it holds the text.
    if (found >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

void UiCase::SetUp() {
  // Steam's default library below ProgramFiles(x86); ProgramFiles itself stays Wine's, where
  // PowerShell's runtime is found.
  programs = freshFolder("Programas");
  m.env["ProgramFiles(x86)"] = seen(programs);
  game = programs + "/Steam/steamapps/common/The Witcher 3";
  placeGameExecutable(game);
  // A file of the player's own that nothing may touch.
  std::ofstream(game + "/bin/x64_dx12/player.ini", std::ios::binary) << "[player]\n";
  fs::create_directories(m.profile + "/Downloads");
  archive = m.profile + "/Downloads/Witcher Online 4.2.zip";
  fs::copy_file(runner().testArchive, archive);
  installed = m.profile + "/AppData/Local/QUENLOR/Launcher/QUENLOR-Launcher.exe";
}

void UiCase::TearDown() {
  // Taken before anything is closed, so the picture shows the state the case failed in.
  if (HasFailure()) shot("failed", true);
  if (script) {
    // Whatever the case left open: any box, then the window, then the process itself.
    if (!script->wait(0ms)) {
      // An open box is answered before the close, and one that the close brings up after it. The
      // limits add up to 16 seconds (0.5 + 5 + 0.5 + 10) before the process is killed.
      driver.box("QUENLOR", "OK", 500ms);
      if (!win.handle.empty()) driver.command("close\t" + win.handle, 5s);
      driver.box("QUENLOR", "OK", 500ms);
      if (!script->wait(10s)) script->kill();
    }
    if (HasFailure()) {
      // Beside the screenshot, for whoever looks at a failed run afterwards.
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      std::string name = std::string(info->test_suite_name()) + "." + info->name() + "-output.txt";
      std::replace(name.begin(), name.end(), '/', '-');
      std::ofstream(screenshotFolder() + "/" + name, std::ios::binary) << scriptOutput();
      std::cerr << "the script's output:\n" << scriptOutput() << "\n";
    }
  }
}

std::unique_ptr<Child> UiCase::startScript(const std::string& mode, std::map<std::string, std::string> env,
                                           std::string exe, bool withIcon) {
  static int starts = 0;
  fs::path work = fs::path(m.temp) / ("quenlor-ui-" + std::to_string(++starts));
  fs::create_directories(work);
  std::ofstream(work / "native.ps1", std::ios::binary) << "\xEF\xBB\xBF" << readText(QN_SOURCE_DIR "/ui/native.ps1");
  fs::copy_file(QN_SOURCE_DIR "/ui/brand.png", work / "brand.png");
  if (withIcon) fs::copy_file(QN_SOURCE_DIR "/ui/brand.ico", work / "brand.ico");
  handshake = (work / "window.handle").string();
  Launch launch{runner().installedPowerShell,
                {"-NoLogo", "-NoProfile", "-STA", "-ExecutionPolicy", "Bypass", "-File", seen((work / "native.ps1").string())},
                m.env,
                {}};
  for (auto& [k, v] : env) launch.set[k] = v;
  launch.set["QN_EXE"] = seen(exe.empty() ? runner().testProduct : exe);
  launch.set["QN_MODE"] = mode;
  launch.set["QN_VERSION"] = QN_VERSION;
  launch.set.emplace("QN_MOD_VERSION", "4.2");
  launch.set["QN_INSTALL_EXE"] = seen(installed);
  launch.set.emplace("QN_PARENT_PID", "4000000");
  launch.set["QN_WINDOW_HANDLE"] = seen(handshake);
  // The launcher's limit on a silent backend child, unless the case shortens it.
  launch.set.emplace("QN_BACKEND_LIMIT", "600");
  auto child = runner().start(launch);
  child->closeInput();
  return child;
}

std::optional<Window> UiCase::open(const std::string& mode, std::map<std::string, std::string> env, std::string exe) {
  const std::string title = mode == "setup" ? kSetupTitle : kMainTitle;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    script = startScript(mode, env, exe);
    if (auto w = driver.window(title, 45s)) {
      win = *w;
      return w;
    }
    shot("no-window-" + std::to_string(attempt), true);
    std::cerr << "attempt " << attempt << ": no window \"" << title << "\"; the script wrote:\n" << scriptOutput() << "\n";
    // The first script has to be gone before the next attempt replaces it in script.
    if (!script->wait(1s)) script->kill();
    script->wait(10s);
  }
  // This does not stop the case, so callers must check the returned window themselves.
  ADD_FAILURE() << "the window \"" << title << "\" never showed";
  return std::nullopt;
}

void UiCase::waitIdle(std::chrono::milliseconds limit) {
  // Idle is the close button enabled with a result in the output box: the window is built idle
  // and only turns busy when its first detect starts.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ASSERT_GT(left.count(), 0) << "still busy; the output box says: " << out;
    ASSERT_TRUE(driver.waitState(win, kClose, true, left)) << driver.lastError;
    out = driver.text(win, kOutput);
    // While a child runs the box holds the action's wait text ("Instalando o cliente…"), and only
    // then does it end with an ellipsis.
    if (!out.empty() && !out.ends_with("\u2026")) return;
    std::this_thread::sleep_for(150ms);
  }
}

void UiCase::act(int control) {
  driver.click(win, control);
  // The click is posted: the busy state may begin a moment later, and may be over quickly.
  driver.waitState(win, kClose, false, 3s);
  waitIdle();
}

std::optional<int> UiCase::scriptEnd(std::chrono::milliseconds limit) { return script->wait(limit); }

// All of the standard output comes before all of the errors, so the order between the two is lost.
std::string UiCase::scriptOutput() const { return script ? script->output() + script->errors() : ""; }

std::string UiCase::scriptErrors() const {
  std::string out;
  if (script)
    for (const auto& l : lines(script->errors()))
      if (!l.starts_with("wine: ")) out += l + "\n";
  return out;
}

void UiCase::shot(const std::string& state, bool wholeScreen) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name() + "-" + state;
  // A parameterised case's name holds slashes ("Dpi/Scaling.Case/144"): one file, not folders.
  std::replace(name.begin(), name.end(), '/', '-');
  // Before a case has a window, the whole screen is taken.
  screenshot(name, wholeScreen || win.handle.empty() ? std::nullopt : std::optional<Window>(win));
}

}  // namespace qt
