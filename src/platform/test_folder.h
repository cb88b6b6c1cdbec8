// For tests only: a fresh folder in the temporary folder, removed with its content afterwards, and
// a variable set for the length of a test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace qn {

// A new folder named prefix plus random digits; the test fails (and the result is empty) when it
// cannot be made.
inline TempFolder testFolder(const std::string& prefix) {
  auto tmp = temporaryFolder();
  if (!tmp) {
    ADD_FAILURE() << tmp.error().text();
    return {};
  }
  auto folder = createUniqueFolder(*tmp, prefix);
  if (!folder) {
    ADD_FAILURE() << folder.error().text();
    return {};
  }
  return TempFolder(*folder);
}

// Creates or empties a file and writes bytes into it; the test fails when that cannot be done.
inline void writeTestFile(const std::string& path, const std::string& bytes) {
  auto file = File::open(path, File::Mode::createTruncate);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  ASSERT_TRUE(file->write(bytes).has_value());
  ASSERT_TRUE(file->close().has_value());
}

// Deletes a file through its folder's handle, as the player or another program would.
inline Expected<void> deleteTestFile(const std::string& path) {
  auto folder = Folder::open(parentPath(path));
  if (!folder) return fail(folder.error());
  return folder->removeChild(baseName(path));
}

// Sets a variable of this process for the life of the object, then puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), old_(environment(name_)) {
    setEnvironment(name_, value);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() { setEnvironment(name_, old_); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace qn
