// Helpers shared by the seam's implementation files only; nothing outside src/platform includes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qn::detail {

// An error "<context>: <the system's text for code>", its kind taken from the code
// (GetLastError values on Windows, errno values natively).
Error systemError(std::string_view context, std::uint32_t code);
// systemError with the calling thread's last error (GetLastError or errno).
Error lastError(std::string_view context);

// "Não foi possível <verb> <path>" — the usual context of a file-system error.
std::string cannot(std::string_view verb, std::string_view path);

#ifdef _WIN32
// UTF-8 to UTF-16 for a W call, and back.
std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);
#endif

}  // namespace qn::detail
