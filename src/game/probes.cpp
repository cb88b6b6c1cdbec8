#include "game/probes.h"

#include <optional>
#include <utility>
#include <vector>

#include "game/codepage.h"
#include "game/parsers.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace qn {

std::string gameBuild(const std::string& gameFolder) {
  const std::string exe = joinPath({gameFolder, "bin", "x64_dx12", "witcher3.exe"});
  // The variable keeps the path out of the script's text: quotes or "$" in a spliced path would be
  // script. The script uses .NET alone and no command at all, with module loading off: PowerShell
  // would otherwise load the module of a command by name from the user's own module folder, which
  // it searches first whatever environment it was given, and an elevated backend would run it as
  // administrator.
  auto output = runTool("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", kBuildScript},
                        std::pair<std::string, std::string>("QUENLOR_GAME_EXE", exe));
  if (!output) return kUnknownBuild;
  // The script asks for UTF-8 itself; the pass through the decoder only replaces stray invalid
  // bytes, so the text is always safe to put in JSON.
  return std::string(trimSpace(decodeCodePage(*output, 65001)));
}

Expected<void> requireClosed() {
  auto output = runTool("tasklist.exe", {"/FI", "IMAGENAME eq witcher3.exe", "/FO", "CSV", "/NH"});
  if (!output) return fail(output.error().wrapped("Não foi possível verificar se o jogo está fechado: "));
  // Redirected, tasklist writes in the console's OEM code page, not UTF-8: other image names and
  // the localised no-match line would otherwise be invalid UTF-8 to the reader.
  auto listed = gameInTaskList(decodeCodePage(*output, consoleCodePage()));
  if (!listed) return fail(listed.error());
  if (*listed) return fail(ErrorKind::other, "Feche The Witcher 3 antes de continuar.");
  return {};
}

Expected<void> openExternal(const std::string& target) {
  // The shell takes a null-terminated text: a NUL inside would silently cut the target short.
  if (target.find('\0') != std::string::npos)
    return fail(ErrorKind::invalid, "O destino contém um caractere nulo e não pode ser aberto.");
  std::intptr_t result = 0;
  if (runningElevated()) {
    // Elevated, this process's own shell call would look the handler up in the user's classes as
    // well (HKCU, which any program of the user can change) and start it with administrator
    // rights and this environment: the desktop's shell, the user's own unelevated Explorer, opens
    // it instead, as the user.
    auto asked = shellOpenAsDesktopUser(target);
    if (!asked)
      return fail(asked.error().wrapped(
          "", " Como administrador, o launcher não abre o destino por conta própria: para jogar, abra-o sem "
              "\"Executar como administrador\"."));
    result = *asked;
  } else {
    result = shellExecute("open", target, "");
  }
  if (result > 32) return {};
  return fail(ErrorKind::other, "Não foi possível abrir o destino (código " +
                                    std::to_string(static_cast<std::uintptr_t>(result)) + ").");
}

}  // namespace qn
