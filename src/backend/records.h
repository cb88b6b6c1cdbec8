// The backend child's request and response records, and what every action is handed: the
// actions depend on this header only, and the backend's dispatcher on the actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qn {

// The four user inputs of every action.
struct Request {
  std::string game;
  std::string archive;
  std::string user;
  bool confirm = false;
};

// What every action returns; empty fields are left out of the response.
struct Result {
  std::string message;
  std::string game;
  std::string archive;
  std::string status;
  std::int64_t count = 0;
  std::vector<std::string> missing;
  std::vector<std::string> changed;
  std::string build;
  // The game folder the journal names, when the request named another one.
  std::string registered;
};

// An action's result and, when it failed, its error (the result keeps what it had filled).
struct Outcome {
  Result result;
  std::optional<Error> error;
};

// Whatever an action needs besides its request.
struct Context {
  std::string configFolder;  // <roaming application data>\QUENLOR\launcher
};

// Decodes one request from JSON text: the first value only, null is an empty request, keys matched
// exactly and otherwise without regard to case, unknown keys ignored, a wrong type an error.
// When the text ends before the value is complete the error's code() is 1.
Expected<Request> decodeRequest(std::string_view text);

// The response line: the result's non-empty fields in order, then "error", and a line feed.
// Non-ASCII text is written as UTF-8, not escaped.
std::string backendResponse(const Result& result, bool error);

}  // namespace qn
