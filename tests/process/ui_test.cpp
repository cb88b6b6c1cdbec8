// The UI launch and its supervision, seen from outside: a stand-in for powershell.exe plays the UI
// script (visible, hidden, lying about its window, never showing one, or ending with some code) and
// the suite reads the run log, the message boxes and what the stand-in received.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "harness.h"

namespace qt {
namespace {

namespace fs = std::filesystem;

const std::string kTimeout =
    "A janela não apareceu em 30 segundos. O processo da interface foi encerrado; envie o log de inicialização.";
const std::string kVisible = "UI visible; startup verified by Windows API";
const std::string kShow = "UI handle created; requesting SW_SHOW";

// The index of the first line equal to (or starting with) text; -1 when there is none.
long indexOf(const std::vector<std::string>& lines, const std::string& text, bool prefix = false) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (prefix ? lines[i].starts_with(text) : lines[i] == text) return static_cast<long>(i);
  return -1;
}

class UI : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = freshFolder("Users") + "/João/AppData/Local";
    fs::create_directories(local_);
    temp_ = freshFolder("Temp");
    report_ = freshFolder("report");
    env_["LOCALAPPDATA"] = runner().seen(local_);
    env_["TMPDIR"] = temp_;
    env_["TMP"] = runner().seen(temp_);
    env_["TEMP"] = runner().seen(temp_);
    env_["QN_STANDIN_REPORT"] = runner().seen(report_);
    setupExe_ = copyProduct(freshFolder("Downloads"), "Instalar QUENLOR.exe");
  }

  bool wine() const { return runner().name() == "wine"; }
  // Whether the product runs with administrator rights: Wine gives them to every process, and the
  // native substitute counts an effective user id of 0.
  bool elevated() const { return wine() || geteuid() == 0; }

  // The product in a mode ("setup" from a downloaded copy, or "launcher"), with a stand-in behaviour.
  Launch product(const std::string& mode, const std::string& standIn) {
    Launch l{mode == "setup" ? setupExe_ : "", {}, env_, {}};
    if (mode == "launcher") l.args = {"--launcher"};
    if (mode == "uninstall") l.args = {"--uninstall"};
    if (!standIn.empty()) l.set["QN_STANDIN"] = standIn;
    return l;
  }

  // Runs to the end; returns the message box's text, "" when the run ended without one.
  std::string run(const Launch& launch, bool expectBox) {
    auto child = runner().start(launch);
    child->closeInput();
    std::string text;
    if (expectBox) {
      text = runner().messageBox(*child, 60s).value_or("<no message box>");
    }
    auto status = child->wait(60s);
    EXPECT_EQ(status, std::optional<int>(0)) << "still running or failed (a message box?)";
    if (!expectBox && runner().name() == "native") {
      EXPECT_EQ(child->errors(), "");
    }
    return text;
  }

  fs::path logsFolder() const { return fs::path(local_) / "QUENLOR" / "logs"; }

  // The one run log of the mode; fails the test when there is not exactly one.
  fs::path theLog(const std::string& mode) {
    std::vector<fs::path> found;
    if (fs::exists(logsFolder()))
      for (const auto& e : fs::directory_iterator(logsFolder())) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    if (found.empty()) return {};
    const std::string name = found[0].filename().string(), prefix = mode + "-" QN_VERSION "-";
    EXPECT_TRUE(name.starts_with(prefix) && std::regex_match(name.substr(prefix.size()), std::regex(R"([0-9]+\.log)")))
        << found[0];
    return found[0];
  }

  std::vector<std::string> workFolders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(temp_))
      if (e.path().filename().string().starts_with("quenlor-ui-")) out.push_back(e.path().string());
    return out;
  }

  std::vector<std::string> reportLines() { return lines(readText(fs::path(report_) / "report.txt")); }

  // A log's lines, with the header and "UI process=" line checked against what the stand-in saw.
  std::vector<std::string> checkedLog(const fs::path& log, const std::string& mode) {
    auto lines = qt::lines(readText(log));
    std::string parent, ui;
    for (const auto& l : reportLines())
      if (l.starts_with("env=QN_PARENT_PID=")) parent = l.substr(18);
    for (const auto& l : lines)
      if (l.starts_with("standin: started pid=")) ui = l.substr(21);
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return lines;
    EXPECT_EQ(lines[0], std::string("QUENLOR " QN_VERSION " mode=") + mode + " parent=" + parent);
    EXPECT_NE(indexOf(lines, "UI process=" + ui), -1) << readText(log);
    EXPECT_NE(indexOf(lines, "standin: a line on standard error"), -1) << readText(log);
    return lines;
  }

  // Starts program (a build with the pause hook) in launcher mode with a visible stand-in, and
  // returns once it has paused right after making its work folder, until gate is deleted; null,
  // and the test failed, when it never paused.
  std::unique_ptr<Child> startPausedAtTheWorkFolder(const std::string& program, const fs::path& gate) {
    std::ofstream(gate) << "hold";
    Launch launch{program, {"--launcher"}, env_, {}};
    launch.set["QN_STANDIN"] = "visible";
    launch.set["QUENLOR_PAUSE"] = "folder:1";
    launch.set["QUENLOR_PAUSE_UNTIL"] = runner().seen(gate.string());
    auto child = runner().start(launch);
    child->closeInput();
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (child->errors().find("QUENLOR_PAUSE folder ") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || child->wait(20ms).has_value()) {
        fs::remove(gate);
        ADD_FAILURE() << "never paused after making the work folder: " << child->output() << child->errors();
        return nullptr;
      }
    }
    return child;
  }

  std::string local_, temp_, report_, setupExe_;
  std::map<std::string, std::string> env_;
};

TEST_F(UI, AVisibleWindowEndsQuietlyAndTheUiGetsItsCommandAndFiles) {
  for (std::string mode : {"setup", "launcher"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(logsFolder());
    auto launch = product(mode, "visible");
    // Inherited values of the six variables lose to the launcher's own, whatever their letter case
    // (Windows environment names ignore case).
    if (wine()) {
      launch.set["qn_mode"] = "falso";
      launch.set["Qn_Window_Handle"] = "falso";
    } else {
      launch.set["QN_MODE"] = "falso";
    }
    EXPECT_EQ(run(launch, false), "");
    auto lines = checkedLog(theLog(mode), mode);
    EXPECT_EQ(indexOf(lines, kShow), -1);
    EXPECT_NE(indexOf(lines, kVisible), -1);
    EXPECT_EQ(workFolders(), std::vector<std::string>{});

    // What the stand-in received.
    auto report = reportLines();
    ASSERT_GE(report.size(), 7u);
    const std::vector<std::string> fixed = {"arg=-NoLogo", "arg=-NoProfile", "arg=-STA", "arg=-ExecutionPolicy",
                                            "arg=Bypass", "arg=-File"};
    EXPECT_EQ(std::vector<std::string>(report.begin(), report.begin() + 6), fixed);
    std::string sep = wine() ? "\\" : "/";
    std::smatch m;
    std::string tempSeen = runner().seen(temp_);
    ASSERT_TRUE(std::regex_match(report[6], m, std::regex("arg=(.*)" + std::string(wine() ? "\\\\" : "/") +
                                                           "native\\.ps1")))
        << report[6];
    std::string work = m[1];
    EXPECT_TRUE(work.starts_with(tempSeen + sep + "quenlor-ui-")) << work;
    EXPECT_TRUE(std::all_of(work.begin() + static_cast<long>((tempSeen + sep + "quenlor-ui-").size()), work.end(),
                            [](char c) { return c >= '0' && c <= '9'; }))
        << work;
    std::vector<std::string> env;
    for (const auto& l : report)
      if (l.starts_with("env=")) env.push_back(l);
    std::sort(env.begin(), env.end());
    // Elevated, the window starts its children from a copy in its work folder, checked and held
    // by the launcher; otherwise from the launcher's own path.
    const std::string ownExe = mode == "setup" ? setupExe_ : runner().product;
    std::string exe = elevated() ? work + sep + "QUENLOR-Launcher.exe" : runner().seen(ownExe);
    // The test product's limits are shortened; the product under Wine is the shipped build.
    const bool shortened = runner().name() == "native" && QN_NATIVE_FAULTS;
    std::vector<std::string> expected = {
        std::string("env=QN_BACKEND_LIMIT=") + (shortened ? "60" : "600"),
        "env=QN_EXE=" + exe,
        "env=QN_INSTALL_EXE=" + runner().seen(local_ + "/QUENLOR/Launcher/QUENLOR-Launcher.exe"),
        "env=QN_MODE=" + mode,
        "env=QN_MOD_VERSION=" QN_MOD_VERSION,
        "env=QN_PARENT_PID=" + lines[0].substr(lines[0].find("parent=") + 7),
        "env=QN_VERSION=" QN_VERSION,
        "env=QN_WINDOW_HANDLE=" + work + sep + "window.handle",
    };
    EXPECT_EQ(env, expected);
    std::vector<std::string> files;
    for (const auto& l : report)
      if (l.starts_with("file=")) files.push_back(l);
    std::vector<std::string> expectedFiles = {"file=brand.ico", "file=brand.png", "file=native.ps1"};
    if (elevated()) {
      expectedFiles.insert(expectedFiles.begin(), "file=QUENLOR-Launcher.exe");
      EXPECT_TRUE(readText(fs::path(report_) / "QUENLOR-Launcher.exe") == readText(ownExe))
          << "the copy is not the launcher's bytes";
    }
    EXPECT_EQ(files, expectedFiles);
    // The script gets a UTF-8 byte-order mark in front; the images are copied unchanged.
    EXPECT_EQ(readText(fs::path(report_) / "native.ps1"), "\xEF\xBB\xBF" + readText(QN_SOURCE_DIR "/ui/native.ps1"));
    EXPECT_EQ(readText(fs::path(report_) / "brand.png"), readText(QN_SOURCE_DIR "/ui/brand.png"));
    EXPECT_EQ(readText(fs::path(report_) / "brand.ico"), readText(QN_SOURCE_DIR "/ui/brand.ico"));
  }
}

TEST_F(UI, AHiddenWindowGetsOneShowRequestHoweverLongItStaysHidden) {
  EXPECT_EQ(run(product("launcher", "hidden"), false), "");
  std::string log = readText(theLog("launcher"));
  auto lines = checkedLog(theLog("launcher"), "launcher");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kShow), 1) << log;
  EXPECT_NE(indexOf(lines, "standin: shown by the launcher: yes"), -1) << log;
  // The stand-in hid its window again for a second (several ticks) and showed it itself; only then
  // is it proven visible.
  EXPECT_GT(indexOf(lines, kVisible), indexOf(lines, "standin: showing the window myself")) << log;
  EXPECT_GT(indexOf(lines, "standin: showing the window myself"), 0) << log;
  EXPECT_EQ(workFolders(), std::vector<std::string>{});
}

// A second start while the window is open brings that window forward and ends without a box; with
// no window to bring forward, the lock's refusal is shown as before.
TEST_F(UI, ASecondLauncherBringsTheOpenWindowForward) {
  std::string hold = freshFolder("hold") + "/hold";
  std::ofstream(hold) << "";
  auto first = runner().start([&] {
    auto l = product("launcher", "open");
    l.set["QN_STANDIN_HOLD"] = runner().seen(hold);
    return l;
  }());
  first->closeInput();
  bool visible = false;
  for (int i = 0; i < 300 && !visible; ++i) {
    std::this_thread::sleep_for(100ms);
    if (fs::exists(logsFolder())) {
      for (const auto& e : fs::directory_iterator(logsFolder()))
        if (readText(e.path().string()).find(kVisible) != std::string::npos) visible = true;
    }
  }
  ASSERT_TRUE(visible) << "the first window was never proven visible";
  EXPECT_FALSE(fs::exists(report_ + "/front.txt")) << "brought forward before the second start";

  EXPECT_EQ(run(product("launcher", ""), false), "");
  for (int i = 0; i < 100 && !fs::exists(report_ + "/front.txt"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(report_ + "/front.txt"));

  fs::remove(hold);
  EXPECT_EQ(first->wait(60s), std::optional<int>(0));
  // The window gone, a start finds no one to bring forward while another holds the lock.
  auto holder = runner().start(Launch{runner().lockHolder, {"Local\\QUENLOR_Launcher_0_1"}, env_, {}});
  ASSERT_EQ(holder->readLine().value_or("<no line>"), "held");
  EXPECT_EQ(run(product("launcher", ""), true), "O launcher já está aberto. Feche a instância anterior.");
  holder->closeInput();
  holder->wait(10s);
}

TEST_F(UI, HandshakeValuesThatNameNoWindowOfTheUiAreIgnored) {
  // "0", "abc", "-5" and a visible window of another process come first, each for a few ticks;
  // then the UI's own handle followed by CR LF, which counts.
  EXPECT_EQ(run(product("setup", "bad"), false), "");
  std::string log = readText(theLog("setup"));
  auto lines = checkedLog(theLog("setup"), "setup");
  long foreign = indexOf(lines, "standin: foreign window owner=", true);
  ASSERT_NE(foreign, -1) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[foreign], m, std::regex(R"(.*owner=([0-9]+) visible=([01]) own=([0-9]+))")));
  EXPECT_NE(m[1], "0");
  EXPECT_NE(m[1], m[3]);
  EXPECT_EQ(m[2], "1") << "the foreign window must be visible, or ignoring it proves nothing";
  EXPECT_GT(indexOf(lines, kVisible), indexOf(lines, "standin: naming my own window")) << log;
  EXPECT_EQ(indexOf(lines, kShow), -1) << log;
  EXPECT_EQ(workFolders(), std::vector<std::string>{});
}

TEST_F(UI, NoVisibleWindowInTimeKillsTheUiAndReportsTheLog) {
  auto started = std::chrono::steady_clock::now();
  std::string box;
  if (wine()) {
    // The box is shown while the launcher lock is still held, and the lock is free once it closes.
    auto child = runner().start(product("launcher", "never"));
    child->closeInput();
    std::this_thread::sleep_until(started + 32s);
    auto busy = runner().start(Launch{runner().lockHolder, {"Local\\QUENLOR_Launcher_0_1"}, env_, {}});
    EXPECT_EQ(busy->readLine().value_or("<no line>"), "busy: O launcher já está aberto. Feche a instância anterior.");
    box = runner().messageBox(*child, 60s).value_or("<no message box>");
    EXPECT_EQ(child->wait(60s), std::optional<int>(0));
    auto free = runner().start(Launch{runner().lockHolder, {"Local\\QUENLOR_Launcher_0_1"}, env_, {}});
    EXPECT_EQ(free->readLine().value_or("<no line>"), "held");
    free->closeInput();
    free->wait();
  } else {
    box = run(product("launcher", "never"), true);
  }
  auto log = theLog("launcher");
  EXPECT_EQ(box, kTimeout + "\nLog: " + runner().seen(log.string()));
  auto lines = checkedLog(log, "launcher");
  EXPECT_NE(indexOf(lines, "standin: no window of mine will be named"), -1);
  EXPECT_NE(indexOf(lines, "UI startup timeout: no visible main window"), -1);
  EXPECT_EQ(indexOf(lines, kVisible), -1);
  EXPECT_EQ(workFolders(), std::vector<std::string>{});
  // Natively the test build's limit is a few seconds; under Wine the release build waits 30.
  EXPECT_GE(std::chrono::steady_clock::now() - started, wine() ? 30s : 3s);
}

TEST_F(UI, ExitCodesBeforeAnyWindow) {
  struct Case {
    std::string standIn;
    std::string code;  // "" for a quiet end
  };
  std::vector<Case> cases = {{"exit:0", ""}, {"exit:1", "1"}, {"exit:77", "77"}};
  // Windows exit codes are 32 bits; natively a status has only 8.
  if (wine()) cases.push_back({"exit:2147483649", "2147483649"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standIn);
    fs::remove_all(logsFolder());
    std::string box = run(product("setup", c.standIn), !c.code.empty());
    auto log = theLog("setup");
    if (!c.code.empty()) {
      EXPECT_EQ(box, "A janela do QUENLOR encerrou com código " + c.code + ".\nLog: " + runner().seen(log.string()));
    }
    auto lines = checkedLog(log, "setup");
    EXPECT_EQ(indexOf(lines, kVisible), -1);
    EXPECT_EQ(workFolders(), std::vector<std::string>{});
  }
}

TEST_F(UI, ExitCodeTenStartsTheInstalledLauncherAfterTheSetupLockIsFree) {
  fs::path installed = fs::path(local_) / "QUENLOR" / "Launcher";
  fs::create_directories(installed);
  copyProduct(installed.string(), "QUENLOR-Launcher.exe");
  std::string proof = freshFolder("proof") + "/proof.txt";
  auto launch = product("setup", "");
  launch.set["QN_STANDIN_SETUP"] = "ten";
  launch.set["QN_STANDIN_LAUNCHER"] = "proof";
  launch.set["QN_STANDIN_PROOF"] = runner().seen(proof);
  EXPECT_EQ(run(launch, false), "");
  // The installed launcher runs on its own; its stand-in writes what it found.
  for (int i = 0; i < 300 && !fs::exists(proof); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(readText(proof), "setup=free launcher=held\n");
  // It ran in launcher mode with its own run log, beside the setup's.
  for (int i = 0; i < 300 && !workFolders().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(workFolders(), std::vector<std::string>{});
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(logsFolder())) names.push_back(e.path().filename().string().substr(0, 6));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"launch", "setup-"}));
}

// The setup installs its own bytes; an installed file that holds other ones (put there by a program
// of the user, whose folder it is) is refused by an elevated run before it starts.
TEST_F(UI, ExitCodeTenStartsNoOtherInstalledProgramElevated) {
  const fs::path installed = fs::path(local_) / "QUENLOR" / "Launcher" / "QUENLOR-Launcher.exe";
  fs::create_directories(installed.parent_path());
  fs::copy_file(runner().testProduct, installed);
  fs::permissions(installed, fs::perms::owner_all, fs::perm_options::add);
  std::string proof = freshFolder("proof") + "/proof.txt";
  auto launch = product("setup", "");
  launch.set["QN_STANDIN_SETUP"] = "ten";
  launch.set["QN_STANDIN_LAUNCHER"] = "proof";
  launch.set["QN_STANDIN_PROOF"] = runner().seen(proof);
  std::string box = run(launch, elevated());
  if (elevated()) {
    EXPECT_TRUE(box.starts_with("Execução como administrador recusada. O arquivo " + runner().seen(installed.string()) +
                                " não confere com o executável em execução ("))
        << box;
    EXPECT_TRUE(box.ends_with("). Nada foi iniciado.")) << box;
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(fs::exists(proof)) << "the installed program started";
  } else {
    for (int i = 0; i < 300 && !fs::exists(proof); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(readText(proof), "setup=free launcher=held\n");
  }
}

TEST_F(UI, ExitCodeElevenAsksForTheLauncherAgainAfterGivingItsLockBack) {
  std::string proof = freshFolder("proof") + "/proof.txt";
  auto launch = product("launcher", "eleven");
  launch.set["QN_STANDIN_PROOF"] = runner().seen(proof);
  EXPECT_EQ(run(launch, false), "");
  // The instance started through the shell took the launcher lock, so the first had given it back.
  for (int i = 0; i < 300 && !fs::exists(proof); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(proof + ".first"));
  EXPECT_EQ(readText(proof), "setup=free launcher=held\n");
  for (int i = 0; i < 300 && !workFolders().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(workFolders(), std::vector<std::string>{});
}

TEST_F(UI, UninstallStartsTheUiAndLeavesItsFolder) {
  EXPECT_EQ(run(product("uninstall", ""), false), "");
  EXPECT_FALSE(fs::exists(fs::path(local_) / "QUENLOR")) << "no logs folder, no run log";
  // The stand-in has started (its report is written) and the folder is still there after the
  // launcher has ended: the UI owns it now.
  for (int i = 0; i < 200 && !fs::exists(fs::path(report_) / "report.txt"); ++i) std::this_thread::sleep_for(100ms);
  auto report = reportLines();
  EXPECT_NE(indexOf(report, "env=QN_MODE=uninstall"), -1);
  auto folders = workFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::exists(fs::path(folders[0]) / "native.ps1"));
}

// The launcher stays, holding its work folder, until the uninstall script has marked that it has
// read itself (its own process id in the handshake file), then ends while the script goes on.
TEST_F(UI, UninstallEndsOnceTheScriptHasReadItself) {
  auto child = runner().start(product("uninstall", "started"));
  child->closeInput();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(child->wait(60s), std::optional<int>(0));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "ended before the script's mark";
  const fs::path ended = fs::path(report_) / "ended.txt";
  EXPECT_FALSE(fs::exists(ended)) << "waited for the script's end, not for its mark";
  auto folders = workFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::exists(fs::path(folders[0]) / "native.ps1"));
  for (int i = 0; i < 300 && !fs::exists(ended); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(ended));
}

// A script that never marks, whatever else it writes there, is ended at the limit: the launcher
// says so and removes the folder, since nothing of the uninstall has run.
TEST_F(UI, UninstallWhoseScriptNeverStartsIsEndedAtTheLimit) {
  if (wine()) GTEST_SKIP() << "the release product's limit is 30 s; natively the test build's 4 s";
  EXPECT_EQ(run(product("uninstall", "never"), true),
            "A desinstalação não começou em 4 segundos. O processo da interface foi encerrado; nada foi removido.");
  EXPECT_EQ(workFolders(), std::vector<std::string>{});
}

// Renames a folder as a program of the user would: natively with rename, under Wine through
// Windows' own cmd.exe, so that the system's sharing rules apply as on Windows. Whether it moved.
bool moveFolderAside(const std::string& from, const std::string& to) {
  if (runner().name() != "wine") {
    std::error_code error;
    fs::rename(from, to, error);
    return !error;
  }
  auto move = runner().start(Launch{systemProgram("cmd.exe"), {"/c", "move", runner().seen(from), runner().seen(to)}, {}, {}});
  move->closeInput();
  move->wait(60s);
  return fs::exists(to) && !fs::exists(from);
}

// A program of the user (the temporary folder is the user's, also in an elevated run) renames the
// fresh work folder away right after it was made and puts an empty one of its own under its name.
// The launcher writes only into the folder it made itself: under Windows that folder is held from
// its creation, so the rename is refused and the UI gets the launcher's script; natively nothing
// holds a folder in place, the rename goes through, and the folder put in its place gets nothing.
TEST_F(UI, AWorkFolderSwappedRightAfterItWasMadeGetsNoneOfTheLaunchersFiles) {
  if (!wine() && !QN_NATIVE_FAULTS) GTEST_SKIP() << "the native test product has no pause hook";
  const fs::path gate = fs::path(freshFolder("gate")) / "hold";
  auto child = startPausedAtTheWorkFolder(runner().testProduct, gate);
  ASSERT_TRUE(child);
  auto folders = workFolders();
  ASSERT_EQ(folders.size(), 1u);
  const std::string made = folders[0], aside = made + "-movida";
  const bool swapped = moveFolderAside(made, aside);
  if (swapped) fs::create_directory(made);
  fs::remove(gate);
  // Natively the rename goes through. Elevated, the launcher hands PowerShell its folder's name as
  // the system gives it for the open folder, so the window gets the launcher's files in that
  // folder under its new name. Unelevated it hands over the path it made: the UI's handshake lands
  // in the folder put in place, which the launcher never reads, its window never counts as shown,
  // and the run ends with the time-out's box.
  const bool followed = swapped && elevated();
  if (swapped && !followed) (void)runner().messageBox(*child, 60s);
  EXPECT_EQ(child->wait(60s), std::optional<int>(0));

  std::vector<std::string> files;
  for (const auto& l : reportLines())
    if (l.starts_with("file=")) files.push_back(l);
  const std::string script = "\xEF\xBB\xBF" + readText(QN_SOURCE_DIR "/ui/native.ps1");
  if (wine()) {
    EXPECT_FALSE(swapped) << "a program of the user renamed the work folder before the launcher held it";
  }
  if (swapped && !followed) {
    EXPECT_EQ(files, std::vector<std::string>{}) << "the launcher wrote into a folder it did not make";
    EXPECT_TRUE(readText(fs::path(aside) / "native.ps1") == script) << "the launcher's own folder lacks its script";
  } else {
    std::vector<std::string> expected = {"file=brand.ico", "file=brand.png", "file=native.ps1"};
    if (elevated()) expected.insert(expected.begin(), "file=QUENLOR-Launcher.exe");
    EXPECT_EQ(files, expected);
    EXPECT_TRUE(readText(fs::path(report_) / "native.ps1") == script) << "the UI did not get the launcher's script";
  }
  if (followed) {
    // The stand-in's last argument is the script's path (-File <path>).
    std::string scriptPath;
    for (const auto& l : reportLines())
      if (l.starts_with("arg=")) scriptPath = l.substr(4);
    EXPECT_EQ(fs::path(scriptPath), fs::path(aside) / "native.ps1") << "the UI was not given the launcher's own folder";
  }
  if (swapped) fs::remove_all(aside);
}

// A program of the user renames the running launcher (Windows allows that for a running
// executable) and puts another program under its name before the launcher copies itself for the
// window. Elevated under Windows the copy is checked against the running image: the run is refused
// and nothing starts. Natively the copy comes from /proc/self/exe, the running file whatever its
// name now, so the window gets the launcher's own bytes; unelevated it gets the path, as always.
TEST_F(UI, ALauncherFileSwappedBeforeItIsCopiedStartsNothingElevated) {
  if (!wine() && !QN_NATIVE_FAULTS) GTEST_SKIP() << "the native test product has no pause hook";
  const fs::path folder = freshFolder("Launcher");
  const fs::path exe = folder / "QUENLOR-Launcher.exe";
  fs::copy_file(runner().testProduct, exe);
  fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
  const std::string original = readText(exe);
  const fs::path gate = fs::path(freshFolder("gate")) / "hold";
  auto child = startPausedAtTheWorkFolder(exe.string(), gate);
  ASSERT_TRUE(child);
  fs::rename(exe, folder / "movido.exe");
  fs::copy_file(runner().product, exe);
  ASSERT_FALSE(readText(exe) == original) << "the program put in place must differ";
  fs::remove(gate);

  if (wine()) {
    std::string box = runner().messageBox(*child, 60s).value_or("<no message box>");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(box, m,
                                 std::regex(R"(Execução como administrador recusada\. O arquivo (.*)\\quenlor-ui-[0-9]+)"
                                            R"(\\QUENLOR-Launcher\.exe não confere com o executável em execução \(.+\)\. )"
                                            R"(Nada foi iniciado\.)")))
        << box;
    if (!m.empty()) {
      EXPECT_EQ(m[1], runner().seen(temp_));
    }
  }
  EXPECT_EQ(child->wait(60s), std::optional<int>(0));
  if (wine()) {
    EXPECT_FALSE(fs::exists(fs::path(report_) / "report.txt")) << "the window started";
    EXPECT_EQ(workFolders(), std::vector<std::string>{});
    return;
  }
  std::string qnExe;
  for (const auto& l : reportLines())
    if (l.starts_with("env=QN_EXE=")) qnExe = l.substr(11);
  if (elevated()) {
    EXPECT_TRUE(qnExe.ends_with("/QUENLOR-Launcher.exe") && qnExe.find("/quenlor-ui-") != std::string::npos) << qnExe;
    EXPECT_TRUE(readText(fs::path(report_) / "QUENLOR-Launcher.exe") == original) << "the copy is not the running file";
  } else {
    EXPECT_EQ(qnExe, exe.string());
  }
}

// An elevated run gives the UI's PowerShell an environment it built, never its own, which the user
// sets through HKCU\Environment: no .NET profiler, no module path, no DOTNET_ setting and no PATH
// entry of the user's reaches it; the player's folders and the QN_ variables do. Wine runs every
// process elevated; the native substitute passes its environment on.
TEST_F(UI, AnElevatedUiGetsABuiltEnvironmentWithoutTheUsersCodeLoaders) {
  if (!wine()) GTEST_SKIP() << "only Windows builds an elevated child's environment";
  auto launch = product("launcher", "visible");
  launch.set["COR_ENABLE_PROFILING"] = "1";
  launch.set["COR_PROFILER_PATH"] = "C:\\Users\\João\\perfil.dll";
  launch.set["PSModulePath"] = "C:\\Users\\João\\Módulos";
  launch.set["DOTNET_gcServer"] = "1";
  launch.set["PATH"] = "C:\\Users\\João\\bin;C:\\windows\\system32";
  launch.set["QN_STANDIN_WATCH"] =
      "COR_ENABLE_PROFILING,COR_PROFILER_PATH,PSModulePath,DOTNET_gcServer,PATH,SystemRoot,LOCALAPPDATA,TEMP,QN_STANDIN";
  EXPECT_EQ(run(launch, false), "");
  std::vector<std::string> watched;
  for (const auto& l : reportLines())
    if (l.starts_with("watch=")) watched.push_back(l);
  ASSERT_EQ(watched.size(), 9u) << readText(fs::path(report_) / "report.txt");
  EXPECT_EQ(watched[0], "watch=COR_ENABLE_PROFILING unset");
  EXPECT_EQ(watched[1], "watch=COR_PROFILER_PATH unset");
  EXPECT_EQ(watched[2].find("João"), std::string::npos) << watched[2];
  EXPECT_EQ(watched[3], "watch=DOTNET_gcServer unset");
  EXPECT_EQ(watched[4],
            "watch=PATH=C:\\windows\\system32;C:\\windows;C:\\windows\\system32\\Wbem;"
            "C:\\windows\\system32\\WindowsPowerShell\\v1.0");
  EXPECT_EQ(watched[5], "watch=SystemRoot=C:\\windows");
  EXPECT_EQ(watched[6], "watch=LOCALAPPDATA=" + runner().seen(local_));
  EXPECT_EQ(watched[7], "watch=TEMP=" + runner().seen(temp_));
  EXPECT_EQ(watched[8], "watch=QN_STANDIN=visible");
}

// SystemRoot unset, empty or relative must never make PowerShell's path relative to the current
// folder (Downloads, for the setup copy), where a System32\WindowsPowerShell\v1.0\powershell.exe
// may have been saved: under Windows the path comes from the system folder itself, natively the
// value is refused.
TEST_F(UI, ThePowerShellPathNeverDependsOnTheCurrentFolder) {
  const fs::path downloads = fs::path(setupExe_).parent_path();
  const fs::path planted = downloads / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  fs::create_directories(planted.parent_path());
  // qn-tool records every run of itself in QN_TOOLS, whatever it is called.
  fs::copy_file(runner().toolStandIn, planted);
  fs::permissions(planted, fs::perms::owner_all, fs::perm_options::add);
  const std::string records = freshFolder("planted-runs");
  struct Case {
    const char* name;
    std::optional<std::string> value;  // nullopt: unset
  };
  for (const Case& c : {Case{"unset", std::nullopt}, Case{"empty", ""}, Case{"relative", "."}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logsFolder());
    fs::remove_all(report_);
    fs::create_directories(report_);
    auto launch = product("setup", "visible");
    launch.folder = downloads.string();
    launch.set["QN_TOOLS"] = runner().seen(records);
    if (c.value)
      launch.set["SystemRoot"] = *c.value;
    else
      launch.unset.push_back("SystemRoot");
    if (wine()) {
      // The stand-in installed in the prefix's own system32 is the UI.
      EXPECT_EQ(run(launch, false), "");
      EXPECT_NE(indexOf(checkedLog(theLog("setup"), "setup"), kVisible), -1);
    } else {
      EXPECT_EQ(run(launch, true),
                "Pasta do sistema indisponível: SystemRoot está vazia ou não é um caminho absoluto.");
      EXPECT_FALSE(fs::exists(fs::path(report_) / "report.txt")) << "the UI must not have started";
    }
    EXPECT_FALSE(fs::exists(fs::path(records) / "powershell.calls")) << "the planted powershell.exe ran";
    EXPECT_EQ(workFolders(), std::vector<std::string>{});
  }
}

TEST_F(UI, FailuresBeforeTheUiRunsEndInAMessageBox) {
  {
    struct Blocked {
      Blocked() { runner().blockPowerShell(true); }
      ~Blocked() { runner().blockPowerShell(false); }
    } blocked;
    std::string program = runner().seen(runner().installedPowerShell);
    // Under Windows the system folder as the system names it (GetSystemDirectoryW).
    if (wine()) program = "C:\\windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe";
    {
      SCOPED_TRACE("start failure with a log");
      std::string box = run(product("launcher", "visible"), true);
      auto log = theLog("launcher");
      EXPECT_TRUE(box.starts_with("Não foi possível iniciar " + program)) << box;
      EXPECT_TRUE(box.ends_with("\nLog: " + runner().seen(log.string()))) << box;
      EXPECT_EQ(lines(readText(log)).size(), 1u) << "only the header";
      EXPECT_EQ(workFolders(), std::vector<std::string>{});
    }
    {
      SCOPED_TRACE("start failure in uninstall mode");
      std::string box = run(product("uninstall", ""), true);
      EXPECT_TRUE(box.starts_with("Não foi possível iniciar " + program)) << box;
      EXPECT_EQ(box.find("Log:"), std::string::npos) << box;
      EXPECT_EQ(workFolders(), std::vector<std::string>{});
    }
  }
  {
    // The installed launcher below it is started after setup: relative, it would be a program in
    // the current folder.
    SCOPED_TRACE("a relative LOCALAPPDATA");
    auto launch = product("setup", "visible");
    launch.set["LOCALAPPDATA"] = "AppData";
    EXPECT_EQ(run(launch, true), "LOCALAPPDATA indisponível: \"AppData\" não é um caminho absoluto.");
    EXPECT_FALSE(fs::exists(fs::path(report_) / "report.txt")) << "the UI must not have started";
  }
  {
    SCOPED_TRACE("the logs folder cannot be made");
    fs::remove_all(fs::path(local_) / "QUENLOR");
    std::ofstream(fs::path(local_) / "QUENLOR") << "not a folder";
    std::string box = run(product("setup", "visible"), true);
    EXPECT_NE(box.find(runner().seen(local_ + "/QUENLOR")), std::string::npos) << box;
    EXPECT_FALSE(fs::exists(fs::path(report_) / "report.txt")) << "the UI must not have started";
    EXPECT_EQ(workFolders(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qt
