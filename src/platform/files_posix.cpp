// The native substitute for the Windows file calls. Every descriptor is opened with O_CLOEXEC: a
// child process must never inherit one of the program's files (on Windows handles are created
// non-inheritable for the same reason).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/faults.h"
#include "platform/files_posix_internal.h"
#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace qn {

namespace detail {
// Declared again because the definition below uses the qualified name, which needs an earlier
// declaration in the namespace. files.cpp carries its own copy; if the parameter types drift
// apart, the program no longer links.
Expected<void> createOneFolder(const std::string& path, unsigned posixMode);
}  // namespace detail

using detail::Descriptor;
using detail::infoFrom;
using detail::listDescriptor;

namespace {

struct DirectoryCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// realpath allocates its result with malloc, so it must go back through free, not delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// Makes one successful read, which may return fewer bytes than the buffer holds; 0 means the end.
// Callers that want everything must loop. A read interrupted by a signal is repeated.
Expected<std::size_t> readSome(int fd, std::span<char> buffer, std::string_view what) {
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(detail::lastError(detail::cannot("ler", what)));
  }
}

// write may accept only part of the bytes, so the rest is offered again: if 4 of 10 are taken, the
// view shrinks to the last 6. After an error, the parts already accepted stay written.
Expected<void> writeAll(int fd, std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(detail::lastError(context));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Takes ownership of the descriptor and closes it on every path: Descriptor holds it until
// fdopendir succeeds, then the DIR does. The caller must not close or use it afterwards.
Expected<std::vector<std::string>> detail::listDescriptor(int descriptor, const std::string& path) {
  Descriptor fd(descriptor);
  Directory dir(fdopendir(fd.get()));
  if (!dir) return fail(detail::lastError(detail::cannot("listar", path)));
  fd.release();  // the DIR owns it now
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Without this reset, an old errno value would turn a complete listing into a failure.
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(detail::lastError(detail::cannot("listar", path)));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // The system returns entries in no particular order; sorting by bytes makes the result
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------------------------
// File

Expected<File> File::open(const std::string& path, Mode mode, unsigned posixMode) {
  QN_REFUSE_NUL(path);
  const bool reading = mode == Mode::read || mode == Mode::readHeld;
  // Placed before the open, so a simulated failure neither creates a file nor empties an existing
  // one.
  if (!reading) QN_FAULT_POINT(FaultOp::create, path);
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::read:
    case Mode::readHeld:
      flags |= O_RDONLY;
      break;
    // O_EXCL makes an existing name an error instead of opening it. The unique-name helpers depend
    // on that to notice a clash and draw new digits.
    case Mode::createExclusive:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
    case Mode::createTruncate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    // Also refuses an existing name. O_APPEND sends each write to the current end of the file, and
    // O_WRONLY means the file cannot be read back through this handle.
    case Mode::createAppend:
      flags |= O_WRONLY | O_CREAT | O_EXCL | O_APPEND;
      break;
  }
  // Descriptor closes the file on the early returns below, until release() hands it to the File.
  // The mode matters only when a file is created, and the process umask still narrows it.
  Descriptor fd(::open(path.c_str(), flags, static_cast<mode_t>(posixMode)));
  if (fd.get() < 0) return fail(detail::lastError(detail::cannot("abrir", path)));
  if (reading) {
    // open() hands out a folder for reading; Windows refuses it, so the substitute does too.
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return fail(detail::lastError(detail::cannot("abrir", path)));
    if (S_ISDIR(st.st_mode)) return fail(detail::systemError(detail::cannot("abrir", path), EISDIR));
  }
  File file;
  file.handle_ = fd.release();
  file.path_ = path;
  return file;
}

Expected<std::size_t> File::read(std::span<char> buffer) {
  return readSome(static_cast<int>(handle_), buffer, path_);
}

// Reads at an absolute offset without moving the position that read() advances, so the two can be
// mixed. Like read(), it may return less than asked, and 0 at or past the end.
Expected<std::size_t> File::readAt(std::uint64_t offset, std::span<char> buffer) {
  for (;;) {
    ssize_t n = pread(static_cast<int>(handle_), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(detail::lastError(detail::cannot("ler", path_)));
  }
}

// Asks the open descriptor rather than the path, so the answer is about this file even if its name
// has since been moved or given to another.
Expected<PathInfo> File::describe() {
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0) return fail(detail::lastError(detail::cannot("acessar", path_)));
  PathInfo info;
  info.directory = S_ISDIR(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  info.size = static_cast<std::int64_t>(st.st_size);
  return info;
}

// Linux shows each open descriptor as a link in /proc/self/fd whose target is the file's present
// path, so a rename after opening is reflected. The path argument serves only the error text.
Expected<std::string> detail::descriptorPath(int descriptor, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
  std::array<char, 4096> name;
  ssize_t n = readlink(self.c_str(), name.data(), name.size());
  if (n < 0) return fail(detail::lastError(detail::cannot("acessar", path)));
  // readlink cuts a long target silently and adds no terminator. A completely full buffer may
  // therefore be a cut one and is refused: 4095 bytes pass, 4096 do not.
  if (static_cast<std::size_t>(n) == name.size())
    return fail(detail::systemError(detail::cannot("acessar", path), ENAMETOOLONG));
  return std::string(name.data(), static_cast<std::size_t>(n));
}

Expected<std::string> File::finalPath() const { return detail::descriptorPath(static_cast<int>(handle_), path_); }

Expected<void> File::write(std::string_view bytes) {
  // Fails before any byte is written, whereas a real error can come after part of the data.
  QN_FAULT_POINT(FaultOp::write, path_);
  return writeAll(static_cast<int>(handle_), bytes, detail::cannot("gravar", path_));
}

Expected<void> File::flush() {
  QN_FAULT_POINT(FaultOp::flush, path_);
  // write() only hands bytes to the system; fsync waits until they have been passed on to the
  // storage device.
  if (fsync(static_cast<int>(handle_)) != 0) return fail(detail::lastError(detail::cannot("gravar", path_)));
  return {};
}

Expected<void> File::close() {
  // Makes a second close harmless, including the one in the destructor. It returns ahead of the
  // fault point, so closing an already closed File does not use up an armed count.
  if (handle_ == kNone) return {};
  // Linux releases the descriptor even when close() reports EINTR; retrying could close a
  // descriptor another thread has just been given.
  int failed = ::close(static_cast<int>(std::exchange(handle_, kNone))) != 0 ? errno : 0;
  // A simulated failure comes after the real close: the descriptor is gone either way, as it is
  // when the system reports a close error.
  QN_FAULT_POINT(FaultOp::close, path_);
  // An interrupted close counts as success, because the descriptor has been released.
  if (failed != 0 && failed != EINTR)
    return fail(detail::systemError(detail::cannot("fechar", path_), static_cast<std::uint32_t>(failed)));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Standard streams

namespace {

class StandardInput final : public Reader {
 public:
  Expected<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      ssize_t n = ::read(0, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EBADF) return 0;  // started with standard input closed: nothing to read
      return fail(detail::lastError("Não foi possível ler a entrada padrão"));
    }
  }
};

}  // namespace

Reader& standardInput() {
  static StandardInput input;
  return input;
}

// Goes straight to descriptor 1 with no buffer of its own. Text still waiting in a stdio buffer
// would appear after these bytes, even if it was printed earlier.
Expected<void> writeStandardOutput(std::string_view bytes) {
  return writeAll(1, bytes, "Não foi possível escrever na saída padrão");
}

// ---------------------------------------------------------------------------------------------
// Paths

Expected<PathInfo> describePath(const std::string& path) {
  QN_REFUSE_NUL(path);
  struct stat st;
  // lstat describes a link itself, not its target, so a link to a folder is not reported as a
  // folder and a broken link still has a description.
  if (lstat(path.c_str(), &st) != 0) return fail(detail::lastError(detail::cannot("acessar", path)));
  return infoFrom(st);
}

// Follows links, unlike describePath: the result is about the target, and a broken link is an
// error.
Expected<PathInfo> statPath(const std::string& path) {
  QN_REFUSE_NUL(path);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return fail(detail::lastError(detail::cannot("acessar", path)));
  return infoFrom(st);
}

// Works on the text alone apart from asking for the current folder, so the path need not exist and
// links stay unresolved.
Expected<std::string> absolutePath(const std::string& path) {
  QN_REFUSE_NUL(path);
  if (!path.empty() && path[0] == '/') return cleanPosixPath(path);
  std::string cwd(PATH_MAX, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE)
      return fail(detail::lastError("Não foi possível obter o caminho completo de " + path));
    cwd.resize(cwd.size() * 2);
  }
  // The buffer is larger than the name getcwd wrote, so it is cut at the terminator; otherwise the
  // padding zeros would end up inside the joined path.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return joinPosixPath({cwd, path});
}

Expected<std::string> resolveLinks(const std::string& path) {
  QN_REFUSE_NUL(path);
  // realpath needs the whole path to exist. Passing null lets it allocate a result of the right
  // length.
  std::unique_ptr<char, FreeDeleter> resolved(realpath(path.c_str(), nullptr));
  if (!resolved) return fail(detail::lastError(detail::cannot("resolver", path)));
  return std::string(resolved.get());
}

Expected<std::vector<std::string>> listFolder(const std::string& path) {
  QN_REFUSE_NUL(path);
  // O_DIRECTORY makes anything but a folder fail here. A link to a folder is followed.
  // listDescriptor takes over the descriptor.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(detail::lastError(detail::cannot("listar", path)));
  return listDescriptor(fd, path);
}

// ---------------------------------------------------------------------------------------------
// Changes

Expected<void> detail::createOneFolder(const std::string& path, unsigned posixMode) {
  QN_REFUSE_NUL(path);
  // An existing name is an error, even when it is a folder. createUniqueFolder relies on this to
  // try another name.
  if (mkdir(path.c_str(), static_cast<mode_t>(posixMode)) != 0)
    return fail(detail::lastError(detail::cannot("criar a pasta", path)));
  return {};
}

Expected<void> createFolders(const std::string& path, unsigned posixMode) {
  QN_REFUSE_NUL(path);
  // Tries the deepest folder first and climbs only when a parent is missing. For /a/b/c with just
  // /a present, c fails with ENOENT, the recursive call makes b, and the second mkdir makes c.
  if (mkdir(path.c_str(), static_cast<mode_t>(posixMode)) == 0) return {};
  int code = errno;
  if (code == EEXIST) {
    struct stat st;
    // stat follows links, so a link to a folder is accepted. A file of that name falls through and
    // is reported with the EEXIST saved in code.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  } else if (code == ENOENT) {
    std::string parent = parentPath(path);
    // The parent of "/" is "/" itself; this test keeps the recursion from running forever.
    if (parent != path) {
      if (auto made = createFolders(parent, posixMode); !made) return made;
      // EEXIST is accepted because another process may have made the folder since the first
      // attempt.
      if (mkdir(path.c_str(), static_cast<mode_t>(posixMode)) == 0 || errno == EEXIST) return {};
      code = errno;
    }
  }
  return fail(detail::systemError(detail::cannot("criar a pasta", path), static_cast<std::uint32_t>(code)));
}

Expected<std::string> temporaryFolder() {
  auto value = environment("TMPDIR");
  if (!value || value->empty()) return std::string("/tmp");
  // A relative value would put the UI work folder and the staging folder below the current folder.
  if (!isAbsolutePath(*value))
    return fail(ErrorKind::invalid, "Pasta temporária inválida: \"" + *value + "\" não é um caminho absoluto.");
  return cleanPosixPath(*value);
}

}  // namespace qn
