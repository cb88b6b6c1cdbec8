// Where Steam keeps The Witcher 3 on this machine: the candidate game folders from the Steam
// folders, the registry and Steam's library list.
#pragma once

#include <string>
#include <vector>

namespace qn {

// The candidate folders that come from Steam: for each Steam root (the ProgramFiles(x86) and
// ProgramFiles Steam folders, then the string values of the HKCU and HKLM Valve\Steam keys) its
// own "steamapps\common\The Witcher 3", then that folder in each library its libraryfolders.vdf
// names. Ordered, duplicates kept; what cannot be run or read adds nothing.
std::vector<std::string> platformCandidates();

// The two default Steam game folders (when their variables are set), then platformCandidates().
std::vector<std::string> gameCandidates();

}  // namespace qn
