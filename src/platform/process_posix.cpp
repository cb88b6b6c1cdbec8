// The native substitute for the processes: posix_spawn with chosen streams and environment,
// waiting, ending, and running tools found in PATH.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <string>
#include <vector>

#include "platform/internal.h"
#include "platform/platform.h"

extern char** environ;

namespace qn {

namespace {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// posix_spawn's two parameter objects, destroyed with their owner.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  // ownGroup: the child leads a new process group of its own, which its children join.
  explicit SpawnAttributes(bool ownGroup) {
    posix_spawnattr_init(&attributes_);
    // The child starts with every signal at its default and none blocked, whatever the caller
    // ignored (SIGPIPE, typically) or blocked.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownGroup) {
      posix_spawnattr_setpgroup(&attributes_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes_, flags);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Closes every descriptor above the standard three in the child: the counterpart of the Windows
// handle list, for descriptors some other part of the process opened without O_CLOEXEC.
void closeOthers(FileActions& actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#else
  (void)actions;
#endif
}

Expected<void> checkVariableName(const std::string& name) {
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos)
    return fail(ErrorKind::invalid, "Nome de variável de ambiente inválido: " + name);
  return {};
}

// The whole current environment with the added variables applied in order; names are compared
// exactly, as the native system does.
Expected<std::vector<std::string>> environmentWith(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : added) {
    if (auto ok = checkVariableName(name); !ok) return fail(ok.error());
    std::erase_if(entries, [&](const std::string& e) { return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '='; });
    entries.push_back(name + "=" + value);
  }
  return entries;
}

// A null-ended array of pointers into strings that outlive it.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> argumentsOf(const Command& command) {
  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  return argv;
}

Expected<pid_t> spawn(const Command& command, const std::vector<std::string>& environment, FileActions& actions,
                      std::string_view context, bool ownGroup = false) {
  if (auto refused = detail::refuseProgram(command)) return fail(refused->wrapped(std::string(context) + ": "));
  SpawnAttributes attributes(ownGroup);
  auto argv = argumentsOf(command);
  auto argp = pointers(argv);
  auto envp = pointers(environment);
  pid_t pid = 0;
  int code = posix_spawn(&pid, command.program.c_str(), actions.get(), attributes.get(), argp.data(), envp.data());
  if (code != 0) return fail(detail::systemError(context, static_cast<std::uint32_t>(code)));
  return pid;
}

// Waits for a child without collecting it, so its id stays ours (and kill stays safe) until the
// Process object goes; the exit status of a child ended by a signal is 128 + the signal, as shells
// report it.
Expected<std::uint32_t> waitExit(pid_t pid, bool collect) {
  siginfo_t info{};
  int options = WEXITED | (collect ? 0 : WNOWAIT);
  while (waitid(P_PID, static_cast<id_t>(pid), &info, options) != 0) {
    if (errno != EINTR) return fail(detail::lastError("Não foi possível esperar o processo " + std::to_string(pid)));
  }
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  return static_cast<std::uint32_t>(128 + info.si_status);
}

Error noProcess() { return Error(ErrorKind::invalid, "Nenhum processo foi iniciado."); }

// Collects the child if it has ended. One still running is left alone, as on Windows: it becomes a
// zombie of ours when it ends, until this process ends and init collects it.
void collectIfEnded(std::intptr_t handle) {
  int status = 0;
  while (waitpid(static_cast<pid_t>(handle), &status, WNOHANG) < 0 && errno == EINTR) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Process

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) collectIfEnded(handle_);
    handle_ = std::exchange(other.handle_, kNone);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Process::~Process() {
  if (handle_ != kNone) collectIfEnded(handle_);
}

Expected<std::uint32_t> Process::wait() {
  if (handle_ == kNone) return fail(noProcess());
  return waitExit(static_cast<pid_t>(handle_), false);
}

Expected<bool> Process::ended() {
  if (handle_ == kNone) return fail(noProcess());
  siginfo_t info{};
  // WNOWAIT leaves the child uncollected, so that its id is not reused before wait or the end.
  while (waitid(P_PID, static_cast<id_t>(handle_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return fail(detail::lastError("Não foi possível esperar o processo " + std::to_string(id_)));
  }
  return info.si_pid != 0;
}

Expected<void> Process::kill() {
  if (handle_ == kNone) return fail(noProcess());
  // The child is not collected before the Process goes, so the id cannot have been reused.
  if (::kill(static_cast<pid_t>(handle_), SIGKILL) != 0)
    return fail(detail::lastError("Não foi possível encerrar o processo " + std::to_string(id_)));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Starting

Expected<Process> startProcess(const Command& command, const File* output) {
  const std::string context = "Não foi possível iniciar " + command.program;
  if (output != nullptr && !output->isOpen())
    return fail(ErrorKind::invalid, context + ": o arquivo de saída não está aberto.");
  auto environment = environmentWith(command.addedEnvironment);
  if (!environment) return fail(environment.error().wrapped(context + ": "));
  FileActions actions;
  // The outputs first: if the file happened to be descriptor 0, opening /dev/null there first
  // would lose it.
  if (output != nullptr) {
    int fd = static_cast<int>(output->nativeHandle());
    posix_spawn_file_actions_adddup2(actions.get(), fd, 1);
    posix_spawn_file_actions_adddup2(actions.get(), fd, 2);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
  }
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  closeOthers(actions);
  auto pid = spawn(command, *environment, actions, context);
  if (!pid) return fail(pid.error());
  Process p;
  p.handle_ = *pid;
  p.id_ = static_cast<std::uint32_t>(*pid);
  return p;
}

// Detaching by a double fork: an intermediate child starts the real one and ends at once, so we
// collect the intermediate right away and the real child belongs to init (or the nearest
// subreaper), which collects it when it ends; no zombie stays behind in this process.
// posix_spawn's POSIX_SPAWN_SETSID gives a new session but leaves the child ours to collect.
// Between fork and exec only async-signal-safe calls are made, since other threads may hold
// locks at the moment of the fork; everything is prepared before. A close-on-exec pipe reports an
// exec failure back: it reads as end-of-file when exec succeeded, or carries the errno.
Expected<void> startDetached(const Command& command) {
  const std::string context = "Não foi possível iniciar " + command.program;
  if (auto refused = detail::refuseProgram(command)) return fail(refused->wrapped(context + ": "));
  auto argv = argumentsOf(command);
  auto argp = pointers(argv);
  const char* program = command.program.c_str();

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(detail::lastError(context));
  Fd reader(fds[0]);
  Fd writer(fds[1]);

  pid_t middle = fork();
  if (middle < 0) return fail(detail::lastError(context));
  if (middle == 0) {
    int w = writer.get();
    pid_t child = fork();
    if (child < 0) {
      int code = errno;
      (void)!::write(w, &code, sizeof code);
      _exit(1);
    }
    if (child == 0) {
      setsid();
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) ::close(null);
      }
      // Everything else this process had open is closed by exec; the report pipe among them.
      syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
      execve(program, argp.data(), environ);
      int code = errno;
      (void)!::write(w, &code, sizeof code);
      _exit(127);
    }
    _exit(0);
  }
  writer.reset();
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int code = 0;
  ssize_t n;
  while ((n = ::read(reader.get(), &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof code)) return fail(detail::systemError(context, static_cast<std::uint32_t>(code)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(ErrorKind::other, context + ": o processo intermediário falhou.");
  return {};
}

// ---------------------------------------------------------------------------------------------
// Tools in PATH

Expected<std::string> findInPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos)
    return fail(ErrorKind::invalid, "Nome de programa inválido: " + name);
  // Only absolute entries: an empty entry or "." would mean the current folder, as a relative one
  // means some folder below it.
  std::string path = environment("PATH").value_or("");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string entry = path.substr(start, end - start);
    start = end + 1;
    if (entry.empty() || entry.front() != '/') continue;
    if (entry.back() != '/') entry += '/';
    std::string candidate = entry + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return fail(ErrorKind::notExist, name + " não foi encontrado em nenhuma pasta do PATH.", ENOENT);
}

Expected<std::string> runTool(const std::string& name, const std::vector<std::string>& args,
                              const std::optional<std::pair<std::string, std::string>>& variable,
                              std::chrono::milliseconds limit) {
  const std::string context = "Não foi possível executar " + name;
  auto program = findInPath(name);
  if (!program) return fail(program.error().wrapped(context + ": "));
  std::vector<std::pair<std::string, std::string>> added;
  if (variable) added.push_back(*variable);
  auto environment = environmentWith(added);
  if (!environment) return fail(environment.error().wrapped(context + ": "));

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(detail::lastError(context));
  Fd reader(fds[0]);
  Fd writer(fds[1]);
  FileActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), writer.get(), 1);  // dup2 drops close-on-exec
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  closeOthers(actions);
  Command command{*program, args, {}};
  // In a process group of its own, which its children join: whatever the tool leaves behind ends
  // with it, as the job object does on Windows. Its id stays ours until the tool is collected at the
  // very end, so the group's id cannot name anybody else's group.
  auto pid = spawn(command, *environment, actions, context, true);
  if (!pid) return fail(pid.error());
  // Our copy of the writing end must go, or the read below never sees the end of the output.
  writer.reset();
  bool groupEnded = false;
  auto endGroup = [&] {
    if (!groupEnded) ::kill(-*pid, SIGKILL);
    groupEnded = true;
  };
  // Whether the tool itself has ended (not collected).
  auto toolEnded = [&] {
    for (;;) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0) return info.si_pid != 0;
      if (errno != EINTR) return true;
    }
  };

  // Read to the end before waiting: a child that fills the pipe blocks until it is drained. The
  // whole run is bounded: a tool that neither ends nor closes its output is killed at the limit.
  // A child the tool left holding the output open would keep the end from coming: once the tool
  // has ended its group is ended, and what is left in the pipe is read to its end.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output;
  std::array<char, 64 * 1024> buffer;
  int readError = 0;
  bool late = false;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{reader.get(), POLLIN, 0};
    int polled = left.count() <= 0 ? 0 : ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0 && std::chrono::steady_clock::now() < deadline) {
      if (!groupEnded && toolEnded()) endGroup();
      continue;
    }
    if (polled == 0) {
      late = true;
      endGroup();
      break;
    }
    ssize_t got = ::read(reader.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      readError = errno;
      break;
    }
    if (got == 0) break;
    output.append(buffer.data(), static_cast<std::size_t>(got));
  }
  // Closing our end first lets a child still writing fail and end, so the wait cannot hang.
  reader.reset();
  if (!late) {
    // Output closed early: the end itself is bounded by what is left of the limit.
    for (;;) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (info.si_pid != 0) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        late = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Every way out ends the group (the tool with it when it is late) before the tool is collected.
  endGroup();
  auto code = waitExit(*pid, true);
  if (late) return fail(detail::toolTimedOut(name, limit));
  if (readError != 0)
    return fail(detail::systemError("Não foi possível ler a saída de " + name, static_cast<std::uint32_t>(readError)));
  if (!code) return fail(code.error());
  if (*code != 0) return fail(ErrorKind::exitCode, name + " terminou com código " + std::to_string(*code), *code);
  return output;
}

}  // namespace qn
