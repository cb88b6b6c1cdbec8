#include "backend/backend.h"

#include <array>

#include "actions/detect.h"
#include "actions/install.h"
#include "actions/play.h"
#include "actions/rollback.h"
#include "actions/verify.h"
#include "entry/locks.h"
#include "install/manifest.h"

namespace qn {

namespace {
constexpr std::size_t kRequestLimit = 16384;
}

const std::map<std::string, Action>& actions() {
  // One line per action word; the actions live in actions/, above the engine and the game environment.
  static const std::map<std::string, Action> table = {
      {"detect", detect},
      {"inspect", inspect},
      {"install", install},
      {"verify", verify},
      {"rollback", rollback},
      {"play", launch},
  };
  return table;
}

Expected<Request> readRequest(Reader& input) {
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    std::size_t room = kRequestLimit - text.size();
    auto n = input.read(std::span<char>(buffer.data(), std::min(room, buffer.size())));
    if (!n) return fail(n.error());
    text.append(buffer.data(), *n);
    bool ended = *n == 0 || text.size() == kRequestLimit;
    // Parse what has arrived so far: a complete value ends the reading even when the sender keeps
    // its end of the pipe open.
    auto request = decodeRequest(text);
    if (request || ended || request.error().code() != 1) return request;
  }
}

void backend(const std::string& action) {
  auto lock = namedMutex(kOperationLock);
  if (!lock) {
    // Busy: nothing is read or loaded, and there is nothing to release.
    (void)writeStandardOutput(backendResponse(Result{.message = "Outra operação está em execução."}, true));
    return;
  }
  Release release = std::move(*lock);

  auto answer = [&]() -> Outcome {
    if (auto loaded = loadPackage(); !loaded) return {Result{}, loaded.error()};
    auto appData = environment("APPDATA");
    // A relative value would put the journal wherever the child happened to be started.
    if (!appData || !isAbsolutePath(*appData))
      return {Result{}, Error(ErrorKind::notExist, "Pasta de dados do usuário (APPDATA) indisponível.")};
    Context context{joinPath({*appData, "QUENLOR", "launcher"})};
    auto request = readRequest(standardInput());
    if (!request) return {Result{}, request.error()};
    auto found = actions().find(action);
    if (found == actions().end()) return {Result{}, Error(ErrorKind::invalid, "Operação desconhecida")};
    return found->second(context, *request);
  }();

  if (answer.error) answer.result.message = answer.error->text();
  (void)writeStandardOutput(backendResponse(answer.result, answer.error.has_value()));
  release();
}

}  // namespace qn
