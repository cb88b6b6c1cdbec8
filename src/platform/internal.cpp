/*
 * Builds the Portuguese error values the platform code shares, and checks paths and commands
 * before a system call sees them; the checks return nullopt when they find nothing to refuse.
 */
#include "platform/internal.h"

#include "platform/platform.h"

namespace qn::detail {

std::string cannot(std::string_view verb, std::string_view path) {
  std::string s = "Não foi possível ";
  s += verb;
  s += ' ';
  s += path;
  return s;
}

std::optional<Error> nulInPath(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  std::string shown;
  for (char c : path) {
    if (c == '\0')
      shown += "\\0";
    else
      shown += c;
  }
  return Error(ErrorKind::invalid, "Caminho inválido: " + shown);
}

std::optional<Error> refuseProgram(const Command& command) {
  // The program is checked for a NUL before either later message quotes it, so those texts hold
  // none from it. The argument itself is not quoted.
  if (auto bad = nulInPath(command.program)) return bad;
  for (const auto& arg : command.args)
    if (arg.find('\0') != std::string::npos) return Error(ErrorKind::invalid, "Argumento inválido para " + command.program);
  if (!isAbsolutePath(command.program))
    return Error(ErrorKind::invalid, "Caminho de programa não absoluto: " + command.program);
  return std::nullopt;
}

Error toolTimedOut(const std::string& name, std::chrono::milliseconds limit) {
  // Rounds up to whole seconds: 1500 ms becomes 2499 and reads as 2, while exactly 1000 ms stays
  // 1.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit + std::chrono::milliseconds(999)).count();
  return Error(ErrorKind::other, name + " não terminou em " + std::to_string(seconds) + " segundos e foi encerrado.");
}

Error imageMismatch(std::string_view path, std::string_view part) {
  return Error(ErrorKind::mismatch,
               "O arquivo " + std::string(path) + " não confere com o executável em execução (" + std::string(part) + ").");
}

}  // namespace qn::detail
