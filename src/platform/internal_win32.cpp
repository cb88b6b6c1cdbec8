#include "platform/internal.h"

#include <windows.h>

#include "platform/files_win32_internal.h"
#include "platform/text.h"

namespace qn::detail {

std::wstring wide(std::string_view text) {
  std::u16string u = utf8ToUtf16(text);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view text) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// The kinds match the POSIX side's (internal_posix.cpp) situation for situation, so that callers
// act the same on both.
static ErrorKind kindOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
    // A file where a folder was to be reached on the way (STATUS_NOT_A_DIRECTORY): nothing below
    // it can exist, as with ENOTDIR.
    case ERROR_DIRECTORY:
      return ErrorKind::notExist;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return ErrorKind::alreadyExists;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ErrorKind::invalid;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return ErrorKind::accessDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return ErrorKind::inUse;
    case kDirectoryNotSupported:
      return ErrorKind::isFolder;
    default:
      return ErrorKind::other;
  }
}

Error systemError(std::string_view context, std::uint32_t code) {
  // The system's own sentence, in the user's language (language 0 lets Windows choose).
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (n != 0 && buffer != nullptr) {
    message = narrow(std::wstring_view(buffer, n));
    LocalFree(buffer);
    // FormatMessage ends its sentences with CR LF (and sometimes a space); the text is embedded.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
      message.pop_back();
  } else {
    message = "erro " + std::to_string(code);
  }
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += message;
  return Error(kindOf(code), std::move(text), code);
}

Error lastError(std::string_view context) { return systemError(context, GetLastError()); }


}  // namespace qn::detail
