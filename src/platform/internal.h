// Helpers shared by the seam's implementation files only; nothing outside src/platform includes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/error.h"

namespace qn {
struct Command;
class File;
}

namespace qn::detail {

// An error "<context>: <the system's text for code>", its kind taken from the code
// (GetLastError values on Windows, errno values natively).
Error systemError(std::string_view context, std::uint32_t code);
// systemError with the calling thread's last error (GetLastError or errno).
Error lastError(std::string_view context);

// "Não foi possível <verb> <path>" — the usual context of a file-system error.
std::string cannot(std::string_view verb, std::string_view path);

// "Caminho inválido: <path>" (the NUL shown as \0) when a path holds a NUL character, nullopt
// otherwise. Every system call below the seam takes C strings, where a NUL ends the text: without
// this check "C:\Jogos\0zz" would silently act on "C:\Jogos".
std::optional<Error> nulInPath(std::string_view path);

// The file copyOwnImage reads the running executable's bytes from (image_win32.cpp, image_posix.cpp).
Expected<std::string> ownImageSource();

// "O arquivo <path> não confere com o executável em execução (<part>)." of kind mismatch.
Error imageMismatch(std::string_view path, std::string_view part);

// The error of a console tool that outlasted its limit (runTool).
Error toolTimedOut(const std::string& name, std::chrono::milliseconds limit);

// Why a command must not start, nullopt when it may: a program path that is not absolute (the
// system would look it up in the current folder, where anything may have been saved under that
// name), or a program or argument holding a NUL (cut short at the system call).
std::optional<Error> refuseProgram(const Command& command);

#ifndef _WIN32
// A descriptor closed when it goes out of scope; move-only.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};
#endif

#ifdef _WIN32
// Creates one folder whose parent exists with the ACL an elevated run gives its own folders:
// Administrators and SYSTEM full control, inherited by everything created inside, nothing
// inherited from above. An existing name fails with kind alreadyExists.
Expected<void> createProtectedFolder(const std::string& path);

// checkOwnImage for the image the loader mapped at loaded (a module handle); the tests hand it an
// image mapped at another base than it asks for, so that the relocations are undone.
Expected<void> checkImage(const void* loaded, File& file);

// UTF-8 to UTF-16 for a W call, and back.
std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);
#endif

}  // namespace qn::detail

// Returns the refusal of a path holding a NUL from a function that returns Expected<T>.
#define QN_REFUSE_NUL(path)                                                     \
  do {                                                                          \
    if (auto qnNulError = ::qn::detail::nulInPath(path)) return ::qn::fail(*qnNulError); \
  } while (false)
