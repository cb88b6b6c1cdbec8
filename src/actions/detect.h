// The detect action: proposes a game folder and the mod's archive without changing anything.
#pragma once

#include "backend/records.h"

namespace qn {

// The detect action: the journal's folder and status, else the first candidate that is a game
// folder; the first archive of the expected size found in Downloads, Desktop, then the
// executable's folder; the game's build. When the journal is an "installed" one of an earlier
// release, the message names that release and says that "Instalar cliente" updates it. Never
// fails; the request is not used.
Outcome detect(const Context& context, const Request& request);

}  // namespace qn
