// Test helper: stands in for powershell.exe running the UI script, so the process suites can drive
// the launcher's supervision. Installed where the launcher looks for PowerShell (under Wine over
// the prefix's own powershell.exe; natively below a folder that SystemRoot names).
//
// What it does is chosen by QN_STANDIN_<MODE> (SETUP, LAUNCHER, UNINSTALL), else QN_STANDIN:
//   (unset)   exit 0 at once
//   visible   show a window, write its handle, exit 0 a moment later
//   hidden    create the window hidden; once something shows it, hide it again for a second (many
//             ticks), then show it itself and exit 0
//   bad       write "0", "abc", "-5" and a visible window of another process, then its own visible
//             window's handle followed by CR LF, and exit 0 a moment later
//   never     write the same bad values, then never a window of its own; wait to be killed
//   exit:N    exit with N (decimal, up to 32 bits) before any window
//   ten       exit 10
//   eleven    the first time (no QN_STANDIN_PROOF.first yet) mark it and exit 11; after that, proof
//   proof     take the setup lock, expect the launcher lock held, write the outcome to
//             QN_STANDIN_PROOF, exit 0
//   open      show a window, write its handle, minimise it (on Windows), and stay while the file
//             QN_STANDIN_HOLD exists (at most a minute); when the window is brought forward
//             (restored and in front), write front.txt into the report folder
//   started   after a second, write its own process id (the uninstall script's mark that it has
//             been read); five seconds later write ended.txt into the report folder and exit 0
// Always: one line to standard output and one to standard error first; and when QN_STANDIN_REPORT
// names a folder, a report.txt there with its arguments and the QN_ variables it received, each
// variable named in QN_STANDIN_WATCH (a comma-separated list) as "watch=NAME=value" or
// "watch=NAME unset", and a copy of every file of its work folder.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "entry/locks.h"
#include "platform/platform.h"
#include "platform/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
extern char** environ;
#endif

namespace {

using namespace std::chrono_literals;

std::string env(const std::string& name) { return qn::environment(name).value_or(""); }

void say(std::string line) {
  line += '\n';
  (void)qn::writeStandardOutput(line);
}

void writeFile(const std::string& path, const std::string& bytes) {
  // Written aside and renamed in, so that a reader never sees half a file.
  auto folder = qn::Folder::open(qn::parentPath(path));
  if (!folder) return;
  const std::string name = qn::baseName(path), part = name + ".part";
  (void)folder->removeChild(part);
  auto file = folder->createFile(part);
  if (!file || !file->write(bytes)) return;
  (void)folder->renameOpenOver(*file, part, name);
}

// A run log's text while the launcher still writes it: opened sharing writes too, which the
// launcher's own append handle needs of every reader.
std::string readLog(const std::string& path) {
#ifdef _WIN32
  std::u16string u = qn::utf8ToUtf16(path);
  HANDLE h = CreateFileW(std::wstring(u.begin(), u.end()).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  std::string text(1 << 16, '\0');
  DWORD got = 0;
  if (!ReadFile(h, text.data(), static_cast<DWORD>(text.size()), &got, nullptr)) got = 0;
  CloseHandle(h);
  text.resize(got);
  return text;
#else
  return qn::readWholeFile(path, 1 << 16).value_or("");
#endif
}

// Whether a run log in the launcher's logs folder says it has proven the window visible.
bool launcherSawTheWindow() {
  const std::string logs = qn::joinPath({env("LOCALAPPDATA"), "QUENLOR", "logs"});
  auto names = qn::listFolder(logs);
  if (!names) return false;
  for (const auto& name : *names)
    if (readLog(qn::joinPath({logs, name})).find("UI visible; startup verified") != std::string::npos) return true;
  return false;
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> out;
#ifdef _WIN32
  wchar_t* block = GetEnvironmentStringsW();
  for (wchar_t* e = block; *e != 0; e += wcslen(e) + 1) {
    std::wstring w(e);
    out.push_back(qn::utf16ToUtf8(std::u16string(w.begin(), w.end())));
  }
  FreeEnvironmentStringsW(block);
#else
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
#endif
  return out;
}

void report(const std::vector<std::string>& args) {
  std::string folder = env("QN_STANDIN_REPORT");
  if (folder.empty()) return;
  std::string text;
  for (const auto& a : args) text += "arg=" + a + "\n";
  const std::vector<std::string> wanted = {"QN_EXE",        "QN_MODE",          "QN_VERSION",      "QN_MOD_VERSION",
                                           "QN_INSTALL_EXE", "QN_PARENT_PID",    "QN_WINDOW_HANDLE", "QN_BACKEND_LIMIT"};
  // Every entry whose name is one of the eight in any letter case, so a duplicate would show.
  for (const auto& e : environmentEntries()) {
    auto eq = e.find('=', 1);
    if (eq == std::string::npos) continue;
    for (const auto& name : wanted)
      if (qn::equalFold(e.substr(0, eq), name)) text += "env=" + e + "\n";
  }
  const std::string watch = env("QN_STANDIN_WATCH");
  for (std::size_t start = 0; start < watch.size();) {
    std::size_t comma = std::min(watch.find(',', start), watch.size());
    const std::string name = watch.substr(start, comma - start);
    start = comma + 1;
    if (auto value = qn::environment(name)) {
      text += "watch=" + name + "=" + *value + "\n";
    } else {
      text += "watch=" + name + " unset\n";
    }
  }
  std::string work = qn::parentPath(env("QN_WINDOW_HANDLE"));
  if (auto names = qn::listFolder(work)) {
    for (const auto& name : *names) {
      text += "file=" + name + "\n";
      // The launcher's copy of itself is among them: a native test build is tens of megabytes.
      if (auto bytes = qn::readWholeFile(qn::joinPath({work, name}), 256 << 20)) writeFile(qn::joinPath({folder, name}), *bytes);
    }
  }
  writeFile(qn::joinPath({folder, "report.txt"}), text);
}

// ---------------------------------------------------------------------------------------------
// The window, real under Windows, the runtime folder's file natively.

#ifdef _WIN32
HWND window = nullptr;

// Sleeps while answering messages, so that an asynchronous show request reaches the window.
void pump(std::chrono::milliseconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left), QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

std::uint64_t makeWindow(bool visible) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QuenlorStandIn";
  RegisterClassW(&wc);
  window = CreateWindowExW(0, L"QuenlorStandIn", L"QUENLOR stand-in", WS_OVERLAPPEDWINDOW, 10, 10, 200, 100, nullptr,
                           nullptr, wc.hInstance, nullptr);
  if (visible) ShowWindow(window, SW_SHOW);
  pump(50ms);
  return reinterpret_cast<std::uintptr_t>(window);
}
bool isVisible() { return IsWindowVisible(window) != 0; }
// Restored and in front: Wine makes a new window of the only program on its display the foreground
// one by itself, so only a window that was minimised and is no longer shows it was brought forward.
bool isInFront() { return IsIconic(window) == 0 && GetForegroundWindow() == window; }
void setVisible(bool visible) { ShowWindow(window, visible ? SW_SHOW : SW_HIDE); }
void minimise() { ShowWindow(window, SW_SHOWMINNOACTIVE); }
std::uint64_t foreignWindow() { return reinterpret_cast<std::uintptr_t>(GetDesktopWindow()); }
[[noreturn]] void exitWith(std::uint32_t code) { ExitProcess(code); }
#else
std::uint64_t handle = 0;

std::string windowsFolder() {
  std::string runtime = env("XDG_RUNTIME_DIR");
  std::string locks = runtime.empty() ? "/tmp/quenlor-locks-" + std::to_string(getuid()) : runtime + "/quenlor-locks";
  (void)qn::createFolders(locks + "/windows", 0700);
  return locks + "/windows";
}
void writeWindow(std::uint64_t h, std::uint32_t owner, bool visible) {
  writeFile(windowsFolder() + "/" + std::to_string(h), std::to_string(owner) + (visible ? " 1\n" : " 0\n"));
}
void pump(std::chrono::milliseconds span) { std::this_thread::sleep_for(span); }
std::uint64_t makeWindow(bool visible) {
  handle = 1000000 + qn::ownProcessId();
  writeWindow(handle, qn::ownProcessId(), visible);
  return handle;
}
bool isVisible() { return qn::windowVisible(handle); }
// A show request leaves its line in "<handle>.shown" (qn::showWindow).
bool isInFront() { return qn::describePath(windowsFolder() + "/" + std::to_string(handle) + ".shown").has_value(); }
void minimise() {}
void setVisible(bool visible) { writeWindow(handle, qn::ownProcessId(), visible); }
std::uint64_t foreignWindow() {
  // A visible window of the launcher process itself: owned, but not by the UI process.
  std::uint64_t h = 2000000 + qn::ownProcessId();
  writeWindow(h, static_cast<std::uint32_t>(std::strtoul(env("QN_PARENT_PID").c_str(), nullptr, 10)), true);
  return h;
}
[[noreturn]] void exitWith(std::uint32_t code) { std::exit(static_cast<int>(code & 0xff)); }
#endif

void handshake(const std::string& text) { writeFile(env("QN_WINDOW_HANDLE"), text); }

// Values that must never pass for the UI's window, each left for a few ticks.
void badValues() {
  std::uint64_t foreign = foreignWindow();
  say("standin: foreign window owner=" + std::to_string(qn::windowOwner(foreign)) +
      " visible=" + (qn::windowVisible(foreign) ? "1" : "0") + " own=" + std::to_string(qn::ownProcessId()));
  for (std::string value : {std::string("0"), std::string("abc"), std::string("-5"), std::to_string(foreign)}) {
    handshake(value);
    pump(500ms);
  }
}

int run(const std::vector<std::string>& args) {
  say("standin: started pid=" + std::to_string(qn::ownProcessId()));
  (void)!std::fputs("standin: a line on standard error\n", stderr);
  std::fflush(stderr);
  report(args);

  std::string mode = env("QN_MODE");
  for (char& c : mode) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string what = env("QN_STANDIN_" + mode);
  if (what.empty()) what = env("QN_STANDIN");

  if (what.empty()) return 0;
  if (what == "visible") {
    handshake(std::to_string(makeWindow(true)));
    pump(600ms);
    return 0;
  }
  if (what == "open") {
    handshake(std::to_string(makeWindow(true)));
    minimise();
    const std::string hold = env("QN_STANDIN_HOLD");
    bool reported = false;
    for (int i = 0; i < 600 && qn::describePath(hold); ++i) {
      pump(100ms);
      if (!reported && isInFront()) {
        writeFile(qn::joinPath({env("QN_STANDIN_REPORT"), "front.txt"}), "front\n");
        reported = true;
      }
    }
    return 0;
  }
  if (what == "hidden") {
    handshake(std::to_string(makeWindow(false)));
    for (int i = 0; i < 200 && !isVisible(); ++i) pump(50ms);
    say(std::string("standin: shown by the launcher: ") + (isVisible() ? "yes" : "no"));
    setVisible(false);
    pump(1000ms);
    say("standin: showing the window myself");
    setVisible(true);
    pump(600ms);
    return 0;
  }
  if (what == "bad" || what == "never") {
    std::uint64_t own = makeWindow(true);
    badValues();
    if (what == "never") {
      say("standin: no window of mine will be named");
      for (;;) pump(1000ms);
    }
    say("standin: naming my own window");
    handshake(std::to_string(own) + "\r\n");
    // The window stays until the launcher's run log says it saw it (at most 30 s): on a loaded
    // machine its tick may come seconds late.
    for (int i = 0; i < 300 && !launcherSawTheWindow(); ++i) pump(100ms);
    return 0;
  }
  if (what == "started") {
    std::this_thread::sleep_for(1s);
    handshake(std::to_string(qn::ownProcessId()));
    std::this_thread::sleep_for(5s);
    writeFile(qn::joinPath({env("QN_STANDIN_REPORT"), "ended.txt"}), "ended\n");
    return 0;
  }
  if (what.starts_with("exit:")) exitWith(static_cast<std::uint32_t>(std::strtoul(what.c_str() + 5, nullptr, 10)));
  if (what == "ten") return 10;
  if (what == "eleven") {
    std::string first = env("QN_STANDIN_PROOF") + ".first";
    if (!qn::describePath(first)) {
      writeFile(first, "asked\n");
      return 11;
    }
    what = "proof";
  }
  if (what == "proof") {
    auto setup = qn::namedMutex(qn::kSetupLock);
    auto launcher = qn::namedMutex(qn::kLauncherLock);
    std::string outcome = std::string("setup=") + (setup ? "free" : "busy") + " launcher=" +
                          (!launcher && launcher.error().kind() == qn::ErrorKind::alreadyOpen ? "held" : "free");
    writeFile(env("QN_STANDIN_PROOF"), outcome + "\n");
    return 0;
  }
  say("standin: unknown behaviour " + what);
  return 3;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::wstring w(argv[i]);
    args.push_back(qn::utf16ToUtf8(std::u16string(w.begin(), w.end())));
  }
  exitWith(static_cast<std::uint32_t>(run(args)));
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
