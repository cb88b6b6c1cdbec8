// Windows side of Folder, the open folder from which files are reached one name at a time. Handles
// are created non-inheritable (no security attributes), as in files_win32.cpp.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/faults.h"
#include "platform/files_win32_internal.h"
#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/reparse.h"
#include "platform/text.h"

namespace qn {

using detail::dosFinalNameOf;
using detail::Handle;
using detail::infoFrom;
using detail::kDirectoryNotSupported;
using detail::narrow;
using detail::systemPath;
using detail::underWine;
using detail::wide;
using detail::withoutExtendedPrefix;

// Every open relative to the folder's handle (NtCreateFile with a root directory) and
// with FILE_OPEN_REPARSE_POINT, so that a link is opened as itself and seen on the handle.

namespace {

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

// FILE_COMPLETE_IF_OPLOCKED and the success code it may give, missing from MinGW's headers.
constexpr ULONG kCompleteIfOplocked = 0x00000100;
constexpr NTSTATUS kOplockBreakInProgress = 0x00000108;
// How often, and how long apart, an open that met another program's opportunistic lock is tried.
constexpr int kOplockAttempts = 10;
constexpr DWORD kOplockPauseMs = 100;

}  // namespace

std::wstring detail::dosFinalNameOf(HANDLE h) {
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < final.size()) {
      final.resize(n);
      return withoutExtendedPrefix(std::move(final));
    }
    final.assign(n, L'\0');  // n counts the terminating zero when the buffer was too small
  }
}

DWORD detail::openNative(HANDLE root, std::wstring name, ACCESS_MASK access, ULONG share, ULONG disposition,
                         ULONG options, HANDLE& out, bool followReparse, PSECURITY_DESCRIPTOR security) {
  if (native().createFile == nullptr) return ERROR_PROC_NOT_FOUND;
  // The name's length in bytes is a 16-bit count: a longer name would wrap round and open its
  // own beginning ("dinput8.dll" followed by 32,768 other characters opens "dinput8.dll").
  if (name.size() > 0x7FFF) return ERROR_FILENAME_EXCED_RANGE;
  UNICODE_STRING text;
  text.Buffer = name.data();
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, security);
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

namespace {

// Opens name relative to the folder handle root (openNative). The handle is not inheritable (no
// OBJ_INHERIT) and synchronous; the name is looked up without regard to case, as Win32 does.
// What stands under the name is opened as itself (a link is not followed, a reparse point's own
// data is what a read sees) unless followReparse is set.
// A new object gets security, when given, at its creation.
DWORD openRelative(HANDLE root, std::string_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
                   ULONG options, HANDLE& out, bool followReparse = false, PSECURITY_DESCRIPTOR security = nullptr) {
  std::wstring w = wide(name);
  // A separator would reach past this folder; the walk above never passes one, but the seam
  // does not rely on it.
  if (w.empty() || w.find_first_of(L"\\/") != std::wstring::npos || w == L"." || w == L"..")
    return ERROR_INVALID_NAME;
  return detail::openNative(root, std::move(w), access, share, disposition, options, out, followReparse, security);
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

Expected<Folder> Folder::resolved() const {
  auto folder = duplicate();
  if (!folder) return folder;
  std::wstring final = dosFinalNameOf(reinterpret_cast<HANDLE>(handle_));
  if (final.empty()) return fail(detail::lastError(detail::cannot("abrir", path_)));
  folder->path_ = narrow(final);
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

Expected<Folder> Folder::createNewFolder(std::string_view name, unsigned, bool keepInPlace) const {
  std::string path = childPath(name);
  detail::SecurityDescriptor descriptor;
  if (runningElevated() && !descriptor.makeProtected())
    return fail(detail::lastError(detail::cannot("criar a pasta", path)));
  HANDLE h = nullptr;
  // FILE_CREATE makes the folder and opens it in one call: no other program can put its own
  // folder under the name between the two, and with keepInPlace the name cannot be taken away
  // from the first instant on: a rename or a deletion opens the folder with DELETE access, which an
  // open handle that does not share deletion refuses (FILE_LIST_DIRECTORY is data access, so the
  // handle takes part in the sharing check). The folder's children can still be made and removed.
  const ULONG share = keepInPlace ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : kShareAll;
  if (DWORD code = openRelative(reinterpret_cast<HANDLE>(handle_), name,
                                FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, share, FILE_CREATE,
                                FILE_DIRECTORY_FILE, h, false, descriptor.get());
      code != ERROR_SUCCESS)
    return fail(detail::systemError(detail::cannot("criar a pasta", path), code));
  Folder folder;
  folder.handle_ = reinterpret_cast<std::intptr_t>(h);
  folder.path_ = std::move(path);
  if (underWine()) folder.final_ = finalNameOf(h);
  QN_FAULT_POINT(FaultOp::folder, folder.path_);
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
  // Also a file only read for its digest is waited for while another program holds it: a
  // scanner's brief exclusive open must not make an intact file "alterado".
  if (DWORD code = whileHeld(open); code != ERROR_SUCCESS)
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
    if (DWORD code = whileHeld(reopen); code != ERROR_SUCCESS)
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

Expected<void> Folder::flushRename(File& file, std::string_view to) const {
  const std::string path = childPath(to);
  QN_FAULT_POINT(FaultOp::flush, path);
  // NTFS logs a rename together with the renamed file's own record, and a flush of the file's
  // handle commits the log up to that record: what MoveFileEx does after its rename with
  // MOVEFILE_WRITE_THROUGH. The folder's handle could not be flushed itself without write access
  // to the folder, which none of the program's folder handles has.
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(file.handle_)))
    return fail(detail::lastError(detail::cannot("gravar", path)));
  return {};
}

Expected<void> Folder::flushRemoval(std::string_view name) const {
  const std::string path = childPath(name);
  QN_FAULT_POINT(FaultOp::flush, path);
  // The deleted file's own handle is gone (without POSIX semantics the deletion happens only at
  // its close), and a read-only file could not have been opened for writing anyway: the folder,
  // whose index lost the name, is flushed instead, which NTFS and FAT do for a folder's handle that
  // may add files (FlushFileBuffers asks for write access, FILE_ADD_FILE for a folder). The
  // handle is reopened from this one, never by name, so it is the same folder whatever its name
  // leads to by now.
  HANDLE h = ReOpenFile(reinterpret_cast<HANDLE>(handle_), FILE_ADD_FILE | SYNCHRONIZE, kShareAll,
                        FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return fail(detail::lastError(detail::cannot("gravar", path)));
  Handle owned(h);
  if (!FlushFileBuffers(h)) return fail(detail::lastError(detail::cannot("gravar", path)));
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

}  // namespace qn
