// Helpers that the Windows side's files_win32.cpp (paths, files), folder_win32.cpp (Folder) and
// internal_win32.cpp (error kinds) use; nothing outside the Windows seam includes it.
#pragma once

#include <windows.h>
#include <sddl.h>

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

// A security descriptor made from SDDL text, freed when it goes out of scope.
class SecurityDescriptor {
 public:
  SecurityDescriptor() = default;
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  ~SecurityDescriptor() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  bool make(const wchar_t* sddl) {
    return ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_, nullptr) != 0;
  }
  // The ACL an elevated run gives its own folders: protected (P: nothing inherited from the
  // parent), and Administrators (BA) and SYSTEM (SY) with full control over the folder and, by
  // inheritance (OICI), over every file and folder inside.
  bool makeProtected() { return make(L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)"); }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// The path for a W call: long paths get the \\?\ prefix (files_win32.cpp).
std::wstring systemPath(const std::string& path);

// NtCreateFile of name, relative to the folder handle root, or a full native path ("\??\C:\...")
// with root null, never waiting on another program's opportunistic lock: an open that would
// break one is closed and tried again for about a second, then fails as a sharing violation.
// FILE_OPEN_REPARSE_POINT unless followReparse; security, when given, for a new object. The handle
// is synchronous and not inheritable. Returns ERROR_SUCCESS or the Win32 error (folder_win32.cpp).
DWORD openNative(HANDLE root, std::wstring name, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                 HANDLE& out, bool followReparse, PSECURITY_DESCRIPTOR security = nullptr);

// ERROR_DIRECTORY_NOT_SUPPORTED, "an operation is not supported on a directory"; missing from
// older headers.
constexpr DWORD kDirectoryNotSupported = 336;

// The \\?\ and \\?\UNC\ spellings GetFinalPathNameByHandleW returns, made ordinary again.
inline std::wstring withoutExtendedPrefix(std::wstring path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
  if (path.starts_with(L"\\\\?\\")) return path.substr(4);
  return path;
}

// The handle's path as Win32 spells it, with a drive letter ("C:\Jogos\..."), every link resolved;
// empty when unknown, with the reason in GetLastError (folder_win32.cpp). NtQueryObject's name is a
// device name on Windows ("\Device\HarddiskVolume3\..."), which no path a player types can be
// compared with.
std::wstring dosFinalNameOf(HANDLE h);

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
