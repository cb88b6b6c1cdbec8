#include "actions/verify.h"

#include "actions/install.h"

#include "game/folder.h"
#include "game/probes.h"
#include "install/history.h"
#include "install/manifest.h"
#include "install/paths.h"

namespace qn {

Expected<void> compareFiles(const Record& record, Comparison& comparison, const Package& known) {
  // The journal's own folder, not the text the user typed: the entries were written below it.
  // Opened once, never through a link; every file is reached from it without following one.
  auto root = Folder::openExact(record.game);
  if (!root && root.error().kind() != ErrorKind::notExist) return fail(root.error());
  for (const auto& entry : record.files) {
    if (!root) {
      comparison.missing.push_back(entry.path);
      continue;
    }
    // Not one of the package's files: never opened, reported as changed.
    if (!knownEntry(known, entry)) {
      comparison.changed.push_back(entry.path);
      continue;
    }
    auto place = reachTarget(*root, entry.path, false);
    if (!place) {
      if (place.error().kind() != ErrorKind::notExist) return fail(place.error());
      comparison.missing.push_back(entry.path);
      continue;
    }
    auto file = place->folder.openFile(place->name);
    if (!file && file.error().kind() == ErrorKind::link) return fail(file.error());
    HashResult hash = file ? hashInstalled(*file, entry) : HashResult{.error = file.error()};
    if (!hash.ok() && hash.error->kind() == ErrorKind::notExist) {
      comparison.missing.push_back(entry.path);
    } else if (!hash.ok() || hash.digest != entry.sha256 || hash.count != entry.size) {
      // Exact text comparison: the journal holds lower-case digests, so any other spelling differs.
      comparison.changed.push_back(entry.path);
    }
  }
  return {};
}

std::string verifyMessage(std::int64_t count, std::size_t missing, std::size_t changed) {
  return std::to_string(count) + " arquivos registrados; " + std::to_string(missing) + " ausentes, " +
         std::to_string(changed) + " alterados.";
}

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
