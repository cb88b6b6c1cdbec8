#include "actions/play.h"

#include <string>

#include "actions/verify.h"
#include "game/probes.h"
#include "install/journal.h"

namespace qn {

bool readyToPlay(const Outcome& verified) {
  return !verified.error && verified.result.status == kStatusInstalled && verified.result.missing.empty() &&
         verified.result.changed.empty();
}

Error notReadyToPlay(const Result& verified) {
  if (verified.status == kStatusNotInstalled) return noInstallation();
  return Error(ErrorKind::other, "Instalação incompleta ou alterada; execute Verificar e resolva as pendências.");
}

Outcome launch(const Context& context, const Request& request) {
  if (!request.confirm)
    return {Result{}, Error(ErrorKind::invalid, "Confirme que esta é uma instalação experimental.")};
  // Before any file is read: hashing a large install while the game has it open is pointless.
  if (auto closed = requireClosed(); !closed) return {Result{}, closed.error()};

  Outcome verified = verify(context, request);
  if (verified.error) return verified;
  if (!readyToPlay(verified)) {
    Error refusal = notReadyToPlay(verified.result);
    return {std::move(verified.result), std::move(refusal)};
  }

  // The shell hands the link to the Steam client and returns; the game's start is not awaited.
  if (auto opened = openExternal(std::string(kSteamLink)); !opened) return {std::move(verified.result), opened.error()};
  verified.result.message = "Solicitação de abertura enviada à Steam. Escolha DX12 e carregue um save de teste.";
  return verified;
}

}  // namespace qn
