#include "entry/locks.h"

#include <array>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace qn {

Error alreadyOpenError() {
  return Error(ErrorKind::alreadyOpen, "O launcher já está aberto. Feche a instância anterior.");
}

Expected<Release> namedMutex(const std::string& name) {
  auto mutex = createNamedMutex(name);
  if (!mutex) {
    if (mutex.error().kind() == ErrorKind::alreadyOpen) return fail(alreadyOpenError());
    return fail(mutex.error());
  }
  return Release([held = std::move(*mutex)]() mutable { held.close(); });
}

Expected<Release> acquireUpdateGuards(const LockTaker& take) {
  auto launcher = take(kLauncherLock);
  if (!launcher)
    return fail(launcher.error().wrapped(std::string("Trava do launcher (") + kLauncherLock + "): "));
  auto operation = take(kOperationLock);
  if (!operation) {
    (*launcher)();
    return fail(operation.error().wrapped(std::string("Trava de operacao (") + kOperationLock + "): "));
  }
  return Release([l = std::move(*launcher), o = std::move(*operation)]() mutable {
    o();
    l();
  });
}

namespace {

// One JSON object with one member, ended by a line feed; texts stay UTF-8, never \u-escaped.
Expected<void> writeLine(const char* key, const std::string& value) {
  nlohmann::json line = {{key, value}};
  return writeStandardOutput(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace

void updateGuard() {
  auto guards = acquireUpdateGuards(namedMutex);
  if (!guards) {
    (void)writeLine("error", guards.error().text());
    return;
  }
  if (!writeLine("status", "ready")) return;  // the release runs on the way out
  // Hold both locks until the setup closes our input; what it carries does not matter.
  std::array<char, 4096> buffer;
  for (;;) {
    auto n = standardInput().read(buffer);
    if (!n || *n == 0) break;
  }
  (*guards)();
}

}  // namespace qn
