// Setup and uninstall modes with the real UI script: the setup window by clicks, the install
// folder, the uninstall key read back with the prefix's own reg.exe, the shortcuts, the update
// guard's refusal; the uninstaller's questions; and a script that dies at start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <thread>

#include "ui_case.h"

namespace qt {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QUENLOR.Launcher";

// The values of the uninstall key as reg.exe lists them: "name type data", one a line.
std::vector<std::string> keyValues() {
  std::vector<std::string> out;
  auto text = reg({"query", kKey});
  if (!text) return out;
  for (const auto& l : lines(*text)) {
    if (!l.starts_with("    ")) continue;
    std::string v = l.substr(4);
    // reg.exe separates the columns with four blanks.
    for (std::size_t at; (at = v.find("    ")) != std::string::npos;) v.replace(at, 4, " ");
    out.push_back(v);
  }
  return out;
}

class Setup : public UiCase {
 protected:
  void SetUp() override {
    UiCase::SetUp();
    reg({"delete", kKey, "/f"});
    for (const auto& l : shortcuts()) fs::remove(l);
    install = m.profile + "/AppData/Local/QUENLOR/Launcher";
    downloaded = copyProduct(m.profile + "/Downloads", "Instalar QUENLOR.exe");
  }
  void TearDown() override {
    UiCase::TearDown();
    reg({"delete", kKey, "/f"});
    for (const auto& l : shortcuts()) fs::remove(l);
  }

  // The shortcuts the setup makes: the desktop's and the Programs menu's, as the prefix's shell
  // folders place them.
  std::vector<std::string> shortcuts() {
    std::vector<std::string> out;
    fs::path users = fs::path(systemProgram("reg.exe")).parent_path().parent_path().parent_path() / "users";
    for (const auto& user : fs::directory_iterator(users)) {
      for (const fs::path& link :
           {user.path() / "Desktop" / "QUENLOR Launcher.lnk",
            user.path() / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/QUENLOR/QUENLOR Launcher.lnk"})
        if (fs::exists(link)) out.push_back(link.string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The setup window of the downloaded copy, with "Instalar e abrir" clicked.
  std::optional<Window> runSetup() {
    auto w = open("setup", {}, downloaded);
    if (w) driver.click(*w, kInstallBtn);
    return w;
  }

  // Runs setup to a refusal: the error box with the text (pictured), answered OK, and the window
  // idle again with "Instalação não concluída. Tente novamente.", still open in w.
  void expectRefusal(const std::string& text, const std::string& picture, std::optional<Window>& w) {
    w = runSetup();
    ASSERT_TRUE(w);
    auto box = driver.box("QUENLOR", "none");
    ASSERT_TRUE(box) << driver.lastError;
    shot(picture, true);
    EXPECT_EQ(box->text, text);
    EXPECT_EQ(box->icon, "error");
    ASSERT_TRUE(driver.box("QUENLOR", "OK", 5s));
    ASSERT_TRUE(driver.waitState(*w, kInstallBtn, true, 10s));
    EXPECT_EQ(driver.text(*w, kStatus), "Instalação não concluída. Tente novamente.");
  }

  std::string install, downloaded;
};

const char* const kSetupTexts[] = {
    "Bem-vindo ao instalador",
    "O assistente instala o launcher no seu usuário do Windows. Não altera o jogo nem a VPS. Os mods serão configurados na "
    "próxima janela.",
    nullptr,  // "Destino: " and the install folder
    "Criar atalho na área de trabalho",
    "",
    "&Instalar e abrir",
    "&Cancelar",
};
const int kSetupBounds[][4] = {{25, 167, 730, 42}, {25, 220, 735, 58}, {25, 295, 735, 48}, {25, 350, 735, 32},
                               {25, 390, 735, 28}, {570, 437, 190, 36}, {425, 437, 130, 36}};

TEST_F(Setup, InstallsTheLauncherAndEndsWithTen) {
  auto w = open("setup", {}, downloaded);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->w, 790);
  EXPECT_EQ(w->h, 490);
  auto controls = driver.controls(*w);
  // Visible comes before painted: give the controls a moment before the picture (only the picture
  // depends on it).
  std::this_thread::sleep_for(1s);
  shot("window");
  ASSERT_EQ(controls.size(), static_cast<std::size_t>(kSetupControls));
  for (int i = kWelcome; i < kSetupControls; ++i) {
    const auto& got = controls[static_cast<std::size_t>(i)];
    const auto* b = kSetupBounds[i - kWelcome];
    const char* text = kSetupTexts[i - kWelcome];
    EXPECT_EQ(got.text, text != nullptr ? std::string(text) : "Destino: " + seen(install)) << i;
    EXPECT_EQ((std::vector<int>{got.x, got.y, got.w, got.h}), (std::vector<int>{b[0], b[1], b[2], b[3]})) << i;
    EXPECT_TRUE(got.visible && got.enabled) << i;
  }
  EXPECT_EQ(controls[kDesktopCheck].kind(), "button");  // owner-drawn by Windows Forms
  EXPECT_EQ(controls[kInstallBtn].kind(), "button");

  // Enter is "Instalar e abrir" wherever the focus is (here on the check box, the first field).
  EXPECT_EQ(driver.focus(*w), kDesktopCheck);
  driver.key(*w, "enter");
  // 10: the launcher is to open the installed copy.
  EXPECT_EQ(scriptEnd(60s), std::optional<int>(10));
  EXPECT_EQ(readText(installed), readText(downloaded));
  EXPECT_FALSE(fs::exists(install + "/QUENLOR-Launcher.previous.exe"));
  // reg.exe writes its listing in the console's code page, where "ã" has no place under this
  // locale: it comes out as "a".
  std::string exe = seen(installed), folder = seen(install);
  for (std::string* p : {&exe, &folder})
    for (std::size_t at; (at = p->find("ã")) != std::string::npos;) p->replace(at, 2, "a");
  // Wine's registry lists a key's values by name, not in the order written.
  auto values = keyValues();
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{
                        "DisplayIcon REG_SZ " + exe,
                        "DisplayName REG_SZ QUENLOR Launcher",
                        "DisplayVersion REG_SZ " QN_VERSION,
                        "InstallLocation REG_SZ " + folder,
                        "NoModify REG_DWORD 0x1",
                        "NoRepair REG_DWORD 0x1",
                        "Publisher REG_SZ TEV Engine",
                        "UninstallString REG_SZ \"" + exe + "\" --uninstall",
                    }));
  auto links = shortcuts();
  EXPECT_EQ(links.size(), 2u) << "the menu's and the desktop's";
  auto log = script->output();
  EXPECT_NE(log.find("UPDATE: guard response={\"status\":\"ready\"}"), std::string::npos) << log;
  EXPECT_NE(log.find("UPDATE: install complete"), std::string::npos) << log;
  EXPECT_NE(log.find("UI: closed, exit=10"), std::string::npos) << log;
}

// A user folder with "&" in its name: "Destino:" shows it whole (no "&" taken for a mnemonic), and
// Esc is "Cancelar": nothing is installed.
TEST_F(Setup, ShowsAFolderWithAnAmpersandWholeAndEscCancels) {
  install = m.profile + "/Tom & Jerry/QUENLOR";
  installed = install + "/QUENLOR-Launcher.exe";
  auto w = open("setup", {}, downloaded);
  ASSERT_TRUE(w);
  std::this_thread::sleep_for(1s);
  shot("ampersand");
  auto controls = driver.controls(*w);
  ASSERT_EQ(controls.size(), static_cast<std::size_t>(kSetupControls));
  const auto& destination = controls[kDestination];
  EXPECT_EQ(destination.text, "Destino: " + seen(install));
  // SS_NOPREFIX: the label draws "&" as it is.
  EXPECT_NE(destination.style & 0x80u, 0u) << std::hex << destination.style;
  driver.key(*w, "escape");
  EXPECT_EQ(scriptEnd(), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_EQ(keyValues(), std::vector<std::string>{});
}

// The installation runs beside the window (QN_TEST_SETUP_PAUSE holds it, tests only): the window
// answers and paints the seconds while it works; until the copy begins Esc cancels (nothing
// installed, exit 0), from then on Esc and the close box are refused until it ends with 10.
TEST_F(Setup, AnswersWhileItWorksAndEscCancelsOnlyUntilTheCopyBegins) {
  // The status label's text once it counts at least `after` seconds, read through the window's own
  // message queue (a frozen window would not answer); empty after 20 s.
  auto counted = [&](const Window& w, int after) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(200ms)) {
      std::string text = driver.text(w, kStatus);
      int seconds = 0;
      if (text.starts_with("Instalando... ") && std::sscanf(text.c_str(), "Instalando... %d s", &seconds) == 1 &&
          seconds >= after)
        return text;
    }
    return std::string();
  };
  {
    SCOPED_TRACE("held before the copy");
    auto w = open("setup", {{"QN_TEST_SETUP_PAUSE", "ready:30000"}}, downloaded);
    ASSERT_TRUE(w);
    driver.click(*w, kInstallBtn);
    ASSERT_NE(counted(*w, 1), "");
    auto controls = driver.controls(*w);
    Window label{w->handle, w->x + controls[kStatus].x, w->y + controls[kStatus].y, controls[kStatus].w,
                 controls[kStatus].h};
    std::string first = readText(screenshot("setup-status-1", label));
    ASSERT_NE(counted(*w, 3), "");
    std::string second = readText(screenshot("setup-status-2", label));
    EXPECT_FALSE(first.empty());
    EXPECT_NE(first, second) << "the window did not paint the seconds";
    shot("held-before-copy");
    EXPECT_FALSE(controls[kInstallBtn].enabled);
    EXPECT_TRUE(controls[kCancel].enabled);
    driver.key(*w, "escape");
    EXPECT_EQ(scriptEnd(15s), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_EQ(keyValues(), std::vector<std::string>{});
    auto log = script->output();
    EXPECT_NE(log.find("UPDATE: cancelled before the copy"), std::string::npos) << log;
    EXPECT_EQ(log.find("UPDATE: installing launcher"), std::string::npos) << log;
  }
  {
    SCOPED_TRACE("held inside the copy");
    auto w = open("setup", {{"QN_TEST_SETUP_PAUSE", "copy:8000"}}, downloaded);
    ASSERT_TRUE(w);
    driver.click(*w, kInstallBtn);
    ASSERT_TRUE(driver.waitState(*w, kCancel, false, 20s)) << "the copy never began";
    ASSERT_NE(counted(*w, 1), "");
    shot("held-inside-copy");
    driver.key(*w, "escape");
    driver.close(*w);
    EXPECT_FALSE(script->wait(1s)) << "closed in the middle of the copy";
    EXPECT_EQ(scriptEnd(60s), std::optional<int>(10));
    EXPECT_EQ(readText(installed), readText(downloaded));
  }
}

TEST_F(Setup, EachUpdateKeepsTheCopyItReplacedAsBackupAndARunningLauncherIsRefused) {
  fs::create_directories(install);
  fs::copy_file(runner().testProduct, installed);
  std::string before = readText(installed);
  ASSERT_TRUE(runSetup());
  EXPECT_EQ(scriptEnd(60s), std::optional<int>(10));
  EXPECT_EQ(readText(install + "/QUENLOR-Launcher.previous.exe"), before);
  EXPECT_EQ(readText(installed), readText(downloaded));

  // A launcher window open holds the launcher lock: the update guard's refusal, word for word, and
  // nothing changed.
  auto holder = runner().start(Launch{runner().lockHolder, {"Local\\QUENLOR_Launcher_0_1"}, m.env, {}});
  ASSERT_EQ(holder->readLine(60s), std::optional<std::string>("held"));
  std::string backup = readText(install + "/QUENLOR-Launcher.previous.exe");
  std::string current = readText(installed);
  fs::copy_file(runner().testProduct, downloaded, fs::copy_options::overwrite_existing);
  std::optional<Window> w;
  ASSERT_NO_FATAL_FAILURE(expectRefusal(
      "Trava do launcher (Local\\QUENLOR_Launcher_0_1): O launcher já está aberto. Feche a instância anterior.",
      "guard-refused", w));
  EXPECT_EQ(readText(install + "/QUENLOR-Launcher.previous.exe"), backup);
  EXPECT_EQ(readText(installed), current);
  holder->closeInput();
  holder->wait(30s);
  driver.click(*w, kCancel);
  EXPECT_EQ(scriptEnd(), std::optional<int>(0));

  // The second and the third update, once the launcher is closed: each succeeds, and the backup is
  // always the copy it replaced (the first time the test product, which the download is now; then
  // the download with one byte more).
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      std::ofstream grown(downloaded, std::ios::binary | std::ios::app);
      grown << '\0';
    }
    std::string replaced = readText(installed);
    ASSERT_NE(replaced, readText(downloaded)) << round;
    ASSERT_TRUE(runSetup()) << round;
    EXPECT_EQ(scriptEnd(60s), std::optional<int>(10)) << round;
    EXPECT_EQ(readText(installed), readText(downloaded)) << round;
    EXPECT_EQ(readText(install + "/QUENLOR-Launcher.previous.exe"), replaced) << round;
  }
}

// An installed launcher newer than the one running setup (here a program whose version resource
// says 4.04, read through .NET's FileVersionInfo as on Windows) is not replaced: the refusal names
// both versions, and nothing is changed.
TEST_F(Setup, RefusesToReplaceANewerInstalledLauncher) {
  fs::create_directories(install);
  const char* newer = std::getenv("QN_GAME_STANDIN");
  ASSERT_TRUE(newer != nullptr && *newer != '\0') << "QN_GAME_STANDIN is not set";
  fs::copy_file(newer, installed);
  std::string before = readText(installed);
  std::optional<Window> w;
  ASSERT_NO_FATAL_FAILURE(expectRefusal(
      "O launcher instalado (versão 4.04) é mais novo que este (versão " QN_VERSION "). Use o launcher instalado ou "
      "baixe a versão mais nova.",
      "newer-installed", w));
  driver.click(*w, kCancel);
  EXPECT_EQ(scriptEnd(), std::optional<int>(0));
  EXPECT_EQ(readText(installed), before);
  EXPECT_FALSE(fs::exists(install + "/QUENLOR-Launcher.previous.exe"));
  EXPECT_EQ(keyValues(), std::vector<std::string>{});
  EXPECT_EQ(shortcuts(), std::vector<std::string>{});
}

// The downloaded copy started as a player starts it, with no arguments: the launcher in setup
// mode runs the setup window, and after "Instalar e abrir" (the script's 10) starts the installed
// copy with --launcher, whose own main window opens.
TEST_F(Setup, StartedFromDownloadsItOpensTheInstalledLaunchersMainWindow) {
  script = runner().start(Launch{downloaded, {}, m.env, {}});
  script->closeInput();
  auto w = driver.window(kSetupTitle, 60s);
  ASSERT_TRUE(w) << driver.lastError;
  win = *w;
  driver.click(win, kInstallBtn);
  auto main = driver.window(kMainTitle, 90s);
  ASSERT_TRUE(main) << driver.lastError;
  win = *main;
  // The setup launcher ends once it has started the installed copy, which it does not wait for.
  EXPECT_EQ(script->wait(30s), std::optional<int>(0));
  EXPECT_EQ(readText(installed), readText(downloaded));
  waitIdle();
  shot("installed-launcher");

  // The installed launcher is nobody's child here: it is seen to end through its window and its
  // run log, so that the next case finds the launcher lock free.
  driver.click(win, kClose);
  EXPECT_TRUE(driver.waitGone(win, 30s)) << driver.lastError;
  EXPECT_TRUE(waitLogs(m.profile + "/AppData/Local/QUENLOR/logs", "launcher-", "UI: closed, exit=0", 1, 30s))
      << "the installed launcher's run log never said its window closed with 0";
  win = {};
}

using Uninstall = Setup;

TEST_F(Uninstall, EnterRemovesNothingAndSimRemovesTheLauncherButKeepsData) {
  ASSERT_TRUE(runSetup());
  ASSERT_EQ(scriptEnd(60s), std::optional<int>(10));
  fs::create_directories(m.configFolder);
  std::ofstream(m.journal) << "{}";
  auto links = shortcuts();
  ASSERT_EQ(links.size(), 2u);
  // Enter answers the default, "Não"; then "Sim" by its button.
  for (const std::string answer : {"Enter", "Sim"}) {
    SCOPED_TRACE(answer);
    script = startScript("uninstall");
    auto ask = driver.box("QUENLOR", answer);
    ASSERT_TRUE(ask) << driver.lastError;
    EXPECT_EQ(ask->text,
              "Remover o aplicativo QUENLOR Launcher? Os mods instalados, o registro de rollback e os saves serão "
              "preservados. Para remover os mods, use Reverter cliente antes de desinstalar.");
    EXPECT_EQ(ask->icon, "warning");
    EXPECT_EQ(ask->defaultButton, "Não");
    if (answer == "Enter") {
      EXPECT_EQ(scriptEnd(), std::optional<int>(0));
      EXPECT_TRUE(driver.noBox("QUENLOR", 1s));
      EXPECT_TRUE(fs::exists(installed));
      EXPECT_EQ(shortcuts().size(), 2u);
      EXPECT_EQ(keyValues().size(), 8u);
      continue;
    }
    auto done = driver.box("QUENLOR", "none");
    ASSERT_TRUE(done) << driver.lastError;
    shot("removed", true);
    EXPECT_EQ(done->text, "Launcher removido. Dados, mods e possíveis backups anteriores foram preservados.");
    EXPECT_EQ(done->icon, "none");
    ASSERT_TRUE(driver.box("QUENLOR", "OK", 5s));
    EXPECT_EQ(scriptEnd(), std::optional<int>(0));
  }
  EXPECT_FALSE(fs::exists(fs::path(handshake).parent_path())) << "the uninstaller removes its own work folder";
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_TRUE(fs::exists(install));
  // The shortcuts are not checked: under Wine, Remove-Link reads back a TargetPath that does not
  // match the installed executable and leaves them (as it must for a stranger's shortcut).
  EXPECT_EQ(keyValues(), std::vector<std::string>{});
  EXPECT_EQ(readText(m.journal), "{}");
}

using Supervision = UiCase;

TEST_F(Supervision, AScriptThatDiesAtStartEndsWithOneAndSaysWhy) {
  // The window's icon missing from the work folder: the script fails while building the window.
  script = startScript("launcher", {}, {}, false);
  EXPECT_EQ(scriptEnd(90s), std::optional<int>(1));
  EXPECT_NE(script->output().find("UI: Windows Forms loaded"), std::string::npos) << scriptOutput();
  EXPECT_NE(scriptErrors().find("brand.ico"), std::string::npos) << scriptOutput();
  EXPECT_EQ(script->output().find("UI: entering message loop"), std::string::npos) << scriptOutput();
  EXPECT_FALSE(fs::exists(handshake)) << "no window, no handshake";
}

}  // namespace
}  // namespace qt
