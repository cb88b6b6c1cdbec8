// Native side of the own-image check: /proc/self/exe is the file the process runs, whatever has
// been renamed or put under its path since, and Linux refuses writes to a running executable.
#include <array>
#include <cstring>

#include "platform/internal.h"
#include "platform/platform.h"

namespace qn {

namespace detail {
Expected<std::string> ownImageSource() { return std::string("/proc/self/exe"); }
}  // namespace detail

Expected<void> checkOwnImage(File& file) {
  auto running = File::open("/proc/self/exe", File::Mode::read);
  if (!running) return fail(running.error());
  auto theirs = file.describe();
  if (!theirs) return fail(theirs.error());
  auto ours = running->describe();
  if (!ours) return fail(ours.error());
  if (theirs->size != ours->size) return fail(detail::imageMismatch(file.path(), "tamanho"));
  std::array<char, 64 * 1024> a, b;
  for (std::uint64_t offset = 0; offset < static_cast<std::uint64_t>(ours->size);) {
    auto n = running->readAt(offset, a);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(detail::imageMismatch(file.path(), "tamanho"));
    auto m = file.readAt(offset, std::span<char>(b.data(), *n));
    if (!m) return fail(m.error());
    if (*m != *n || std::memcmp(a.data(), b.data(), *n) != 0)
      return fail(detail::imageMismatch(file.path(), "conteúdo"));
    offset += *n;
  }
  return {};
}

}  // namespace qn
