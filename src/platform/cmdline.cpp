// Command-line quoting by the rules that CommandLineToArgvW and the Microsoft C runtime use to split
// a command line back into arguments. Kept free of platform calls so the rules are tested natively.
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace qn {

namespace {

// The characters that end an unquoted argument (or, for the quote, change its meaning).
bool needsQuotes(std::string_view argument) {
  if (argument.empty()) return true;
  return argument.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

}  // namespace

std::string quoteWindowsArgument(std::string_view argument) {
  if (!needsQuotes(argument)) return std::string(argument);

  // Backslashes are literal except in a run that ends at a quote: there 2n backslashes give n
  // and a quote toggles quoting, 2n+1 give n and a literal quote. So a run before a quote inside
  // the text doubles plus one (escaping the quote), and a run at the end doubles, so the closing
  // quote we add is not taken as escaped.
  std::string out;
  out.reserve(argument.size() + 2);
  out += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  // The program name is split by simpler rules (up to the closing quote, no backslash escapes),
  // but a Windows file name holds no quote and a program path never ends in a backslash, so the
  // argument quoting gives the same text for every real program path.
  std::string line = quoteWindowsArgument(program);
  for (const auto& a : args) {
    line += ' ';
    line += quoteWindowsArgument(a);
  }
  return line;
}

}  // namespace qn
