// The probes run for real against qn-tool (tests/standin/tool_standin.cpp) installed under each
// tool's name in a folder that is the whole of PATH: it records every run (its arguments and
// QUENLOR_GAME_EXE) and answers by the rule the test gives it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "game/probes.h"
#include "platform/platform.h"
#include "platform/test_folder.h"
#include "platform/test_tools.h"

namespace qn {
namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// One tool installed under a name, answering every run with the same output and exit code.
class StandIns {
 public:
  // name as installed ("tasklist.exe", "xdg-open"); the tool's records go by the name without ".exe".
  void install(const std::string& name) {
    tools_.install(name);
    tool_ = name.ends_with(".exe") ? name.substr(0, name.size() - 4) : name;
    behave("");
  }
  // What the stand-in prints and how it ends.
  void behave(const std::string& output, int exitCode = 0) { tools_.answer(tool_, {{"", exitCode, output}}); }

  // The last run; nullopt when the stand-in never ran.
  std::optional<ToolStandIns::Call> lastCall() const {
    auto calls = tools_.calls(tool_);
    if (calls.empty()) return std::nullopt;
    return calls.back();
  }
  // The arguments of the last run; nullopt when no stand-in ran.
  std::optional<std::vector<std::string>> arguments() const {
    auto call = lastCall();
    if (!call) return std::nullopt;
    return call->args;
  }

  const std::string& folder() const { return tools_.folder(); }

 private:
  ToolStandIns tools_{"qn-probes-"};
  std::string tool_;
};

const std::string kWrapped = "Não foi possível verificar se o jogo está fechado: ";

// ---------------------------------------------------------------------------------------------
// requireClosed

TEST(RequireClosed, ReadsTheListing) {
  StandIns tools;
  tools.install("tasklist.exe");
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> error;  // nullopt: passes
  };
  const Case cases[] = {
      {"game listed", "\"Witcher3.EXE\",\"4242\",\"Console\",\"1\",\"2.345.678 K\"\r\n",
       "Feche The Witcher 3 antes de continuar."},
      {"game among others", "\"svchost.exe\",\"1\",\"Services\",\"0\",\"1 K\"\r\n"
                            "\"witcher3.exe\",\"2\",\"Console\",\"1\",\"1 K\"\r\n",
       "Feche The Witcher 3 antes de continuar."},
      {"no match line", "INFO: No tasks are running which match the specified criteria.\r\n", std::nullopt},
      // The Portuguese line in code page 850 bytes, as a localised console writes it.
      {"localised no match line",
       "INFORMA\x80\xe5" "ES: n\xc6o h\xa0 tarefas em execu\x87\xc6o que correspondam aos crit\x82rios.\r\n",
       std::nullopt},
      {"similar name only", "\"witcher3.exe.bak\",\"9\",\"Console\",\"1\",\"1 K\"\r\n", std::nullopt},
      {"empty output", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools.behave(c.output);
    auto result = requireClosed();
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().text();
    }
  }
  auto args = tools.arguments();
  ASSERT_TRUE(args.has_value()) << "the stand-in never ran";
  EXPECT_EQ(*args, (std::vector<std::string>{"/FI", "IMAGENAME eq witcher3.exe", "/FO", "CSV", "/NH"}));
}

TEST(RequireClosed, ReturnsTheParseErrorUnwrapped) {
  StandIns tools;
  tools.install("tasklist.exe");
  // The malformed line comes after the game's record: the whole text is read before any match.
  tools.behave("\"witcher3.exe\",\"1\"\r\nabc\"def,\"2\"\r\n");
  auto result = requireClosed();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::invalid);
  EXPECT_NE(result.error().text(), "Feche The Witcher 3 antes de continuar.");
  EXPECT_NE(result.error().text().rfind(kWrapped, 0), 0u) << result.error().text();
}

TEST(RequireClosed, WrapsRunFailures) {
  StandIns tools;
  {
    SCOPED_TRACE("not on PATH");
    auto result = requireClosed();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::notExist);
    EXPECT_EQ(result.error().text().rfind(kWrapped + "Não foi possível executar tasklist.exe: ", 0), 0u)
        << result.error().text();
  }
  tools.install("tasklist.exe");
  {
    SCOPED_TRACE("non-zero exit, even with a clean listing");
    tools.behave("INFO: No tasks are running which match the specified criteria.\r\n", 3);
    auto result = requireClosed();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::exitCode);
    EXPECT_EQ(result.error().code(), 3u);
    EXPECT_EQ(result.error().text(), kWrapped + "tasklist.exe terminou com código 3");
  }
}

// ---------------------------------------------------------------------------------------------
// gameBuild

TEST(GameBuild, ReadsTheTrimmedVersion) {
  StandIns tools;
  tools.install("powershell.exe");
  struct Case {
    const char* name;
    std::string output;
    unsigned exit;
    std::string build;
  };
  const Case cases[] = {
      {"version and line end", "4.04\r\n", 0, "4.04"},
      {"spaces around", "  \t4.04.1 (GOTY)\n\n", 0, "4.04.1 (GOTY)"},
      {"empty output", "", 0, ""},
      {"non-zero exit", "4.04\r\n", 1, "não identificada"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools.behave(c.output, c.exit);
    EXPECT_EQ(gameBuild(tools.folder()), c.build);
  }
  auto args = tools.arguments();
  ASSERT_TRUE(args.has_value()) << "the stand-in never ran";
  EXPECT_EQ(*args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", kBuildScript}));
}

TEST(GameBuild, UnknownWhenPowerShellIsMissing) {
  StandIns tools;
  tools.install("tasklist.exe");  // something else on PATH, but no powershell.exe
  tools.behave("4.04\r\n");
  EXPECT_EQ(gameBuild(tools.folder()), "não identificada");
  EXPECT_FALSE(tools.arguments().has_value());
}

TEST(GameBuild, PathTravelsOnlyInTheVariable) {
  StandIns tools;
  tools.install("powershell.exe");
  tools.behave("4.04\r\n");
  // An inherited value of the same name must not be what the script sees.
  ScopedVariable inherited("QUENLOR_GAME_EXE", "herdado");
  const std::string folder = tools.folder() + kSeparator + "The \"Witcher\" 3 [GOTY] $env:TEMP & 'x' %PATH% ç";
  const std::string exe = folder + kSeparator + "bin" + kSeparator + "x64_dx12" + kSeparator + "witcher3.exe";
  EXPECT_EQ(gameBuild(folder), "4.04");
  auto call = tools.lastCall();
  ASSERT_TRUE(call.has_value()) << "the stand-in never ran";
  EXPECT_EQ(call->gameExe, std::optional<std::string>(exe));
  ASSERT_EQ(call->args.size(), 4u);
  for (const std::string& arg : call->args) EXPECT_EQ(arg.find("Witcher\""), std::string::npos) << arg;
}

// ---------------------------------------------------------------------------------------------
// openExternal

TEST(OpenExternal, RefusesATargetWithANul) {
  StandIns tools;
  tools.install("xdg-open");
  auto result = openExternal(std::string("steam://run/292030\0x", 20));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::invalid);
  EXPECT_FALSE(tools.arguments().has_value()) << "the shell was called";
}

#ifdef _WIN32
// The shell's own call, which an unelevated launcher makes (every test process is elevated under
// Wine, so openExternal takes the desktop shell's way below).
TEST(ShellExecute, StartsAProgramAndReportsAMissingOne) {
  StandIns tools;
  tools.install("opened.exe");
  // The shell starts the program and does not wait: its report file shows that it ran.
  EXPECT_GT(shellExecute("open", tools.folder() + "\\opened.exe", ""), 32);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!tools.arguments() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(tools.arguments().has_value()) << "the target never ran";
  // The shell's result for a missing file is 2 (file not found).
  EXPECT_EQ(shellExecute("open", tools.folder() + "\\missing.exe", ""), 2);
}

// Elevated, the Steam link goes to the desktop's shell, which starts the program registered for
// steam: itself, as the user and with its own environment. With no handler the shell's own "no
// association" code is reported.
TEST(OpenExternal, ElevatedHandsTheSteamLinkToTheDesktopShell) {
  if (!runningElevated()) GTEST_SKIP() << "the desktop shell's way is taken by an elevated run alone";
  const std::string link = "steam://rungameid/292030";
  const std::string key = "HKCR\\steam";
  StandIns tools;
  tools.install("steam-handler.exe");
  auto own = ownExecutablePath();
  auto system = environment("SystemRoot");
  ASSERT_TRUE(own.has_value() && system.has_value());
  // The stand-ins' folder is all of PATH; reg.exe is Windows' own.
  ScopedVariable path("PATH", tools.folder() + ";" + *system + "\\system32");
  const std::string command = "\"" + tools.folder() + "\\steam-handler.exe\" \"%1\"";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"add", key, "/ve", "/d", "URL:steam", "/f"},
           {"add", key, "/v", "URL Protocol", "/d", "", "/f"},
           {"add", key + "\\shell\\open\\command", "/ve", "/d", command, "/f"}})
    ASSERT_TRUE(runTool("reg.exe", args).has_value());

  // Wine's desktop shell may still be starting: the suites' helper waits until it answers.
  {
    auto helper = startProcess(Command{joinPath({parentPath(*own), "tests", "qn-desktop-shell.exe"}), {"30000"}, {}},
                               nullptr);
    ASSERT_TRUE(helper.has_value()) << helper.error().text();
    auto code = helper->wait();
    ASSERT_TRUE(code.has_value() && *code == 0) << "no desktop shell answered";
  }
  auto opened = openExternal(link);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (opened && !tools.lastCall() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto call = tools.lastCall();

  (void)runTool("reg.exe", {"delete", key, "/f"});
  auto none = openExternal(link);

  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  ASSERT_TRUE(call.has_value()) << "the handler never ran";
  EXPECT_EQ(call->args, std::vector<std::string>{link});
  // Under Wine the shell is an explorer that this test program started as the first program to use
  // the desktop, before any stand-in's variable was set, and it lives as long as this program.
  EXPECT_FALSE(call->suiteEnvironment) << "the handler ran with this process's environment, not the shell's";
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "Não foi possível abrir o destino (código 31).");
}
#else
TEST(OpenExternal, OpensThroughTheShell) {
  // Natively the shell is xdg-open from PATH: success is the shell's 33, failure its 31.
  StandIns tools;
  tools.install("xdg-open");
  const std::string target = "steam://rungameid/292030 & $HOME";
  ASSERT_TRUE(openExternal(target).has_value());
  EXPECT_EQ(tools.arguments(), std::optional(std::vector<std::string>{target}));

  tools.behave("", 4);
  auto failed = openExternal(target);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "Não foi possível abrir o destino (código 31).");
}
#endif

}  // namespace
}  // namespace qn
