// Named single-instance locks and the update-guard child.
#pragma once

#include <functional>
#include <string>

#include "platform/error.h"

namespace qn {

inline constexpr const char* kLauncherLock = "Local\\QUENLOR_Launcher_0_1";
inline constexpr const char* kOperationLock = "Local\\QUENLOR_Launcher_Backend";
inline constexpr const char* kSetupLock = "Local\\QUENLOR_Setup";

// Gives a lock (or several) back. Calling it is always safe: after a failed attempt, a second
// call, or a default-constructed one it does nothing. The destructor calls it too.
class Release {
 public:
  Release() = default;
  explicit Release(std::move_only_function<void()> action) : action_(std::move(action)) {}
  Release(Release&&) noexcept = default;
  Release& operator=(Release&& other) noexcept {
    if (this != &other) {
      (*this)();
      action_ = std::move(other.action_);
    }
    return *this;
  }
  ~Release() { (*this)(); }

  void operator()() {
    if (action_) {
      auto action = std::move(action_);
      action_ = nullptr;
      action();
    }
  }

 private:
  std::move_only_function<void()> action_;
};

// The error of every busy lock, whatever its name; callers test its kind (alreadyOpen).
Error alreadyOpenError();

// Takes a named lock without waiting: the release on success; the already-open error when the
// name is held elsewhere (also by this process); otherwise the platform's error.
Expected<Release> namedMutex(const std::string& name);

using LockTaker = std::function<Expected<Release>(const std::string&)>;

// Takes the launcher lock, then the operation lock; one release for both (operation lock first),
// or an error with nothing held.
Expected<Release> acquireUpdateGuards(const LockTaker& take);

// The whole update-guard child: one JSON line, then the locks are held until standard input ends.
void updateGuard();

}  // namespace qn
