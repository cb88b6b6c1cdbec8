#include "entry/ui_launch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "install/manifest.h"
#include "platform/embedded.h"
#include "platform/text.h"

namespace qn {

void fatal(const Error& error) { messageBox(error.text()); }

namespace {

// The version of the mod release the embedded manifest describes; empty should it not parse, which
// only a defective build can cause (every backend run then refuses to act).
std::string modVersion() {
  auto package = parsePackage(embeddedFile(EmbeddedId::manifest));
  return package ? package->version : std::string();
}

}  // namespace

std::string installExePath() {
  return joinPath({environment("LOCALAPPDATA").value_or(""), "QUENLOR", "Launcher", "QUENLOR-Launcher.exe"});
}

std::optional<std::uint64_t> parseWindowHandle(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

namespace {

using Clock = std::chrono::steady_clock;

// The launcher's own lines share the file with the UI process's output; a failed write must not
// stop the supervision, so it is ignored.
void logLine(File& log, std::string line) {
  line += '\n';
  (void)log.write(line);
}

Expected<void> outcomeOf(const Expected<std::uint32_t>& exit) {
  if (!exit) return fail(exit.error());
  if (*exit == 0) return {};
  return fail(ErrorKind::exitCode, "O processo da interface encerrou com código " + std::to_string(*exit) + ".", *exit);
}

// The waiter's outcome: a queue with room for one, written once, so the waiter never blocks.
struct Outcome {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Expected<std::uint32_t>> exit;
};

enum class Seen { nothing, hidden, visible };

struct Look {
  Seen seen = Seen::nothing;
  std::uint64_t window = 0;
};

// The handshake file's text, read through the work folder's handle; nullopt while it cannot be read.
std::optional<std::string> handshakeText(const Folder& work, const std::string& handshakeName) {
  auto file = work.openFile(handshakeName);
  if (!file) return std::nullopt;
  auto text = readWholeFile(*file, 4096);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// One look at the handshake file and the window it names.
Look lookAtWindow(const Folder& work, const std::string& handshakeName, std::uint32_t uiProcess) {
  auto text = handshakeText(work, handshakeName);
  if (!text) return {};
  auto window = parseWindowHandle(*text);
  if (!window) return {};
  // A handle can name any window of the session (a stale number, or one recycled for another
  // program's window); only a window of the UI process counts.
  if (windowOwner(*window) != uiProcess) return {};
  return {windowVisible(*window) ? Seen::visible : Seen::hidden, *window};
}

}  // namespace

Expected<void> runVisibleUI(const Command& command, const Folder& work, const std::string& handshakeName, File& log,
                            std::chrono::milliseconds limit) {
  auto started = startProcess(command, &log);
  if (!started) return fail(started.error());
  Process process = std::move(*started);
  const auto start = Clock::now();
  logLine(log, "UI process=" + std::to_string(process.id()));

  Outcome outcome;
  // Declared after the process and the slot, so it is joined before either goes, on every way out.
  std::jthread waiter([&] {
    auto exit = process.wait();
    std::lock_guard lock(outcome.mutex);
    outcome.exit = std::move(exit);
    outcome.ready.notify_all();
  });
  auto ended = [&] { return outcome.exit.has_value(); };

  const auto deadline = start + limit;
  auto nextTick = start + kUiTick;
  bool showRequested = false;
  std::unique_lock lock(outcome.mutex);
  for (;;) {
    if (outcome.ready.wait_until(lock, std::min(nextTick, deadline), ended)) return outcomeOf(*outcome.exit);
    auto now = Clock::now();
    if (now >= deadline) {
      lock.unlock();
      logLine(log, "UI startup timeout: no visible main window");
      (void)process.kill();
      lock.lock();
      outcome.ready.wait(lock, ended);
      return fail(ErrorKind::other,
                  "A janela não apareceu em 30 segundos. O processo da interface foi encerrado; envie o log de "
                  "inicialização.");
    }
    if (now < nextTick) continue;
    // A ticker, not a schedule: a slow check delays the next one instead of piling ticks up.
    nextTick = now + kUiTick;
    lock.unlock();
    Look look = lookAtWindow(work, handshakeName, process.id());
    if (look.seen == Seen::visible) {
      logLine(log, "UI visible; startup verified by Windows API");
      lock.lock();
      outcome.ready.wait(lock, ended);
      return outcomeOf(*outcome.exit);
    }
    if (look.seen == Seen::hidden && !showRequested) {
      // PowerShell's WinForms window can be created hidden when the process was started without a
      // console and with a hidden startup window; one asynchronous request is enough, and asking
      // again on every tick would fight a UI that hides itself on purpose.
      logLine(log, "UI handle created; requesting SW_SHOW");
      showWindow(look.window);
      showRequested = true;
    }
    lock.lock();
  }
}

Expected<void> awaitScriptStart(Process& process, const Folder& work, const std::string& handshakeName,
                                std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const std::string own = std::to_string(process.id());
  for (;;) {
    if (auto text = handshakeText(work, handshakeName); text && trimSpace(*text) == own) return {};
    auto ended = process.ended();
    if (!ended) return fail(ended.error());
    if (*ended) return {};
    if (Clock::now() >= deadline) {
      (void)process.kill();
      (void)process.wait();
      return fail(ErrorKind::other,
                  "A desinstalação não começou em " + std::to_string(limit.count() / 1000) +
                      " segundos. O processo da interface foi encerrado; nada foi removido.");
    }
    std::this_thread::sleep_for(kUiTick);
  }
}

namespace {

// The error an elevated run gives for a program it will not start.
Error elevatedRefusal(const Error& error) {
  return error.wrapped("Execução como administrador recusada. ", " Nada foi iniciado.");
}

Expected<void> writeWorkFile(const Folder& folder, const std::string& name, std::string_view prefix,
                             std::string_view content) {
  auto file = folder.createFile(name, 0600);
  if (!file) return fail(file.error());
  std::string bytes(prefix);
  bytes += content;
  if (auto ok = file->write(bytes); !ok) return ok;
  return file->close();
}

}  // namespace

bool isWorkFolderName(std::string_view name) {
  constexpr std::string_view prefix = "quenlor-ui-";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool bringOpenWindowForward() {
  auto temp = temporaryFolder();
  if (!temp) return false;
  auto tempFolder = Folder::open(*temp);
  auto names = listFolder(*temp);
  if (!tempFolder || !names) return false;
  for (const std::string& name : *names) {
    if (!isWorkFolderName(name)) continue;
    // Reached through the temporary folder's handle, never through a link. A handshake file can
    // name any window of the session (a stale folder, a number recycled): only a visible window
    // counts, and bringing it forward is all that is done with it.
    auto work = tempFolder->openFolder(name);
    if (!work) continue;
    auto text = handshakeText(*work, "window.handle");
    if (!text) continue;
    auto window = parseWindowHandle(*text);
    if (!window || windowOwner(*window) == 0 || !windowVisible(*window)) continue;
    showWindow(*window);
    return true;
  }
  return false;
}

Error elevationRefused(std::intptr_t result) {
  std::string text = "Elevação não realizada (código " + std::to_string(result) + ")";
  // SE_ERR_ACCESSDENIED: what ShellExecute answers when the player says no to Windows' prompt.
  if (result == 5) text += ": o pedido de administrador foi recusado";
  return Error(ErrorKind::other, text + ". O launcher será reaberto sem privilégios de administrador; para elevar, use "
                                        "Executar como administrador de novo e confirme o aviso do Windows.");
}

void launchUI(const std::string& exePath, const std::string& mode, Release release) {
  // Locals die in reverse order: the run log is closed, then the work folder removed, and the
  // lock given back last, on every way out.
  Release lock = std::move(release);

  auto temp = temporaryFolder();
  if (!temp) {
    fatal(temp.error());
    return;
  }
  auto tempFolder = Folder::open(*temp);
  if (!tempFolder) {
    fatal(tempFolder.error());
    return;
  }
  // The work folder is made through the temporary folder's handle and comes back open from its
  // creation: its files are written and read through that handle alone, so they land in the folder
  // made here and nowhere else. PowerShell reads the script by its path, so the folder is also kept
  // under its name from the first instant while the handle is open: another program of the user
  // (the temporary folder is the user's, also in an elevated run) cannot rename it and put a folder
  // with another script in its place, neither before the files are written nor after.
  auto made = createUniqueFolder(*tempFolder, "quenlor-ui-", 0700, /*keepInPlace=*/true);
  if (!made) {
    fatal(made.error());
    return;
  }
  TempFolder work(made->path());
  // Declared after work, so the handle is closed before the folder is removed.
  auto workFolder = std::move(made);
  // PowerShell and the window open what they are given by path. Elevated, that path is the work
  // folder's own final name, every junction on the way resolved: a junction the user made in the
  // way to %TEMP% could be pointed elsewhere at any moment, while the folders of the final name
  // cannot be renamed as long as a file below them is open (Windows refuses it), nor be made into
  // a junction once they have content.
  if (runningElevated()) {
    auto resolved = workFolder->resolved();
    if (!resolved) {
      fatal(elevatedRefusal(resolved.error()));
      return;
    }
    (void)work.release();
    work = TempFolder(resolved->path());
    workFolder = std::move(resolved);
  }

  // Windows PowerShell 5.1 reads a script without a byte-order mark in the ANSI code page, which
  // would garble every accented letter of the UI; the mark makes it read UTF-8.
  const std::pair<const char*, std::pair<std::string_view, EmbeddedId>> files[] = {
      {"native.ps1", {"\xEF\xBB\xBF", EmbeddedId::nativePs1}},
      {"brand.png", {"", EmbeddedId::brandPng}},
      {"brand.ico", {"", EmbeddedId::brandIco}},
  };
  for (const auto& [name, what] : files) {
    if (auto ok = writeWorkFile(*workFolder, name, what.first, embeddedFile(what.second)); !ok) {
      fatal(ok.error());
      return;
    }
  }

  // An elevated run starts nothing by a path the user's own programs can write to: Windows lets a
  // running executable be renamed and another file be put under its name, and the window starts
  // QN_EXE on every click. So the window gets a copy in the work folder, checked against the image
  // this process runs and held open so that nobody can write, rename or delete it meanwhile
  // (starting it still works). Declared after the work folder, so it is closed before the folder
  // is removed; in uninstall mode the launcher ends at once and the script deletes its folder.
  std::string childExe = exePath;
  File heldExe;
  if (runningElevated()) {
    auto copy = copyOwnImage(*workFolder, "QUENLOR-Launcher.exe");
    if (!copy) {
      fatal(elevatedRefusal(copy.error()));
      return;
    }
    childExe = copy->path();
    heldExe = std::move(*copy);
  }

  const std::string handshakeName = "window.handle";
  const std::string handshake = joinPath({work.path(), handshakeName});
  Command command;
  auto system = systemFolder();
  if (!system) {
    fatal(system.error());
    return;
  }
  command.program = joinPath({*system, "WindowsPowerShell", "v1.0", "powershell.exe"});
  command.args = {"-NoLogo", "-NoProfile", "-STA", "-ExecutionPolicy", "Bypass", "-File",
                  joinPath({work.path(), "native.ps1"})};
  command.addedEnvironment = {
      {"QN_EXE", childExe},
      {"QN_MODE", mode},
      {"QN_VERSION", kVersion},
      // The mod release the embedded manifest describes, which the window's texts name.
      {"QN_MOD_VERSION", modVersion()},
      {"QN_INSTALL_EXE", installExePath()},
      {"QN_PARENT_PID", std::to_string(ownProcessId())},
      {"QN_WINDOW_HANDLE", handshake},
      // Always set, so that no value inherited from the user's environment changes the limit.
      {"QN_BACKEND_LIMIT", std::to_string(kBackendLimit.count())},
  };

  if (mode == "uninstall") {
    // The UI process removes the launcher's files, including this executable, so the launcher
    // ends as soon as the script has shown that it has read itself; the script deletes its own
    // work folder when it is done. Until then the folder stays held: PowerShell reads the script
    // by its path, and an elevated run's folder is in the user's own %TEMP%, where a program of
    // the user could otherwise rename it away and put another script under its name.
    auto started = startProcess(command, nullptr);
    if (!started) {
      fatal(started.error());
      return;
    }
    if (auto read = awaitScriptStart(*started, *workFolder, handshakeName); !read) {
      fatal(read.error());
      return;
    }
    (void)work.release();
    return;
  }

  const std::string logs = joinPath({environment("LOCALAPPDATA").value_or(""), "QUENLOR", "logs"});
  if (auto ok = createFolders(logs, 0700); !ok) {
    fatal(ok.error());
    return;
  }
  auto created = createUniqueFile(logs, mode + "-" + kVersion + "-*.log", 0600, File::Mode::createAppend);
  if (!created) {
    fatal(created.error());
    return;
  }
  File log = std::move(*created);
  const std::string logPath = log.path();
  logLine(log, std::string("QUENLOR ") + kVersion + " mode=" + mode + " parent=" + std::to_string(ownProcessId()));

  auto result = runVisibleUI(command, *workFolder, handshakeName, log);
  if (!result && result.error().kind() != ErrorKind::exitCode) {
    // Shown while the lock is still held, so a second launch cannot start a second UI meanwhile.
    fatal(result.error().wrapped("", "\nLog: " + logPath));
    return;
  }
  std::uint32_t code = result ? 0 : result.error().code();
  // Given back before acting, so the launcher started for 10 or 11 can take the launcher lock.
  lock();

  if (code == 0) return;
  if (code == 10) {
    // The setup installed this very executable's bytes. Elevated, the installed file (in the
    // user's own folder) is held and checked before it starts, and stays held until it has; it
    // starts by its final name, which no junction the user points elsewhere meanwhile can change.
    std::string installed = installExePath();
    File held;
    if (runningElevated()) {
      auto file = openOwnImage(installed);
      if (!file) {
        fatal(elevatedRefusal(file.error()));
        return;
      }
      auto final = file->finalPath();
      if (!final) {
        fatal(elevatedRefusal(final.error()));
        return;
      }
      installed = std::move(*final);
      held = std::move(*file);
    }
    if (auto ok = startDetached(Command{installed, {"--launcher"}, {}}); !ok) fatal(ok.error());
    return;
  }
  if (code == 11) {
    std::intptr_t r = shellExecute("runas", exePath, "--launcher");
    if (r <= 32) {
      // The window closed for the elevated one; without it the player would be left with nothing
      // open. It comes back as it was, unelevated, once the box is read.
      fatal(elevationRefused(r));
      if (auto ok = startDetached(Command{exePath, {"--launcher"}, {}}); !ok) fatal(ok.error());
    }
    return;
  }
  fatal(Error(ErrorKind::exitCode,
              "A janela do QUENLOR encerrou com código " + std::to_string(code) + ".\nLog: " + logPath, code));
}

}  // namespace qn
