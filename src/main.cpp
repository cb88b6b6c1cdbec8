// Program entry: hands the arguments, as UTF-8, to nativeEntry and ends with status 0.
#include <string>
#include <vector>

#include "entry/dispatch.h"
#include "platform/platform.h"

#ifdef _WIN32
#include "platform/text.h"

int wmain(int argc, wchar_t** argv) {
  qn::hardenDllSearch();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::wstring_view w(argv[i]);
    args.push_back(qn::utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size())));
  }
  qn::nativeEntry(args);
  return 0;
}
#else
int main(int argc, char** argv) {
  qn::hardenDllSearch();
  qn::nativeEntry(std::vector<std::string>(argv + 1, argv + argc));
  return 0;
}
#endif
