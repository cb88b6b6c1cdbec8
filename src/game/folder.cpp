#include "game/folder.h"

#include "platform/platform.h"
#include "platform/text.h"

namespace qn {

Expected<std::string> gamePath(std::string_view text) {
  std::string_view trimmed = trimSpace(text);
  while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
  if (trimmed.empty()) return fail(ErrorKind::invalid, "Selecione a pasta do jogo.");

  auto absolute = absolutePath(std::string(trimmed));
  if (!absolute) return std::unexpected(absolute.error());
  auto resolved = resolveLinks(*absolute);
  if (!resolved) return std::unexpected(resolved.error());

  // Followed through links: a linked executable is still the game's, but a folder, device or pipe
  // of that name is not.
  auto exe = statPath(joinPath({*resolved, "bin", "x64_dx12", "witcher3.exe"}));
  if (!exe || !exe->regular)
    return fail(ErrorKind::notExist, "witcher3.exe DX12 não encontrado na pasta selecionada.");
  return *resolved;
}

}  // namespace qn
