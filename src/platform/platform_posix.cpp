// The native substitute for the Windows-only operations: locks, message box, shell, windows,
// environment and process facts.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/internal.h"
#include "platform/platform.h"

extern char** environ;

namespace qn {

// ---------------------------------------------------------------------------------------------
// Named locks: one lock file per name in a per-user runtime folder, held with flock. flock belongs
// to the open file description, so a second open in the same process fails like a second
// CreateMutexW, and the kernel frees it when the process dies however it ends.

namespace {

using detail::Descriptor;

std::string lockFolderPath() {
  if (auto runtime = environment("XDG_RUNTIME_DIR"); runtime && !runtime->empty())
    return *runtime + "/quenlor-locks";
  return "/tmp/quenlor-locks-" + std::to_string(getuid());
}

Error lockFolderRefused(const std::string& folder) {
  return Error(ErrorKind::other, "Pasta de travas recusada: " + folder +
                                     " precisa ser uma pasta do próprio usuário, com permissão 0700, e não um link.");
}

// The lock folder, opened. In a shared /tmp anyone can create quenlor-locks-<uid> before us, or put
// a link there: a folder of another user would let him hold or replace our locks, and a link would
// send our lock files wherever he likes. So the folder is opened without following a link and used
// only when it is this user's own with mode 0700; every file in it is then reached through this
// descriptor, never by its path again.
Expected<Descriptor> openLockFolder() {
  const std::string folder = lockFolderPath();
  bool created = mkdir(folder.c_str(), 0700) == 0;
  if (!created && errno != EEXIST)
    return fail(detail::lastError(detail::cannot("criar a pasta de travas", folder)));
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(lockFolderRefused(folder));
    return fail(detail::lastError(detail::cannot("abrir a pasta de travas", folder)));
  }
  // The umask may have taken bits off a folder made just now; one we did not make is never changed.
  if (created && fchmod(fd.get(), 0700) != 0)
    return fail(detail::lastError(detail::cannot("proteger a pasta de travas", folder)));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return fail(detail::lastError(detail::cannot("abrir a pasta de travas", folder)));
  if (st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) return fail(lockFolderRefused(folder));
  return fd;
}

// Opens a file below the lock folder (name, or "windows/" + name) with flags, following no link
// on the way.
Expected<Descriptor> openInLockFolder(const std::string& relative, int flags) {
  auto folder = openLockFolder();
  if (!folder) return fail(folder.error());
  Descriptor parent = std::move(*folder);
  std::string name = relative;
  if (auto slash = relative.find('/'); slash != std::string::npos) {
    Descriptor sub(::openat(parent.get(), relative.substr(0, slash).c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return fail(detail::lastError(detail::cannot("abrir", lockFolderPath() + "/" + relative)));
    parent = std::move(sub);
    name = relative.substr(slash + 1);
  }
  Descriptor fd(::openat(parent.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(detail::lastError(detail::cannot("abrir", lockFolderPath() + "/" + relative)));
  return fd;
}

}  // namespace


void NamedMutex::close() {
  if (handle_ != kNone) ::close(static_cast<int>(std::exchange(handle_, kNone)));
}

Expected<NamedMutex> createNamedMutex(const std::string& name) {
  std::string file = name;
  for (char& c : file)
    if (c == '\\' || c == '/') c = '_';
  auto folder = openLockFolder();
  if (!folder) return fail(folder.error());
  // A link planted under the lock file's name is refused (ELOOP), never followed.
  Descriptor fd(::openat(folder->get(), (file + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(detail::lastError(detail::cannot("criar a trava", name)));
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    if (code == EWOULDBLOCK) return fail(ErrorKind::alreadyOpen, "A trava " + name + " já existe.");
    return fail(detail::systemError(detail::cannot("obter a trava", name), static_cast<std::uint32_t>(code)));
  }
  return NamedMutex(fd.release());
}

// ---------------------------------------------------------------------------------------------
// Message box and shell

void messageBox(std::string_view text) {
  std::string line = "QUENLOR Launcher: ";
  line += text;
  line += '\n';
  (void)!::write(2, line.data(), line.size());
}

namespace {

// Starts program with args, waits, and returns its exit status, or -1 when it could not start.
int spawnAndWait(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::intptr_t shellExecute(const std::string& verb, const std::string& file, const std::string& parameters) {
  // The stand-in for the shell: "open" hands the target to xdg-open from PATH; "runas" runs the
  // file itself. Success maps to 33 and failure to 31 (no association), as the shell reports them.
  if (verb == "open") {
    auto opener = findInPath("xdg-open");
    if (!opener) return 31;
    return spawnAndWait(*opener, {file}) == 0 ? 33 : 31;
  }
  std::vector<std::string> args;
  if (!parameters.empty()) args.push_back(parameters);
  Command command{file, args, {}};
  return startDetached(command) ? 33 : 2;
}

// POSIX has no desktop shell running for another user: the stand-in opens as shellExecute does.
Expected<std::intptr_t> shellOpenAsDesktopUser(const std::string& target) { return shellExecute("open", target, ""); }

// There are no windows natively. A "window" is a small file named by its handle in the per-user
// runtime folder (next to the lock files), holding "<owner process id> <visible 0|1>"; whatever
// stands for the UI writes it, so tests can make a window hidden, visible, foreign or absent at
// will. A show request marks the window visible, as ShowWindow does, and appends a line to
// "<handle>.shown" so that the requests can be counted.
namespace {

std::string windowFile(std::uint64_t window) { return "windows/" + std::to_string(window); }

struct NativeWindow {
  std::uint32_t owner = 0;
  bool visible = false;
};

std::optional<NativeWindow> readWindow(std::uint64_t window) {
  if (window == 0) return std::nullopt;
  auto fd = openInLockFolder(windowFile(window), O_RDONLY);
  if (!fd) return std::nullopt;
  char text[256] = {};
  ssize_t n = ::read(fd->get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  unsigned long long owner = 0;
  int visible = 0;
  if (std::sscanf(text, "%llu %d", &owner, &visible) != 2) return std::nullopt;
  return NativeWindow{static_cast<std::uint32_t>(owner), visible != 0};
}

}  // namespace

std::uint32_t windowOwner(std::uint64_t window) {
  auto w = readWindow(window);
  return w ? w->owner : 0;
}

bool windowVisible(std::uint64_t window) {
  auto w = readWindow(window);
  return w && w->visible;
}

void showWindow(std::uint64_t window) {
  auto w = readWindow(window);
  if (!w) return;
  const std::string path = windowFile(window);
  if (auto shown = openInLockFolder(path + ".shown", O_WRONLY | O_CREAT | O_APPEND))
    (void)!::write(shown->get(), "SW_SHOW\n", 8);
  // Rewritten in place rather than through a temporary name and a rename: the folder is reached
  // only through descriptors, and the readers take the few bytes in one read.
  auto fd = openInLockFolder(path, O_WRONLY | O_TRUNC);
  if (!fd) return;
  std::string text = std::to_string(w->owner) + " 1\n";
  (void)!::write(fd->get(), text.data(), text.size());
}

// ---------------------------------------------------------------------------------------------
// Environment and process facts

std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void setEnvironment(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

Expected<std::string> ownExecutablePath() {
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return fail(detail::lastError("Não foi possível obter o caminho do executável"));
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::uint32_t ownProcessId() { return static_cast<std::uint32_t>(getpid()); }

Expected<std::string> systemFolder() {
  // The substitute keeps Windows' layout below a folder that SystemRoot names, so tests can put
  // stand-ins there; like GetSystemDirectoryW it never yields a path relative to the current folder.
  auto root = environment("SystemRoot");
  if (!root || !isAbsolutePath(*root))
    return fail(ErrorKind::notExist, "Pasta do sistema indisponível: SystemRoot está vazia ou não é um caminho absoluto.");
  return joinPath({*root, "System32"});
}

void hardenDllSearch() {}

bool runningElevated() { return geteuid() == 0; }

unsigned consoleCodePage() { return 65001; }

}  // namespace qn
