// Helpers that the Windows side's files_win32.cpp (paths, files) and folder_win32.cpp (Folder)
// both use; nothing outside those two includes it.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/internal.h"
#include "platform/platform.h"

namespace qn::detail {

// A kernel handle closed when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_;
};

// Another program may hold a file for a moment without sharing it: an antivirus scanner, the search
// indexer or a sync client opens a freshly written file as soon as it appears. The rename of a
// partial file, deletions and opens for deletion that meet such a holder (or a deletion still
// pending) are tried again for a short, bounded time, then fail with the system's message.
inline bool heldByAnother(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_DELETE_PENDING;
}

constexpr ULONGLONG kHeldLimitMs = 2500;

// Calls call(), which returns a Win32 error code, again while it is refused because another
// program holds the file: after 10 ms, then twice as long each time (at most 400 ms), until about
// 2.5 s have passed since the first refusal. Returns the last code.
template <class Call>
DWORD whileHeld(Call call) {
  DWORD code = call();
  const ULONGLONG start = GetTickCount64();
  for (DWORD wait = 10; heldByAnother(code); wait = std::min<DWORD>(wait * 2, 400)) {
    const ULONGLONG spent = GetTickCount64() - start;
    if (spent >= kHeldLimitMs) break;
    Sleep(static_cast<DWORD>(std::min<ULONGLONG>(wait, kHeldLimitMs - spent)));
    code = call();
  }
  return code;
}

// The path for a W call: long paths get the \\?\ prefix (files_win32.cpp).
std::wstring systemPath(const std::string& path);

// ERROR_DIRECTORY_NOT_SUPPORTED, "an operation is not supported on a directory"; missing from
// older headers.
constexpr DWORD kDirectoryNotSupported = 336;

// The \\?\ and \\?\UNC\ spellings GetFinalPathNameByHandleW returns, made ordinary again.
inline std::wstring withoutExtendedPrefix(std::wstring path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
  if (path.starts_with(L"\\\\?\\")) return path.substr(4);
  return path;
}

inline bool underWine() {
  static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

inline PathInfo infoFrom(DWORD attributes, DWORD sizeHigh, DWORD sizeLow, bool symlink) {
  PathInfo info;
  info.attributes = attributes;
  info.symlink = symlink;
  // A link to a folder carries FILE_ATTRIBUTE_DIRECTORY; as natively, a link is only a link, and
  // callers who must know how to remove it read the attributes.
  info.directory = !symlink && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = !symlink && !info.directory;
  info.size = info.regular ? static_cast<std::int64_t>((static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow) : 0;
  return info;
}

}  // namespace qn::detail
