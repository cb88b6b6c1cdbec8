/*
 * Computes SHA-256 digests on a second thread and compares them with expected ones. HashPipe
 * passes items through a ring of kSlots entries: push() and finish() advance queued_, run()
 * advances hashed_, and one mutex and condition variable serve both directions. FileDigest's
 * thread reads the file itself and leaves its result in a heap-allocated State.
 */
#include "platform/hashing.h"

#include "platform/sha256.h"

namespace qn {

HashPipe::HashPipe() : buffers_(kSlots * kBufferSize), thread_([this] { run(); }) {}

HashPipe::~HashPipe() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that run() cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::span<char> HashPipe::buffer() {
  std::unique_lock lock(mutex_);
  // The difference of the counters is the number of slots in use: with queued_ 5 and hashed_ 2,
  // three are taken and the next is 5 % 4 = 1, at byte 131072.
  changed_.wait(lock, [&] { return queued_ - hashed_ < kSlots; });
  return std::span<char>(buffers_.data() + (queued_ % kSlots) * kBufferSize, kBufferSize);
}

void HashPipe::push(std::size_t n) {
  if (n == 0) return;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queued_ - hashed_ < kSlots; });
  items_[queued_ % kSlots] = Item{n, false, {}};
  ++queued_;
  lock.unlock();
  changed_.notify_all();
}

void HashPipe::finish(std::string expected) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queued_ - hashed_ < kSlots; });
  // The end marker takes a slot too and leaves its buffer unused, so a span taken before finish()
  // is not the one the next push() queues.
  items_[queued_ % kSlots] = Item{0, true, std::move(expected)};
  ++queued_;
  ++finished_;
  lock.unlock();
  changed_.notify_all();
}

std::optional<std::size_t> HashPipe::firstMismatch() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return compared_ == finished_; });
  return firstMismatch_;
}

void HashPipe::run() {
  Sha256 hash;
  std::size_t digest = 0;  // the position of the digest being computed
  for (;;) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || hashed_ < queued_; });
    if (stopping_) return;
    const std::size_t slot = hashed_ % kSlots;
    Item item = std::move(items_[slot]);
    lock.unlock();
    // The slot's buffer is the feeding thread's again only once hashed_ moves past it.
    if (item.length > 0) hash.update(std::string_view(buffers_.data() + slot * kBufferSize, item.length));
    bool differs = false;
    if (item.last) {
      auto done = hash.finish();
      differs = !done || hexDigest(*done) != item.expected;
      hash = Sha256();
    }
    lock.lock();
    ++hashed_;
    if (item.last) {
      // Later mismatches don't replace the first: if positions 1 and 2 differ, firstMismatch_
      // stays 1.
      if (differs && !firstMismatch_) {
        firstMismatch_ = digest;
        mismatched_.store(true, std::memory_order_relaxed);
      }
      ++digest;
      ++compared_;
    }
    lock.unlock();
    changed_.notify_all();
  }
}

struct FileDigest::State {
  File& file;
  std::string expected;
  std::atomic<bool> stopping{false};
  // 0 while it runs, then 1 when the digest is the expected one, 2 otherwise.
  std::atomic<int> outcome{0};
};

// The thread captures the State's address, not this, so its pointer stays valid when the
// FileDigest is moved.
FileDigest::FileDigest(File& file, std::string expected)
    : state_(std::make_unique<State>(file, std::move(expected))),
      thread_([state = state_.get()] {
        Sha256 hash;
        std::vector<char> buffer(HashPipe::kBufferSize);
        std::uint64_t offset = 0;
        bool ok = true;
        while (!state->stopping.load(std::memory_order_relaxed)) {
          auto n = state->file.readAt(offset, buffer);
          if (!n) {
            ok = false;
            break;
          }
          if (*n == 0) break;
          hash.update(std::string_view(buffer.data(), *n));
          offset += *n;
        }
        if (state->stopping.load(std::memory_order_relaxed)) return;
        auto digest = hash.finish();
        ok = ok && digest && hexDigest(*digest) == state->expected;
        state->outcome.store(ok ? 1 : 2);
      }) {}

FileDigest::FileDigest(FileDigest&&) noexcept = default;

FileDigest::~FileDigest() {
  // A moved-from object has no thread and a null state_, so this must come before state_ is used.
  if (!thread_.joinable()) return;
  state_->stopping.store(true, std::memory_order_relaxed);
  thread_.join();
}

bool FileDigest::matches() {
  // The test lets matches() be called again after the first join.
  if (thread_.joinable()) thread_.join();
  return state_->outcome.load() == 1;
}

bool FileDigest::failed() const { return state_->outcome.load(std::memory_order_relaxed) == 2; }

}  // namespace qn
