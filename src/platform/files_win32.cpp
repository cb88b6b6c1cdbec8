// Windows side of the files, standard streams and paths. Handles are created non-inheritable (no
// security attributes): only the process code hands a chosen handle to a child.
#include <windows.h>
#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/faults.h"
#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/reparse.h"
#include "platform/text.h"

namespace qn {

using detail::narrow;
using detail::wide;

namespace detail {
Expected<void> createOneFolder(const std::string& path, unsigned posixMode);
}  // namespace detail

namespace {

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

// A FindFirstFile search closed when it goes out of scope.
class Search {
 public:
  explicit Search(HANDLE h) : h_(h) {}
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  ~Search() {
    if (valid()) FindClose(h_);
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Another program may hold a file for a moment without sharing it: an antivirus scanner, the search
// indexer or a sync client opens a freshly written file as soon as it appears. The rename of a
// partial file, deletions and opens for deletion that meet such a holder (or a deletion still
// pending) are tried again for a short, bounded time, then fail with the system's message.
bool heldByAnother(DWORD code) {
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

// The path for a W call. The classic calls stop at MAX_PATH (248 for CreateDirectoryW) unless the
// path carries the \\?\ prefix, and this program does not rely on the system-wide long-path
// switch. The prefix also turns off the Win32 rewriting of "/", "." and "..", so the path is made
// full first. Paths that fit are passed untouched, keeping every Win32 nicety for the common case.
std::wstring systemPath(const std::string& path) {
  std::wstring w = wide(path);
  if (w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\")) return w;
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  bool absolute = (w.size() >= 3 && w[1] == L':' && separator(w[2])) ||
                  (w.size() >= 2 && separator(w[0]) && separator(w[1]));
  if (absolute && w.size() < 240) return w;
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return w;
  full.resize(n);
  // Device names ("NUL" becomes \\.\NUL) take no prefix.
  if (full.size() < 240 || full.starts_with(L"\\\\.\\") || full.starts_with(L"\\\\?\\")) return w;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// ERROR_DIRECTORY_NOT_SUPPORTED, "an operation is not supported on a directory"; missing from
// older headers.
constexpr DWORD kDirectoryNotSupported = 336;

// The \\?\ and \\?\UNC\ spellings GetFinalPathNameByHandleW returns, made ordinary again.
std::wstring withoutExtendedPrefix(std::wstring path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
  if (path.starts_with(L"\\\\?\\")) return path.substr(4);
  return path;
}

Expected<void> writeAll(HANDLE h, std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return fail(detail::lastError(context));
    bytes.remove_prefix(written);
  }
  return {};
}

// Wine shows a Unix symbolic link as a reparse point whose tag is 0, a value Windows itself never
// gives a reparse point. Wine (8 at least) also resolves the link when asked to delete, rename or
// remove it, so DeleteFileW on such a link deletes the file it points to.
constexpr DWORD kWineUnixLinkTag = 0;

// The reparse tag of an entry that has FILE_ATTRIBUTE_REPARSE_POINT. GetFileAttributesExW does not
// give it; a search reports it in dwReserved0. nullopt when the search fails.
std::optional<DWORD> reparseTag(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  Search search(FindFirstFileW(path.c_str(), &data));
  if (!search.valid() || !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return std::nullopt;
  return data.dwReserved0;
}

// The name the file system gives what path leads to, every link followed and without the
// extended-length prefix, into name; the error code when it cannot be opened or named.
DWORD finalName(const std::wstring& path, std::wstring& name) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened; no access rights are needed for the name,
  // so a file held open exclusively elsewhere can still be named.
  Handle h(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return GetLastError();
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h.get(), final.data(), static_cast<DWORD>(final.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return GetLastError();
    if (n < final.size()) {
      final.resize(n);
      break;
    }
    final.assign(n, L'\0');  // n counts the terminating zero when the buffer was too small
  }
  name = withoutExtendedPrefix(std::move(final));
  return ERROR_SUCCESS;
}

bool underWine() {
  static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

// Wine (8 at least) shows a Unix link to a file as an ordinary file, no reparse point at all, and
// deletes the target when asked to delete the link. Such a link shows only in its final name, which
// is its target's. ownFinalName is the final name the entry has if it is no link (the final name
// of its folder, a separator and its name). Always false on Windows.
bool isWineFileLink(const std::wstring& path, const std::wstring& ownFinalName) {
  if (!underWine()) return false;
  std::wstring final;
  if (finalName(path, final) != ERROR_SUCCESS) return false;  // dangling: no target to harm
  return !equalFold(narrow(final), narrow(ownFinalName));
}

PathInfo infoFrom(DWORD attributes, DWORD sizeHigh, DWORD sizeLow, bool symlink) {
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

// Runs a deletion; when it is refused and the entry is marked read-only, clears the mark and runs
// it once more, restoring the mark if the second attempt fails too. Windows refuses to delete a
// read-only file (and RemoveDirectoryW a read-only folder) with ERROR_ACCESS_DENIED, whatever the
// user's rights; programs and archives leave such files behind routinely.
template <class Remove>
DWORD removeClearingReadOnly(const std::wstring& path, Remove remove) {
  if (remove(path.c_str())) return ERROR_SUCCESS;
  DWORD code = GetLastError();
  if (code != ERROR_ACCESS_DENIED) return code;
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) return code;
  DWORD cleared = attributes & ~FILE_ATTRIBUTE_READONLY;
  if (!SetFileAttributesW(path.c_str(), cleared == 0 ? FILE_ATTRIBUTE_NORMAL : cleared)) return code;
  if (remove(path.c_str())) return ERROR_SUCCESS;
  code = GetLastError();
  SetFileAttributesW(path.c_str(), attributes);
  return code;
}

BOOL deleteOne(const wchar_t* p) { return DeleteFileW(p); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// File


Expected<File> File::open(const std::string& path, Mode mode, unsigned) {
  QN_REFUSE_NUL(path);
  if (mode != Mode::read) QN_FAULT_POINT(FaultOp::create, path);
  DWORD access = GENERIC_READ;
  // A file being read may be renamed or replaced under us (an update swapping it); one being
  // written may be read by others (a log viewer) but not written by them.
  DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case Mode::read:
      share |= FILE_SHARE_WRITE;
      break;
    case Mode::createExclusive:
      access |= GENERIC_WRITE;
      disposition = CREATE_NEW;
      break;
    case Mode::createTruncate:
      access |= GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
    case Mode::createAppend:
      // FILE_APPEND_DATA without FILE_WRITE_DATA makes every WriteFile go to the current end of the
      // file, so this process and a child writing through a duplicate of the handle never
      // overwrite each other's lines, whatever their own file positions say.
      access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
      // Other appenders may open it too; none of them can overwrite.
      share |= FILE_SHARE_WRITE;
      disposition = CREATE_NEW;
      break;
  }
  const std::wstring w = systemPath(path);
  HANDLE h = CreateFileW(w.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // CreateFileW answers "access denied" for a folder; said as what it is, as EISDIR does.
    if (code == ERROR_ACCESS_DENIED) {
      DWORD attributes = GetFileAttributesW(w.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) code = kDirectoryNotSupported;
    }
    return fail(detail::systemError(detail::cannot("abrir", path), code));
  }
  File file;
  file.handle_ = reinterpret_cast<std::intptr_t>(h);
  file.path_ = path;
  return file;
}

Expected<std::size_t> File::read(std::span<char> buffer) {
  DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer.data(), chunk, &got, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return fail(detail::lastError(detail::cannot("ler", path_)));
  }
  return got;
}

Expected<std::size_t> File::readAt(std::uint64_t offset, std::span<char> buffer) {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // On a synchronous handle a read at an offset also moves the file pointer; put it back so a
  // sequential reader of the same file is not disturbed.
  LARGE_INTEGER zero = {}, position = {};
  if (!SetFilePointerEx(h, zero, &position, FILE_CURRENT)) return fail(detail::lastError(detail::cannot("ler", path_)));
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  DWORD got = 0;
  BOOL ok = ReadFile(h, buffer.data(), chunk, &got, &at);
  DWORD code = ok ? 0 : GetLastError();
  SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
  if (!ok) {
    if (code == ERROR_HANDLE_EOF) return 0;
    return fail(detail::systemError(detail::cannot("ler", path_), code));
  }
  return got;
}

Expected<PathInfo> File::describe() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  PathInfo info;
  DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK) return info;  // a pipe or a device: neither folder nor regular file
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(h, &data)) return fail(detail::lastError(detail::cannot("acessar", path_)));
  info.attributes = data.dwFileAttributes;
  info.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = !info.directory;
  info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  return info;
}

Expected<void> File::write(std::string_view bytes) {
  QN_FAULT_POINT(FaultOp::write, path_);
  return writeAll(reinterpret_cast<HANDLE>(handle_), bytes, detail::cannot("gravar", path_));
}

Expected<void> File::flush() {
  QN_FAULT_POINT(FaultOp::flush, path_);
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)))
    return fail(detail::lastError(detail::cannot("gravar", path_)));
  return {};
}

Expected<void> File::close() {
  if (handle_ == kNone) return {};
  DWORD failed = CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNone))) ? ERROR_SUCCESS : GetLastError();
  // A simulated failure comes after the real close: the handle is gone either way, as it is when
  // the system reports a close error.
  QN_FAULT_POINT(FaultOp::close, path_);
  if (failed != ERROR_SUCCESS) return fail(detail::systemError(detail::cannot("fechar", path_), failed));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Standard streams: raw handles, never the C runtime's text-mode streams, so no byte is changed.

namespace {

// A GUI program started without redirection has no standard handles at all.
bool missing(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }

class StandardInput final : public Reader {
 public:
  Expected<std::size_t> read(std::span<char> buffer) override {
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (missing(h)) return 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    DWORD got = 0;
    if (!ReadFile(h, buffer.data(), chunk, &got, nullptr)) {
      // A pipe whose writer has closed its end reports ERROR_BROKEN_PIPE rather than 0 bytes.
      DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
      return fail(detail::systemError("Não foi possível ler a entrada padrão", code));
    }
    return got;
  }
};

}  // namespace

Reader& standardInput() {
  static StandardInput input;
  return input;
}

Expected<void> writeStandardOutput(std::string_view bytes) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  // Nobody is listening: the bytes go where a GUI program's output goes, nowhere.
  if (missing(h)) return {};
  return writeAll(h, bytes, "Não foi possível escrever na saída padrão");
}

// ---------------------------------------------------------------------------------------------
// Paths

Expected<PathInfo> describePath(const std::string& path) {
  QN_REFUSE_NUL(path);
  std::wstring w = systemPath(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data))
    return fail(detail::lastError(detail::cannot("acessar", path)));
  bool symlink = false;
  std::optional<DWORD> tag;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    tag = reparseTag(w);
    symlink = tag && (*tag == IO_REPARSE_TAG_SYMLINK || *tag == kWineUnixLinkTag);
  } else if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && underWine()) {
    std::wstring folder;
    if (finalName(systemPath(parentPath(path)), folder) == ERROR_SUCCESS)
      symlink = isWineFileLink(w, wide(joinPath({narrow(folder), baseName(path)})));
  }
  PathInfo info = infoFrom(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, symlink);
  info.reparseTag = tag;
  return info;
}

Expected<PathInfo> statPath(const std::string& path) {
  QN_REFUSE_NUL(path);
  std::wstring w = systemPath(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data))
    return fail(detail::lastError(detail::cannot("acessar", path)));
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return infoFrom(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, false);
  // A link: opening it (no FILE_FLAG_OPEN_REPARSE_POINT) lands on the target. No access rights are
  // asked, so a target opened exclusively elsewhere can still be described.
  Handle h(CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fail(detail::lastError(detail::cannot("acessar", path)));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return fail(detail::lastError(detail::cannot("acessar", path)));
  return infoFrom(info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow, false);
}

Expected<std::string> absolutePath(const std::string& path) {
  QN_REFUSE_NUL(path);
  std::wstring w = wide(path);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  std::wstring full;
  // The current folder can change between the two calls; size again until the answer fits.
  while (n != 0) {
    full.assign(n, L'\0');
    n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n < full.size()) break;
  }
  if (n == 0) return fail(detail::lastError("Não foi possível obter o caminho completo de " + path));
  full.resize(n);
  if (full.starts_with(L"\\\\?\\")) return narrow(full);
  return cleanWindowsPath(narrow(full));
}

Expected<std::string> resolveLinks(const std::string& path) {
  QN_REFUSE_NUL(path);
  std::wstring name;
  if (DWORD code = finalName(systemPath(path), name); code != ERROR_SUCCESS)
    return fail(detail::systemError(detail::cannot("resolver", path), code));
  return narrow(name);
}

namespace {

// Calls visit(name, attributes, reparse tag) for every entry of a folder but "." and "..".
template <class Visit>
Expected<void> forEachEntry(const std::string& path, Visit visit) {
  std::wstring pattern = systemPath(joinPath({path, "*"}));
  WIN32_FIND_DATAW data;
  Search search(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH));
  if (!search.valid()) {
    DWORD code = GetLastError();
    // A drive's root has no "." or ".." entries, so an empty root answers "file not found".
    if (code == ERROR_FILE_NOT_FOUND) {
      DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
    }
    return fail(detail::systemError(detail::cannot("listar", path), code));
  }
  do {
    std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    visit(narrow(name), data.dwFileAttributes, data.dwReserved0);
  } while (FindNextFileW(search.get(), &data));
  if (DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES)
    return fail(detail::systemError(detail::cannot("listar", path), code));
  return {};
}

}  // namespace

Expected<std::vector<std::string>> listFolder(const std::string& path) {
  QN_REFUSE_NUL(path);
  std::vector<std::string> names;
  auto listed = forEachEntry(path, [&](std::string name, DWORD, DWORD) { names.push_back(std::move(name)); });
  if (!listed) return fail(listed.error());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------------------------
// Changes

Expected<void> renameOver(const std::string& from, const std::string& to) {
  QN_REFUSE_NUL(from);
  QN_REFUSE_NUL(to);
  QN_FAULT_POINT(FaultOp::rename, from);
  // WRITE_THROUGH: the call returns once the rename is on disk, so a power loss right after an
  // update cannot bring the old file back.
  const std::wstring source = systemPath(from), target = systemPath(to);
  if (DWORD code = whileHeld([&] {
        return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? ERROR_SUCCESS
                   : GetLastError();
      });
      code != ERROR_SUCCESS)
    return fail(detail::systemError(detail::cannot("renomear", from + " para " + to), code));
  return {};
}

Expected<void> deleteFile(const std::string& path) {
  QN_REFUSE_NUL(path);
  QN_FAULT_POINT(FaultOp::remove, path);
  const std::wstring target = systemPath(path);
  if (DWORD code = whileHeld([&] { return removeClearingReadOnly(target, deleteOne); }); code != ERROR_SUCCESS)
    return fail(detail::systemError(detail::cannot("apagar", path), code));
  return {};
}

namespace {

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
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// Protected (P: nothing inherited from the parent), and Administrators (BA) and SYSTEM (SY) with
// full control over the folder and, by inheritance (OICI), over every file and folder inside.
constexpr const wchar_t* kProtectedFolderSddl = L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";

}  // namespace

Expected<void> detail::createProtectedFolder(const std::string& path) {
  QN_REFUSE_NUL(path);
  SecurityDescriptor descriptor;
  if (!descriptor.make(kProtectedFolderSddl)) return fail(detail::lastError(detail::cannot("criar a pasta", path)));
  // Given at creation, so there is no moment when the folder has the parent's (the user's) rights.
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor.get(), FALSE};
  if (!CreateDirectoryW(systemPath(path).c_str(), &attributes))
    return fail(detail::lastError(detail::cannot("criar a pasta", path)));
  return {};
}

Expected<void> detail::createOneFolder(const std::string& path, unsigned) {
  QN_REFUSE_NUL(path);
  if (runningElevated()) return createProtectedFolder(path);
  if (!CreateDirectoryW(systemPath(path).c_str(), nullptr))
    return fail(detail::lastError(detail::cannot("criar a pasta", path)));
  return {};
}

Expected<void> createFolders(const std::string& path, unsigned) {
  QN_REFUSE_NUL(path);
  std::wstring w = systemPath(path);
  if (CreateDirectoryW(w.c_str(), nullptr)) return {};
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
  } else if (code == ERROR_PATH_NOT_FOUND) {
    std::string parent = parentPath(path);
    if (parent != path) {
      if (auto made = createFolders(parent, 0); !made) return made;
      if (CreateDirectoryW(w.c_str(), nullptr)) return {};
      code = GetLastError();
      if (code == ERROR_ALREADY_EXISTS) return {};  // made by someone else meanwhile
    }
  }
  return fail(detail::systemError(detail::cannot("criar a pasta", path), code));
}

Expected<void> removeFolder(const std::string& path) {
  QN_REFUSE_NUL(path);
  QN_FAULT_POINT(FaultOp::remove, path);
  if (!RemoveDirectoryW(systemPath(path).c_str()))
    return fail(detail::lastError(detail::cannot("remover a pasta", path)));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Folder: every open relative to the folder's handle (NtCreateFile with a root directory) and
// with FILE_OPEN_REPARSE_POINT, so that a link is opened as itself and seen on the handle.

namespace {

// The two native calls, from ntdll.dll, which every process has loaded before its first
// instruction: looked up there rather than imported, so the executable's import table names no
// more DLLs than before.
using NtCreateFileCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                          ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtSetInformationFileCall = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
using RtlNtStatusToDosErrorCall = ULONG(NTAPI*)(NTSTATUS);
using NtQueryObjectCall = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);

struct Native {
  NtCreateFileCall createFile = nullptr;
  NtSetInformationFileCall setInformation = nullptr;
  RtlNtStatusToDosErrorCall toDosError = nullptr;
  NtQueryObjectCall queryObject = nullptr;
};

const Native& native() {
  static const Native calls = [] {
    Native n;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return n;
    n.createFile = reinterpret_cast<NtCreateFileCall>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateFile")));
    n.setInformation = reinterpret_cast<NtSetInformationFileCall>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetInformationFile")));
    n.toDosError = reinterpret_cast<RtlNtStatusToDosErrorCall>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
    n.queryObject =
        reinterpret_cast<NtQueryObjectCall>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryObject")));
    return n;
  }();
  return calls;
}

DWORD dosError(NTSTATUS status) {
  // A folder opened as a file: the system's own translation says "access denied", which would hide
  // what stands there; the code of "not supported on a directory" says it as EISDIR does.
  constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
  if (status == kFileIsADirectory) return kDirectoryNotSupported;
  return native().toDosError != nullptr ? native().toDosError(status) : ERROR_GEN_FAILURE;
}

Error linkError(const std::string& path) {
  return Error(ErrorKind::link, "Link ou reparse point bloqueado: " + path);
}

// The name the system gives an open handle (under Wine the real path, every Unix link resolved),
// in the system's own spelling ("\??\Z:\..."); empty when unknown. Read with NtQueryObject into
// a buffer as large as the name needs: Wine's GetFinalPathNameByHandleW reads it into a buffer of
// MAX_PATH characters and fails on any longer name, which made every child of a deep folder look
// like a link. Only compared with names read the same way, so the spelling needs no translation.
std::wstring finalNameOf(HANDLE h) {
  if (native().queryObject == nullptr) return {};
  // A UNICODE_STRING holds at most 65,535 bytes: the buffer grows to that and no further.
  constexpr ULONG kLimit = sizeof(OBJECT_NAME_INFORMATION) + 65536;
  ULONG size = sizeof(OBJECT_NAME_INFORMATION) + (MAX_PATH + 1) * sizeof(wchar_t);
  for (;;) {
    std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    ULONG needed = 0;
    NTSTATUS status = native().queryObject(h, ObjectNameInformation, buffer.data(), size, &needed);
    if (NT_SUCCESS(status)) {
      const auto* info = reinterpret_cast<const OBJECT_NAME_INFORMATION*>(buffer.data());
      if (info->Name.Buffer == nullptr || info->Name.Length == 0) return {};
      return std::wstring(info->Name.Buffer, info->Name.Length / sizeof(wchar_t));
    }
    if (size >= kLimit) return {};
    size = std::min(kLimit, std::max(needed, size * 2));
  }
}

// The handle's path as Win32 spells it, with a drive letter ("C:\Jogos\..."), every link resolved;
// empty when unknown. NtQueryObject's name above is a device name on Windows
// ("\Device\HarddiskVolume3\..."), which no path a player types can be compared with.
std::wstring dosFinalNameOf(HANDLE h) {
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < final.size()) {
      final.resize(n);
      return withoutExtendedPrefix(std::move(final));
    }
    final.assign(n, L'\0');
  }
}

// FILE_COMPLETE_IF_OPLOCKED and the success code it may give, missing from MinGW's headers.
constexpr ULONG kCompleteIfOplocked = 0x00000100;
constexpr NTSTATUS kOplockBreakInProgress = 0x00000108;
// How often, and how long apart, an open that met another program's opportunistic lock is tried.
constexpr int kOplockAttempts = 10;
constexpr DWORD kOplockPauseMs = 100;

// Opens name relative to the folder handle root. The handle is not inheritable (no
// OBJ_INHERIT) and synchronous; the name is looked up without regard to case, as Win32 does.
// What stands under the name is opened as itself (a link is not followed, a reparse point's own
// data is what a read sees) unless followReparse is set.
DWORD openRelative(HANDLE root, std::string_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
                   ULONG options, HANDLE& out, bool followReparse = false) {
  if (native().createFile == nullptr) return ERROR_PROC_NOT_FOUND;
  std::wstring w = wide(name);
  // A separator would reach past this folder; the walk above never passes one, but the seam
  // does not rely on it.
  if (w.empty() || w.find_first_of(L"\\/") != std::wstring::npos || w == L"." || w == L"..")
    return ERROR_INVALID_NAME;
  // The name's length in bytes is a 16-bit count: a longer name would wrap round and open its
  // own beginning ("dinput8.dll" followed by 32,768 other characters opens "dinput8.dll").
  if (w.size() > 0x7FFF) return ERROR_FILENAME_EXCED_RANGE;
  UNICODE_STRING text;
  text.Buffer = w.data();
  text.Length = text.MaximumLength = static_cast<USHORT>(w.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, nullptr);
  const ULONG flags = options | FILE_SYNCHRONOUS_IO_NONALERT | kCompleteIfOplocked |
                      (followReparse ? 0 : FILE_OPEN_REPARSE_POINT);
  // An open that breaks another program's opportunistic lock would wait until that program lets
  // go, which it may never do. With FILE_COMPLETE_IF_OPLOCKED it returns at once instead; the
  // handle it gives would still make reads and deletions wait, so it is closed and the open tried
  // again after a pause (a program that answers the break lets go well within it). After about a
  // second the file counts as in use by another program.
  for (int attempt = 1;; ++attempt) {
    IO_STATUS_BLOCK io = {};
    HANDLE h = nullptr;
    NTSTATUS status = native().createFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                          share, disposition, flags, nullptr, 0);
    if (status == static_cast<NTSTATUS>(0xC0000056L)) return ERROR_DELETE_PENDING;  // STATUS_DELETE_PENDING
    if (!NT_SUCCESS(status)) return dosError(status);
    if (status != kOplockBreakInProgress) {
      out = h;
      return ERROR_SUCCESS;
    }
    CloseHandle(h);
    if (attempt == kOplockAttempts) return ERROR_SHARING_VIOLATION;
    Sleep(kOplockPauseMs);
  }
}

// What an open handle (opened as itself, FILE_OPEN_REPARSE_POINT) stands for, as far as links go.
enum class HandleKind {
  plain,
  // A reparse point that redirects nothing (compression, deduplication, a cloud placeholder):
  // its content is read through a second open that lets the file system's filter in.
  storedOtherwise,
  // A link or junction, or what cannot be told from one.
  link,
};

// The handle's kind by its reparse tag. When the attributes or the tag cannot be read at all it
// is taken for a link.
HandleKind reparseKind(HANDLE h, std::optional<std::uint32_t>* tagOut = nullptr) {
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return HandleKind::plain;
    if (tagOut != nullptr) *tagOut = tag.ReparseTag;
    return reparseTagIsLink(tag.ReparseTag) ? HandleKind::link : HandleKind::storedOtherwise;
  }
  BY_HANDLE_FILE_INFORMATION data;
  if (GetFileInformationByHandle(h, &data) && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return HandleKind::plain;
  return HandleKind::link;
}

// Whether what an open handle stands for is a link: a reparse point with a link's tag, or one
// that cannot be told from a link, on Windows; and under Wine, which follows Unix links in every
// open and so never shows one on a handle, any handle whose final name is not its folder's final
// name and its own name.
bool isLinkHandle(HANDLE h, const std::wstring& folderFinal, std::string_view name) {
  if (reparseKind(h) == HandleKind::link) return true;
  if (!underWine()) return false;
  std::wstring final = finalNameOf(h);
  std::wstring expected = folderFinal;
  if (!expected.empty() && expected.back() != L'\\') expected += L'\\';
  expected += wide(name);
  return final.empty() || !equalFold(narrow(final), narrow(expected));
}

// The volume and file id a handle stands for; nullopt when they cannot be read.
std::optional<std::array<unsigned char, 24>> fileIdentity(HANDLE h) {
  std::array<unsigned char, 24> id = {};
  FILE_ID_INFO info = {};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
    std::memcpy(id.data(), &info.VolumeSerialNumber, sizeof info.VolumeSerialNumber);
    std::memcpy(id.data() + 8, info.FileId.Identifier, sizeof info.FileId.Identifier);
    return id;
  }
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(h, &data)) return std::nullopt;
  std::memcpy(id.data(), &data.dwVolumeSerialNumber, 4);
  std::memcpy(id.data() + 8, &data.nFileIndexHigh, 4);
  std::memcpy(id.data() + 12, &data.nFileIndexLow, 4);
  return id;
}

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool attributesOf(HANDLE h, DWORD& attributes) {
  FILE_BASIC_INFO basic = {};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return false;
  attributes = basic.FileAttributes;
  return true;
}

bool setAttributes(HANDLE h, DWORD attributes) {
  FILE_BASIC_INFO basic = {};  // zero times: left as they are
  basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != 0;
}

// Marks the file open on h for deletion. POSIX semantics, where the system has them (Windows 10
// 1709 and later on NTFS), take the name away at once even while others hold the file open, and
// the read-only mark is passed over; elsewhere the classic disposition deletes it at the last
// close, and a read-only mark is cleared first (and put back if the deletion is refused anyway).
DWORD deleteByHandle(HANDLE h) {
  // FileDispositionInfoEx (21) and its flags word, which the headers offer only to programs that
  // require Windows 10 1809; older systems refuse the class and the classic call below runs.
  constexpr auto kDispositionEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  struct {
    DWORD Flags;
  } ex = {0x1 | 0x2 | 0x10};  // delete, POSIX semantics, ignore the read-only attribute
  if (SetFileInformationByHandle(h, kDispositionEx, &ex, sizeof ex)) return ERROR_SUCCESS;
  FILE_DISPOSITION_INFO classic = {TRUE};
  if (SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic)) return ERROR_SUCCESS;
  DWORD code = GetLastError();
  DWORD attributes = 0;
  if (!attributesOf(h, attributes) || !(attributes & FILE_ATTRIBUTE_READONLY)) return code;
  if (!setAttributes(h, attributes & ~FILE_ATTRIBUTE_READONLY)) return code;
  if (SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic)) return ERROR_SUCCESS;
  code = GetLastError();
  setAttributes(h, attributes);
  return code;
}

}  // namespace

Folder::~Folder() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Expected<Folder> Folder::open(const std::string& path) {
  QN_REFUSE_NUL(path);
  HANDLE h = CreateFileW(systemPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(detail::lastError(detail::cannot("abrir", path)));
  Folder folder;
  folder.handle_ = reinterpret_cast<std::intptr_t>(h);
  folder.path_ = path;
  DWORD attributes = 0;
  if (!attributesOf(h, attributes)) return fail(detail::lastError(detail::cannot("abrir", path)));
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail(detail::systemError(detail::cannot("abrir", path), ERROR_DIRECTORY));
  if (underWine()) folder.final_ = finalNameOf(h);
  return folder;
}

Expected<Folder> Folder::openExact(const std::string& path) {
  QN_REFUSE_NUL(path);
  // FILE_FLAG_OPEN_REPARSE_POINT: a link or junction under the folder's own name is opened as
  // itself and refused below, never followed.
  HANDLE h = CreateFileW(systemPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(detail::lastError(detail::cannot("abrir", path)));
  Folder folder;
  folder.handle_ = reinterpret_cast<std::intptr_t>(h);
  folder.path_ = path;
  if (reparseKind(h) == HandleKind::link) return fail(linkError(path));
  DWORD attributes = 0;
  if (!attributesOf(h, attributes)) return fail(detail::lastError(detail::cannot("abrir", path)));
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail(detail::systemError(detail::cannot("abrir", path), ERROR_DIRECTORY));
  // A link further up the path (or, under Wine, any Unix link on the way, which every open
  // follows) makes the system name the folder otherwise than the path does.
  std::wstring final = dosFinalNameOf(h);
  if (final.empty() || !equalFold(cleanWindowsPath(narrow(final)), cleanWindowsPath(path))) return fail(linkError(path));
  if (underWine()) folder.final_ = finalNameOf(h);
  return folder;
}

Expected<Folder> Folder::duplicate() const {
  HANDLE copy = nullptr;
  // Not inheritable, like every handle the program makes.
  if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(handle_), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return fail(detail::lastError(detail::cannot("abrir", path_)));
  Folder folder;
  folder.handle_ = reinterpret_cast<std::intptr_t>(copy);
  folder.path_ = path_;
  folder.final_ = final_;
  return folder;
}

Expected<Folder> Folder::openFolder(std::string_view name) const {
  std::string path = childPath(name);
  HANDLE h = nullptr;
  if (DWORD code = openRelative(reinterpret_cast<HANDLE>(handle_), name,
                                FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                                FILE_DIRECTORY_FILE, h);
      code != ERROR_SUCCESS)
    return fail(detail::systemError(detail::cannot("abrir", path), code));
  Folder folder;
  folder.handle_ = reinterpret_cast<std::intptr_t>(h);
  folder.path_ = std::move(path);
  if (isLinkHandle(h, final_, name)) return fail(linkError(folder.path_));
  if (underWine()) folder.final_ = finalNameOf(h);
  return folder;
}

Expected<Folder> Folder::createFolder(std::string_view name, unsigned) const {
  std::string path = childPath(name);
  HANDLE h = nullptr;
  if (DWORD code = openRelative(reinterpret_cast<HANDLE>(handle_), name,
                                FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN_IF,
                                FILE_DIRECTORY_FILE, h);
      code != ERROR_SUCCESS)
    return fail(detail::systemError(detail::cannot("criar a pasta", path), code));
  Folder folder;
  folder.handle_ = reinterpret_cast<std::intptr_t>(h);
  folder.path_ = std::move(path);
  if (isLinkHandle(h, final_, name)) return fail(linkError(folder.path_));
  if (underWine()) folder.final_ = finalNameOf(h);
  return folder;
}

Expected<File> Folder::openFile(std::string_view name, bool forRemoval) const {
  File file;
  file.path_ = childPath(name);
  // A file only read may be written by others meanwhile (a verification reports what it saw); one
  // that is to be deleted may not, so what is deleted is what was hashed.
  ACCESS_MASK access = forRemoval ? (GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES) : GENERIC_READ;
  ULONG share = forRemoval ? FILE_SHARE_READ : kShareAll;
  HANDLE h = nullptr;
  auto open = [&] {
    return openRelative(reinterpret_cast<HANDLE>(handle_), name, access, share, FILE_OPEN, FILE_NON_DIRECTORY_FILE, h);
  };
  if (DWORD code = forRemoval ? whileHeld(open) : open(); code != ERROR_SUCCESS)
    return fail(detail::systemError(detail::cannot("abrir", file.path_), code));
  file.handle_ = reinterpret_cast<std::intptr_t>(h);
  if (isLinkHandle(h, final_, name)) return fail(linkError(file.path_));
  if (reparseKind(h) == HandleKind::storedOtherwise) {
    // Opened as the reparse point itself, a compressed or deduplicated file reads as its stored
    // form, not its bytes: the content comes through a second open without the reparse flag,
    // which must have reached the same file (not one swapped in under the name meanwhile).
    // The first handle is closed before the second open: opened for removal, each would deny the
    // other its deletion access. Its identity is kept, so a name swapped meanwhile is still caught.
    const auto identity = fileIdentity(h);
    CloseHandle(h);
    file.handle_ = File::kNone;
    if (!identity) return fail(linkError(file.path_));
    HANDLE content = nullptr;
    auto reopen = [&] {
      return openRelative(reinterpret_cast<HANDLE>(handle_), name, access, share, FILE_OPEN, FILE_NON_DIRECTORY_FILE,
                          content, true);
    };
    if (DWORD code = forRemoval ? whileHeld(reopen) : reopen(); code != ERROR_SUCCESS)
      return fail(detail::systemError(detail::cannot("abrir", file.path_), code));
    Handle second(content);
    if (fileIdentity(content) != identity) return fail(linkError(file.path_));
    file.handle_ = reinterpret_cast<std::intptr_t>(second.release());
  }
  return file;
}

Expected<File> Folder::createFile(std::string_view name, unsigned) const {
  File file;
  file.path_ = childPath(name);
  QN_FAULT_POINT(FaultOp::create, file.path_);
  HANDLE h = nullptr;
  // FILE_CREATE fails on any existing name, a link included, without following it.
  if (DWORD code = openRelative(reinterpret_cast<HANDLE>(handle_), name,
                                GENERIC_READ | GENERIC_WRITE | DELETE | FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE, h);
      code != ERROR_SUCCESS)
    return fail(detail::systemError(detail::cannot("abrir", file.path_), code));
  file.handle_ = reinterpret_cast<std::intptr_t>(h);
  return file;
}

Expected<PathInfo> Folder::describeChild(std::string_view name) const {
  std::string path = childPath(name);
  HANDLE h = nullptr;
  if (DWORD code = openRelative(reinterpret_cast<HANDLE>(handle_), name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, h);
      code != ERROR_SUCCESS)
    return fail(detail::systemError(detail::cannot("acessar", path), code));
  Handle owned(h);
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(h, &data)) return fail(detail::lastError(detail::cannot("acessar", path)));
  bool link = isLinkHandle(h, final_, name);
  PathInfo info = infoFrom(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, link);
  if (reparseKind(h, &info.reparseTag) == HandleKind::plain) info.reparseTag.reset();
  return info;
}

Expected<void> Folder::renameOpen(File& file, std::string_view from, std::string_view to) const {
  return renameHandle(file, from, to, false);
}

Expected<void> Folder::renameOpenOver(File& file, std::string_view from, std::string_view to) const {
  return renameHandle(file, from, to, true);
}

Expected<void> Folder::renameHandle(File& file, std::string_view from, std::string_view to, bool replace) const {
  const std::string path = childPath(from);
  QN_FAULT_POINT(FaultOp::rename, path);
  const Error context(detail::cannot("renomear", path + " para " + childPath(to)));
  if (native().setInformation == nullptr) return fail(detail::systemError(context.text(), ERROR_PROC_NOT_FOUND));
  // FILE_RENAME_INFORMATION with this folder as the root of the new name: the rename can only land
  // here, and with ReplaceIfExists false it never writes over a file that appeared meanwhile. When
  // it replaces, a link standing under the name is replaced itself, never its target.
  std::wstring w = wide(to);
  if (w.empty() || w.find_first_of(L"\\/") != std::wstring::npos)
    return fail(detail::systemError(context.text(), ERROR_INVALID_NAME));
  std::vector<char> buffer(offsetof(FILE_RENAME_INFO, FileName) + (w.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = reinterpret_cast<HANDLE>(handle_);
  info->FileNameLength = static_cast<DWORD>(w.size() * sizeof(wchar_t));
  std::copy(w.begin(), w.end(), info->FileName);
  if (DWORD code = whileHeld([&] {
        IO_STATUS_BLOCK io = {};
        NTSTATUS status = native().setInformation(reinterpret_cast<HANDLE>(file.handle_), &io, info,
                                                  static_cast<ULONG>(buffer.size()),
                                                  static_cast<FILE_INFORMATION_CLASS>(10));
        return NT_SUCCESS(status) ? ERROR_SUCCESS : dosError(status);
      });
      code != ERROR_SUCCESS)
    return fail(detail::systemError(context.text(), code));
  return {};
}

Expected<void> Folder::removeOpen(File& file, std::string_view name) const {
  const std::string path = childPath(name);
  QN_FAULT_POINT(FaultOp::remove, path);
  // The open file itself is deleted, whatever its name leads to by now.
  if (DWORD code = whileHeld([&] { return deleteByHandle(reinterpret_cast<HANDLE>(file.handle_)); });
      code != ERROR_SUCCESS)
    return fail(detail::systemError(detail::cannot("apagar", path), code));
  return {};
}

Expected<void> Folder::removeChild(std::string_view name) const {
  const std::string path = childPath(name);
  QN_FAULT_POINT(FaultOp::remove, path);
  HANDLE h = nullptr;
  if (DWORD code = whileHeld([&] {
        return openRelative(reinterpret_cast<HANDLE>(handle_), name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                            kShareAll, FILE_OPEN, 0, h);
      });
      code != ERROR_SUCCESS)
    return fail(detail::systemError(detail::cannot("apagar", path), code));
  Handle owned(h);
  DWORD attributes = 0;
  if (!attributesOf(h, attributes)) return fail(detail::lastError(detail::cannot("apagar", path)));
  bool reparse = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // Under Wine the handle is the link's target (a folder, for a link to one): deleting through it
  // would delete that.
  if (!reparse && underWine() && isLinkHandle(h, final_, name)) return fail(linkError(path));
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !reparse)
    return fail(detail::systemError(detail::cannot("apagar", path), kDirectoryNotSupported));
  if (DWORD code = whileHeld([&] { return deleteByHandle(h); }); code != ERROR_SUCCESS)
    return fail(detail::systemError(detail::cannot("apagar", path), code));
  return {};
}

Expected<void> Folder::removeFolder(std::string_view name) const {
  const std::string path = childPath(name);
  QN_FAULT_POINT(FaultOp::remove, path);
  HANDLE h = nullptr;
  if (DWORD code = openRelative(reinterpret_cast<HANDLE>(handle_), name, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                                FILE_OPEN, FILE_DIRECTORY_FILE, h);
      code != ERROR_SUCCESS)
    return fail(detail::systemError(detail::cannot("remover a pasta", path), code));
  Handle owned(h);
  if (isLinkHandle(h, final_, name)) return fail(linkError(path));
  FILE_DISPOSITION_INFO classic = {TRUE};
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic))
    return fail(detail::lastError(detail::cannot("remover a pasta", path)));
  return {};
}

Expected<std::vector<std::string>> Folder::list() const {
  std::vector<std::string> names;
  // 64 KiB of entries per call; the first call restarts the listing at the folder's start.
  std::vector<std::uint64_t> buffer(8 * 1024);
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(handle_), kind, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
      DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return fail(detail::systemError(detail::cannot("listar", path_), code));
    }
    kind = FileIdBothDirectoryInfo;
    const char* at = reinterpret_cast<const char*>(buffer.data());
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(narrow(name));
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

Expected<std::string> temporaryFolder() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return fail(detail::lastError("Não foi possível obter a pasta temporária"));
  // GetTempPathW ends with a separator; paths here never do, except a bare root.
  return cleanWindowsPath(narrow(std::wstring_view(buffer, n)));
}

}  // namespace qn
