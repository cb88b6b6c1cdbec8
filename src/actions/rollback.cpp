#include "actions/rollback.h"

#include "actions/install.h"
#include "actions/verify.h"
#include "install/client_config.h"

#include <vector>

#include "game/folder.h"
#include "game/probes.h"
#include "install/history.h"
#include "install/manifest.h"
#include "install/paths.h"
#include "platform/platform.h"

namespace qn {

namespace {

enum class Fate { removed, dropped, preserved };

// Takes away what an install killed in the middle of a copy left under the entry's partial name.
// Only the launcher writes under that name, so its content is not compared; but only a regular
// file is taken (openFile refuses a folder and a link, which were never the launcher's), and the
// file that was opened is the one deleted. What cannot be taken stays where it is and does not
// keep the entry in the journal: the entry's own file decides.
// Returns false when a partial file was deleted but its deletion could not be put on disk.
bool removePartial(const Place& place) {
  const std::string partial = partialName(place.name);
  auto file = place.folder.openFile(partial, true);
  if (!file) return true;
  const bool removed = place.folder.removeOpen(*file, partial).has_value();
  (void)file->close();
  return !removed || place.folder.flushRemoval(partial).has_value();
}

// What happens to one journalled file. Nothing is followed through a link: the file is reached
// from the game folder's handle one folder at a time, its size compared, then hashed through the
// handle that then deletes it, so a folder swapped for a link meanwhile cannot lead the deletion
// elsewhere. An entry that is not one of the package's files (a journal edited by hand, or written
// for another release) is never acted on.
// interrupted says whether the journal is an install's that was cut short ("installing"): only
// such a one can have left a partial file, and after any other a file under that name is the
// player's.
Fate rollBackEntry(const Folder& root, const Entry& entry, const Package& known, bool interrupted) {
  if (!knownEntry(known, entry)) return Fate::preserved;
  auto place = reachTarget(root, entry.path, false);
  if (!place) return place.error().kind() == ErrorKind::notExist ? Fate::dropped : Fate::preserved;
  if (interrupted && !removePartial(*place)) return Fate::preserved;
  auto file = place->folder.openFile(place->name, true);
  if (!file) return file.error().kind() == ErrorKind::notExist ? Fate::dropped : Fate::preserved;
  // A file of another size is changed; reading it whole would only cost time.
  if (auto info = file->describe(); !info || info->size != entry.size) return Fate::preserved;
  HashResult hash = hashInstalled(*file, entry);
  if (!hash.ok() || hash.digest != entry.sha256 || hash.count != entry.size) return Fate::preserved;
  // A read-only file is deleted too; a file another program holds open without delete sharing
  // could not be opened for removal above, and stays with its entry.
  bool removed = place->folder.removeOpen(*file, place->name).has_value();
  // Without POSIX semantics the deletion happens when this handle closes.
  (void)file->close();
  // The deletion is on disk before the journal write that drops the entry; one that is not known
  // to be keeps its entry, which a later rollback drops once it finds the file gone.
  if (removed && !place->folder.flushRemoval(place->name)) return Fate::preserved;
  return removed ? Fate::removed : Fate::preserved;
}

// The system's text ends with or without a period (often with the path); the next step follows
// as a sentence of its own.
Error unreachableGame(const Error& error) {
  return error.wrapped("Pasta do jogo inacessível; o registro de instalação foi mantido. ",
                       error.text().ends_with('.') ? " Conecte o disco do jogo e use Reverter cliente de novo."
                                                   : ". Conecte o disco do jogo e use Reverter cliente de novo.");
}

}  // namespace

Outcome rollbackRecord(const Context& context, const Record& record, const Package& known) {
  // The record's folder is opened once, never through a link; every entry is reached from it.
  return rollbackRecord(context, record, Folder::openExact(record.game), known);
}

Outcome rollbackRecord(const Context& context, const Record& record, const Expected<Folder>& root,
                       const Package& known) {
  Result result;
  result.game = record.game;
  result.status = std::string(kStatusRollbackPartial);
  // A game folder that cannot be reached (a Steam library on a USB drive that is unplugged, a
  // network share that is gone, which Windows reports as absent) tells nothing about its files:
  // dropping their entries would orphan them when the drive comes back, so the journal stays as
  // it is. Entries are dropped only when the folder is there and their file is not.
  if (!root) return {std::move(result), unreachableGame(root.error())};
  const bool interrupted = record.status == kStatusInstalling;
  std::vector<Entry> preserved;
  for (const Entry& entry : record.files) {
    switch (rollBackEntry(*root, entry, known, interrupted)) {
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
    if (auto written = writeRecord(context.configFolder, record.game, std::string(kStatusRollbackPartial), preserved,
                                   record.version);
        !written)
      return {std::move(result), written.error()};
    result.message = std::to_string(result.count) + " removidos; " + std::to_string(preserved.size()) +
                     " arquivos alterados/inacessíveis preservados.";
    return {std::move(result), std::nullopt};
  }

  if (auto deleted = deleteRecord(context.configFolder);
      !deleted && deleted.error().kind() != ErrorKind::notExist)
    return {std::move(result), deleted.error()};
  result.status = std::string(kStatusNotInstalled);
  result.message =
      "Rollback concluído: " + std::to_string(result.count) + " arquivos removidos. Pastas vazias podem permanecer.";
  return {std::move(result), std::nullopt};
}

Outcome rollback(const Context& context, const Request& request) {
  if (auto closed = requireClosed(); !closed) return {{}, closed.error()};
  // What a killed journal write left, under the operation lock as the install's staging leftovers.
  removeStaleJournals(context.configFolder);
  auto record = readRecord(context.configFolder);
  if (!record) {
    // No journal: nothing was installed (or it was all rolled back); the platform's file-not-found
    // text about the journal would tell the player nothing.
    if (record.error().kind() == ErrorKind::notExist) return {{}, noInstallation()};
    return {{}, record.error()};
  }
  if (auto known = requireKnownRelease(*record, loadedPackage()); !known) return {{}, known.error()};
  auto game = gamePath(request.game);
  if (!game) {
    // The registered folder itself out of reach (its drive unplugged): the game's check cannot
    // tell that from a folder without the game, and the journal stays either way; saying why lets
    // the player bring the drive back rather than look for the game elsewhere.
    if (samePath(record->game, request.game)) {
      if (auto root = Folder::openExact(record->game); !root) return {{}, unreachableGame(root.error())};
    }
    return {{}, game.error()};
  }
  if (!samePath(record->game, *game))
    return {Result{.registered = record->game}, Error(ErrorKind::invalid, "Pasta diferente da instalação registrada.")};
  return rollbackRecord(context, *record);
}

}  // namespace qn
