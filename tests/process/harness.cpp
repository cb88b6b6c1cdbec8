#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace qt {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

std::string requiredVariable(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') die(std::string(name) + " is not set");
  return v;
}

std::string optionalVariable(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Child

struct Child::State {
  pid_t pid = -1;
  int input = -1;
  std::mutex mutex;
  std::condition_variable changed;
  std::string out, err;
  std::size_t consumed = 0;  // bytes of out already returned by readLine
  bool outClosed = false, errClosed = false;
  std::optional<int> status;
  std::thread outReader, errReader;
};

Child::~Child() {
  if (!state) return;
  if (!state->status) {
    ::kill(state->pid, SIGKILL);
    wait(10s);
  }
  closeInput();
  state->outReader.detach();
  state->errReader.detach();
}

void Child::write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(state->input, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void Child::closeInput() {
  if (state->input >= 0) ::close(std::exchange(state->input, -1));
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds limit) {
  std::unique_lock lock(state->mutex);
  std::optional<std::string> line;
  state->changed.wait_for(lock, limit, [&] {
    auto nl = state->out.find('\n', state->consumed);
    if (nl != std::string::npos) {
      line = state->out.substr(state->consumed, nl - state->consumed);
      state->consumed = nl + 1;
      return true;
    }
    return state->outClosed;
  });
  if (line && !line->empty() && line->back() == '\r') line->pop_back();
  return line;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!state->status) {
    int status = 0;
    pid_t r = waitpid(state->pid, &status, WNOHANG);
    if (r == state->pid) {
      state->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  // Everything the program wrote is in the pipes once it has ended, but under Wine the server keeps
  // its own copy of the descriptors for a while, so the pipes may not close for seconds. Read until
  // they close or stay quiet.
  std::unique_lock lock(state->mutex);
  auto quietSince = std::make_pair(state->out.size(), state->err.size());
  for (int i = 0; i < 50 && !(state->outClosed && state->errClosed); ++i) {
    state->changed.wait_for(lock, 100ms, [&] { return state->outClosed && state->errClosed; });
    auto now = std::make_pair(state->out.size(), state->err.size());
    if (now == quietSince && i >= 1) break;
    quietSince = now;
  }
  return state->status;
}

void Child::kill() { ::kill(state->pid, SIGKILL); }

std::string Child::output() {
  std::lock_guard lock(state->mutex);
  return state->out;
}

std::string Child::errors() {
  std::lock_guard lock(state->mutex);
  // glibc's loader sometimes reports this while the wine64 process itself exits (seen with Wine 8
  // on Debian 12); it comes from Wine's Unix side, never from the program under test.
  static const std::string kWineExitNoise =
      "Inconsistency detected by ld.so: dl-fini.c: 87: _dl_fini: Assertion `ns != LM_ID_BASE || i == nloaded' failed!\n";
  std::string err = state->err;
  for (auto at = err.find(kWineExitNoise); at != std::string::npos; at = err.find(kWineExitNoise))
    err.erase(at, kWineExitNoise.size());
  return err;
}

namespace {

// Starts argv with the environment env and pipes on its three standard streams.
std::unique_ptr<Child> spawnChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                  const std::string& folder = {}) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Under Wine the Unix current folder becomes the Windows program's, seen through drive Z:.
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto child = std::make_unique<Child>();
  child->state = std::make_shared<Child::State>();
  int rc = posix_spawn(&child->state->pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) die("cannot start " + argv[0]);
  child->state->input = in[1];
  // The test must not die of SIGPIPE when a program ends before reading its input.
  signal(SIGPIPE, SIG_IGN);
  auto reader = [s = child->state](int fd, bool isErr) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      std::lock_guard lock(s->mutex);
      if (n <= 0) {
        (isErr ? s->errClosed : s->outClosed) = true;
        s->changed.notify_all();
        break;
      }
      (isErr ? s->err : s->out).append(buffer, static_cast<std::size_t>(n));
      s->changed.notify_all();
    }
    ::close(fd);
  };
  child->state->outReader = std::thread(reader, out[0], false);
  child->state->errReader = std::thread(reader, err[0], true);
  return child;
}

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// Runs a command to its end and returns its standard output; fails the test on a non-zero status.
std::string runToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds limit = 120s) {
  auto child = spawnChild(argv, env);
  child->closeInput();
  auto status = child->wait(limit);
  if (!status) die("timed out: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : ""));
  if (*status != 0) die(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed: " + child->errors());
  return child->output();
}

std::string makeRoot() {
  std::string pattern = (fs::temp_directory_path() / "quenlor-process-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  return pattern;
}

// The PowerShell stand-in: QN_POWERSHELL, else the helper built beside the lock holder.
std::string standInPath(const std::string& lockHolder, const char* name) {
  const char* v = std::getenv("QN_POWERSHELL");
  if (v != nullptr && *v != '\0') return v;
  return (fs::path(lockHolder).parent_path() / name).string();
}

// Copies the PowerShell stand-in to systemRoot's System32\WindowsPowerShell\v1.0\powershell.exe.
std::string installPowerShell(const std::string& standIn, const fs::path& systemRoot, const std::string& system32) {
  fs::path folder = systemRoot / system32 / "WindowsPowerShell" / "v1.0";
  fs::create_directories(folder);
  fs::copy_file(standIn, folder / "powershell.exe", fs::copy_options::overwrite_existing);
  fs::permissions(folder / "powershell.exe", fs::perms::owner_all, fs::perm_options::add);
  return (folder / "powershell.exe").string();
}

// ---------------------------------------------------------------------------------------------
// Native runner

class NativeRunner : public Runner {
 public:
  NativeRunner() {
    product = requiredVariable("QN_PRODUCT");
    lockHolder = requiredVariable("QN_LOCK_HOLDER");
    powershell = standInPath(lockHolder, "qn-powershell");
    testProduct = requiredVariable("QN_TEST_PRODUCT");
    testArchive = requiredVariable("QN_TEST_ARCHIVE");
    nextProduct = optionalVariable("QN_NEXT_PRODUCT");
    nextArchive = optionalVariable("QN_NEXT_ARCHIVE");
    toolStandIn = (fs::path(lockHolder).parent_path() / "qn-tool").string();
    root = makeRoot();
    // Locks (and the substitute's windows) live in the runtime folder: a private one keeps
    // parallel runs apart.
    runtime_ = root + "/runtime";
    fs::create_directories(runtime_);
    systemRoot_ = root + "/Windows";
    installedPowerShell = installPowerShell(powershell, systemRoot_, "System32");
    temp_ = root + "/tmp";
    fs::create_directories(temp_);
  }
  ~NativeRunner() override { fs::remove_all(root); }

  std::string name() const override { return "native"; }

  std::unique_ptr<Child> start(const Launch& launch) override {
    auto env = currentEnvironment();
    env["XDG_RUNTIME_DIR"] = runtime_;
    env["SystemRoot"] = systemRoot_;
    env["TMPDIR"] = temp_;
    for (const auto& [k, v] : launch.set) env[k] = v;
    for (const auto& k : launch.unset) env.erase(k);
    std::vector<std::string> argv{launch.program.empty() ? product : launch.program};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    return spawnChild(argv, env, launch.folder);
  }

  std::string seen(const std::string& linuxPath) const override { return linuxPath; }

  std::optional<std::string> messageBox(Child& child, std::chrono::milliseconds limit) override {
    if (!child.wait(limit)) return std::nullopt;
    const std::string prefix = "QUENLOR Launcher: ";
    std::string err = child.errors();
    auto at = err.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    std::string text = err.substr(at + prefix.size());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  std::string runtime_, systemRoot_, temp_;
};

// ---------------------------------------------------------------------------------------------
// Wine runner

class WineRunner : public Runner {
 public:
  WineRunner() {
    product = requiredVariable("QN_PRODUCT");
    lockHolder = requiredVariable("QN_LOCK_HOLDER");
    starter_ = requiredVariable("QN_STARTER");
    msgbox_ = requiredVariable("QN_MSGBOX");
    powershell = standInPath(lockHolder, "qn-powershell.exe");
    testProduct = requiredVariable("QN_TEST_PRODUCT");
    testArchive = requiredVariable("QN_TEST_ARCHIVE");
    nextProduct = optionalVariable("QN_NEXT_PRODUCT");
    nextArchive = optionalVariable("QN_NEXT_ARCHIVE");
    toolStandIn = (fs::path(lockHolder).parent_path() / "qn-tool.exe").string();
    if (std::getenv("DISPLAY") == nullptr) die("the Wine runner needs a display: run under xvfb-run");
    root = makeRoot();
    env_ = currentEnvironment();
    env_["WINEPREFIX"] = prefix();
    env_["WINEDEBUG"] = "-all";
    // Wine takes Unix arguments and file names in the locale's character set.
    env_["LC_ALL"] = "C.UTF-8";
    env_["LANG"] = "C.UTF-8";
    if (std::getenv("QN_REAL_POWERSHELL") != nullptr) {
      // The profile's Desktop and Downloads become links into HOME when the prefix is made: keep
      // the shortcuts the setup makes inside this run's folder.
      env_["HOME"] = root + "/home";
      fs::create_directories(env_["HOME"] + "/Desktop");
    }
    runToEnd({kWine, "wineboot", "-i"}, env_, 300s);
    // Drive D: is linked in before the session that wineboot began ends: the drives Wine lists
    // (GetLogicalDrives, and so PowerShell's drives) are those there when the session starts, and
    // PowerShell refuses a path on a drive it does not list ("Cannot find drive").
    driveD = root + "/drive_d";
    fs::create_directories(driveD);
    fs::create_directory_symlink(driveD, prefix() + "/dosdevices/d:");
    try {
      runToEnd({kWineserver, "-k"}, env_, 30s);
    } catch (const std::exception&) {  // no session left to end
    }
    if (std::getenv("QN_REAL_POWERSHELL") != nullptr) {
      installRealPowerShell();
    } else {
      // Wine's own powershell.exe is a stub; a real program in its place is what Wine then runs.
      installedPowerShell = installPowerShell(powershell, prefix() + "/drive_c/windows", "system32");
    }
    // Keep the server alive between the many short runs of a suite.
    server_ = spawnChild({kWineserver, "-p", "-f"}, env_);
    // Every process runs elevated under Wine, and an elevated launcher hands the links it opens to
    // the desktop's shell. The helper keeps one Wine explorer up for the whole suite, with the
    // suite's own environment, not that of the first product run to use the desktop.
    desktopShell_ = spawnChild({kWine, (fs::path(starter_).parent_path() / "qn-desktop-shell.exe").string(), "60000"}, env_);
    if (auto ready = desktopShell_->readLine(120s); !ready || !ready->starts_with("ready"))
      die("Wine's desktop shell did not answer within 60 s (qn-desktop-shell.exe)");
  }

  ~WineRunner() override {
    try {
      runToEnd({kWineserver, "-k"}, env_, 30s);
    } catch (...) {
    }
    desktopShell_.reset();
    server_.reset();
    fs::remove_all(root);
  }

  std::string name() const override { return "wine"; }

  // PowerShell 7 on the Windows .NET runtime over the prefix's powershell.exe
  // (tools/install-winps), so that the launcher runs the real UI script. The runtime is linked
  // file by file from the cache, not copied: a prefix then costs seconds and no disk.
  void installRealPowerShell() {
    std::string cache = runHere({QN_SOURCE_DIR "/tools/install-winps"}, 600s);
    while (!cache.empty() && (cache.back() == '\n' || cache.back() == '\r')) cache.pop_back();
    for (const std::string folder : {"/drive_c/windows/system32/WindowsPowerShell/v1.0", "/drive_c/Program Files/dotnet"}) {
      fs::remove_all(prefix() + folder);
      fs::create_directories(fs::path(prefix() + folder).parent_path());
      runToEnd({"/bin/cp", "-as", cache + folder, prefix() + folder}, env_);
    }
    runToEnd({kWine, "regedit", "/S", seen(cache + "/prefix.reg")}, env_, 120s);
    installedPowerShell = prefix() + "/drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe";
    powershell.clear();
    // PowerShell's own host in its place: the link goes, the file comes (see tests/win32/ps_host.cpp).
    fs::remove(installedPowerShell);
    fs::copy_file(fs::path(starter_).parent_path() / "qn-pshost.exe", installedPowerShell);
    // One start ahead, so that the first window does not pay for reading the runtime from disk
    // against the launcher's 30 seconds.
    try {
      runToEnd({kWine, starter_, "--", "C:\\windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe", "-NoProfile",
                "-Command", "exit"},
               env_, 180s);
    } catch (const std::exception&) {
    }
  }

  // The runner's own Wine prefix.
  std::string prefix() const { return root + "/wineprefix"; }

  std::unique_ptr<Child> start(const Launch& launch) override {
    std::vector<std::string> argv{kWine, starter_};
    for (const auto& [k, v] : launch.set) {
      argv.push_back("--set");
      argv.push_back(k + "=" + v);
    }
    for (const auto& k : launch.unset) {
      argv.push_back("--unset");
      argv.push_back(k);
    }
    argv.push_back("--");
    argv.push_back(seen(launch.program.empty() ? product : launch.program));
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    // Wine's own settings (WINEDLLOVERRIDES) are read from the Unix environment of wine64 when it
    // starts the first Windows process; set inside Windows they have no effect.
    auto env = env_;
    for (const auto& [k, v] : launch.set)
      if (k.starts_with("WINE")) env[k] = v;
    return spawnChild(argv, env, launch.folder);
  }

  std::string seen(const std::string& linuxPath) const override {
    std::string p = "Z:" + linuxPath;
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
  }

  std::optional<std::string> messageBox(Child&, std::chrono::milliseconds limit) override {
    auto box = spawnChild({kWine, msgbox_, std::to_string(limit.count())}, env_);
    box->closeInput();
    auto status = box->wait(limit + 30s);
    if (!status || *status != 0) return std::nullopt;
    std::string text = box->output();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // Dialog text comes back with Windows line ends.
    std::string clean;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) clean += text[i];
    return clean;
  }

 private:
  static constexpr const char* kWine = "/usr/lib/wine/wine64";
  static constexpr const char* kWineserver = "/usr/lib/wine/wineserver64";
  std::string starter_, msgbox_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> server_;
  // qn-desktop-shell.exe, holding the desktop so that Wine's explorer stays up (its input open).
  std::unique_ptr<Child> desktopShell_;
};

}  // namespace

void Runner::blockPowerShell(bool blocked) {
  // The real PowerShell's files are links into a shared cache: never write through them.
  if (powershell.empty()) die("blockPowerShell: the prefix runs the real PowerShell");
  fs::remove_all(installedPowerShell);
  if (blocked) {
    // Not simply absent: Wine would then run whatever system32 holds under the same name.
    fs::create_directories(installedPowerShell);
  } else {
    fs::copy_file(powershell, installedPowerShell);
    fs::permissions(installedPowerShell, fs::perms::owner_all, fs::perm_options::add);
  }
}

Runner& runner() {
  static std::unique_ptr<Runner> instance = [] {
    std::string kind = requiredVariable("QN_RUNNER");
    if (kind == "native") return std::unique_ptr<Runner>(new NativeRunner);
    if (kind == "wine") return std::unique_ptr<Runner>(new WineRunner);
    die("QN_RUNNER must be native or wine");
  }();
  return *instance;
}

std::string freshFolder(const std::string& name) {
  static int counter = 0;
  fs::path p = fs::path(runner().root) / (std::to_string(++counter) + "-" + name);
  fs::create_directories(p);
  return p.string();
}

std::string runHere(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  return runToEnd(argv, currentEnvironment(), limit);
}

std::string systemProgram(const std::string& name) {
  auto* wine = dynamic_cast<WineRunner*>(&runner());
  if (wine == nullptr) die("systemProgram(" + name + "): only the Wine runner has Windows' own programs");
  return wine->prefix() + "/drive_c/windows/system32/" + name;
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string copyProduct(const std::string& folder, const std::string& name) {
  fs::path to = fs::path(folder) / name;
  fs::copy_file(runner().product, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
  return to.string();
}

}  // namespace qt
