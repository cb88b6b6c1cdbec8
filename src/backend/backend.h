// The backend child: one action per run, a JSON request in, one JSON response line out.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "backend/records.h"
#include "platform/platform.h"

namespace qn {

using Action = std::function<Outcome(const Context&, const Request&)>;

// The action table, by exact, case-sensitive word.
const std::map<std::string, Action>& actions();

// Reads one request from input: at most 16384 bytes, until the value is complete, the input ends
// or the limit is reached; bytes after the value are ignored.
Expected<Request> readRequest(Reader& input);

// Runs the whole child for an action word, on the process's standard streams.
void backend(const std::string& action);

}  // namespace qn
