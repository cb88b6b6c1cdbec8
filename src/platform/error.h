// The one error type of the program: the sentence the user sees and a kind that callers test.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace qn {

// What went wrong, for callers to test; the text is only ever shown, never parsed.
enum class ErrorKind {
  other,
  notExist,       // a file, folder or path element is absent
  alreadyExists,  // an exclusive create met an existing file
  alreadyOpen,    // a named lock is held elsewhere
  exitCode,       // a process ended with a non-zero exit code (code() holds it)
  invalid,        // malformed input: JSON, paths (an invalid or too long name), tool output
  link,           // a link or reparse point stood where a file or folder was to be reached
  accessDenied,   // the system refused the access (rights, a read-only file or medium)
  inUse,          // another program holds the file in a way that excludes this access
  isFolder,       // a folder stood where a file was expected
  mismatch,       // a file is not the bytes it had to be (the running executable's own)
  newer,          // a journal of a release newer than any this program knows
};

class Error {
 public:
  Error(ErrorKind kind, std::string text, std::uint32_t code = 0)
      : kind_(kind), text_(std::move(text)), code_(code) {}
  explicit Error(std::string text) : Error(ErrorKind::other, std::move(text)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The system error code, or the exit code for ErrorKind::exitCode.
  std::uint32_t code() const { return code_; }

  // The same error behind a fixed context: "prefix" + text + "suffix"; the kind is kept.
  Error wrapped(std::string_view prefix, std::string_view suffix = {}) const {
    std::string t(prefix);
    t += text_;
    t += suffix;
    return Error(kind_, std::move(t), code_);
  }

 private:
  ErrorKind kind_;
  std::string text_;
  std::uint32_t code_;
};

// A value and at most one error.
template <class T>
using Expected = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Expected<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string text, std::uint32_t code = 0) {
  return std::unexpected<Error>(Error(kind, std::move(text), code));
}

}  // namespace qn
