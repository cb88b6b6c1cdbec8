// The main window as Windows Forms draws it under Wine, and the player's flows through it by clicks
// only: the UI script runs as the launcher starts it, the driver reads and clicks its controls and
// answers its message boxes, and the suite checks the game folder and the journal behind them.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "ui_case.h"

namespace qt {
namespace {

namespace fs = std::filesystem;

struct Expected {
  const char* kind;
  const char* text;
  int x, y, w, h;
};

// The window as designed: every control in the order added, with its text and bounds. Font sizes
// are not compared: a font handle belongs to the process that made it, so the driver cannot read
// the script's fonts (under Wine WM_GETFONT's handle means nothing in another process).
const Expected kMainWindow[kMainControls] = {
    {"picture", "", 24, 20, 222, 125},
    {"label", "QUENLOR", 267, 26, 488, 50},
    {"label", "TEV ENGINE  /  STAGING", 270, 81, 470, 25},
    {"label", "Versão " QN_VERSION " • Forje seu legado.", 270, 111, 470, 26},
    {"label", "CLIENTE EXPERIMENTAL • Build 5.x ainda não homologada. Use um save de teste com backup.", 25, 158, 740, 44},
    {"label", "Pasta do The Witcher 3", 25, 208, 584, 24},
    {"edit", "", 25, 234, 584, 28},
    {"button", "Selecionar &pasta", 621, 230, 145, 33},
    {"label", "Build: aguardando detecção", 25, 267, 740, 25},
    {"label", "ZIP original do Witcher Online 4.2", 25, 300, 584, 24},
    {"edit", "", 25, 326, 584, 28},
    {"button", "Selecionar &ZIP", 621, 322, 145, 33},
    {"button", "Obter ZIP no &Nexus", 25, 362, 180, 30},
    {"button", "&Detectar arquivos", 215, 362, 175, 30},
    {"label", "Nome de teste (não autenticado)", 25, 405, 430, 25},
    {"edit", "QuenlorDev", 25, 432, 220, 28},
    // Windows Forms draws its check boxes itself: to Windows they are owner-drawn buttons.
    {"button", "Confirmo que é um teste experimental com backup do save.", 263, 431, 503, 30},
    {"button", "&Instalar cliente", 25, 480, 165, 36},
    {"button", "&Verificar arquivos", 200, 480, 175, 36},
    {"button", "&Reverter cliente", 385, 480, 175, 36},
    {"button", "&Jogar pela Steam", 570, 480, 196, 36},
    {"progress", "", 25, 530, 741, 7},
    {"edit", "", 25, 548, 741, 120},
    {"button", "Executar como &administrador", 25, 679, 260, 30},
    {"button", "&Fechar", 641, 679, 125, 30},
};

// The fourteen controls that the busy state switches.
const int kBusyControls[] = {kGame, kArchive, kUser, kConfirm, kPickGame, kPickZip, kNexus, kDetect,
                             kInstall, kVerify, kRollback, kPlay, kAdmin, kClose};

std::size_t filesBelow(const std::string& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) ++n;
  return n;
}

using MainWindow = UiCase;

TEST_F(MainWindow, IsDrawnAsDesignedAndDetectFillsItOnFirstShowing) {
  auto w = open();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->w, 790);
  EXPECT_EQ(w->h, 720);
  waitIdle();
  shot("after-detect");

  auto controls = driver.controls(*w);
  ASSERT_EQ(controls.size(), static_cast<std::size_t>(kMainControls));
  for (int i = 0; i < kMainControls; ++i) {
    const auto& want = kMainWindow[i];
    const auto& got = controls[static_cast<std::size_t>(i)];
    SCOPED_TRACE("control " + std::to_string(i) + " \"" + want.text + "\"");
    EXPECT_EQ(got.kind(), want.kind) << got.cls;
    if (i != kGame && i != kArchive && i != kBuild && i != kOutput) {
      EXPECT_EQ(got.text, want.text);
    }
    EXPECT_EQ((std::vector<int>{got.x, got.y, got.w, got.h}), (std::vector<int>{want.x, want.y, want.w, want.h}));
    // The progress bar shows only while an action runs.
    EXPECT_EQ(got.visible, i != kProgress);
  }
  // After the first detect: both paths found, the build read, the busy state over, and the
  // administrator button off for good (Wine's user is an administrator).
  EXPECT_EQ(controls[kGame].text, seen(game));
  EXPECT_EQ(controls[kArchive].text, seen(archive));
  // The build is not checked here: PowerShell 7 puts its own folder first on its children's PATH,
  // so the backend's version query meets the real PowerShell instead of the suite's stand-in.
  EXPECT_EQ(controls[kOutput].text, "Selecione o jogo e o ZIP original.");
  for (int i : kBusyControls) EXPECT_EQ(controls[static_cast<std::size_t>(i)].enabled, i != kAdmin) << i;

  // The handshake: the window's handle in decimal digits, nothing else, written before the loop.
  EXPECT_EQ(readText(handshake), w->handle);

  // "Fechar" ends the window and the script with 0.
  driver.click(*w, kClose);
  EXPECT_EQ(scriptEnd(), std::optional<int>(0));
  auto log = lines(script->output());
  // The display line names this machine's DPI and screen.
  auto display = std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("UI: display 96 DPI"); });
  ASSERT_NE(display, log.end()) << scriptOutput();
  log.erase(display);
  const std::vector<std::string> order = {"UI: starting PowerShell / mode=launcher", "UI: Windows Forms loaded",
                                          "UI: entering message loop", "UI: Shown event, visible=True",
                                          "UI: closed, exit=0"};
  EXPECT_EQ(log, order) << scriptOutput();
  EXPECT_EQ(scriptErrors(), "");
}

// What a player with a keyboard and a screen reader meets: every input, button and the output box
// named through the accessibility interface, the focus back where it was when an action ends, Tab
// in the order of the window, and Esc closing the window.
TEST_F(MainWindow, KeyboardAndScreenReader) {
  ASSERT_TRUE(open());
  waitIdle();
  const std::map<int, std::string> names = {
      {kGame, "Pasta do The Witcher 3"}, {kPickGame, "Selecionar pasta"}, {kArchive, "ZIP original do Witcher Online 4.2"},
      {kPickZip, "Selecionar ZIP"}, {kNexus, "Obter ZIP no Nexus"}, {kDetect, "Detectar arquivos"},
      {kUser, "Nome de teste (não autenticado)"}, {kConfirm, "Confirmo que é um teste experimental com backup do save."},
      {kInstall, "Instalar cliente"}, {kVerify, "Verificar arquivos"}, {kRollback, "Reverter cliente"},
      {kPlay, "Jogar pela Steam"}, {kOutput, "Resultado"}, {kAdmin, "Executar como administrador"}, {kClose, "Fechar"}};
  // Wine 8 cannot hand .NET 10's accessible objects to another process: AccessibleObjectFromWindow
  // fails there with E_NOINTERFACE (0x80004002) for every control of the window.
  // The names are then left to the check kit on Windows; any other failure fails the case.
  bool readable = true;
  try {
    driver.accessibleName(win, kGame);
  } catch (const std::runtime_error& e) {
    readable = std::string(e.what()).find("AccessibleObjectFromWindow failed: 2147500034") == std::string::npos;
    if (!readable) std::cerr << "accessible names not readable under this Wine: " << e.what() << "\n";
  }
  if (readable) {
    for (const auto& [index, name] : names) EXPECT_EQ(driver.accessibleName(win, index), name) << index;
  }

  // The first detect ran from the window's showing: the focus is back in the first field.
  EXPECT_EQ(driver.focus(win), kGame);
  // Tab goes through the window as it reads, top to bottom and left to right.
  const int order[] = {kPickGame, kArchive, kPickZip, kNexus, kDetect, kUser, kConfirm, kInstall, kVerify};
  for (int next : order) {
    driver.key(win, "tab");
    for (int i = 0; i < 20 && driver.focus(win) != next; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(driver.focus(win), next);
  }
  // Enter presses the focused button; when its action ends the focus is on it again, not in the
  // output box where disabling the buttons had put it.
  driver.key(win, "enter");
  driver.waitState(win, kClose, false, 3s);
  waitIdle();
  EXPECT_NE(driver.text(win, kOutput).find("Estado: não instalado"), std::string::npos) << driver.text(win, kOutput);
  EXPECT_EQ(driver.focus(win), kVerify);

  // Esc: "Fechar".
  driver.key(win, "escape");
  EXPECT_EQ(scriptEnd(), std::optional<int>(0));
}

TEST_F(MainWindow, RefusalsOfTheBackendAreShownAndNothingIsWritten) {
  ASSERT_TRUE(open());
  waitIdle();
  struct Case {
    const char* name;
    bool confirm;
    const char* user;
    bool emptyGame;
    const char* message;
  };
  const Case cases[] = {
      {"not-confirmed", false, "QuenlorDev", false, "Confirme o teste experimental antes de instalar."},
      {"user-with-space", true, "Quenlor Dev", false, "Nome: 1 a 24 letras ASCII, números ou _. "},
      {"empty-fields", true, "QuenlorDev", true, "Selecione a pasta do jogo."},
  };
  bool ticked = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.confirm != ticked) {
      driver.click(win, kConfirm);
      ticked = c.confirm;
    }
    driver.setText(win, kUser, c.user);
    // The name is checked as it is typed, naming what is not allowed in it.
    if (std::string(c.user).find(' ') != std::string::npos) {
      EXPECT_EQ(driver.text(win, kOutput),
                "Nome: o espaço não é permitido. Nome: 1 a 24 letras ASCII, números ou _.");
    }
    if (c.emptyGame) {
      // The build read for the folder goes with it.
      EXPECT_EQ(driver.text(win, kBuild).rfind("Build DX12: ", 0), 0u) << driver.text(win, kBuild);
      driver.setText(win, kGame, "");
      EXPECT_EQ(driver.text(win, kBuild), "Build: aguardando detecção");
      driver.setText(win, kArchive, "");
    }
    driver.click(win, kInstall);
    auto box = driver.box("QUENLOR", "none");
    ASSERT_TRUE(box) << driver.lastError;
    shot(c.name);
    EXPECT_EQ(box->text, c.message);
    EXPECT_EQ(box->icon, "error");
    EXPECT_EQ(box->buttons, "OK");
    ASSERT_TRUE(driver.box("QUENLOR", "OK", 5s));
    waitIdle();
    EXPECT_EQ(driver.text(win, kOutput), c.message);
  }
  EXPECT_EQ(filesBelow(game), 2u) << "only the game's own files";
  EXPECT_FALSE(fs::exists(m.journal));
}

TEST_F(MainWindow, InstallVerifyPlayAndRollbackByClicks) {
  std::string steam = m.tools.handleUrls("steam");
  ASSERT_TRUE(open());
  waitIdle();
  driver.click(win, kConfirm);

  act(kInstall);
  shot("installed");
  EXPECT_EQ(driver.text(win, kOutput), "76 arquivos instalados. Cliente experimental, não homologado. | Estado: instalado");
  EXPECT_EQ(filesBelow(game), 78u) << "76 files and the game's own two";
  auto journal = nlohmann::json::parse(readText(m.journal), nullptr, false);
  EXPECT_EQ(journal.value("status", ""), "installed");
  EXPECT_EQ(readText(game + "/bin/x64_dx12/player.ini"), "[player]\n");

  act(kVerify);
  std::string clean = driver.text(win, kOutput);
  EXPECT_NE(clean.find("Estado: instalado"), std::string::npos) << clean;
  EXPECT_EQ(clean.find("Alterados"), std::string::npos) << clean;

  // A clean install: the Steam link reaches the registered handler, once.
  act(kPlay);
  EXPECT_EQ(driver.text(win, kOutput).rfind("Solicitação de abertura enviada à Steam.", 0), 0u) << driver.text(win, kOutput);
  auto calls = m.tools.waitCalls(steam, 1, 30s);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"steam://rungameid/292030"});

  // One installed file edited by the player.
  std::string edited = testEntries()[0].at("path");
  std::string editedLinux = game + "/" + edited;
  std::replace(editedLinux.begin(), editedLinux.end(), '\\', '/');
  std::ofstream(editedLinux, std::ios::binary | std::ios::app) << "edited";
  std::string editedText = readText(editedLinux);
  act(kVerify);
  shot("changed");
  std::string changed = driver.text(win, kOutput);
  EXPECT_NE(changed.find("\r\nAlterados: " + edited), std::string::npos) << changed;

  // Play refuses while a file is changed: the handler is not called again.
  driver.click(win, kPlay);
  auto refused = driver.box("QUENLOR", "OK");
  ASSERT_TRUE(refused) << driver.lastError;
  EXPECT_EQ(refused->icon, "error");
  waitIdle();
  EXPECT_EQ(m.tools.waitCalls(steam, 2, 3s).size(), 1u);

  // Rollback asks first, with "Não" the default: Enter removes nothing.
  driver.click(win, kRollback);
  auto ask = driver.box("QUENLOR", "Enter");
  ASSERT_TRUE(ask) << driver.lastError;
  EXPECT_EQ(ask->text, "Reverter somente os arquivos gerenciados e inalterados do cliente?");
  EXPECT_EQ(ask->icon, "warning");
  EXPECT_EQ(ask->buttons, "Sim,Não");
  EXPECT_EQ(ask->defaultButton, "Não");
  EXPECT_TRUE(driver.noBox("QUENLOR", 1s));
  EXPECT_EQ(filesBelow(game), 78u);

  // Sim: every unchanged file goes, the edited one and the player's own stay.
  driver.click(win, kRollback);
  ASSERT_TRUE(driver.box("QUENLOR", "Sim"));
  driver.waitState(win, kClose, false, 3s);
  waitIdle();
  shot("rolled-back");
  std::string result = driver.text(win, kOutput);
  // The kept file, then what the player can do with it.
  EXPECT_EQ(result, "75 removidos; 1 arquivos alterados/inacessíveis preservados. | Estado: reversão parcial\r\nAlterados: " +
                        edited +
                        "\r\nPróximo passo: os arquivos preservados continuam na pasta do jogo (mudaram depois da "
                        "instalação ou não puderam ser removidos). Restaure-os ou apague-os manualmente, guardando uma "
                        "cópia do que for seu, e use Reverter cliente de novo.");
  EXPECT_EQ(filesBelow(game), 3u);
  EXPECT_EQ(readText(editedLinux), editedText);
  EXPECT_EQ(readText(game + "/bin/x64_dx12/player.ini"), "[player]\n");
}

TEST_F(MainWindow, AFolderChosenInThePickerRunsInspect) {
  ASSERT_TRUE(open());
  waitIdle();
  std::string other = m.gameFolder("Outra Biblioteca/The Witcher 3");
  driver.click(win, kPickGame);
  auto dialog = driver.dialog();
  ASSERT_TRUE(dialog) << driver.lastError;
  shot("folder-picker", true);
  // Wine's item dialog: the name box (edt1, 0x480) takes a folder's path, OK (1) chooses it.
  driver.setDialogText(*dialog, 0x480, seen(other));
  driver.dialogCommand(*dialog, 1);
  driver.waitState(win, kClose, false, 5s);
  waitIdle();
  EXPECT_EQ(driver.text(win, kGame), seen(other));
  // Nothing installed there: the next step is "Instalar cliente", not another check.
  EXPECT_EQ(driver.text(win, kOutput),
            "Pasta do jogo localizada. | Estado: não instalado\r\nPróximo passo: nenhuma instalação registrada "
            "nesta pasta. Use Instalar cliente.");
}

TEST_F(MainWindow, BusyWhileTheBackendChildRunsAndClosingIsRefused) {
  // The install's first file creation holds until the file below is gone.
  std::string hold = freshFolder("hold") + "/hold";
  std::ofstream(hold) << "";
  ASSERT_TRUE(open("launcher", {{"QUENLOR_PAUSE", "create:1"}, {"QUENLOR_PAUSE_UNTIL", seen(hold)}}));
  waitIdle();
  driver.click(win, kConfirm);
  driver.click(win, kInstall);
  ASSERT_TRUE(driver.waitState(win, kClose, false, 10s));
  auto controls = driver.controls(win);
  // The fields turn read-only (ES_READONLY), the other controls off.
  for (int i : kBusyControls) {
    const auto& c = controls[static_cast<std::size_t>(i)];
    if (i == kGame || i == kArchive || i == kUser) {
      EXPECT_TRUE(c.enabled && (c.style & 0x800u) != 0) << i << " " << std::hex << c.style;
    } else {
      EXPECT_FALSE(c.enabled) << i;
    }
  }
  for (int i : {kOutput, kProgress, kBuild}) EXPECT_TRUE(controls[static_cast<std::size_t>(i)].enabled) << i;
  EXPECT_TRUE(controls[kProgress].visible);
  // The wait says what runs, then how long it has run.
  EXPECT_EQ(controls[kOutput].text.rfind("Instalando o cliente…", 0), 0u) << controls[kOutput].text;
  std::string counting;
  for (int i = 0; i < 30 && counting.find(" s") == std::string::npos; ++i) {
    std::this_thread::sleep_for(200ms);
    counting = driver.text(win, kOutput);
  }
  EXPECT_TRUE(counting.starts_with("Instalando o cliente… ") && counting.ends_with(" s")) << counting;
  // Every text of the busy window readable: the fields, the tick and the buttons.
  for (int i : {kGame, kArchive, kConfirm, kInstall, kClose}) EXPECT_GE(driver.contrast(win, i), 4.5) << i;
  // The marquee moves: two pictures of the bar a moment apart differ.
  Window bar{win.handle, win.x + controls[kProgress].x, win.y + controls[kProgress].y, controls[kProgress].w,
             controls[kProgress].h};
  shot("busy");
  std::string first = readText(screenshot("busy-bar-1", bar));
  std::this_thread::sleep_for(400ms);
  std::string second = readText(screenshot("busy-bar-2", bar));
  EXPECT_FALSE(first.empty());
  EXPECT_NE(first, second) << "the progress bar stood still";

  // Closing while busy is refused with a box and the window stays.
  driver.close(win);
  auto box = driver.box("QUENLOR", "none");
  ASSERT_TRUE(box) << driver.lastError;
  shot("close-refused", true);
  EXPECT_EQ(box->text, "Aguarde a operação em andamento terminar antes de fechar.");
  EXPECT_EQ(box->icon, "none");
  ASSERT_TRUE(driver.box("QUENLOR", "OK", 5s));
  EXPECT_FALSE(script->wait(1s));

  // The child goes on: the controls come back and closing works.
  fs::remove(hold);
  waitIdle();
  EXPECT_EQ(driver.text(win, kOutput), "76 arquivos instalados. Cliente experimental, não homologado. | Estado: instalado");
  EXPECT_FALSE(driver.controls(win)[kProgress].visible) << "the idle bar is hidden";
  driver.close(win);
  EXPECT_EQ(scriptEnd(), std::optional<int>(0));
}

// A backend child that never answers (an install held at its first file creation long past the
// window's limit on silence, shortened here to 30 seconds): the window ends the child, tells the
// player so and which buttons put things right, leaves the busy state and closes again. The limit
// holds for every child of the window, the first detect included, which under Wine on a loaded
// machine can take several seconds: it must stay well above that, and the hold file exists only
// once that detect has answered, so that a pause in it would end at once.
TEST_F(MainWindow, AChildThatNeverAnswersIsEndedAndTheWindowClosesAgain) {
  std::string hold = freshFolder("hold") + "/hold";
  ASSERT_TRUE(open("launcher", {{"QUENLOR_PAUSE", "create:1"}, {"QUENLOR_PAUSE_UNTIL", seen(hold)},
                                {"QN_BACKEND_LIMIT", "30"}}));
  waitIdle();
  // The first detect answered and was not the child ended for its silence.
  ASSERT_EQ(driver.text(win, kGame), seen(game)) << driver.text(win, kOutput);
  std::ofstream(hold) << "";
  driver.click(win, kConfirm);
  const auto clicked = std::chrono::steady_clock::now();
  driver.click(win, kInstall);
  ASSERT_TRUE(driver.waitState(win, kClose, false, 10s));
  const std::string message =
      "A operação não respondeu em 30 segundos e foi encerrada. Use Verificar arquivos para conferir o cliente ou "
      "Reverter cliente para desfazer a instalação.";
  auto box = driver.box("QUENLOR", "none", 90s);
  ASSERT_TRUE(box) << driver.lastError;
  EXPECT_GE(std::chrono::steady_clock::now() - clicked, 30s) << "not before the limit";
  shot("silent-child-ended");
  EXPECT_EQ(box->text, message);
  EXPECT_EQ(box->icon, "error");
  ASSERT_TRUE(driver.box("QUENLOR", "OK", 5s));
  EXPECT_EQ(driver.text(win, kOutput), message);
  auto controls = driver.controls(win);
  for (int i : kBusyControls) {
    if (i != kAdmin) {
      EXPECT_TRUE(controls[static_cast<std::size_t>(i)].enabled) << i;
    }
  }
  EXPECT_NE(scriptOutput().find("UI: backend silent for 30 s; ending it"), std::string::npos) << scriptOutput();
  // The child is gone: its pause would have lasted while the file below exists, and the game
  // folder holds only the game's own files.
  EXPECT_TRUE(fs::exists(hold));
  EXPECT_EQ(filesBelow(game), 2u);
  // Its operation lock is free again: a verification runs and finds nothing installed.
  act(kVerify);
  EXPECT_NE(driver.text(win, kOutput).find("Estado: não instalado"), std::string::npos) << driver.text(win, kOutput);
  driver.close(win);
  EXPECT_EQ(scriptEnd(), std::optional<int>(0));
  fs::remove(hold);
}

}  // namespace
}  // namespace qt
