// Test helper: holds named locks until its standard input ends.
//
//   qn-lock-holder NAME...
//
// Prints "held" and a line feed once every lock is held, or "busy: <text>" for the first that is not.
#include <array>
#include <string>
#include <vector>

#include "entry/locks.h"
#include "platform/platform.h"

#ifdef _WIN32
#include "platform/text.h"
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    std::wstring w(argv[i]);
    names.push_back(qn::utf16ToUtf8(std::u16string(w.begin(), w.end())));
  }
#else
int main(int argc, char** argv) {
  std::vector<std::string> names(argv + 1, argv + argc);
#endif
  std::vector<qn::Release> held;
  for (const auto& name : names) {
    auto lock = qn::namedMutex(name);
    if (!lock) {
      (void)qn::writeStandardOutput("busy: " + lock.error().text() + "\n");
      return 0;
    }
    held.push_back(std::move(*lock));
  }
  (void)qn::writeStandardOutput("held\n");
  std::array<char, 256> buffer;
  for (;;) {
    auto n = qn::standardInput().read(buffer);
    if (!n || *n == 0) break;
  }
  return 0;
}
