// The pure readers of what Windows and Steam tell about the game's whereabouts: reg.exe output,
// Steam's libraryfolders.vdf, archive names and tasklist.exe output. No platform calls, so they
// are tested on any system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qn {

// The string values of a `reg.exe query` output: for each line holding REG_SZ, in order, what
// follows its first REG_SZ, trimmed (also when that leaves nothing). Lines without REG_SZ (the key,
// blank lines) yield nothing.
std::vector<std::string> regValues(std::string_view output);

// The library folders of a Steam libraryfolders.vdf: each line whose trimmed text begins with
// "path" (quotes included) gives its value trimmed, stripped of every leading and trailing quote,
// with each doubled backslash made single. Other keys, and older files without "path", give nothing.
std::vector<std::string> libraryPaths(std::string_view content);

// Whether a folder entry's name looks like the mod's archive: its case-folded form ends with ".zip"
// and holds both "witcher" and "online", anywhere and in either order.
bool archiveNameMatches(std::string_view name);

// Whether `tasklist /FO CSV /NH` output lists the game: some record's first field is witcher3.exe,
// ignoring letter case. The whole text is read as CSV first (quoted fields with doubled quotes,
// any number of fields, blank lines skipped, CRLF or LF line ends), so a malformed line anywhere
// is an error of kind invalid even when another line names the game. The informational line that
// tasklist prints when nothing matches is an ordinary one-field record that names no image.
Expected<bool> gameInTaskList(std::string_view output);

}  // namespace qn
