// The quoting checked against the system's own splitter, so a wrong rule cannot hide behind a
// table that shares the mistake.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/cmdline_test_cases.h"
#include "platform/text.h"

namespace qn {
namespace {

std::wstring toWide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// What CommandLineToArgvW makes of a line.
std::vector<std::wstring> split(const std::string& line) {
  int argc = 0;
  std::unique_ptr<LPWSTR, decltype(&LocalFree)> argv(CommandLineToArgvW(toWide(line).c_str(), &argc),
                                                     &LocalFree);
  if (!argv) return {};
  return std::vector<std::wstring>(argv.get(), argv.get() + argc);
}

const std::string kProgram = R"(C:\Jogos Área\QUENLOR Launcher\qn.exe)";

TEST(CommandLineWin32, EveryArgumentRoundTripsThroughCommandLineToArgvW) {
  for (const auto& c : testing::quotingCases()) {
    // Neighbours on both sides: an unbalanced quote or a swallowed separator shows up in them.
    auto args = split(windowsCommandLine(kProgram, {"before", c.argument, "after"}));
    ASSERT_EQ(args.size(), 4u) << "argument [" << c.argument << "]";
    EXPECT_EQ(args[0], toWide(kProgram));
    EXPECT_EQ(args[1], L"before");
    EXPECT_EQ(args[2], toWide(c.argument)) << "argument [" << c.argument << "]";
    EXPECT_EQ(args[3], L"after");
  }
}

TEST(CommandLineWin32, AllArgumentsTogetherRoundTrip) {
  std::vector<std::string> all;
  for (const auto& c : testing::quotingCases()) all.push_back(c.argument);
  auto args = split(windowsCommandLine(kProgram, all));
  ASSERT_EQ(args.size(), all.size() + 1);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(args[i + 1], toWide(all[i])) << "argument " << i;
}

}  // namespace
}  // namespace qn
