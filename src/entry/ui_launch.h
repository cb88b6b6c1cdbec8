// The UI modes' launch and supervision, and the launcher's message box.
#pragma once

#include <string>

#include "entry/locks.h"
#include "platform/error.h"

namespace qn {

// Shows the error's text in the "QUENLOR Launcher" box and returns when it is closed.
void fatal(const Error& error);

// Runs the UI of a mode (setup, launcher, uninstall) with the mode lock's release.
void launchUI(const std::string& exePath, const std::string& mode, Release release);

}  // namespace qn
