// Path safety: every file the system touches in a game folder is named by a manifest or journal
// path and checked here first.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/platform.h"

namespace qn {

// The game folder joined with every segment of relative, or an error: "Caminho de arquivo
// inválido" for a malformed path, "Link ou reparse point bloqueado: <path>" for an existing link or
// reparse point on the way, or the platform's error. root is trusted (already validated).
Expected<std::string> safeTarget(const std::string& root, std::string_view relative);

// Whether an existing path must not be walked through: a symbolic link, or any Windows reparse
// point (junctions and mount points included).
bool unsafeLink(const PathInfo& info);

// Whether two game folders are the same: cleaned lexically, then compared under simple case folding.
bool samePath(std::string_view a, std::string_view b);
// The same comparison with the Windows cleaning rules, whatever the platform.
bool sameWindowsPath(std::string_view a, std::string_view b);

}  // namespace qn
