// The single entry: chooses among the executable's five ways to run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

// The mode word for the UI branch, or nullopt for "Argumento inválido".
// fileName is the base name of the own executable path.
std::optional<std::string> uiMode(const std::vector<std::string>& args, std::string_view fileName);

// Runs the process for these arguments (the program name excluded); returns when it should end.
void nativeEntry(const std::vector<std::string>& args);

}  // namespace qn
