#include "entry/ui_launch.h"

#include "platform/platform.h"

namespace qn {

void fatal(const Error& error) { messageBox(error.text()); }

void launchUI(const std::string& exePath, const std::string& mode, Release release) {
  // The UI process is not started yet: the mode's lock is given back and the launcher ends.
  (void)exePath;
  (void)mode;
  release();
}

}  // namespace qn
