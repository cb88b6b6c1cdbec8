/*
 * Checks SHA-256 digests against known values, then that splitting the input changes nothing, and
 * the hex form on its own bytes.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/sha256_fixtures.h"

namespace qn {
namespace {

// The FIPS 180-4 example messages: one block, an empty one, and two blocks.
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256Of(c.input), c.digest) << c.input;
}

TEST(Sha256, PiecesGiveTheSameDigestAsTheWhole) {
  const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // The message has 56 bytes: cuts at 0 and 56 leave one side empty, and 55 leaves a single byte
  // for the last piece.
  for (std::size_t cut : {0u, 1u, 3u, 55u, 56u}) {
    Sha256 hash;
    hash.update(std::string_view(message).substr(0, cut));
    // An empty piece in mid-stream must neither change the digest nor end the calculation.
    hash.update("");
    hash.update(std::string_view(message).substr(cut));
    auto digest = hash.finish();
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(hexDigest(*digest), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1") << cut;
  }
}

TEST(Sha256, HexIsLowerCaseHighNibbleFirst) {
  // 0x0F must give "0f", keeping its leading zero, and 0xA5 gives "a5", which swapped nibbles
  // would turn into "5a".
  const std::uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(hexDigest(bytes), "000fa5ff");
}

}  // namespace
}  // namespace qn
