// Child processes, run for real: the Windows build drives qn-echo.exe (built beside unit_tests.exe),
// the native build /bin/sh and coreutils. Each helper below says the same thing in both.
#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

#ifdef _WIN32
#include "platform/internal.h"
#endif

namespace qn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string utf8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}
fs::path fromUtf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::vector<std::string> splitNulls(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(fromUtf8(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string numbers(unsigned n) {
  std::string text;
  for (unsigned i = 1; i <= n; ++i) text += std::to_string(i) + "\n";
  return text;
}

// ---------------------------------------------------------------------------------------------
// The two platforms' spellings of each child

#ifdef _WIN32
constexpr char kPathSeparator = ';';
const std::string kToolName = "qn-tool.exe";

std::string ownFolder() { return utf8(fromUtf8(*ownExecutablePath()).parent_path()); }
std::string echoProgram() { return ownFolder() + "\\qn-echo.exe"; }

Command printArguments(const std::string& program, const std::vector<std::string>& args) {
  Command c{program, {"argv"}, {}};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}
Command printEnvironment() { return {echoProgram(), {"env"}, {}}; }
Command exitWith(std::uint32_t code) { return {echoProgram(), {"exit", std::to_string(code)}, {}}; }
Command sleepFor(int seconds) { return {echoProgram(), {"sleep", std::to_string(seconds * 1000)}, {}}; }
Command writeBoth(const std::string& out, const std::string& err) { return {echoProgram(), {"out", out, err}, {}}; }
Command expectEmptyInput() { return {echoProgram(), {"stdin"}, {}}; }
Command writeFile(const std::string& path, const std::string& text) {
  return {echoProgram(), {"touch", path, text}, {}};
}

// runTool finds its program by name; the Windows tool is qn-echo.exe in our own folder.
struct ToolCall {
  std::string name;
  std::vector<std::string> args;
};
std::string toolFolders() { return ownFolder(); }
ToolCall toolCount(unsigned n) { return {"qn-echo.exe", {"count", std::to_string(n)}}; }
ToolCall toolExit(std::uint32_t code) { return {"qn-echo.exe", {"exit", std::to_string(code)}}; }
ToolCall toolEnvironment() { return {"qn-echo.exe", {"env"}}; }
ToolCall toolSleep(int seconds) { return {"qn-echo.exe", {"sleep", std::to_string(seconds * 1000)}}; }
ToolCall toolOutAndErr(const std::string& out, const std::string& err) { return {"qn-echo.exe", {"out", out, err}}; }
// Prints "ok" and ends, leaving a child of its own that holds the output open for ms (natively
// the child's id goes into pidFile).
ToolCall toolLeave(int ms, const std::string&) { return {"qn-echo.exe", {"leave", std::to_string(ms)}}; }

void setVariable(const std::string& name, const std::optional<std::string>& value) {
  SetEnvironmentVariableW(detail::wide(name).c_str(), value ? detail::wide(*value).c_str() : nullptr);
}

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) entries.push_back(detail::narrow(p));
  FreeEnvironmentStringsW(block);
  return entries;
}

// Variable names are one regardless of case on Windows.
bool sameName(std::string a, std::string b) {
  for (auto* s : {&a, &b})
    for (char& c : *s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return a == b;
}
#else
constexpr char kPathSeparator = ':';
const std::string kToolName = "qn-tool";

std::string echoProgram() { return "/bin/sh"; }

Command printArguments(const std::string& program, const std::vector<std::string>& args) {
  Command c{program, {"-c", "for a; do printf '%s\\0' \"$a\"; done", "sh"}, {}};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}
Command printEnvironment() { return {"/usr/bin/env", {"-0"}, {}}; }
Command exitWith(std::uint32_t code) { return {"/bin/sh", {"-c", "exit " + std::to_string(code)}, {}}; }
Command sleepFor(int seconds) { return {"/bin/sleep", {std::to_string(seconds)}, {}}; }
Command writeBoth(const std::string& out, const std::string& err) {
  return {"/bin/sh", {"-c", "printf '%s' \"$1\" || exit 3; printf '%s' \"$2\" >&2 || exit 3", "sh", out, err}, {}};
}
Command expectEmptyInput() {
  return {"/bin/sh", {"-c", "n=$(wc -c) || exit 5; test \"$n\" -eq 0 || exit 4"}, {}};
}
Command writeFile(const std::string& path, const std::string& text) {
  return {"/bin/sh", {"-c", "printf '%s' \"$2\" > \"$1\"", "sh", path, text}, {}};
}

struct ToolCall {
  std::string name;
  std::vector<std::string> args;
};
std::string toolFolders() { return "/usr/bin:/bin"; }
ToolCall toolCount(unsigned n) { return {"seq", {std::to_string(n)}}; }
ToolCall toolExit(std::uint32_t code) { return {"sh", {"-c", "exit " + std::to_string(code)}}; }
ToolCall toolEnvironment() { return {"env", {"-0"}}; }
ToolCall toolSleep(int seconds) { return {"sleep", {std::to_string(seconds)}}; }
ToolCall toolOutAndErr(const std::string& out, const std::string& err) {
  return {"sh", {"-c", "printf '%s' \"$1\"; printf '%s' \"$2\" >&2", "sh", out, err}};
}
ToolCall toolLeave(int ms, const std::string& pidFile) {
  return {"sh", {"-c", "sleep \"$1\" & echo $! > \"$2\"; printf ok", "sh", std::to_string((ms + 999) / 1000), pidFile}};
}

void setVariable(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    setenv(name.c_str(), value->c_str(), 1);
  else
    unsetenv(name.c_str());
}

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

bool sameName(const std::string& a, const std::string& b) { return a == b; }
#endif

// ---------------------------------------------------------------------------------------------
// Fixtures

// Sets a variable of this process for the life of the object, then puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), old_(environment(name_)) {
    setVariable(name_, value);
  }
  ~ScopedVariable() { setVariable(name_, old_); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder under the temporary folder, removed with its content at the end.
class Scratch {
 public:
  Scratch() {
    static int counter = 0;
    path_ = fs::temp_directory_path() / ("qn-process-" + std::to_string(ownProcessId()) + "-" +
                                         std::to_string(++counter));
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string path() const { return utf8(path_); }
  std::string operator/(const std::string& name) const { return utf8((path_ / fromUtf8(name)).make_preferred()); }

 private:
  fs::path path_;
};

// Makes a folder the current one for the life of the object.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~ScopedCurrentFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// An executable file (its content never runs).
void plantProgram(const std::string& path) {
  fs::create_directories(fromUtf8(path).parent_path());
  std::ofstream(fromUtf8(path)) << "#!/bin/sh\nexit 0\n";
  fs::permissions(fromUtf8(path), fs::perms::owner_all);
}

// Starts a command with its output in a new file, waits, and returns the exit code and output.
struct Ran {
  std::uint32_t code = 0;
  std::string output;
};
Ran run(const Command& command) {
  Scratch scratch;
  std::string path = scratch / "output.bin";
  Ran ran;
  {
    auto file = File::open(path, File::Mode::createTruncate);
    EXPECT_TRUE(file.has_value()) << file.error().text();
    if (!file) return ran;
    auto process = startProcess(command, &*file);
    EXPECT_TRUE(process.has_value()) << process.error().text();
    if (!process) return ran;
    auto code = process->wait();
    EXPECT_TRUE(code.has_value()) << code.error().text();
    ran.code = code.value_or(~0u);
  }
  ran.output = readAll(path);
  return ran;
}

// ---------------------------------------------------------------------------------------------
// startProcess and Process

TEST(ProcessStart, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> args = {
      "plain", "two words", "", "say \"hi\"", R"(C:\Jogos Área\)", R"(trailing\\)", R"(\")", R"(a\\b)",
      "tab\there and\nline", "Ação ñ 日本語", R"(x y\\)", "\"",
  };
  // Also from a program whose own path has a space and accents, which must be quoted as argv[0].
  Scratch scratch;
  std::string copied = scratch / "Jogos Área/qn echo";
#ifdef _WIN32
  copied += ".exe";
#endif
  fs::create_directories(fromUtf8(copied).parent_path());
  fs::copy_file(fromUtf8(echoProgram()), fromUtf8(copied));
  for (const std::string& program : {echoProgram(), copied}) {
    Ran ran = run(printArguments(program, args));
    EXPECT_EQ(ran.code, 0u) << program;
    EXPECT_EQ(splitNulls(ran.output), args) << program;
  }
}

TEST(ProcessStart, ExitCodesComeBackAsUnsigned32Bits) {
  std::vector<std::uint32_t> codes = {0, 1, 42, 255};
#ifdef _WIN32
  codes.push_back(0x80000001u);  // an NTSTATUS-like code with the top bit set
  codes.push_back(0xFFFFFFFFu);
#endif
  for (std::uint32_t code : codes) EXPECT_EQ(run(exitWith(code)).code, code) << code;
#ifndef _WIN32
  // A child ended by a signal reports 128 + the signal, as shells do.
  EXPECT_EQ(run({"/bin/sh", {"-c", "kill -TERM $$"}, {}}).code, 128u + 15u);
#endif
}

TEST(ProcessStart, StandardOutputAndErrorGoToTheFileAndInputIsEmpty) {
  Ran ran = run(writeBoth("saída\n", "erro\n"));
  EXPECT_EQ(ran.code, 0u);
  EXPECT_EQ(ran.output, "saída\nerro\n");

  // Without a file both streams are the null device: writing succeeds (the child ends with 3 if
  // a write fails) and reading gives the end at once.
  for (const Command& command : {writeBoth("x", "y"), expectEmptyInput()}) {
    auto process = startProcess(command, nullptr);
    ASSERT_TRUE(process.has_value()) << process.error().text();
    auto code = process->wait();
    ASSERT_TRUE(code.has_value()) << code.error().text();
    EXPECT_EQ(*code, 0u) << command.args[0];
  }
  EXPECT_EQ(run(expectEmptyInput()).code, 0u);
}

// Unelevated (and natively) the rest of the environment is inherited whole; an elevated run on
// Windows (every run under Wine) gives its children a built environment, where none of the user's
// own code loaders passes but the QN_ variables do.
TEST(ProcessStart, AddedVariablesReplaceInheritedOnesAndTheRestIsWhole) {
  ScopedVariable inherited("QnMixedCase", "herdado");
  ScopedVariable twice("QN_TWICE", "herdado");
  ScopedVariable profiler("COR_ENABLE_PROFILING", "1");
  ScopedVariable modules("PSModulePath", "C:\\Users\\João\\Módulos");
#ifdef _WIN32
  const bool built = runningElevated();
#else
  const bool built = false;
#endif
  Command command = printEnvironment();
  command.addedEnvironment = {{"QNMIXEDCASE", "novo"}, {"QN_ADDED", "Área 1"}, {"QN_TWICE", "1"}, {"QN_TWICE", "2"},
                              {"qn_order_b", "2"},    {"QN_ORDER_C", "3"},     {"QN_ORDER_A", "1"}};
  Ran ran = run(command);
  ASSERT_EQ(ran.code, 0u);
  std::vector<std::string> child = splitNulls(ran.output);

  auto added = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('=', 1));
    for (const auto& [n, v] : command.addedEnvironment)
      if (sameName(n, name)) return true;
    return false;
  };
  std::vector<std::string> expected;
  for (const auto& e : ownEnvironment())
    if (!added(e)) expected.push_back(e);
  expected.insert(expected.end(), {"QNMIXEDCASE=novo", "QN_ADDED=Área 1", "QN_TWICE=2", "qn_order_b=2",
                                   "QN_ORDER_C=3", "QN_ORDER_A=1"});
  std::vector<std::string> got = child;
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  if (!built) {
    EXPECT_EQ(got, expected);
  } else {
    for (const char* entry : {"QNMIXEDCASE=novo", "QN_ADDED=Área 1", "QN_TWICE=2", "qn_order_b=2", "QN_ORDER_C=3",
                              "QN_ORDER_A=1"})
      EXPECT_EQ(std::count(child.begin(), child.end(), entry), 1) << entry;
    for (const auto& e : child) {
      EXPECT_FALSE(sameName(e.substr(0, e.find('=', 1)), "COR_ENABLE_PROFILING")) << e;
      EXPECT_EQ(e.find("Módulos"), std::string::npos) << e;
    }
  }
#ifdef _WIN32
  // The inherited spelling is gone: one variable, the added value.
  EXPECT_EQ(std::count(child.begin(), child.end(), "QnMixedCase=herdado"), 0);
  // Windows wants the block sorted by name without regard to case. (Wine appends variables of its
  // own to every child, out of order, so only our own names are looked at.)
  auto at = [&](const std::string& entry) { return std::find(child.begin(), child.end(), entry) - child.begin(); };
  EXPECT_LT(at("QN_ORDER_A=1"), at("qn_order_b=2"));
  EXPECT_LT(at("qn_order_b=2"), at("QN_ORDER_C=3"));
#else
  // Natively names differ by case: both stay.
  EXPECT_EQ(std::count(child.begin(), child.end(), "QnMixedCase=herdado"), 1);
#endif
}

TEST(ProcessStart, NoOtherHandleLeaksIntoTheChild) {
  // An inheritable pipe of ours: if the child inherited the writing end, reading would not see
  // the end until the child ended.
#ifdef _WIN32
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &sa, 0));
#else
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
#endif
  Scratch scratch;
  auto file = File::open(scratch / "output.bin", File::Mode::createTruncate);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  auto process = startProcess(sleepFor(20), &*file);
  ASSERT_TRUE(process.has_value()) << process.error().text();

  auto start = Clock::now();
  char byte = 0;
#ifdef _WIN32
  CloseHandle(writeEnd);
  DWORD got = 0;
  BOOL read = ReadFile(readEnd, &byte, 1, &got, nullptr);
  EXPECT_TRUE(!read || got == 0);
  CloseHandle(readEnd);
#else
  close(fds[1]);
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);
  close(fds[0]);
#endif
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(process->kill().has_value());
  EXPECT_TRUE(process->wait().has_value());
}

TEST(ProcessStart, KillEndsASleepingChild) {
  auto process = startProcess(sleepFor(60), nullptr);
  ASSERT_TRUE(process.has_value()) << process.error().text();
  EXPECT_NE(process->id(), 0u);
  EXPECT_FALSE(process->ended().value_or(true));
  auto start = Clock::now();
  auto killed = process->kill();
  ASSERT_TRUE(killed.has_value()) << killed.error().text();
  auto code = process->wait();
  ASSERT_TRUE(code.has_value()) << code.error().text();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_NE(*code, 0u);
  // Asking whether it has ended neither waits nor takes the code away.
  EXPECT_TRUE(process->ended().value_or(false));
  EXPECT_EQ(process->wait().value_or(0), *code);
  // Ending a child that has already ended is no failure, and waiting again gives the same code.
  EXPECT_TRUE(process->kill().has_value());
  EXPECT_EQ(process->wait().value_or(0), *code);
}

TEST(ProcessStart, FailuresAndEmptyObjects) {
  Scratch scratch;
  auto missing = startProcess({scratch / "qn-missing.exe", {}, {}}, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::notExist);
  EXPECT_EQ(missing.error().text().rfind("Não foi possível iniciar " + (scratch / "qn-missing.exe"), 0), 0u)
      << missing.error().text();

  Command badName = exitWith(0);
  badName.addedEnvironment = {{"A=B", "x"}};
  auto refused = startProcess(badName, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::invalid);

  // A program path that is not absolute would be looked up in the current folder; one with a NUL
  // would be cut short. Neither is started, nor is an argument with a NUL passed on.
  Command relative = exitWith(0);
  relative.program = baseName(relative.program);
  Command nulProgram = exitWith(0);
  nulProgram.program += std::string("\0x", 2);
  Command nulArgument = exitWith(0);
  nulArgument.args.push_back(std::string("a\0b", 3));
  for (const Command& c : {relative, nulProgram, nulArgument}) {
    auto result = startProcess(c, nullptr);
    ASSERT_FALSE(result.has_value()) << c.program;
    EXPECT_EQ(result.error().kind(), ErrorKind::invalid) << result.error().text();
    auto detached = startDetached(c);
    ASSERT_FALSE(detached.has_value()) << c.program;
    EXPECT_EQ(detached.error().kind(), ErrorKind::invalid) << detached.error().text();
  }
  auto refusedRelative = startProcess(relative, nullptr);
  EXPECT_TRUE(refusedRelative.error().text().ends_with("Caminho de programa não absoluto: " + relative.program))
      << refusedRelative.error().text();

  Process empty;
  EXPECT_FALSE(empty.wait().has_value());
  EXPECT_FALSE(empty.kill().has_value());

  // A moved process is waited for through its new owner only.
  auto started = startProcess(exitWith(7), nullptr);
  ASSERT_TRUE(started.has_value()) << started.error().text();
  std::uint32_t id = started->id();
  Process moved;
  moved = std::move(*started);
  EXPECT_EQ(moved.id(), id);
  EXPECT_EQ(started->id(), 0u);
  EXPECT_FALSE(started->wait().has_value());
  EXPECT_EQ(moved.wait().value_or(0), 7u);
}

// ---------------------------------------------------------------------------------------------
// startDetached

TEST(ProcessDetached, StartsAndLeavesNothingBehind) {
#ifndef _WIN32
  // Our zombie children, to show that starting a detached child adds none.
  auto zombies = [] {
    std::set<int> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return pids;
    while (dirent* e = readdir(proc)) {
      int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
      // "pid (name) state ppid ...": the name may hold anything, so look after its last ")".
      std::size_t end = stat.rfind(')');
      if (end == std::string::npos || end + 4 >= stat.size()) continue;
      char state = stat[end + 2];
      int parent = std::atoi(stat.c_str() + end + 4);
      if (state == 'Z' && parent == static_cast<int>(ownProcessId())) pids.insert(pid);
    }
    closedir(proc);
    return pids;
  };
  std::set<int> before = zombies();
#endif
  Scratch scratch;
  std::string marker = scratch / "started.txt";
  auto started = startDetached(writeFile(marker, "ok"));
  ASSERT_TRUE(started.has_value()) << started.error().text();
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (readAll(marker) != "ok" && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(readAll(marker), "ok");
#ifndef _WIN32
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the child end
  EXPECT_EQ(zombies(), before);
#endif

  auto missing = startDetached({scratch / "qn-missing.exe", {}, {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::notExist) << missing.error().text();
}

// ---------------------------------------------------------------------------------------------
// findInPath

// The system folder, where PowerShell is taken from, never follows an empty or relative SystemRoot
// into the current folder: Windows asks the system, the substitute refuses such a value.
TEST(ProcessSystemFolder, NeverRelativeToTheCurrentFolder) {
#ifdef _WIN32
  wchar_t buffer[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  ASSERT_GT(n, 0u);
  const std::string expected = detail::narrow(std::wstring_view(buffer, n));
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>("."), std::optional<std::string>("Windows")}) {
    ScopedVariable root("SystemRoot", value);
    auto folder = systemFolder();
    ASSERT_TRUE(folder.has_value()) << folder.error().text();
    EXPECT_EQ(*folder, expected) << value.value_or("<unset>");
    EXPECT_TRUE(isAbsolutePath(*folder)) << *folder;
  }
#else
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>("."), std::optional<std::string>("Windows")}) {
    ScopedVariable root("SystemRoot", value);
    auto folder = systemFolder();
    ASSERT_FALSE(folder.has_value()) << value.value_or("<unset>");
    EXPECT_EQ(folder.error().text(),
              "Pasta do sistema indisponível: SystemRoot está vazia ou não é um caminho absoluto.");
  }
  ScopedVariable root("SystemRoot", "/jogos/Windows");
  EXPECT_EQ(systemFolder().value_or(""), "/jogos/Windows/System32");
#endif
}

TEST(ProcessFindInPath, SearchesOnlyAbsoluteEntries) {
  Scratch scratch;
  const std::string root = scratch.path();
  // The same name in the current folder, in folders reached by relative entries, in two absolute
  // folders, and as a folder.
  plantProgram(scratch / kToolName);
  for (const char* folder : {"rel", "first", "second"}) plantProgram(scratch / (std::string(folder) + "/" + kToolName));
  fs::create_directories(fromUtf8(scratch / ("dir/" + kToolName)));
  ScopedCurrentFolder current(fromUtf8(root));

  const std::string sep(1, kPathSeparator);
  struct Case {
    std::string path;
    std::string found;  // empty: not found
  };
  std::vector<Case> cases = {
      {"rel" + sep + (scratch / "second"), scratch / ("second/" + kToolName)},
      {(scratch / "first") + sep + (scratch / "second"), scratch / ("first/" + kToolName)},
      {(scratch / "dir") + sep + (scratch / "second"), scratch / ("second/" + kToolName)},
      {"." + sep + sep + "rel" + sep + "./rel", ""},
      {"", ""},
      {scratch / "nothing-here", ""},
  };
#ifdef _WIN32
  // Drive-relative and root-relative entries both depend on the current folder.
  cases.push_back({root.substr(0, 2) + "rel", ""});
  cases.push_back({root.substr(2) + "\\rel", ""});
  std::string quoted = scratch / "second";
  quoted.insert(quoted.begin(), '"');
  quoted.push_back('"');
  cases.push_back({quoted, scratch / ("second/" + kToolName)});
#else
  // A file that may not be run is no program.
  plantProgram(scratch / ("noexec/" + kToolName));
  fs::permissions(fromUtf8(scratch / ("noexec/" + kToolName)), fs::perms::owner_read | fs::perms::owner_write);
  cases.push_back({(scratch / "noexec") + sep + (scratch / "second"), scratch / ("second/" + kToolName)});
#endif
  for (const auto& c : cases) {
    ScopedVariable path("PATH", c.path);
    auto found = findInPath(kToolName);
    if (c.found.empty()) {
      ASSERT_FALSE(found.has_value()) << "PATH=" << c.path << " found " << *found;
      EXPECT_EQ(found.error().kind(), ErrorKind::notExist);
    } else {
      ASSERT_TRUE(found.has_value()) << "PATH=" << c.path << ": " << found.error().text();
      EXPECT_EQ(fs::weakly_canonical(fromUtf8(*found)), fs::weakly_canonical(fromUtf8(c.found))) << "PATH=" << c.path;
    }
  }
}

TEST(ProcessFindInPath, NeverTheExecutablesOwnFolderNorAPath) {
  Scratch scratch;
  ScopedVariable path("PATH", scratch.path());
  std::string self = utf8(fromUtf8(*ownExecutablePath()).filename());
  auto found = findInPath(self);
  EXPECT_FALSE(found.has_value()) << *found;

  auto withFolder = findInPath("rel/" + kToolName);
  ASSERT_FALSE(withFolder.has_value());
  EXPECT_EQ(withFolder.error().kind(), ErrorKind::invalid);
}

// ---------------------------------------------------------------------------------------------
// runTool

TEST(ProcessRunTool, CapturesLargeOutputAndOnlyStandardOutput) {
  ScopedVariable path("PATH", toolFolders());
  // Far more than a pipe holds: the child blocks until the output is read, so reading only after
  // the wait would hang here.
  ToolCall count = toolCount(200000);
  auto output = runTool(count.name, count.args);
  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_GT(output->size(), 1u << 20);
  EXPECT_TRUE(*output == numbers(200000)) << "got " << output->size() << " bytes";

  ToolCall both = toolOutAndErr("saída", "erro");
  EXPECT_EQ(runTool(both.name, both.args).value_or("(failed)"), "saída");
}

TEST(ProcessRunTool, PassesTheAddedVariable) {
  ScopedVariable path("PATH", toolFolders());
  ScopedVariable inherited("QN_TOOL_VAR", "herdado");
  ToolCall env = toolEnvironment();
  auto output = runTool(env.name, env.args, std::pair<std::string, std::string>("QN_TOOL_VAR", "Área"));
  ASSERT_TRUE(output.has_value()) << output.error().text();
  auto entries = splitNulls(*output);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "QN_TOOL_VAR=Área"), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "QN_TOOL_VAR=herdado"), 0);
}

// A tool that does not end is ended at the limit, and the run says so instead of waiting for ever.
TEST(ProcessRunTool, AToolThatDoesNotEndIsEndedAtTheLimit) {
  ScopedVariable path("PATH", toolFolders());
  ToolCall call = toolSleep(300);
  const auto start = Clock::now();
  auto output = runTool(call.name, call.args, std::nullopt, std::chrono::milliseconds(2000));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().text(), call.name + " não terminou em 2 segundos e foi encerrado.");
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(120)) << "the run waited for the tool's own end";
}

// A tool that ends but leaves a child of its own holding its output open: the run ends with the
// tool, its output whole, and the child goes with it (in the tool's job on Windows, its process
// group natively), rather than the read waiting for the child's end.
TEST(ProcessRunTool, AChildTheToolLeavesBehindEndsWithTheRun) {
  ScopedVariable path("PATH", toolFolders());
  Scratch scratch;
  const std::string pidFile = scratch / "child.pid";
  ToolCall call = toolLeave(300000, pidFile);
  const auto start = Clock::now();
  auto output = runTool(call.name, call.args, std::nullopt, std::chrono::milliseconds(60000));
  const auto took = Clock::now() - start;
  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(*output, "ok");
  EXPECT_LT(took, std::chrono::seconds(30)) << "the run waited for the tool's child";
#ifndef _WIN32
  // Ended, not only no longer waited for: gone, or a zombie that its new parent has yet to collect.
  std::ifstream in(pidFile);
  int child = 0;
  ASSERT_TRUE(in >> child) << "the tool wrote no child id";
  auto running = [&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
  };
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (running() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(running()) << "the child " << child << " the tool left is still running";
#endif
}

TEST(ProcessRunTool, Failures) {
  ScopedVariable path("PATH", toolFolders());
  std::vector<std::uint32_t> codes = {1, 7};
#ifdef _WIN32
  codes.push_back(0x80000001u);
#endif
  for (std::uint32_t code : codes) {
    ToolCall call = toolExit(code);
    auto output = runTool(call.name, call.args);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().kind(), ErrorKind::exitCode);
    EXPECT_EQ(output.error().code(), code);
    EXPECT_EQ(output.error().text(), call.name + " terminou com código " + std::to_string(code));
  }

  auto missing = runTool(kToolName, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::notExist);
  EXPECT_EQ(missing.error().text().rfind("Não foi possível executar " + kToolName + ": ", 0), 0u)
      << missing.error().text();
}

}  // namespace
}  // namespace qn
