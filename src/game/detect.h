// Where the game and the mod's archive probably are: the Steam folders of this machine, and the
// detect action that proposes a game folder and an archive without changing anything.
#pragma once

#include <string>
#include <vector>

#include "backend/records.h"

namespace qn {

// The candidate folders that come from Steam: for each Steam root (the ProgramFiles(x86) and
// ProgramFiles Steam folders, then the string values of the HKCU and HKLM Valve\Steam keys) its
// own "steamapps\common\The Witcher 3", then that folder in each library its libraryfolders.vdf
// names. Ordered, duplicates kept; what cannot be run or read adds nothing.
std::vector<std::string> platformCandidates();

// The two default Steam game folders (when their variables are set), then platformCandidates().
std::vector<std::string> gameCandidates();

// The detect action: the journal's folder and status, else the first candidate that is a game
// folder; the first archive of the expected size found in Downloads, Desktop, then the
// executable's folder; the game's build. Never fails; the request is not used.
Outcome detect(const Context& context, const Request& request);

}  // namespace qn
