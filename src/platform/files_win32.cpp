// Windows side of the files, standard streams and paths. Handles are created non-inheritable (no
// security attributes): only the process code hands a chosen handle to a child.
#include <windows.h>
#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/faults.h"
#include "platform/files_win32_internal.h"
#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace qn {

using detail::Handle;
using detail::infoFrom;
using detail::kDirectoryNotSupported;
using detail::narrow;
using detail::systemPath;
using detail::underWine;
using detail::wide;

namespace detail {
Expected<void> createOneFolder(const std::string& path, unsigned posixMode);
}  // namespace detail

namespace {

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

}  // namespace

// The path for a W call. The classic calls stop at MAX_PATH (248 for CreateDirectoryW) unless the
// path carries the \\?\ prefix, and this program does not rely on the system-wide long-path
// switch. The prefix also turns off the Win32 rewriting of "/", "." and "..", so the path is made
// full first. Paths that fit are passed untouched, keeping every Win32 nicety for the common case.
std::wstring detail::systemPath(const std::string& path) {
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

namespace {

Expected<void> writeAll(HANDLE h, std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return fail(detail::lastError(context));
    bytes.remove_prefix(written);
  }
  return {};
}

// The name the file system gives what path leads to, every link followed and without the
// extended-length prefix, into name; the error code when it cannot be opened or named.
DWORD finalName(const std::wstring& path, std::wstring& name) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened; no access rights are needed for the name,
  // so a file held open exclusively elsewhere can still be named.
  Handle h(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return GetLastError();
  std::wstring final = detail::dosFinalNameOf(h.get());
  if (final.empty()) return GetLastError();
  name = std::move(final);
  return ERROR_SUCCESS;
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



// GetFullPathNameW's answer for w: made full against the current folder, "." and ".." folded;
// empty when it fails (the last error says why).
std::wstring fullPathOf(const std::wstring& w) {
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  std::wstring full;
  // The current folder can change between the two calls; size again until the answer fits.
  while (n != 0) {
    full.assign(n, L'\0');
    n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n < full.size()) break;
  }
  full.resize(n);
  return full;
}

// The native spelling of a path for NtCreateFile: made full as Win32 does, then "\??\C:\..." or
// "\??\UNC\host\share\..."; empty when it cannot be made full.
std::wstring nativePath(const std::string& path) {
  std::wstring full = fullPathOf(wide(path));
  if (full.empty()) return {};
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return L"\\??\\" + full.substr(4);
  if (full.starts_with(L"\\\\")) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// File


Expected<File> File::open(const std::string& path, Mode mode, unsigned) {
  QN_REFUSE_NUL(path);
  if (mode == Mode::read) {
    // As every file below the game folder: an open never waits on another program's opportunistic
    // lock. The archive lies in the Downloads folder, where a sync client or a scanner may hold one
    // on it; CreateFileW would wait until that program lets go. Links are followed, as the user
    // names the file. A folder fails as a folder (STATUS_FILE_IS_A_DIRECTORY).
    std::wstring native = nativePath(path);
    if (native.empty()) return fail(detail::systemError(detail::cannot("abrir", path), ERROR_PATH_NOT_FOUND));
    HANDLE h = nullptr;
    if (DWORD code = detail::openNative(nullptr, std::move(native), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                        FILE_NON_DIRECTORY_FILE, h, true);
        code != ERROR_SUCCESS)
      return fail(detail::systemError(detail::cannot("abrir", path), code));
    File file;
    file.handle_ = reinterpret_cast<std::intptr_t>(h);
    file.path_ = path;
    return file;
  }
  if (mode != Mode::readHeld) QN_FAULT_POINT(FaultOp::create, path);
  DWORD access = GENERIC_READ;
  // A file being written may be read by others (a log viewer) but not written by them.
  DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case Mode::read:
      break;
    case Mode::readHeld:
      // Read sharing alone: a write, a rename or a delete (each needs its own sharing) fails while
      // this handle is open. Starting the file as a program only reads and maps it, so that works.
      share = FILE_SHARE_READ;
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

Expected<std::string> File::finalPath() const {
  std::wstring final = detail::dosFinalNameOf(reinterpret_cast<HANDLE>(handle_));
  if (final.empty()) return fail(detail::lastError(detail::cannot("acessar", path_)));
  return narrow(final);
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
  // Every reparse point counts as a link here, its tag unread: only tests and the fault hooks'
  // pause look at what this reports, never the program's own decisions, which read the tag from a
  // handle (Folder::describeChild).
  bool symlink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!symlink && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && underWine()) {
    std::wstring folder;
    if (finalName(systemPath(parentPath(path)), folder) == ERROR_SUCCESS)
      symlink = isWineFileLink(w, wide(joinPath({narrow(folder), baseName(path)})));
  }
  return infoFrom(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, symlink);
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
  std::wstring full = fullPathOf(wide(path));
  if (full.empty()) return fail(detail::lastError("Não foi possível obter o caminho completo de " + path));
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

// Calls visit(name) for every entry of a folder but "." and "..".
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
    visit(narrow(name));
  } while (FindNextFileW(search.get(), &data));
  if (DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES)
    return fail(detail::systemError(detail::cannot("listar", path), code));
  return {};
}

}  // namespace

Expected<std::vector<std::string>> listFolder(const std::string& path) {
  QN_REFUSE_NUL(path);
  std::vector<std::string> names;
  auto listed = forEachEntry(path, [&](std::string name) { names.push_back(std::move(name)); });
  if (!listed) return fail(listed.error());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------------------------
// Changes

Expected<void> detail::createProtectedFolder(const std::string& path) {
  QN_REFUSE_NUL(path);
  SecurityDescriptor descriptor;
  if (!descriptor.makeProtected()) return fail(detail::lastError(detail::cannot("criar a pasta", path)));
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

Expected<std::string> temporaryFolder() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return fail(detail::lastError("Não foi possível obter a pasta temporária"));
  // GetTempPathW ends with a separator; paths here never do, except a bare root.
  return cleanWindowsPath(narrow(std::wstring_view(buffer, n)));
}

}  // namespace qn