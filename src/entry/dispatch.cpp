#include "entry/dispatch.h"

#include <optional>

#include "backend/backend.h"
#include "entry/locks.h"
#include "entry/ui_launch.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace qn {

namespace {
constexpr std::string_view kInstalledName = "QUENLOR-Launcher.exe";
}

std::optional<std::string> uiMode(const std::vector<std::string>& args, std::string_view fileName) {
  if (args.empty()) return equalFold(fileName, kInstalledName) ? "launcher" : "setup";
  // Only the first argument counts, compared byte for byte.
  if (args[0] == "--launcher") return "launcher";
  if (args[0] == "--uninstall") return "uninstall";
  return std::nullopt;
}

void nativeEntry(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--update-guard") {
    updateGuard();
    return;
  }
  if (args.size() == 2 && args[0] == "--backend") {
    backend(args[1]);
    return;
  }

  // The path is read first, so its failure wins over an invalid argument.
  auto exePath = ownExecutablePath();
  if (!exePath) {
    fatal(exePath.error());
    return;
  }
  auto mode = uiMode(args, baseName(*exePath));
  if (!mode) {
    fatal(Error(ErrorKind::invalid, "Argumento inválido"));
    return;
  }
  auto localAppData = environment("LOCALAPPDATA");
  if (!localAppData || localAppData->empty()) {
    fatal(Error(ErrorKind::notExist, "LOCALAPPDATA indisponível"));
    return;
  }
  // The installed executable below it is started after setup: a relative value would make that a
  // program in the current folder (Downloads, for the setup copy).
  if (!isAbsolutePath(*localAppData)) {
    fatal(Error(ErrorKind::invalid, "LOCALAPPDATA indisponível: \"" + *localAppData + "\" não é um caminho absoluto."));
    return;
  }

  Release release;
  if (*mode == "setup") {
    auto lock = namedMutex(kSetupLock);
    if (!lock) {
      if (lock.error().kind() == ErrorKind::alreadyOpen)
        fatal(Error(ErrorKind::alreadyOpen,
                    "Já existe um instalador QUENLOR em execução. Feche a instância anterior antes de "
                    "abrir esta versão."));
      else
        fatal(lock.error().wrapped("Falha ao obter a trava do instalador: "));
      return;
    }
    release = std::move(*lock);
  } else if (*mode == "launcher") {
    auto lock = namedMutex(kLauncherLock);
    if (!lock) {
      // A second start while the window is open: the player wants that window, not a box about it.
      if (lock.error().kind() == ErrorKind::alreadyOpen && bringOpenWindowForward()) return;
      fatal(lock.error());
      return;
    }
    release = std::move(*lock);
  }
  launchUI(*exePath, *mode, std::move(release));
}

}  // namespace qn
