#include "actions/verify.h"

#include "install/client_config.h"

#include "game/folder.h"
#include "game/probes.h"
#include "install/history.h"
#include "install/manifest.h"
#include "install/paths.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace qn {

namespace {

// What one journalled file was found to be; refused carries the error that ends the walk.
struct Finding {
  enum class Kind { same, missing, changed, refused } kind = Kind::same;
  std::optional<Error> error;
};

Finding compareEntry(const Folder& root, const Entry& entry, const Package& known) {
  // Not one of the package's files: never opened, reported as changed.
  if (!knownEntry(known, entry)) return {Finding::Kind::changed, {}};
  auto place = reachTarget(root, entry.path, false);
  if (!place) {
    if (place.error().kind() != ErrorKind::notExist) return {Finding::Kind::refused, place.error()};
    return {Finding::Kind::missing, {}};
  }
  auto file = place->folder.openFile(place->name);
  if (!file && file.error().kind() == ErrorKind::link) return {Finding::Kind::refused, file.error()};
  HashResult hash = file ? hashInstalled(*file, entry) : HashResult{.error = file.error()};
  if (!hash.ok() && hash.error->kind() == ErrorKind::notExist) return {Finding::Kind::missing, {}};
  // Exact text comparison: the journal holds lower-case digests, so any other spelling differs.
  if (!hash.ok() || hash.digest != entry.sha256 || hash.count != entry.size) return {Finding::Kind::changed, {}};
  return {};
}

}  // namespace

Expected<void> compareFiles(const Record& record, Comparison& comparison, const Package& known) {
  // The journal's own folder, not the text the user typed: the entries were written below it.
  // Opened once, never through a link; every file is reached from it without following one.
  auto root = Folder::openExact(record.game);
  if (!root && root.error().kind() != ErrorKind::notExist) return fail(root.error());
  if (!root) {
    for (const auto& entry : record.files) comparison.missing.push_back(entry.path);
    return {};
  }
  // The files are hashed on two threads, the largest first: the whole then takes about as long
  // as the largest file alone, or half the sum, where one thread took the sum. The findings are
  // reported in journal order, as one thread finding them in turn would, the first refusal ending
  // the walk; a file after it may have been read meanwhile, which changes nothing.
  const std::size_t count = record.files.size();
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return record.files[a].size > record.files[b].size; });
  std::vector<Finding> findings(count);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;)
      findings[order[i]] = compareEntry(*root, record.files[order[i]], known);
  };
  {
    // Joined on every way out; without a second thread (the system refused one) this one does it all.
    std::jthread helper;
    if (count > 1) {
      try {
        helper = std::jthread(work);
      } catch (const std::system_error&) {
      }
    }
    work();
  }
  for (std::size_t i = 0; i < count; ++i) {
    switch (findings[i].kind) {
      case Finding::Kind::same:
        break;
      case Finding::Kind::missing:
        comparison.missing.push_back(record.files[i].path);
        break;
      case Finding::Kind::changed:
        comparison.changed.push_back(record.files[i].path);
        break;
      case Finding::Kind::refused:
        return fail(std::move(*findings[i].error));
    }
  }
  return {};
}

std::string verifyMessage(std::int64_t count, std::size_t missing, std::size_t changed) {
  return std::to_string(count) + " arquivos registrados; " + std::to_string(missing) + " ausentes, " +
         std::to_string(changed) + " alterados.";
}

Error noInstallation() { return Error(ErrorKind::notExist, "Nenhuma instalação registrada. Use Instalar cliente."); }

Outcome inspect(const Context& context, const Request& request) {
  auto folder = gamePath(request.game);
  if (!folder) return {Result{}, folder.error()};

  Result result{
      .message = "Pasta do jogo localizada.",
      .game = *folder,
      .status = std::string(kStatusNotInstalled),
      .build = gameBuild(*folder),
  };
  auto record = readRecord(context.configFolder);
  if (!record) {
    // No journal means no managed install; anything else (unreadable, not JSON) is reported.
    if (record.error().kind() == ErrorKind::notExist) return {std::move(result), std::nullopt};
    return {std::move(result), record.error()};
  }
  if (!samePath(record->game, *folder)) {
    // The message asks for the registered folder; the window names it from this field.
    result.registered = record->game;
    return {std::move(result),
            Error(ErrorKind::other,
                  "Há uma instalação gerenciada em outra pasta. Use a pasta registrada para reverter.")};
  }
  result.message = "Registro de instalação encontrado.";
  result.status = record->status;
  result.count = static_cast<std::int64_t>(record->files.size());
  return {std::move(result), std::nullopt};
}

Outcome verify(const Context& context, const Request& request) {
  Outcome outcome = inspect(context, request);
  if (outcome.error || outcome.result.status == kStatusNotInstalled) return outcome;

  // Read again for the comparison; the operation lock keeps other backend runs from changing it
  // in between.
  auto record = readRecord(context.configFolder);
  if (!record) return {std::move(outcome.result), record.error()};
  // Another release's files, changed or not, are not this launcher's to judge.
  if (auto known = requireKnownRelease(*record, loadedPackage()); !known)
    return {std::move(outcome.result), known.error()};

  Comparison comparison;
  auto compared = compareFiles(*record, comparison);
  outcome.result.missing = std::move(comparison.missing);
  outcome.result.changed = std::move(comparison.changed);
  if (!compared) return {std::move(outcome.result), compared.error()};

  outcome.result.message =
      verifyMessage(outcome.result.count, outcome.result.missing.size(), outcome.result.changed.size());
  return outcome;
}

}  // namespace qn
