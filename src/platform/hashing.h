// SHA-256 on a second thread, so that hashing overlaps the work of the thread that reads the bytes
// (inflating an archive entry, copying a file) instead of adding to it. Only computation runs
// there: every file operation that can fail or be counted stays on the calling thread, in its
// order. The memory used is fixed and small whatever is hashed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace qn {

// A run of digests fed from one thread and computed on another, through a bounded ring of
// buffers: the feeding thread fills a buffer, queues it and goes on filling the next while the
// hashing thread works on the queued ones; it waits only when every buffer is queued. Each digest
// is compared with the digest it is expected to have on the hashing thread, so the feeding thread
// never waits for one unless it asks. Used from one thread besides its own.
class HashPipe {
 public:
  // The size of each buffer that buffer() hands out.
  static constexpr std::size_t kBufferSize = 128 * 1024;

  HashPipe();
  HashPipe(const HashPipe&) = delete;
  HashPipe& operator=(const HashPipe&) = delete;
  // Stops the hashing thread; what is still queued is dropped.
  ~HashPipe();

  // The buffer to fill next; waits while every buffer is queued.
  std::span<char> buffer();
  // Queues the first n bytes of the buffer buffer() returned last for the current digest. The
  // buffer may still be read (written to a file, say) but not changed until buffer() returns it again.
  void push(std::size_t n);
  // Ends the current digest, to be compared with expected (lower-case hexadecimal); the next push
  // starts a new one.
  void finish(std::string expected);
  // Waits until every finished digest is compared: the position of the first that differed from
  // its expected digest or could not be computed (0 for the first finish() of this pipe), or none.
  std::optional<std::size_t> firstMismatch();
  // Whether a finished digest already differed, without waiting.
  bool mismatched() const { return mismatched_.load(std::memory_order_relaxed); }

 private:
  struct Item {
    std::size_t length = 0;
    bool last = false;  // ends the digest, after this item's bytes
    std::string expected;
  };
  static constexpr std::size_t kSlots = 4;

  void run();

  std::vector<char> buffers_;
  Item items_[kSlots];
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;     // the destructor asks the hashing thread to end (guarded)
  std::size_t queued_ = 0;    // items handed to the hashing thread (guarded)
  std::size_t hashed_ = 0;    // items it is done with (guarded)
  std::size_t finished_ = 0;  // finish() calls so far (feeding thread only)
  std::size_t compared_ = 0;  // digests compared (guarded)
  std::optional<std::size_t> firstMismatch_;  // guarded
  std::atomic<bool> mismatched_{false};
  // Last, so that it starts once every member it uses exists. Plain threads and flags rather than
  // jthread's stop tokens: MinGW's libstdc++ can lose the wake-up a stop callback's end waits for
  // (its semaphores without futexes), which left both threads waiting for ever.
  std::thread thread_;
};

// The SHA-256 of an open file from its start to its end, computed on a thread of its own from
// positioned reads (which others may make of the same file meanwhile), and compared with an
// expected digest. The file must stay open and in place until this is destroyed, which stops the
// reading at once when it has not ended.
class FileDigest {
 public:
  // Starts hashing file; expected is lower-case hexadecimal.
  FileDigest(File& file, std::string expected);
  FileDigest(FileDigest&&) noexcept;
  FileDigest& operator=(FileDigest&&) = delete;
  ~FileDigest();

  // Waits for the end: whether the file could be read and has the expected digest.
  bool matches();
  // Whether it already ended otherwise (a read failed, or the digest differs), without waiting.
  bool failed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;  // last: stopped and joined before the state goes
};

}  // namespace qn
