// The executable's ways to run, its named locks and the update guard, seen from outside.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"

namespace qt {
namespace {

const std::string kBusy = "O launcher já está aberto. Feche a instância anterior.";
const std::string kSetupBusy =
    "Já existe um instalador QUENLOR em execução. Feche a instância anterior antes de abrir esta versão.";
const std::string kReady = R"({"status":"ready"})";
const std::string kLauncherLockError =
    R"({"error":"Trava do launcher (Local\\QUENLOR_Launcher_0_1): O launcher já está aberto. Feche a instância anterior."})";
const std::string kOperationLockError =
    R"({"error":"Trava de operacao (Local\\QUENLOR_Launcher_Backend): O launcher já está aberto. Feche a instância anterior."})";

class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string local = freshFolder("Users") + "/João/AppData/Local";
    std::filesystem::create_directories(local);
    env_["LOCALAPPDATA"] = runner().seen(local);
  }

  Launch product(std::vector<std::string> args, std::string program = {}) {
    return Launch{program, std::move(args), env_, {}};
  }

  // Starts a program that holds locks (the update guard or the lock holder) and checks its answer.
  std::unique_ptr<Child> holding(const Launch& launch, const std::string& expected) {
    auto child = runner().start(launch);
    auto line = child->readLine();
    EXPECT_EQ(line.value_or("<no line>"), expected) << child->errors();
    return child;
  }

  std::unique_ptr<Child> guard() { return holding(product({"--update-guard"}), kReady); }

  std::unique_ptr<Child> holder(std::vector<std::string> names) {
    return holding(Launch{runner().lockHolder, std::move(names), env_, {}}, "held");
  }

  // Runs the product and returns its message box's text ("" when it ended without one).
  std::string boxOf(const Launch& launch) {
    auto child = runner().start(launch);
    child->closeInput();
    auto text = runner().messageBox(*child, 20s);
    auto status = child->wait(30s);
    EXPECT_EQ(status, std::optional<int>(0)) << "exit status";
    return text.value_or("");
  }

  // Runs the product and expects it to end by itself, showing nothing.
  void endsQuietly(const Launch& launch) {
    auto child = runner().start(launch);
    child->closeInput();
    // A message box would block the process, so ending on its own proves none was shown.
    auto status = child->wait(30s);
    ASSERT_TRUE(status.has_value()) << "still running (a message box?)";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(child->output(), "");
    if (runner().name() == "native") {
      EXPECT_EQ(child->errors(), "");
    }
  }

  std::map<std::string, std::string> env_;
};

TEST_F(Entry, InvalidArgumentsAreRefusedWithAMessageBox) {
  const std::vector<std::vector<std::string>> cases = {
      {"--LAUNCHER"}, {"--Uninstall"}, {"--update-guard", "extra"}, {"--backend"},
      {"--backend", "detect", "more"}, {"launcher"}, {""},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(boxOf(product(args)), "Argumento inválido") << (args.empty() ? "" : args[0]);
  }
}

TEST_F(Entry, MissingLocalAppDataStopsTheUiModesOnly) {
  auto unset = product({"--launcher"});
  unset.set.erase("LOCALAPPDATA");
  unset.unset.push_back("LOCALAPPDATA");
  EXPECT_EQ(boxOf(unset), "LOCALAPPDATA indisponível");
  auto empty = product({"--uninstall"});
  empty.set["LOCALAPPDATA"] = "";
  EXPECT_EQ(boxOf(empty), "LOCALAPPDATA indisponível");

  // The children need no LOCALAPPDATA.
  auto guardLaunch = product({"--update-guard"});
  guardLaunch.set.erase("LOCALAPPDATA");
  guardLaunch.unset.push_back("LOCALAPPDATA");
  auto g = holding(guardLaunch, kReady);
  g->closeInput();
  EXPECT_EQ(g->wait(), std::optional<int>(0));
}

TEST_F(Entry, TheFileNameChoosesLauncherOrSetup) {
  auto g = guard();  // holds the launcher lock
  std::string folder = freshFolder("names");
  struct Case {
    std::string file;
    bool launcher;
  };
  for (const Case& c : {Case{"QUENLOR-Launcher.exe", true}, Case{"quenlor-launcher.EXE", true},
                        Case{"QUENLOR-Launcher (1).exe", false}, Case{"setup.exe", false}}) {
    std::string exe = copyProduct(folder, c.file);
    if (c.launcher)
      EXPECT_EQ(boxOf(product({}, exe)), kBusy) << c.file;
    else
      endsQuietly(product({}, exe));  // setup mode: the setup lock is free
  }
  // --launcher counts whatever the file name, and extra arguments are ignored.
  EXPECT_EQ(boxOf(product({"--launcher", "x", "y"}, copyProduct(folder, "baixado.exe"))), kBusy);
  // --uninstall takes no lock at all.
  endsQuietly(product({"--uninstall"}));
}

TEST_F(Entry, ASecondSetupIsRefused) {
  auto h = holder({"Local\\QUENLOR_Setup"});
  std::string exe = copyProduct(freshFolder("setup"), "QUENLOR-Launcher-setup.exe");
  EXPECT_EQ(boxOf(product({}, exe)), kSetupBusy);
  // The launcher and the children do not care about the setup lock.
  endsQuietly(product({"--launcher"}));
  h->closeInput();
  EXPECT_EQ(h->wait(), std::optional<int>(0));
  endsQuietly(product({}, exe));
}

TEST_F(Entry, TheBackendBranchTakesNoUiLock) {
  auto h = holder({"Local\\QUENLOR_Setup", "Local\\QUENLOR_Launcher_0_1"});
  auto child = runner().start(product({"--backend", "unknown-action"}));
  child->closeInput();
  auto status = child->wait(30s);
  ASSERT_TRUE(status.has_value()) << "still running (a message box?)";
  EXPECT_EQ(*status, 0);
}

TEST_F(Entry, UpdateGuardHoldsBothLocksUntilItsInputCloses) {
  auto first = guard();
  // Whatever the input carries is discarded; the locks stay held.
  first->write("qualquer coisa\n");
  holding(product({"--update-guard"}), kLauncherLockError)->wait();
  EXPECT_EQ(boxOf(product({"--launcher"})), kBusy);
  holding(Launch{runner().lockHolder, {"Local\\QUENLOR_Launcher_Backend"}, env_, {}},
          "busy: " + kBusy)->wait();

  first->closeInput();
  EXPECT_EQ(first->wait(), std::optional<int>(0));
  EXPECT_EQ(first->output(), kReady + "\n");
  auto second = guard();
  second->closeInput();
  EXPECT_EQ(second->wait(), std::optional<int>(0));
}

TEST_F(Entry, UpdateGuardGivesTheLauncherLockBackWhenAnActionRuns) {
  auto action = holder({"Local\\QUENLOR_Launcher_Backend"});
  auto g = runner().start(product({"--update-guard"}));
  EXPECT_EQ(g->readLine().value_or("<no line>"), kOperationLockError);
  EXPECT_EQ(g->wait(), std::optional<int>(0));
  // Nothing is held: the launcher lock can be taken at once.
  auto launcher = holder({"Local\\QUENLOR_Launcher_0_1"});
}

TEST_F(Entry, ALockHeldByAKilledProcessIsFreeAtOnce) {
  auto first = guard();
  first->kill();
  first->wait();
  auto second = guard();
  second->closeInput();
  EXPECT_EQ(second->wait(), std::optional<int>(0));

  auto setup = holder({"Local\\QUENLOR_Setup"});
  setup->kill();
  setup->wait();
  holder({"Local\\QUENLOR_Setup"});
}

TEST_F(Entry, RunsFromAFolderWithAccentsAndAUserNamedJoao) {
  std::string exe = copyProduct(freshFolder("Jogos Área"), "QUENLOR-Launcher.exe");
  auto g = holding(product({"--update-guard"}, exe), kReady);
  EXPECT_EQ(boxOf(product({}, exe)), kBusy);
  EXPECT_EQ(boxOf(product({"--LAUNCHER"}, exe)), "Argumento inválido");
  g->closeInput();
  EXPECT_EQ(g->wait(), std::optional<int>(0));
  endsQuietly(product({}, exe));
  endsQuietly(product({"--uninstall"}, exe));
  auto h = holder({"Local\\QUENLOR_Setup"});
  EXPECT_EQ(boxOf(product({}, copyProduct(freshFolder("Jogos Área"), "Instalar QUENLOR.exe"))), kSetupBusy);
}

}  // namespace
}  // namespace qt
