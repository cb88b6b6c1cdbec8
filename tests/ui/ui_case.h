// A player's machine for the UI suites (fixtures.h) with the launcher running the real UI script
// under Wine: a stand-in game where Steam's default library puts it, the test archive in
// Downloads, the driver, and the run's end checked and photographed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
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

std::string readText(const std::filesystem::path& p);
std::vector<std::string> lines(const std::string& text);

class UiCase : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the launcher (the test product with --launcher unless said otherwise) and waits for
  // its window; a first start that shows nothing is retried once (see the notes on Wine).
  // Returns the window, or nullopt after the second try, with the run log and a screenshot kept.
  std::optional<Window> open(const std::string& title = kMainTitle, Launch launch = {});
  // The main window after its first detect: the close button enabled again.
  void waitIdle(std::chrono::milliseconds limit = 60s);
  // Clicks and waits for the action's end (the close button disabled, then enabled again).
  void act(int control);
  // The launcher's end: its exit status, nullopt when it still runs after the limit.
  std::optional<int> launcherEnd(std::chrono::milliseconds limit = 30s);
  // The run logs written so far, newest last.
  std::vector<std::filesystem::path> runLogs() const;
  std::string allLogs() const;
  // A picture of the window (or the screen) under <test name>-<state>.png.
  void shot(const std::string& state, bool wholeScreen = false);
  // A Windows path from Linux, as the program sees it.
  static std::string seen(const std::string& p) { return runner().seen(p); }

  Machine m;
  Driver driver;
  std::string programs;  // ProgramFiles(x86), where Steam's default library holds the game
  std::string game;      // the stand-in game folder (Linux path)
  std::string archive;   // the test archive in the profile's Downloads (Linux path)
  std::unique_ptr<Child> launcher;
  Window win;
};

}  // namespace qt
