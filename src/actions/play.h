// The play action: starts The Witcher 3 through the Steam client, only for a managed installation
// that verifies clean.
#pragma once

#include <string_view>

#include "backend/records.h"

namespace qn {

// Steam's protocol link that starts an application by id; 292030 is The Witcher 3.
inline constexpr std::string_view kSteamLink = "steam://rungameid/292030";

// Whether a verification allows the game to start: no error, the stored status exactly
// "installed" (an interrupted install or a partial rollback never qualifies, even with every file
// intact) and nothing missing or changed.
bool readyToPlay(const Outcome& verified);

// The refusal of a verified installation that is not ready to play: a folder without a managed
// installation (not-installed) is sent to "Instalar cliente" (noInstallation), any other to
// "Verificar" ("Instalação incompleta ou alterada; ...").
Error notReadyToPlay(const Result& verified);

// Refuses without the confirmation (nothing else is looked at) and while the game runs (no file is
// read), then verifies the request's folder and, when it is ready to play, hands the Steam link to
// the shell once. Apart from those first two refusals the result is verify's, so the user sees the
// state of the installation whatever the outcome.
Outcome launch(const Context& context, const Request& request);

}  // namespace qn
