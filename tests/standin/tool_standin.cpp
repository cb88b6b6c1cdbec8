// qn-tool: stands in, in the process suites, for the programs the launcher runs from PATH
// (reg.exe, tasklist.exe, powershell.exe, natively xdg-open) and for a registered URL handler.
// The suites copy it under each tool's name into one folder and point QN_TOOLS at that folder.
// Each run
//   - adds a JSON line {"args":[...],"gameExe":...} to <QN_TOOLS>/<name>.calls, and
//   - answers by the first rule of <QN_TOOLS>/<name>.rules (a JSON array of
//     {"match":text,"exit":n,"file":name}) whose match occurs in its arguments joined by spaces:
//     the bytes of <QN_TOOLS>/<file> on standard output and exit status n. No rule: exit 1.
//     A rule with "hold":lock first takes that named lock and hangs, holding it, for five minutes.
// <name> is its own file name, lower-cased, without ".exe". It ends with 9 when its own work fails.
// A URL handler that the desktop's shell starts gets the shell's environment, not the suite's:
// without QN_TOOLS the folder is its own (the suites copy it into that folder), and the record's
// "suiteEnvironment" says which of the two it ran with.
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "entry/locks.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

int run(const std::vector<std::string>& args) {
#ifdef QN_FAULT_INJECTION
  // The product's fault variables (QUENLOR_FAULT and friends) reach the tools it runs; they are
  // meant for the product alone.
  qn::clearFaults();
#endif
  auto self = qn::ownExecutablePath();
  if (!self) return 9;
  auto folder = qn::environment("QN_TOOLS");
  const bool suiteEnvironment = folder && !folder->empty();
  if (!suiteEnvironment) folder = qn::parentPath(*self);
  std::string name = qn::foldCase(qn::baseName(*self));
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);

  nlohmann::json call = {{"args", args}, {"suiteEnvironment", suiteEnvironment}};
  if (auto exe = qn::environment("QUENLOR_GAME_EXE")) call["gameExe"] = *exe;
  // The launcher runs its tools one after another, so rewriting the log whole cannot lose a run.
  const std::string logPath = qn::joinPath({*folder, name + ".calls"});
  std::string calls = qn::readWholeFile(logPath).value_or("");
  auto log = qn::File::open(logPath, qn::File::Mode::createTruncate);
  if (!log || !log->write(calls + call.dump() + "\n") || !log->close()) return 9;

  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  auto rules = qn::readWholeFile(qn::joinPath({*folder, name + ".rules"}));
  if (!rules) return 1;
  auto list = nlohmann::json::parse(*rules, nullptr, false);
  if (!list.is_array()) return 9;
  for (const auto& rule : list) {
    if (joined.find(rule.value("match", std::string())) == std::string::npos) continue;
    if (std::string hold = rule.value("hold", std::string()); !hold.empty()) {
      auto held = qn::namedMutex(hold);
      if (!held) return 9;
      std::this_thread::sleep_for(std::chrono::minutes(5));
    }
    std::string file = rule.value("file", std::string());
    if (!file.empty()) {
      auto bytes = qn::readWholeFile(qn::joinPath({*folder, file}));
      if (!bytes || !qn::writeStandardOutput(*bytes)) return 9;
    }
    return rule.value("exit", 0);
  }
  return 1;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.push_back(qn::utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(argv[i]))));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
