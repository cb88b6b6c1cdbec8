// Helpers that the native side's files_posix.cpp (paths, files) and folder_posix.cpp (Folder) both
// use; nothing outside those two includes it.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/platform.h"

namespace qn::detail {

inline PathInfo infoFrom(const struct stat& st) {
  PathInfo info;
  info.symlink = S_ISLNK(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  info.size = info.regular ? static_cast<std::int64_t>(st.st_size) : 0;
  return info;
}

// The path of the file or folder open on descriptor, every link resolved (Linux names it through
// /proc); errors name path, the name it was opened by.
Expected<std::string> descriptorPath(int descriptor, const std::string& path);

// The names in the folder open on fd (no "." or ".."), sorted by their bytes; the descriptor is
// taken over and closed.
Expected<std::vector<std::string>> listDescriptor(int descriptor, const std::string& path);

}  // namespace qn::detail
