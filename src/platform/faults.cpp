#include "platform/faults.h"

#ifdef QN_FAULT_INJECTION

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace qn {

namespace {

constexpr std::array<std::string_view, 7> kNames = {"create", "write", "flush", "close", "rename", "remove", "folder"};

struct Faults {
  std::mutex mutex;
  // Calls left before the armed failure, per operation; 0 when disarmed.
  std::array<int, kNames.size()> remaining{};
  // The same for QUENLOR_PAUSE.
  std::array<int, kNames.size()> pauseAt{};
  bool trace = false;
  bool environmentRead = false;
};

Faults& faults() {
  static Faults f;
  return f;
}

// Caller holds the mutex. Sets counts from text such as "write:3,rename:1".
Expected<void> armLocked(std::array<int, kNames.size()>& counts, std::string_view list) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item.empty()) continue;
    std::size_t colon = item.find(':');
    std::string_view name = item.substr(0, colon);
    int nth = 0;
    bool ok = false;
    for (std::size_t op = 0; op < kNames.size(); ++op) {
      if (kNames[op] != name || colon == std::string_view::npos) continue;
      std::string_view number = item.substr(colon + 1);
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), nth);
      if (ec == std::errc() && end == number.data() + number.size() && nth >= 1) {
        counts[op] = nth;
        ok = true;
      }
    }
    if (!ok) return fail(ErrorKind::invalid, "Falha simulada mal descrita: " + std::string(item));
  }
  return {};
}

void readEnvironmentLocked(Faults& f) {
  if (f.environmentRead) return;
  f.environmentRead = true;
  // A malformed value is ignored rather than reported: there is no caller to report it to, and a
  // process test that misspells it sees its expected failure never happen.
  if (auto value = environment("QUENLOR_FAULT")) (void)armLocked(f.remaining, *value);
  if (auto value = environment("QUENLOR_PAUSE")) (void)armLocked(f.pauseAt, *value);
  f.trace = environment("QUENLOR_FAULT_TRACE").has_value();
}

// One line on standard error, written whole: the test reading it may be waiting for it.
void report(std::string_view tag, FaultOp op, std::string_view path) {
  std::string line(tag);
  line += ' ';
  line += kNames[static_cast<std::size_t>(op)];
  line += ' ';
  line += path;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void armFault(FaultOp op, int nth) {
  Faults& f = faults();
  std::lock_guard lock(f.mutex);
  readEnvironmentLocked(f);
  f.remaining[static_cast<std::size_t>(op)] = nth < 1 ? 0 : nth;
}

void clearFaults() {
  Faults& f = faults();
  std::lock_guard lock(f.mutex);
  readEnvironmentLocked(f);
  f.remaining.fill(0);
  f.pauseAt.fill(0);
  f.trace = false;
}

Expected<void> armFaults(std::string_view list) {
  Faults& f = faults();
  std::lock_guard lock(f.mutex);
  readEnvironmentLocked(f);
  return armLocked(f.remaining, list);
}

Expected<void> injectedFault(FaultOp op, std::string_view path) {
  Faults& f = faults();
  std::lock_guard lock(f.mutex);
  readEnvironmentLocked(f);
  if (f.trace) report("QUENLOR_FAULT_TRACE", op, path);
  if (int& pause = f.pauseAt[static_cast<std::size_t>(op)]; pause > 0 && --pause == 0) {
    report("QUENLOR_PAUSE", op, path);
    // Held with the lock taken: nothing else in the process touches a file meanwhile. The backend
    // stops reading its input once the request is complete, so the test keeps the rest for this.
    // A child of the UI script gets its input closed right after the request, so there a file
    // that the test removes ends the pause instead (bounded, so a test that dies frees it).
    if (auto until = environment("QUENLOR_PAUSE_UNTIL"); until && !until->empty()) {
      for (int i = 0; i < 2400 && describePath(*until); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      std::array<char, 256> buffer;
      for (;;) {
        auto n = standardInput().read(buffer);
        if (!n || *n == 0) break;
      }
    }
  }
  int& left = f.remaining[static_cast<std::size_t>(op)];
  if (left == 0 || --left > 0) return {};
  std::string text = "Falha simulada: ";
  text += kNames[static_cast<std::size_t>(op)];
  text += ' ';
  text += path;
  return fail(ErrorKind::other, std::move(text));
}

}  // namespace qn

#endif  // QN_FAULT_INJECTION
