// The native substitute for Folder, the open folder from which files are reached one name at a time.
// Every descriptor is opened with O_CLOEXEC, as in files_posix.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/faults.h"
#include "platform/files_posix_internal.h"
#include "platform/internal.h"
#include "platform/platform.h"

namespace qn {

using detail::Descriptor;
using detail::infoFrom;
using detail::listDescriptor;

// Every call relative to the folder's descriptor, none following a link.

namespace {

Error linkError(const std::string& path) {
  return Error(ErrorKind::link, "Link ou reparse point bloqueado: " + path);
}

// Why an open of a child with O_NOFOLLOW failed: ELOOP (or ENOTDIR for O_DIRECTORY) is how Linux
// says a link stands there, and fstatat tells that apart from a real fault.
Error openError(int folder, std::string_view name, const std::string& path, int code) {
  if (code == ELOOP || code == ENOTDIR || code == EMLINK) {
    struct stat st;
    if (fstatat(folder, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return linkError(path);
  }
  return detail::systemError(detail::cannot("abrir", path), static_cast<std::uint32_t>(code));
}

// The refusal of a child name that is no single path element: a "/" would reach past this folder
// and a NUL would cut the name short at the system call, so that another name is acted on. The
// Windows side's native open refuses the same names.
std::optional<Error> badChildName(std::string_view name, const std::string& path) {
  if (detail::nulInPath(name)) return Error(ErrorKind::invalid, "Caminho inválido: " + path);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return Error(ErrorKind::invalid, "Caminho inválido: " + path);
  return std::nullopt;
}

}  // namespace

// Returns the refusal of a child name that is no single element.
#define QN_REFUSE_CHILD(name, path)                                   \
  do {                                                                \
    if (auto qnBad = badChildName((name), (path))) return fail(*qnBad); \
  } while (false)

Folder::~Folder() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

Expected<Folder> Folder::open(const std::string& path) {
  QN_REFUSE_NUL(path);
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(detail::lastError(detail::cannot("abrir", path)));
  Folder folder;
  folder.handle_ = fd.release();
  folder.path_ = path;
  return folder;
}

Expected<Folder> Folder::openExact(const std::string& path) {
  QN_REFUSE_NUL(path);
  if (!isAbsolutePath(path)) return fail(detail::systemError(detail::cannot("abrir", path), ENOENT));
  // From the root down, each element opened below the one before it and never through a link.
  Descriptor fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(detail::lastError(detail::cannot("abrir", path)));
  std::string reached;
  for (std::size_t start = 1; start < path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string element = path.substr(start, slash - start);
    start = slash + 1;
    if (element.empty() || element == ".") continue;
    reached += "/" + element;
    // ".." would climb back out of what was checked; the paths given here are already clean.
    if (element == "..") return fail(detail::systemError(detail::cannot("abrir", path), EINVAL));
    int next = openat(fd.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int code = errno;
      if (openError(fd.get(), element, reached, code).kind() == ErrorKind::link) return fail(linkError(path));
      return fail(detail::systemError(detail::cannot("abrir", path), static_cast<std::uint32_t>(code)));
    }
    fd = Descriptor(next);
  }
  Folder folder;
  folder.handle_ = fd.release();
  folder.path_ = path;
  return folder;
}

Expected<Folder> Folder::duplicate() const {
  int fd = fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(detail::lastError(detail::cannot("abrir", path_)));
  Folder folder;
  folder.handle_ = fd;
  folder.path_ = path_;
  return folder;
}

Expected<Folder> Folder::resolved() const {
  auto folder = duplicate();
  if (!folder) return folder;
  auto name = detail::descriptorPath(static_cast<int>(handle_), path_);
  if (!name) return fail(name.error());
  folder->path_ = std::move(*name);
  return folder;
}

Expected<Folder> Folder::openFolder(std::string_view name) const {
  std::string path = childPath(name);
  QN_REFUSE_CHILD(name, path);
  int fd = openat(static_cast<int>(handle_), std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(openError(static_cast<int>(handle_), name, path, errno));
  Folder folder;
  folder.handle_ = fd;
  folder.path_ = std::move(path);
  return folder;
}

Expected<Folder> Folder::createFolder(std::string_view name, unsigned posixMode) const {
  QN_REFUSE_CHILD(name, childPath(name));
  if (mkdirat(static_cast<int>(handle_), std::string(name).c_str(), static_cast<mode_t>(posixMode)) != 0 &&
      errno != EEXIST)
    return fail(detail::lastError(detail::cannot("criar a pasta", childPath(name))));
  return openFolder(name);
}

// POSIX cannot make a folder and open it in one call: it is opened right after, never through a
// link, and must be a folder of this user with no more rights than it was made with. keepInPlace
// has no POSIX counterpart: an open folder can always be renamed.
Expected<Folder> Folder::createNewFolder(std::string_view name, unsigned posixMode, bool) const {
  std::string path = childPath(name);
  QN_REFUSE_CHILD(name, path);
  if (mkdirat(static_cast<int>(handle_), std::string(name).c_str(), static_cast<mode_t>(posixMode)) != 0)
    return fail(detail::lastError(detail::cannot("criar a pasta", path)));
  auto folder = openFolder(name);
  if (!folder) return folder;
  struct stat st;
  if (fstat(static_cast<int>(folder->handle_), &st) != 0) return fail(detail::lastError(detail::cannot("abrir", path)));
  if (st.st_uid != geteuid() || (st.st_mode & 0777 & ~static_cast<mode_t>(posixMode)) != 0)
    return fail(ErrorKind::other, detail::cannot("abrir", path) + ": a pasta foi trocada por outra");
  QN_FAULT_POINT(FaultOp::folder, folder->path_);
  return folder;
}

Expected<File> Folder::openFile(std::string_view name, bool) const {
  std::string path = childPath(name);
  QN_REFUSE_CHILD(name, path);
  // O_NONBLOCK: a FIFO planted under the name must not hang the open; nothing here reads a pipe.
  Descriptor fd(openat(static_cast<int>(handle_), std::string(name).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(openError(static_cast<int>(handle_), name, path, errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return fail(detail::lastError(detail::cannot("abrir", path)));
  if (!S_ISREG(st.st_mode))
    return fail(detail::systemError(detail::cannot("abrir", path), S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  File file;
  file.handle_ = fd.release();
  file.path_ = std::move(path);
  return file;
}

Expected<File> Folder::createFile(std::string_view name, unsigned posixMode) const {
  std::string path = childPath(name);
  QN_REFUSE_CHILD(name, path);
  QN_FAULT_POINT(FaultOp::create, path);
  // O_EXCL never follows a link: a dangling one planted under the name fails with EEXIST too.
  int fd = openat(static_cast<int>(handle_), std::string(name).c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(posixMode));
  if (fd < 0) return fail(detail::lastError(detail::cannot("abrir", path)));
  File file;
  file.handle_ = fd;
  file.path_ = std::move(path);
  return file;
}

Expected<PathInfo> Folder::describeChild(std::string_view name) const {
  QN_REFUSE_CHILD(name, childPath(name));
  struct stat st;
  if (fstatat(static_cast<int>(handle_), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(detail::lastError(detail::cannot("acessar", childPath(name))));
  return infoFrom(st);
}

Expected<void> Folder::renameOpen(File& file, std::string_view from, std::string_view to) const {
  return renameHandle(file, from, to, false);
}

Expected<void> Folder::renameOpenOver(File& file, std::string_view from, std::string_view to) const {
  return renameHandle(file, from, to, true);
}

Expected<void> Folder::renameHandle(File&, std::string_view from, std::string_view to, bool replace) const {
  const std::string path = childPath(from);
  QN_REFUSE_CHILD(from, path);
  QN_REFUSE_CHILD(to, childPath(to));
  QN_FAULT_POINT(FaultOp::rename, path);
  // RENAME_NOREPLACE: a file that appeared under the name meanwhile is never written over. When it
  // replaces, rename takes a link standing under the name away itself, never its target.
  if (renameat2(static_cast<int>(handle_), std::string(from).c_str(), static_cast<int>(handle_),
                std::string(to).c_str(), replace ? 0u : RENAME_NOREPLACE) != 0)
    return fail(detail::lastError(detail::cannot("renomear", path + " para " + childPath(to))));
  return {};
}

Expected<void> Folder::flushRename(File&, std::string_view to) const {
  const std::string path = childPath(to);
  QN_REFUSE_CHILD(to, path);
  QN_FAULT_POINT(FaultOp::flush, path);
  // A rename changes the folder, not the file: only a sync of the folder writes its new entry.
  if (fsync(static_cast<int>(handle_)) != 0) return fail(detail::lastError(detail::cannot("gravar", path)));
  return {};
}

Expected<void> Folder::flushRemoval(std::string_view name) const {
  const std::string path = childPath(name);
  QN_REFUSE_CHILD(name, path);
  QN_FAULT_POINT(FaultOp::flush, path);
  // As for a rename: the deletion changed the folder, and only a sync of the folder writes it.
  if (fsync(static_cast<int>(handle_)) != 0) return fail(detail::lastError(detail::cannot("gravar", path)));
  return {};
}

Expected<void> Folder::removeOpen(File& file, std::string_view name) const {
  const std::string path = childPath(name);
  QN_REFUSE_CHILD(name, path);
  QN_FAULT_POINT(FaultOp::remove, path);
  // POSIX deletes names, not open files: the name is checked to still stand for the open file
  // (same device and inode, and no link) right before it is unlinked from this folder.
  struct stat open, named;
  if (fstat(static_cast<int>(file.handle_), &open) != 0) return fail(detail::lastError(detail::cannot("apagar", path)));
  if (fstatat(static_cast<int>(handle_), std::string(name).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(detail::lastError(detail::cannot("apagar", path)));
  if (S_ISLNK(named.st_mode)) return fail(linkError(path));
  if (open.st_dev != named.st_dev || open.st_ino != named.st_ino)
    return fail(ErrorKind::other, detail::cannot("apagar", path) + ": o arquivo foi trocado por outro");
  if (unlinkat(static_cast<int>(handle_), std::string(name).c_str(), 0) != 0)
    return fail(detail::lastError(detail::cannot("apagar", path)));
  return {};
}

Expected<void> Folder::removeChild(std::string_view name) const {
  const std::string path = childPath(name);
  QN_REFUSE_CHILD(name, path);
  QN_FAULT_POINT(FaultOp::remove, path);
  // unlinkat without AT_REMOVEDIR refuses a folder (EISDIR) and takes a link itself away.
  if (unlinkat(static_cast<int>(handle_), std::string(name).c_str(), 0) != 0)
    return fail(detail::lastError(detail::cannot("apagar", path)));
  return {};
}

Expected<void> Folder::removeFolder(std::string_view name) const {
  const std::string path = childPath(name);
  QN_REFUSE_CHILD(name, path);
  QN_FAULT_POINT(FaultOp::remove, path);
  // AT_REMOVEDIR on a link fails with ENOTDIR: the link's target is never removed.
  if (unlinkat(static_cast<int>(handle_), std::string(name).c_str(), AT_REMOVEDIR) != 0)
    return fail(detail::lastError(detail::cannot("remover a pasta", path)));
  return {};
}

Expected<std::vector<std::string>> Folder::list() const {
  // The listing needs a descriptor of its own: a dup would share this one's read position, so
  // the folder is opened afresh as "." of itself, which is the same folder whatever its name now.
  int fd = openat(static_cast<int>(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(detail::lastError(detail::cannot("listar", path_)));
  return listDescriptor(fd, path_);
}

}  // namespace qn
