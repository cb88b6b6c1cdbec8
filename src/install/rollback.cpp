/*
 * Undoes a recorded install without losing files that have changed since. The public entry point
 * checks that the game is closed, loads the journal and confirms that the requested folder is the
 * recorded one, then passes the record to the routine that walks its files. A file is deleted when
 * its hash and size still match the journal. Entries that could not be dealt with are written back
 * to the journal, so a later run can try them again; when none are left the journal itself is
 * deleted.
 */
#include "install/rollback.h"

#include <vector>

#include "game/folder.h"
#include "game/probes.h"
#include "install/manifest.h"
#include "install/paths.h"
#include "platform/platform.h"

namespace qn {

namespace {

// dropped means the file was already gone: its entry leaves the journal but is not counted as
// removed.
enum class Fate { removed, dropped, preserved };

// What happens to one journalled file. Nothing is followed through a link: a path that safeTarget
// refuses is preserved without being touched.
Fate rollBackEntry(const std::string& game, const Entry& entry) {
  auto target = safeTarget(game, entry.path);
  if (!target) return Fate::preserved;
  HashResult hash = hashFile(*target);
  // Other failures say nothing about the content, so the entry is kept.
  if (!hash.ok()) return hash.error->kind() == ErrorKind::notExist ? Fate::dropped : Fate::preserved;
  if (hash.digest != entry.sha256 || hash.count != entry.size) return Fate::preserved;
  // deleteFile clears a read-only attribute and tries once more; a file another program holds
  // open without delete sharing stays, and so does its entry.
  return deleteFile(*target) ? Fate::removed : Fate::preserved;
}

}  // namespace

Outcome rollbackRecord(const Context& context, const Record& record) {
  Result result;
  result.game = record.game;
  // Partial until the journal is gone, so the error returns below report it too.
  result.status = std::string(kStatusRollbackPartial);
  std::vector<Entry> preserved;
  for (const Entry& entry : record.files) {
    switch (rollBackEntry(record.game, entry)) {
      case Fate::removed:
        ++result.count;
        break;
      case Fate::dropped:
        break;
      case Fate::preserved:
        preserved.push_back(entry);
        result.changed.push_back(entry.path);
        break;
    }
  }

  if (!preserved.empty()) {
    if (auto written = writeRecord(context.configFolder, record.game, std::string(kStatusRollbackPartial), preserved);
        !written)
      return {std::move(result), written.error()};
    result.message = std::to_string(result.count) + " removidos; " + std::to_string(preserved.size()) +
                     " arquivos alterados/inacessíveis preservados.";
    return {std::move(result), std::nullopt};
  }

  // The journal goes last; one already absent counts as deleted.
  if (auto deleted = deleteFile(journalPath(context.configFolder));
      !deleted && deleted.error().kind() != ErrorKind::notExist)
    return {std::move(result), deleted.error()};
  result.status = std::string(kStatusNotInstalled);
  result.message =
      "Rollback concluído: " + std::to_string(result.count) + " arquivos removidos. Pastas vazias podem permanecer.";
  return {std::move(result), std::nullopt};
}

Outcome rollback(const Context& context, const Request& request) {
  if (auto closed = requireClosed(); !closed) return {{}, closed.error()};
  auto record = readRecord(context.configFolder);
  if (!record) return {{}, record.error()};
  auto game = gamePath(request.game);
  if (!game) return {{}, game.error()};
  // Compared before the first deletion, so a mismatch leaves both files and journal untouched.
  if (!samePath(record->game, *game))
    return {{}, Error(ErrorKind::invalid, "Pasta diferente da instalação registrada.")};
  return rollbackRecord(context, *record);
}

}  // namespace qn
