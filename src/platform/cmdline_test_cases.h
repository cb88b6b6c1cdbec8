// Arguments and the text they must be quoted to, shared by the quoting tests of both builds.
#pragma once

#include <string>
#include <vector>

namespace qn::testing {

struct QuotingCase {
  std::string argument;
  std::string quoted;
};

inline const std::vector<QuotingCase>& quotingCases() {
  static const std::vector<QuotingCase> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"vertical\vtab", "\"vertical\vtab\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"\"", R"("\"")"},
      {R"(\")", R"("\\\"")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(a\\b)", R"(a\\b)"},
      {R"(a\\b c)", R"("a\\b c")"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\Jogos Área\)", R"("C:\Jogos Área\\")"},
      {R"(x y\\)", R"("x y\\\\")"},
      {R"(\\server\share\a b)", R"("\\server\share\a b")"},
      {"Área", "Área"},
      {" ", "\" \""},
      {"--launcher", "--launcher"},
  };
  return cases;
}

}  // namespace qn::testing
