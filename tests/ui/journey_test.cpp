// The player's journey with a published release, under Wine: the downloaded installer in the
// Downloads folder of a profile named João, a Steam install found through the registry and its
// libraryfolders.vdf, the mod's archive beside the installer. From the first start as Explorer
// starts it to the uninstall that Windows' installed-apps list starts, through the real windows,
// with a picture of every step.
//
// It runs only when QN_JOURNEY_EXE names the published executable and QN_JOURNEY_ARCHIVE the
// archive its manifest was written from (tests/release/run gives both right after making a
// release); otherwise it is skipped. The journey from that release to the next ones needs
// QN_JOURNEY_NEXT_EXE and QN_JOURNEY_NEXT_ARCHIVE as well, and QN_JOURNEY_THIRD_EXE for the release
// after the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "ui_case.h"

namespace qt {
namespace {

namespace fs = std::filesystem;

const std::string kUninstallKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QUENLOR.Launcher";
const std::string kSteamKey = "HKCU\\Software\\Valve\\Steam";

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The names of the regular files below folder, relative and sorted.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// UTF-16LE (a .reg file as reg.exe exports it) to UTF-8.
std::string fromUtf16(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
      char32_t low = static_cast<unsigned char>(bytes[i + 2]) | static_cast<unsigned char>(bytes[i + 3]) << 8;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

class Journey : public UiCase {
 protected:
  void SetUp() override {
    release = variable("QN_JOURNEY_EXE");
    releaseArchive = variable("QN_JOURNEY_ARCHIVE");
    if (release.empty() || releaseArchive.empty())
      GTEST_SKIP() << "QN_JOURNEY_EXE and QN_JOURNEY_ARCHIVE name no release (tests/release/run gives them)";
    UiCase::SetUp();
    // The player's machine at the places a player knows: the profile and Steam on C:, a second
    // Steam library on D:.
    driveC = fs::path(systemProgram("reg.exe")).parent_path().parent_path().parent_path().string();
    profile = driveC + "/users/João";
    for (const char* folder : {"/AppData/Roaming", "/AppData/Local/Temp", "/Downloads", "/Desktop"})
      fs::create_directories(profile + folder);
    m.env["USERPROFILE"] = "C:\\users\\João";
    m.env["APPDATA"] = "C:\\users\\João\\AppData\\Roaming";
    m.env["LOCALAPPDATA"] = "C:\\users\\João\\AppData\\Local";
    m.env["TMP"] = m.env["TEMP"] = "C:\\users\\João\\AppData\\Local\\Temp";
    // No Steam below ProgramFiles(x86) by that variable: the registry alone leads to it.
    m.env.erase("ProgramFiles(x86)");
    installed = profile + "/AppData/Local/QUENLOR/Launcher/QUENLOR-Launcher.exe";
    logs = profile + "/AppData/Local/QUENLOR/logs";
    config = profile + "/AppData/Roaming/QUENLOR/launcher";

    const std::string steam = driveC + "/Program Files (x86)/Steam";
    fs::create_directories(steam + "/steamapps");
    std::ofstream(steam + "/steam.exe", std::ios::binary) << "MZ stand-in for Steam";
    std::ofstream(steam + "/steamapps/libraryfolders.vdf", std::ios::binary)
        << "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\"\n"
           "\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"0\"\n\t\t}\n\t}\n"
           "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"292030\"\t\t\"50000000000\"\n"
           "\t\t}\n\t}\n}\n";
    ASSERT_TRUE(reg({"add", kSteamKey, "/v", "SteamPath", "/t", "REG_SZ", "/d", "c:/program files (x86)/steam", "/f"}));
    driveD = runner().driveD;
    game = driveD + "/SteamLibrary/steamapps/common/The Witcher 3";
    placeGameExecutable(game);
    std::ofstream(game + "/bin/x64_dx12/player.ini", std::ios::binary) << "[player]\n";

    downloaded = profile + "/Downloads/" + fs::path(release).filename().string();
    fs::copy_file(release, downloaded);
    fs::copy_file(releaseArchive, profile + "/Downloads/Witcher Online 4.2.zip");
    // The real registry answers reg.exe, not the suites' stand-in.
    m.tools.remove("reg");
  }

  void TearDown() override {
    if (release.empty()) return;
    if (HasFailure()) {
      // The launcher's own run logs beside the pictures.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(logs, ec)) {
        fs::copy_file(e.path(), fs::path(screenshotFolder()) / ("Journey-" + e.path().filename().string()),
                      fs::copy_options::overwrite_existing, ec);
        std::cerr << "run log " << e.path().filename().string() << ":\n" << readText(e.path()) << "\n";
      }
    }
    UiCase::TearDown();
    reg({"delete", kUninstallKey, "/f"});
    reg({"delete", kSteamKey, "/f"});
    fs::remove_all(driveD + "/SteamLibrary");
    // The profile is each case's own: the next one starts without this one's launcher, logs and
    // downloads.
    fs::remove_all(profile);
  }

  // The downloaded file started with no arguments in its own folder, as Explorer starts it.
  std::unique_ptr<Child> startDownloaded() {
    auto child = runner().start(Launch{downloaded, {}, m.env, {"ProgramFiles(x86)"}, fs::path(downloaded).parent_path()});
    child->closeInput();
    return child;
  }

  // Starts the downloaded file, pictures its setup window (unless picture is empty), clicks
  // "Instalar e abrir" and waits for the installed launcher's main window and for setup's 0.
  void setUpFromDownloads(const std::string& picture) {
    auto setupRun = startDownloaded();
    auto setup = driver.window(kSetupTitle, 90s);
    ASSERT_TRUE(setup) << driver.lastError;
    win = *setup;
    if (!picture.empty()) step(picture);
    driver.click(win, kInstallBtn);
    ASSERT_TRUE(mainWindowOpens());
    EXPECT_EQ(setupRun->wait(60s), std::optional<int>(0));
  }

  // "Reverter cliente", "Sim" to its question, and its end: the game folder as before the install,
  // the player's own file as it was.
  void rollBack(const std::string& picture, const std::vector<std::string>& before) {
    driver.click(win, kRollback);
    ASSERT_TRUE(driver.box("QUENLOR", "Sim"));
    driver.waitState(win, kClose, false, 5s);
    waitIdle(600s);
    step(picture);
    EXPECT_EQ(filesIn(game), before);
    EXPECT_EQ(readText(game + "/bin/x64_dx12/player.ini"), "[player]\n");
  }

  // The main window the setup opened: found, then idle after its first detect.
  bool mainWindowOpens() {
    auto main = driver.window(kMainTitle, 120s);
    EXPECT_TRUE(main) << driver.lastError;
    if (!main) return false;
    win = *main;
    waitIdle(120s);
    return !HasFatalFailure();
  }

  // Closes the main window and waits for the installed launcher's log to say so (it is nobody's
  // child here), count being how many such closings there have been.
  void closeMainWindow(std::size_t count) {
    driver.click(win, kClose);
    EXPECT_TRUE(driver.waitGone(win, 30s)) << driver.lastError;
    EXPECT_TRUE(waitLogs(logs, "launcher-", "UI: closed, exit=0", count, 60s))
        << "the installed launcher's run log never said its window closed with 0";
    win = {};
  }

  // Clicks an action and waits, bounded, for its end: the realistic archive takes a while.
  void actLong(int control) {
    driver.click(win, control);
    driver.waitState(win, kClose, false, 5s);
    waitIdle(600s);
  }

  // The launcher's shortcuts setup made, wherever Wine puts the profile's Programs menu and desktop:
  // in the profile of any user of the prefix.
  std::vector<std::string> shortcuts() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& user : fs::directory_iterator(driveC + "/users", ec))
      for (const char* place : {"/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/QUENLOR", "/Desktop"}) {
        fs::path link = user.path().string() + place + "/QUENLOR Launcher.lnk";
        if (fs::exists(link, ec)) out.push_back(link.string());
      }
    return out;
  }

  // A picture of the window, or of the whole screen when a box stands alone, numbered in the
  // journey's order.
  void step(const std::string& name) {
    std::this_thread::sleep_for(1s);  // visible comes before painted
    shot(name, win.handle.empty());
  }

  // Uninstalls as the installed-apps list starts it: the uninstall key's UninstallString, run as
  // it is; "Sim" to its question. Pictures of the question and of the answer under those names.
  void uninstall(const std::string& asked, const std::string& removed) {
    const std::string exported = m.temp + "/uninstall.reg";
    ASSERT_TRUE(reg({"export", kUninstallKey, seen(exported), "/y"}));
    std::string text = fromUtf16(readText(exported));
    auto at = text.find("\"UninstallString\"=\"");
    ASSERT_NE(at, std::string::npos) << text;
    std::string command;
    for (std::size_t i = at + 19; i < text.size() && text[i] != '\r' && text[i] != '\n'; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) command += text[++i];  // .reg escapes \\ and \"
      else command += text[i];
    }
    ASSERT_FALSE(command.empty());
    command.pop_back();  // the value's closing quotation mark
    const std::string program = "C:\\users\\João\\AppData\\Local\\QUENLOR\\Launcher\\QUENLOR-Launcher.exe";
    ASSERT_EQ(command, "\"" + program + "\" --uninstall");
    std::string linuxProgram = driveC + program.substr(2);
    std::replace(linuxProgram.begin(), linuxProgram.end(), '\\', '/');
    auto before_logs = filesIn(logs);
    auto journalFiles = fs::exists(config) ? filesIn(config) : std::vector<std::string>{};
    auto uninstaller = runner().start(Launch{linuxProgram, {"--uninstall"}, m.env, {"ProgramFiles(x86)"}, {}});
    uninstaller->closeInput();
    auto ask = driver.box("QUENLOR", "none");
    ASSERT_TRUE(ask) << driver.lastError;
    step(asked);
    EXPECT_EQ(ask->buttons, "Sim,Não");
    ASSERT_TRUE(driver.box("QUENLOR", "Sim", 5s));
    auto done = driver.box("QUENLOR", "none");
    ASSERT_TRUE(done) << driver.lastError;
    step(removed);
    EXPECT_EQ(done->text, "Launcher removido. Dados, mods e possíveis backups anteriores foram preservados.");
    ASSERT_TRUE(driver.box("QUENLOR", "OK", 5s));
    EXPECT_EQ(uninstaller->wait(60s), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_FALSE(reg({"query", kUninstallKey}));
    EXPECT_EQ(shortcuts(), std::vector<std::string>{}) << "both of setup's shortcuts are removed";
    // Logs (one more, the uninstaller's) and the journal's folder stay as they were.
    auto after_logs = filesIn(logs);
    for (const auto& name : before_logs)
      EXPECT_NE(std::find(after_logs.begin(), after_logs.end(), name), after_logs.end()) << name;
    EXPECT_EQ(fs::exists(config) ? filesIn(config) : std::vector<std::string>{}, journalFiles);
  }

  std::string release, releaseArchive, driveC, driveD, profile, logs, config, downloaded;
};

TEST_F(Journey, FromTheDownloadToTheUninstall) {
  const auto before = filesIn(game);
  const std::string steamUrl = m.tools.handleUrls("steam");

  // 1. The published file from Downloads: setup, not the launcher.
  auto setupRun = startDownloaded();
  auto setup = driver.window(kSetupTitle, 90s);
  ASSERT_TRUE(setup) << driver.lastError;
  win = *setup;
  step("1-setup");
  EXPECT_EQ(driver.text(win, kDestination), "Destino: C:\\users\\João\\AppData\\Local\\QUENLOR\\Launcher");
  driver.click(win, kInstallBtn);

  // 2. The installed launcher's main window opens by itself; detect fills the three fields.
  ASSERT_TRUE(mainWindowOpens());
  EXPECT_EQ(setupRun->wait(60s), std::optional<int>(0));
  EXPECT_EQ(readText(installed), readText(downloaded));
  EXPECT_TRUE(waitLogs(logs, "setup-", "mode=setup", 1, 10s));
  EXPECT_EQ(shortcuts().size(), 2u) << "the menu and desktop shortcuts";
  step("2-detected");
  EXPECT_EQ(driver.text(win, kGame), "D:\\SteamLibrary\\steamapps\\common\\The Witcher 3");
  EXPECT_EQ(driver.text(win, kArchive), "C:\\users\\João\\Downloads\\Witcher Online 4.2.zip");
  EXPECT_NE(driver.text(win, kBuild).find("4.04"), std::string::npos) << driver.text(win, kBuild);

  // 3. Install by clicks, then a clean verify.
  driver.click(win, kConfirm);
  actLong(kInstall);
  step("3-installed");
  EXPECT_EQ(driver.text(win, kOutput), "76 arquivos instalados. Cliente experimental, não homologado. | Estado: instalado");
  EXPECT_EQ(filesIn(game).size(), before.size() + 76);
  actLong(kVerify);
  step("4-verified");
  EXPECT_EQ(driver.text(win, kOutput).rfind("76 arquivos registrados; 0 ausentes, 0 alterados.", 0), 0u)
      << driver.text(win, kOutput);

  // 4. "Jogar pela Steam" hands the game's link to the steam: handler.
  actLong(kPlay);
  step("5-play");
  auto calls = m.tools.waitCalls(steamUrl, 1, 60s);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"steam://rungameid/292030"});

  // 5. Rollback restores the folder as it was.
  rollBack("6-rolled-back", before);
  if (HasFatalFailure()) return;
  closeMainWindow(1);

  // 6. The downloaded file once more, the launcher closed: the update guard is ready, the same
  // bytes are kept (no backup), and the launcher opens again.
  setUpFromDownloads("7-setup-again");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(waitLogs(logs, "setup-", "UPDATE: guard response={\"status\":\"ready\"}", 2, 10s));
  EXPECT_EQ(readText(installed), readText(downloaded));
  EXPECT_FALSE(fs::exists(fs::path(installed).parent_path() / "QUENLOR-Launcher.previous.exe"));
  step("8-launcher-again");
  closeMainWindow(2);

  // 7. Uninstall as the installed-apps list starts it.
  uninstall("9-uninstall-ask", "10-removed");
  EXPECT_EQ(filesIn(game), before);
}

// From one release to the next: the first published file sets up the launcher and installs 4.2 by
// clicks; then the next one, downloaded beside the 4.3 archive, replaces the launcher (keeping the
// first as its backup), and its window names the 4.2 install and updates it with one click; the
// release after it then sets up over it, the launcher's second update. Runs only when
// QN_JOURNEY_NEXT_EXE, QN_JOURNEY_NEXT_ARCHIVE and QN_JOURNEY_THIRD_EXE name those two releases and
// the next one's archive.
TEST_F(Journey, FromOneReleaseToTheNext) {
  const std::string next = variable("QN_JOURNEY_NEXT_EXE"), nextArchive = variable("QN_JOURNEY_NEXT_ARCHIVE");
  const std::string third = variable("QN_JOURNEY_THIRD_EXE");
  if (next.empty() || nextArchive.empty() || third.empty())
    GTEST_SKIP() << "QN_JOURNEY_NEXT_EXE, QN_JOURNEY_NEXT_ARCHIVE and QN_JOURNEY_THIRD_EXE name no later releases";
  const auto before = filesIn(game);

  // 1. The first release: setup, then 4.2 installed by clicks.
  setUpFromDownloads("");
  if (HasFatalFailure()) return;
  driver.click(win, kConfirm);
  actLong(kInstall);
  step("1-installed-4.2");
  ASSERT_EQ(driver.text(win, kOutput), "76 arquivos instalados. Cliente experimental, não homologado. | Estado: instalado");
  const auto with42 = filesIn(game);
  closeMainWindow(1);

  // 2. The next release and its archive downloaded; its setup replaces the closed launcher and
  // keeps the first as the backup.
  const std::string first = downloaded;
  downloaded = profile + "/Downloads/" + fs::path(next).filename().string();
  ASSERT_NE(downloaded, first) << "the next release has the first one's name";
  fs::copy_file(next, downloaded);
  fs::copy_file(nextArchive, profile + "/Downloads/Witcher Online 4.3.zip");
  setUpFromDownloads("2-update-setup");
  if (HasFatalFailure()) return;
  EXPECT_EQ(readText(installed), readText(downloaded));
  EXPECT_EQ(readText((fs::path(installed).parent_path() / "QUENLOR-Launcher.previous.exe").string()), readText(first));

  // 3. Before the update: the window names the install and what "Instalar cliente" does, and
  // detect chose the new archive of the two in Downloads.
  step("3-before-update");
  EXPECT_EQ(driver.text(win, kOutput).rfind("Witcher Online 4.2 instalado. \"Instalar cliente\" atualiza para 4.3.", 0),
            0u)
      << driver.text(win, kOutput);
  EXPECT_EQ(driver.text(win, kZipLabel), "ZIP original do Witcher Online 4.3");
  EXPECT_EQ(driver.text(win, kArchive), "C:\\users\\João\\Downloads\\Witcher Online 4.3.zip");
  EXPECT_EQ(filesIn(game), with42);

  // 4. One click updates the mod; verify finds the 77 files as written.
  driver.click(win, kConfirm);
  actLong(kInstall);
  step("4-after-update");
  EXPECT_EQ(driver.text(win, kOutput),
            "Cliente atualizado de 4.2 para 4.3: 77 arquivos instalados. Cliente experimental, não homologado. | "
            "Estado: instalado");
  const auto with43 = filesIn(game);
  EXPECT_EQ(with43.size(), before.size() + 77);
  EXPECT_FALSE(std::binary_search(with43.begin(), with43.end(), "mods/modWitcherOnline/content/scripts/local/trade.ws"))
      << "the file 4.3 no longer ships stays";
  actLong(kVerify);
  EXPECT_EQ(driver.text(win, kOutput).rfind("77 arquivos registrados; 0 ausentes, 0 alterados.", 0), 0u)
      << driver.text(win, kOutput);

  // 5. Rollback by the new launcher leaves the player's files alone.
  rollBack("5-rolled-back", before);
  if (HasFatalFailure()) return;
  closeMainWindow(2);

  // 6. The release after it, downloaded too: the launcher's second update replaces the next
  // release's copy, which becomes the backup in place of the first's.
  const std::string second = downloaded;
  downloaded = profile + "/Downloads/" + fs::path(third).filename().string();
  ASSERT_NE(downloaded, second) << "the third release has the next one's name";
  fs::copy_file(third, downloaded);
  setUpFromDownloads("6-second-update-setup");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(waitLogs(logs, "setup-", "UPDATE: guard response={\"status\":\"ready\"}", 3, 10s));
  EXPECT_EQ(readText(installed), readText(downloaded));
  EXPECT_EQ(readText((fs::path(installed).parent_path() / "QUENLOR-Launcher.previous.exe").string()), readText(second));
  step("7-after-second-update");
  EXPECT_EQ(driver.text(win, kZipLabel), "ZIP original do Witcher Online 4.3");
  EXPECT_EQ(filesIn(game), before);
  closeMainWindow(3);

  // 7. The uninstall.
  uninstall("8-uninstall-ask", "9-removed");
  EXPECT_EQ(filesIn(game), before);
}

}  // namespace
}  // namespace qt
