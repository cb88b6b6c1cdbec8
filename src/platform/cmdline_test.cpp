/*
 * Compares the quoting of single arguments with a shared table, and whole command lines with their
 * full expected text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cmdline_test_cases.h"
#include "platform/text.h"

namespace qn {
namespace {

TEST(CommandLine, QuotesEachArgumentByTheRuntimeRules) {
  for (const auto& c : testing::quotingCases())
    EXPECT_EQ(quoteWindowsArgument(c.argument), c.quoted) << "argument [" << c.argument << "]";
}

TEST(CommandLine, JoinsProgramAndArgumentsWithSingleSpaces) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string line;
  };
  // The folder with a space ends in a backslash, which is doubled so that the closing quote is not
  // escaped. An empty program or argument becomes a pair of quotes instead of vanishing.
  const std::vector<Case> cases = {
      {R"(C:\Tools\qn.exe)", {}, R"(C:\Tools\qn.exe)"},
      {R"(C:\Program Files\QUENLOR\QUENLOR-Launcher.exe)", {"--launcher"},
       R"("C:\Program Files\QUENLOR\QUENLOR-Launcher.exe" --launcher)"},
      {R"(C:\Jogos Área\qn.exe)", {"", "a b", R"(C:\Jogos Área\)", "x"},
       R"("C:\Jogos Área\qn.exe" "" "a b" "C:\Jogos Área\\" x)"},
      {"", {"a"}, "\"\" a"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsCommandLine(c.program, c.args), c.line);
}

}  // namespace
}  // namespace qn
