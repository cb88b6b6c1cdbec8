// Test helper: prints one backend response line in the backend child's own format, for the UI
// script's tests of answers that no action can give yet.
//
//   qn-response [--message T] [--game T] [--archive T] [--status T] [--count N] [--missing P]...
//               [--changed P]... [--build T] [--registered T] [--error]
//
// Prints the line and exits 0; an unknown option prints a usage line on standard error and exits 2.
#include <cstdio>
#include <string>
#include <string_view>

#include "backend/records.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  qn::Result result;
  bool error = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    if (option == "--error") {
      error = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "qn-response: %s needs a value\n", argv[i]);
      return 2;
    }
    std::string value = argv[++i];
    if (option == "--message") result.message = value;
    else if (option == "--game") result.game = value;
    else if (option == "--archive") result.archive = value;
    else if (option == "--status") result.status = value;
    else if (option == "--count") result.count = std::stoll(value);
    else if (option == "--missing") result.missing.push_back(value);
    else if (option == "--changed") result.changed.push_back(value);
    else if (option == "--registered") result.registered = value;
    else if (option == "--build") result.build = value;
    else {
      std::fprintf(stderr, "qn-response: unknown option %s\n", argv[i - 1]);
      return 2;
    }
  }
  return qn::writeStandardOutput(qn::backendResponse(result, error)) ? 0 : 1;
}
