// The UI modes' launch and supervision, and the launcher's message box.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "entry/locks.h"
#include "platform/error.h"
#include "platform/platform.h"

namespace qn {

// The launcher's version, from the project version (CMakeLists.txt), which the build defines as
// QN_VERSION for every target of the core.
inline constexpr const char* kVersion = QN_VERSION;

// How often the handshake file is read, and how long the UI process has to prove its window
// visible. Test builds shorten the limit so that the time-out path runs in seconds; the release
// build never has QN_FAULT_INJECTION.
inline constexpr std::chrono::milliseconds kUiTick{150};
#ifdef QN_FAULT_INJECTION
inline constexpr std::chrono::milliseconds kUiVisibleLimit{4000};
#else
inline constexpr std::chrono::milliseconds kUiVisibleLimit{30000};
#endif

// How long the main window waits for a backend child that neither answers nor ends before it
// ends the child (QN_BACKEND_LIMIT, in seconds): minutes beyond any action on a slow disk. Test
// builds shorten it as they shorten the visibility limit.
#ifdef QN_FAULT_INJECTION
inline constexpr std::chrono::seconds kBackendLimit{60};
#else
inline constexpr std::chrono::seconds kBackendLimit{600};
#endif

// Shows the error's text in the "QUENLOR Launcher" box and returns when it is closed.
void fatal(const Error& error);

// <LOCALAPPDATA>\QUENLOR\Launcher\QUENLOR-Launcher.exe
std::string installExePath();

// The handshake file's content as a window handle: an unsigned decimal number of at most 64 bits
// between white space; nullopt when it is not one or is 0.
std::optional<std::uint64_t> parseWindowHandle(std::string_view text);

// Starts the UI process with its output on log and supervises it until its window is proven
// visible and it ends, reading the handshake file, the child handshakeName of the work folder,
// through the folder's handle. Nothing when it ended with 0; an exitCode error carrying its code
// when it ended otherwise; any other error when it could not start or the visibility limit passed.
Expected<void> runVisibleUI(const Command& command, const Folder& work, const std::string& handshakeName, File& log,
                            std::chrono::milliseconds limit = kUiVisibleLimit);

// Waits until the UI process, started in uninstall mode, has written its own process id into the
// handshake file, the child handshakeName of the work folder: it does so once it has read its
// script, after which nothing put under the folder's name can change what it runs. Nothing then,
// and nothing when it has ended first; at the limit it is ended and the error says so.
Expected<void> awaitScriptStart(Process& process, const Folder& work, const std::string& handshakeName,
                                std::chrono::milliseconds limit = kUiVisibleLimit);

// What the player is told when the shell did not start the elevated launcher (its result, 32 or
// less): "Elevação não realizada (código N)", why when the prompt was declined (5), and that the
// launcher reopens unelevated with how to ask again.
Error elevationRefused(std::intptr_t result);

// Whether a name is one the launcher gives its UI work folders: "quenlor-ui-" and decimal digits.
bool isWorkFolderName(std::string_view name);

// Brings the main window of the launcher that holds the launcher lock forward (restored when
// minimised): the first visible window that a UI work folder's handshake file in the temporary
// folder names. False when there is none, and the caller says the launcher is open instead.
bool bringOpenWindowForward();

// Runs the UI of a mode (setup, launcher, uninstall) with the mode lock's release.
void launchUI(const std::string& exePath, const std::string& mode, Release release);

}  // namespace qn
