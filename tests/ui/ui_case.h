// A player's machine for the UI suites (fixtures.h) with the real UI script running under Wine: a
// stand-in game where Steam's default library puts it, the test archive in Downloads, the driver,
// and each case's end photographed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver.h"
#include "fixtures.h"

namespace qt {

// The main window's controls in the order the script adds them (header first).
enum MainControl {
  kPicture, kTitle, kSubtitle, kVersion, kWarning, kGameLabel, kGame, kPickGame, kBuild, kZipLabel, kArchive,
  kPickZip, kNexus, kDetect, kUserLabel, kUser, kConfirm, kInstall, kVerify, kRollback, kPlay, kProgress,
  kOutput, kAdmin, kClose, kMainControls
};
// The setup window's controls after the same header.
enum SetupControl { kWelcome = 4, kIntro, kDestination, kDesktopCheck, kStatus, kInstallBtn, kCancel, kSetupControls };

constexpr const char* kMainTitle = "QUENLOR | TEV Engine";
constexpr const char* kSetupTitle = "Instalação do QUENLOR Launcher";

// Puts the game's DX12 executable into folder/bin/x64_dx12: the stand-in qn-witcher3.exe
// (QN_GAME_STANDIN), whose version resource gives the build 4.04, as witcher3.exe.
void placeGameExecutable(const std::string& folder);
// Runs the prefix's reg.exe with args; returns its output, or nullopt when it failed.
std::optional<std::string> reg(const std::vector<std::string>& args);
// Waits until at least count run logs in the logs folder whose names start with prefix
// ("launcher-", "setup-") hold text; false after the limit.
bool waitLogs(const std::string& logs, const std::string& prefix, const std::string& text, std::size_t count,
              std::chrono::milliseconds limit);

class UiCase : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the UI script as the launcher does (a fresh work folder with native.ps1 behind a UTF-8
  // byte-order mark and the two pictures, PowerShell with the launcher's arguments and the six QN_
  // variables, exe the running launcher) and waits for its window; a first start that shows
  // nothing is retried once. Returns the window, or nullopt after the second try, with the
  // script's output and a screenshot kept.
  std::optional<Window> open(const std::string& mode = "launcher", std::map<std::string, std::string> env = {},
                             std::string exe = {});
  // Starts the script in a mode without waiting for a window (uninstall, a script that fails).
  // Without withIcon the work folder lacks brand.ico.
  std::unique_ptr<Child> startScript(const std::string& mode, std::map<std::string, std::string> env = {},
                                     std::string exe = {}, bool withIcon = true);
  // The script's end: its exit code, nullopt when it still runs after the limit.
  std::optional<int> scriptEnd(std::chrono::milliseconds limit = 30s);
  // The handshake file of the last start (Linux path).
  std::string handshake;
  // The main window after its first detect: the close button enabled again.
  void waitIdle(std::chrono::milliseconds limit = 60s);
  // Clicks and waits for the action's end (the close button disabled, then enabled again).
  void act(int control);
  // The script's standard output and error so far (its run log, when the launcher starts it).
  std::string scriptOutput() const;
  // The script's standard error without Wine's own notices ("wine: ..." lines from its loader).
  std::string scriptErrors() const;
  // A picture of the window (or the screen) under <test name>-<state>.png.
  void shot(const std::string& state, bool wholeScreen = false);
  // A Windows path from Linux, as the program sees it.
  static std::string seen(const std::string& p) { return runner().seen(p); }

  Machine m;
  Driver driver;
  std::string programs;  // ProgramFiles(x86), where Steam's default library holds the game
  std::string game;      // the stand-in game folder (Linux path)
  std::string archive;   // the test archive in the profile's Downloads (Linux path)
  std::unique_ptr<Child> script;
  Window win;
  std::string installed;  // QN_INSTALL_EXE (Linux path)
};

}  // namespace qt
