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

std::string lockFolder() {
  if (auto runtime = environment("XDG_RUNTIME_DIR"); runtime && !runtime->empty())
    return *runtime + "/quenlor-locks";
  return "/tmp/quenlor-locks-" + std::to_string(getuid());
}

}  // namespace


void NamedMutex::close() {
  if (handle_ != kNone) ::close(static_cast<int>(std::exchange(handle_, kNone)));
}

Expected<NamedMutex> createNamedMutex(const std::string& name) {
  std::string folder = lockFolder();
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(detail::lastError(detail::cannot("criar a pasta de travas", folder)));
  std::string file = name;
  for (char& c : file)
    if (c == '\\' || c == '/') c = '_';
  std::string path = folder + "/" + file + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(detail::lastError(detail::cannot("criar a trava", name)));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return fail(ErrorKind::alreadyOpen, "A trava " + name + " já existe.");
    return fail(detail::systemError(detail::cannot("obter a trava", name), static_cast<std::uint32_t>(code)));
  }
  return NamedMutex(fd);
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

// There are no windows natively. A "window" is a small file named by its handle in the per-user
// runtime folder (next to the lock files), holding "<owner process id> <visible 0|1>"; whatever
// stands for the UI writes it, so tests can make a window hidden, visible, foreign or absent at
// will. A show request marks the window visible, as ShowWindow does, and appends a line to
// "<handle>.shown" so that the requests can be counted.
namespace {

std::string windowFile(std::uint64_t window) {
  return lockFolder() + "/windows/" + std::to_string(window);
}

struct NativeWindow {
  std::uint32_t owner = 0;
  bool visible = false;
};

std::optional<NativeWindow> readWindow(std::uint64_t window) {
  if (window == 0) return std::nullopt;
  auto text = readWholeFile(windowFile(window), 256);
  if (!text) return std::nullopt;
  unsigned long long owner = 0;
  int visible = 0;
  if (std::sscanf(text->c_str(), "%llu %d", &owner, &visible) != 2) return std::nullopt;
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
  std::string path = windowFile(window);
  int fd = ::open((path + ".shown").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, "SW_SHOW\n", 8);
    ::close(fd);
  }
  std::string text = std::to_string(w->owner) + " 1\n";
  std::string temp = path + ".new";
  fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (written) (void)::rename(temp.c_str(), path.c_str());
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

void hardenDllSearch() {}

unsigned consoleCodePage() { return 65001; }

}  // namespace qn
