// For tests only: symbolic links made the way each system allows, so that tests can put a link
// where the program expects a file or folder. Under Wine, which answers success to
// CreateSymbolicLinkW without making anything, the Unix ln makes them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/internal.h"
#else
#include <unistd.h>
#endif

namespace qn {

#ifdef _WIN32
inline bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Runs a Unix program from Wine, in folder, and waits until done() holds (at most ten seconds):
// Wine starts Unix programs through CreateProcessW but gives back no handle to wait on. Given a
// Unix program, Wine's CreateProcessW also resumes and closes a thread handle it never set, taking
// whatever its stack frame holds: on a used stack that is often a handle of the caller's (once the
// named objects' folder, after which every named lock of the process failed). So the call runs on
// a thread of its own, whose fresh stack holds zeros there.
inline bool runUnixTool(const std::string& folder, const std::string& program, const std::string& arguments,
                        const std::function<bool()>& done) {
  struct Start {
    std::wstring application, line, folder;
    bool started = false;
  };
  // Freed once the thread is done with it; a thread still running past the wait keeps it.
  auto* start = new Start{detail::wide("Z:\\bin\\" + program), detail::wide(program + " " + arguments),
                          detail::wide(folder)};
  auto run = [](void* context) -> DWORD {
    auto& s = *static_cast<Start*>(context);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    s.started = CreateProcessW(s.application.c_str(), s.line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               s.folder.c_str(), &startup, &process) != 0;
    if (s.started && process.hProcess) CloseHandle(process.hProcess);
    if (s.started && process.hThread) CloseHandle(process.hThread);
    return 0;
  };
  HANDLE thread = CreateThread(nullptr, 0, run, start, 0, nullptr);
  if (thread == nullptr) {
    delete start;
    return false;
  }
  const bool finished = WaitForSingleObject(thread, 30000) == WAIT_OBJECT_0;
  CloseHandle(thread);
  if (!finished) return false;
  const bool started = start->started;
  delete start;
  if (!started) return false;
  for (int i = 0; i < 500 && !done(); ++i) Sleep(20);
  return done();
}
#else
inline bool underWine() { return false; }
#endif

// Makes folder/name a symbolic link to target, a path relative to folder written with "/"; the
// reason when this system will not.
inline std::optional<std::string> makeLink(const std::string& folder, const std::string& name,
                                           const std::string& target, bool toFolder) {
  const std::string link = joinPath({folder, name});
  auto made = [&] { return describePath(link).has_value(); };
  // Something already there would pass for the link (and Unix ln would put the link inside a
  // folder of that name), so the test would run against no link at all: a fault of the test.
  if (made()) {
    ADD_FAILURE() << "já existe algo em " << link;
    return "já existe algo em " + link;
  }
#ifdef _WIN32
  // Unprivileged links need Developer Mode on Windows. Wine 8 answers success without making
  // anything, but it can run Unix programs: there ln makes the link, as Wine users would have it.
  std::string windowsTarget = target;
  for (char& c : windowsTarget)
    if (c == '/') c = '\\';
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (toFolder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (CreateSymbolicLinkW(detail::wide(link).c_str(), detail::wide(windowsTarget).c_str(), flags) && made())
    return std::nullopt;
  if (!underWine()) return "CreateSymbolicLinkW falhou com o erro " + std::to_string(GetLastError());
  if (runUnixTool(folder, "ln", "-s \"" + target + "\" \"" + name + "\"", made)) return std::nullopt;
  return "o ln do Unix não fez o link";
#else
  (void)toFolder;
  if (symlink(target.c_str(), link.c_str()) == 0) return std::nullopt;
  return "symlink falhou";
#endif
}

// Removes a link that the program left in place under Wine (where removing it would delete its
// target), so that the test's folder can go.
inline void removeUnixLink(const std::string& folder, const std::string& name) {
#ifdef _WIN32
  const std::string link = joinPath({folder, name});
  EXPECT_TRUE(runUnixTool(folder, "rm", "-f \"" + name + "\"", [&] { return !describePath(link).has_value(); }))
      << link;
#else
  (void)folder, (void)name;
#endif
}

}  // namespace qn
