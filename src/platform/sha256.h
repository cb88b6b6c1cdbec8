// SHA-256 from the platform's own library (BCrypt on Windows, OpenSSL's libcrypto natively), fed a
// piece at a time so that no file ever has to be held whole.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qn {

using Sha256Digest = std::array<std::uint8_t, 32>;

// One running digest. A failure of the library (which only a broken system gives) is kept and
// reported by finish(); update() does nothing after it.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::string_view bytes);
  // The digest of everything given to update(); the object is spent afterwards.
  Expected<Sha256Digest> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Bytes as lower-case hexadecimal, high nibble first.
std::string hexDigest(std::span<const std::uint8_t> bytes);

}  // namespace qn
