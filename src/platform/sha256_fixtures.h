// For tests only: the SHA-256 of bytes in memory, as the digest text manifests and journals hold.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/sha256.h"

namespace qn {

// The lower-case hexadecimal SHA-256 of bytes; empty (and a test failure) when the library fails.
inline std::string sha256Of(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  auto digest = hash.finish();
  EXPECT_TRUE(digest.has_value()) << digest.error().text();
  return digest ? hexDigest(*digest) : std::string();
}

}  // namespace qn
