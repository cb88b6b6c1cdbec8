#include "platform/hashing.h"
#include "platform/test_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/sha256_fixtures.h"

namespace qn {
namespace {

// Bytes that differ in every buffer, so a piece hashed twice, dropped or taken from the wrong
// buffer changes the digest.
std::string bytesOf(std::size_t count, unsigned seed) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>((i * 131 + i / 4093 + seed) % 251);
  return out;
}

// Feeds bytes in pieces of at most piece through the pipe, as the install's copies do.
void feed(HashPipe& pipe, std::string_view bytes, std::size_t piece) {
  while (!bytes.empty()) {
    std::span<char> buffer = pipe.buffer();
    std::size_t n = std::min({bytes.size(), piece, buffer.size()});
    std::copy_n(bytes.data(), n, buffer.data());
    pipe.push(n);
    bytes.remove_prefix(n);
  }
}

TEST(HashPipe, EachDigestCoversExactlyTheBytesPushedForIt) {
  // Empty, one byte, exactly one buffer, and far more than the whole ring in pieces that straddle
  // buffers: the ring wraps many times and the feeding thread has to wait for it.
  const std::size_t big = HashPipe::kBufferSize * 11 + 17;
  struct Case {
    std::string bytes;
    std::size_t piece;
  };
  const std::vector<Case> cases = {{"", 1},
                                   {"a", 1},
                                   {bytesOf(HashPipe::kBufferSize, 1), HashPipe::kBufferSize},
                                   {bytesOf(big, 2), HashPipe::kBufferSize},
                                   {bytesOf(big, 3), 1000}};
  HashPipe pipe;
  for (const auto& c : cases) {
    feed(pipe, c.bytes, c.piece);
    pipe.finish(sha256Of(c.bytes));
  }
  EXPECT_EQ(pipe.firstMismatch(), std::nullopt);
  EXPECT_FALSE(pipe.mismatched());
}

TEST(HashPipe, TheFirstDigestThatDiffersIsTheOneReported) {
  HashPipe pipe;
  const std::string one = bytesOf(5000, 1), two = bytesOf(HashPipe::kBufferSize * 3, 2);
  feed(pipe, one, 4096);
  pipe.finish(sha256Of(one));
  feed(pipe, two, 4096);
  pipe.finish(sha256Of(one));  // another digest
  feed(pipe, one, 4096);
  std::string upper = sha256Of(one);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  pipe.finish(upper);  // the same digest in upper case is another text
  EXPECT_EQ(pipe.firstMismatch(), std::optional<std::size_t>(1));
  EXPECT_TRUE(pipe.mismatched());
}

TEST(HashPipe, DestroyedWithBytesQueuedItStops) {
  // Nothing waits for the queued bytes: the install drops the pipe on its first failure.
  HashPipe pipe;
  feed(pipe, bytesOf(HashPipe::kBufferSize * 8, 4), HashPipe::kBufferSize);
}

TEST(HashPipe, StopsAtOnceHoweverSoonItIsDestroyed) {
  // Destroyed idle, right after starting, and while it hashes: the hashing thread must see the
  // stop whenever it comes. A lost wake-up here once left an install waiting for ever.
  const std::string bytes = bytesOf(HashPipe::kBufferSize * 2, 6);
  for (int round = 0; round < 1000; ++round) {
    HashPipe pipe;
    if (round % 3 == 1) feed(pipe, bytes, HashPipe::kBufferSize);
    if (round % 3 == 2) {
      feed(pipe, "x", 1);
      pipe.finish(sha256Of("x"));
      ASSERT_EQ(pipe.firstMismatch(), std::nullopt);
    }
  }
}

class FileDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testFolder("qn-file-digest-");
    ASSERT_FALSE(root_.path().empty());
    path_ = joinPath({root_.path(), "arquivo.zip"});
    // More than one read's worth, not a whole number of them.
    bytes_ = bytesOf(HashPipe::kBufferSize * 2 + 333, 5);
    writeTestFile(path_, bytes_);
  }
  TempFolder root_;
  std::string path_, bytes_;
};

TEST_F(FileDigestTest, ComparesTheWholeFileWithTheExpectedDigest) {
  auto file = File::open(path_, File::Mode::read);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  // Two at once through the same handle, as the ZIP reader reads the archive beside its digest.
  FileDigest same(*file, sha256Of(bytes_));
  FileDigest shorter(*file, sha256Of(std::string_view(bytes_).substr(0, bytes_.size() - 1)));
  EXPECT_TRUE(same.matches());
  EXPECT_FALSE(same.failed());
  EXPECT_FALSE(shorter.matches());
  EXPECT_TRUE(shorter.failed());
}

TEST_F(FileDigestTest, DestroyedBeforeTheEndItStops) {
  auto file = File::open(path_, File::Mode::read);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  for (int round = 0; round < 100; ++round) FileDigest digest(*file, sha256Of(bytes_));
  FileDigest moved = FileDigest(*file, sha256Of(bytes_));
  EXPECT_TRUE(moved.matches());
}

}  // namespace
}  // namespace qn
