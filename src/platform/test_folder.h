// For tests only: a fresh folder in the temporary folder, removed with its content afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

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

}  // namespace qn
