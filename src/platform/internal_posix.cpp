#include "platform/internal.h"

#include <cerrno>
#include <cstring>

namespace qn::detail {

// The kinds match the Windows side's (internal_win32.cpp) situation for situation, so that callers
// act the same on both.
static ErrorKind kindOf(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::notExist;
    case EEXIST:
      return ErrorKind::alreadyExists;
    case ENAMETOOLONG:
      return ErrorKind::invalid;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::accessDenied;
    case EBUSY:
    case ETXTBSY:
      return ErrorKind::inUse;
    case EISDIR:
      return ErrorKind::isFolder;
    default:
      return ErrorKind::other;
  }
}

Error systemError(std::string_view context, std::uint32_t code) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(static_cast<int>(code));
  return Error(kindOf(static_cast<int>(code)), std::move(text), code);
}

Error lastError(std::string_view context) { return systemError(context, static_cast<std::uint32_t>(errno)); }


}  // namespace qn::detail
