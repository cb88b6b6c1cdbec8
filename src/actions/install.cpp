#include "actions/install.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "actions/rollback.h"
#include "game/folder.h"
#include "game/probes.h"
#include "install/client_config.h"
#include "install/history.h"
#include "install/journal.h"
#include "install/paths.h"
#include "install/staging.h"
#include "install/upgrade.h"
#include "platform/hashing.h"

namespace qn {

namespace {

Error message(std::string text) { return Error(ErrorKind::other, std::move(text)); }

// Replaces the journal by the record, which keeps the journal on disk in memory.
Expected<void> writeJournal(const Context& context, const Record& record) {
  return writeRecord(context.configFolder, record.game, record.status, record.files, record.version);
}

// Copies one staged file into the game folder. The entry is journalled before its file is
// created, so that whenever the file exists the journal lists it, even if the process is killed
// between the two steps; an entry whose file was never created is dropped by a later rollback as
// missing. The file is reached from the game folder's handle one folder at a time, never through a
// link, and written under its partial name, which only the launcher uses, then renamed into place
// without replacing anything: a kill during the copy leaves a partial file that the rollback takes
// away, never a short file under the entry's own name. record is the journal as it stands on disk
// and grows by this entry. hashing has every digest it was given compared as expected. created, when
// given, is set once a file has been made in the game folder.
Expected<void> commitEntry(const Context& context, const Folder& root, Record& record, const Entry& entry,
                           const Folder& staging, const std::string& stagingName, HashPipe& hashing,
                           bool* created = nullptr) {
  auto place = reachTarget(root, entry.path, true);
  if (!place) return fail(place.error());
  auto source = staging.openFile(stagingName);
  if (!source) return fail(source.error());

  record.files.push_back(entry);
  if (auto journalled = writeJournal(context, record); !journalled) {
    // The journal on disk is still the previous one, without this entry.
    record.files.pop_back();
    return journalled;
  }
  const std::string partial = partialName(place->name);
  auto made = place->folder.createFile(partial, 0644);
  if (!made) {
    // Whatever stands under the partial name is not ours: the rollback must not count it among
    // the install's files.
    record.files.pop_back();
    return fail(made.error());
  }
  if (created != nullptr) *created = true;
  File* file = &*made;
  // Hashed as it is copied, from the very buffers written, on the hashing thread while the next
  // piece is read: the staging folder lies where other programs of the user can write, so what is
  // committed must be shown to be the bytes checked, not taken on trust.
  Copied copied = copyLimited(*source, file, oneMoreThan(entry.size), hashing);
  hashing.finish(entry.sha256);
  (void)source->close();
  bool ok = !copied.writeError;
  bool intact = !hashing.firstMismatch() && !copied.readError && copied.count == entry.size;
  if (ok && !intact) {
    // Not the checked bytes: never given the entry's name. The entry stays journalled, and the
    // rollback finds nothing under its name.
    (void)place->folder.removeOpen(*file, partial);
    (void)file->close();
    return fail(invalidEntry(entry));
  }
  if (ok) ok = file->flush().has_value();
  if (ok) {
    auto renamed = place->folder.renameOpen(*file, partial, place->name);
    if (!renamed && renamed.error().kind() == ErrorKind::alreadyExists) {
      // A file appeared under the entry's name since staging: never written over, not ours.
      (void)place->folder.removeOpen(*file, partial);
      (void)file->close();
      record.files.pop_back();
      return fail(renamed.error());
    }
    ok = renamed.has_value();
    // On disk under its own name before the next file's journal entry and bytes are written.
    if (ok) ok = place->folder.flushRename(*file, place->name).has_value();
    if (!ok) (void)place->folder.removeOpen(*file, renamed ? place->name : partial);
  } else {
    // Deleted through the handle that wrote it, whatever its name leads to by now.
    (void)place->folder.removeOpen(*file, partial);
  }
  bool closed = file->close().has_value();
  if (ok && !closed) {
    // In place but not known to be whole: taken away again through the same folder.
    if (auto written = place->folder.openFile(place->name, true); written) {
      (void)place->folder.removeOpen(*written, place->name);
      (void)written->close();
    }
  }
  // The entry stays journalled; the rollback finds its file gone and passes over it.
  if (!ok || !closed) return fail(message("Falha de gravação: " + entry.path));
  return {};
}

// Writes the staged files into the game folder under the journal, which says "installing" from
// the first write on and "installed" after the last file, every file reached from root.
Expected<void> commitAll(const Context& context, const Folder& root, Record& record, const std::vector<Entry>& staged,
                         const Folder& staging) {
  HashPipe hashing;
  for (std::size_t k = 0; k < staged.size(); ++k) {
    if (auto done = commitEntry(context, root, record, staged[k], staging, std::to_string(k), hashing); !done)
      return done;
  }
  record.status = std::string(kStatusInstalled);
  if (auto written = writeJournal(context, record); !written) {
    record.status = std::string(kStatusInstalling);  // the journal on disk still says so
    return written;
  }
  return {};
}

// The failure handler of the commit: rolls back what the record lists and appends the outcome to
// the error.
Error rolledBack(const Context& context, const Expected<Folder>& root, const Record& record, const Error& error) {
  Outcome undone = rollbackRecord(context, record, root);
  if (undone.error) return error.wrapped("", "; rollback: " + undone.error->text());
  return error.wrapped("", "; " + undone.result.message);
}

// ---------------------------------------------------------------------------------------------
// The install over an earlier release: the journal of an install of one of the manifest's earlier
// packages is taken over and brought to this package's files.

Error journalExists() { return message("Instalação registrada; verifique ou reverta antes de reinstalar."); }

// The journal this install upgrades: none when there is no journal; the journal when it says
// "installed" for this game folder and lists exactly the files of one earlier release (earlier
// names it); the refusal of any other journal, of whatever status, content or folder.
Expected<std::optional<Record>> journalToUpgrade(const Context& context, const std::string& game,
                                                 const Package& package, const Package*& earlier) {
  auto journal = recordExists(context.configFolder);
  if (!journal) return fail(journal.error());
  if (!*journal) return std::optional<Record>();
  auto record = readRecord(context.configFolder);
  if (record) {
    if (auto known = requireKnownRelease(*record, package); !known) return fail(known.error());
  }
  if (!record || record->status != kStatusInstalled || !samePath(record->game, game)) return fail(journalExists());
  earlier = earlierRelease(package, record->files);
  if (earlier == nullptr) return fail(journalExists());
  return std::optional<Record>(std::move(*record));
}

// The refusal of an upgrade over a journalled file that is not as the earlier release wrote it.
Error upgradeRefused(const Package& package, const Package& earlier, const std::string& what) {
  return message("Atualização de " + earlier.version + " para " + package.version + " recusada: " + what +
                 " Nenhum arquivo foi alterado.");
}

// Whether the file of a journal entry is on disk as the journal says: "" when it is, otherwise
// why not, naming the entry's path. Reached from root without following a link; never written.
std::string journalledFileFault(const Folder& root, const Entry& entry) {
  auto place = reachTarget(root, entry.path, false);
  if (!place) {
    if (place.error().kind() == ErrorKind::notExist) return entry.path + " está ausente.";
    return entry.path + " não pôde ser lido (" + place.error().text() + ").";
  }
  auto file = place->folder.openFile(place->name);
  if (!file) {
    if (file.error().kind() == ErrorKind::notExist) return entry.path + " está ausente.";
    return entry.path + " não pôde ser lido (" + file.error().text() + ").";
  }
  const std::string changed = entry.path + " foi alterado desde a instalação.";
  // A file of another size is changed; reading it whole would only cost time.
  if (auto info = file->describe(); info && info->size != entry.size) return changed;
  HashResult hash = hashInstalled(*file, entry);
  (void)file->close();
  // A configuration the launcher did not generate is the player's own: changed, not unreadable.
  if (!hash.ok() && hash.error->kind() == ErrorKind::invalid) return changed;
  if (!hash.ok()) return entry.path + " não pôde ser lido (" + hash.error->text() + ").";
  if (hash.digest != entry.sha256 || hash.count != entry.size) return changed;
  return {};
}

// Checks, before anything is written, that every file the journal lists is on disk unchanged: a
// file the player changed, removed or locked refuses the upgrade, naming it.
Expected<void> requireJournalledIntact(const Folder& root, const Record& record, const Package& package,
                                       const Package& earlier) {
  for (const Entry& entry : record.files) {
    if (std::string fault = journalledFileFault(root, entry); !fault.empty())
      return fail(upgradeRefused(package, earlier, fault));
  }
  return {};
}

// Deletes the file of a journal entry of the earlier release, through the handle it was hashed
// through, if it still holds the journalled bytes, and puts the deletion on disk; an absent file is
// already what is wanted. changed is set once the file is deleted, also when the flush then fails.
Expected<void> removeJournalled(const Folder& root, const Entry& entry, bool& changed) {
  auto place = reachTarget(root, entry.path, false);
  if (!place) return place.error().kind() == ErrorKind::notExist ? Expected<void>{} : fail(place.error());
  auto file = place->folder.openFile(place->name, true);
  if (!file) return file.error().kind() == ErrorKind::notExist ? Expected<void>{} : fail(file.error());
  HashResult hash = hashInstalled(*file, entry);
  if (!hash.ok() || hash.digest != entry.sha256 || hash.count != entry.size) {
    (void)file->close();
    return fail(message("Arquivo alterado durante a atualização: " + entry.path));
  }
  auto removed = place->folder.removeOpen(*file, place->name);
  // Without POSIX semantics the deletion happens when this handle closes.
  (void)file->close();
  if (!removed) return removed;
  changed = true;
  // On disk before the journal write that drops or replaces the entry: after a power cut the
  // journal must not have forgotten a file that comes back.
  return place->folder.flushRemoval(place->name);
}

// Brings the game folder from the earlier release's files to the staged ones under the journal,
// which says "installing" from the first change on: files the new release does not ship are
// deleted, then each staged file is kept when the journal already holds it byte for byte, or
// written as a fresh install writes it, after the earlier release's file at its path is deleted.
// An entry always leaves the journal after its file is gone, and a new one enters it before its
// file is created, so a journal left by a kill lists every file either release has on disk, each
// with the bytes it has; it never names one path twice. At the end the journal holds exactly the
// staged entries, in their order, and says "installed".
// changed is set once the game folder is no longer as the earlier release left it (a file removed
// or one made), so that a failure handler knows whether the earlier journal still tells the truth.
Expected<void> commitUpgrade(const Context& context, const Folder& root, Record& record,
                             const std::vector<Entry>& staged, const Folder& staging, bool& changed) {
  HashPipe hashing;
  auto journalled = [&](const Entry& entry) {
    return std::find(record.files.begin(), record.files.end(), entry);
  };
  for (const UpgradeStep& step : planUpgrade(record.files, staged)) {
    switch (step.kind) {
      case UpgradeStep::Kind::keep:
        continue;
      case UpgradeStep::Kind::remove: {
        if (auto removed = removeJournalled(root, step.old, changed); !removed) return removed;
        record.files.erase(journalled(step.old));
        if (auto written = writeJournal(context, record); !written) return written;
        continue;
      }
      case UpgradeStep::Kind::replace:
        if (auto removed = removeJournalled(root, step.old, changed); !removed) return removed;
        // Left in the journal on disk until the new entry replaces it there: a file that is gone is
        // passed over by a rollback.
        record.files.erase(journalled(step.old));
        break;
      case UpgradeStep::Kind::add:
        break;
    }
    const std::size_t k = step.staged;
    if (auto done = commitEntry(context, root, record, staged[k], staging, std::to_string(k), hashing, &changed);
        !done)
      return done;
  }
  record.files = staged;
  record.status = std::string(kStatusInstalled);
  if (auto written = writeJournal(context, record); !written) {
    record.status = std::string(kStatusInstalling);  // the journal on disk still says so
    return written;
  }
  return {};
}

// The failure handler of an upgrade that has not changed the game folder yet: the earlier
// release's journal, which is still true, is put back (the failed write may have replaced it, or
// left it replaced but not known to be on disk), so the player keeps that install and is offered
// the upgrade again. Should that write fail too, the journal says "installing" over the earlier
// files, which a rollback still takes back whole.
Error journalRestored(const Context& context, const Record& earlier, const Error& error) {
  if (auto restored = writeRecord(context.configFolder, earlier.game, earlier.status, earlier.files, earlier.version);
      !restored)
    return error.wrapped("", "; registro de instalação: " + restored.error().text());
  return error;
}

// The upgrade's commit and its result, once the archive is staged: the journalled files are
// checked before anything is written; a failure before the game folder has changed leaves the
// earlier release's journal, one after it is rolled back, every file of either release that the
// journal lists included.
Outcome installUpgrade(const Context& context, const Expected<Folder>& root, Record record,
                       const std::vector<Entry>& staged, const Folder& staging, const Package& package,
                       const Package& earlier) {
  if (auto intact = requireJournalledIntact(*root, record, package, earlier); !intact) return {{}, intact.error()};
  const Record before = record;
  // From the first change on the journal answers for the new release: a launcher that knows only
  // the earlier one must leave a half-upgraded folder alone.
  record.version = package.version;
  record.status = std::string(kStatusInstalling);
  if (auto first = writeJournal(context, record); !first)
    return {{}, journalRestored(context, before, first.error())};
  bool changed = false;
  if (auto committed = commitUpgrade(context, *root, record, staged, staging, changed); !committed) {
    if (!changed) return {{}, journalRestored(context, before, committed.error())};
    return {{}, rolledBack(context, root, record, committed.error())};
  }
  const auto count = static_cast<std::int64_t>(record.files.size());
  Result result;
  result.message = "Cliente atualizado de " + earlier.version + " para " + package.version + ": " +
                   std::to_string(count) + " arquivos instalados. Cliente experimental, não homologado.";
  result.game = record.game;
  result.status = std::string(kStatusInstalled);
  result.count = count;
  result.build = gameBuild(record.game);
  return {std::move(result), std::nullopt};
}

}  // namespace

Outcome install(const Context& context, const Request& request) {
  // Preconditions: nothing is written.
  if (!request.confirm) return {{}, message("Confirme o teste experimental antes de instalar.")};
  if (!validUserName(request.user)) return {{}, message("Nome: 1 a 24 letras ASCII, números ou _. ")};
  if (auto closed = requireClosed(); !closed) return {{}, closed.error()};
  auto game = gamePath(request.game);
  if (!game) return {{}, game.error()};
  // The folder just validated, opened once and never through a link: every check and every file
  // of the install goes through this handle, so a folder renamed and replaced by a link meanwhile
  // leads nothing elsewhere.
  auto root = Folder::openExact(*game);
  if (!root) return {{}, root.error()};
  const Package& package = loadedPackage();
  const Package* earlier = nullptr;
  auto upgrade = journalToUpgrade(context, *game, package, earlier);
  if (!upgrade) return {{}, upgrade.error()};
  if (request.archive.empty()) return {{}, message("Selecione o ZIP original, não a pasta do jogo.")};

  // The archive check, which ends with the staging (the SHA-256 is computed meanwhile); the
  // archive stays open until the end.
  auto archive = openArchive(request.archive, package);
  if (!archive) return {{}, archive.error()};

  // Staging: only the private folder is written. It is removed on every way out, after the
  // failure handler and before the archive is closed (members are destroyed in reverse order).
  auto temporary = temporaryFolder();
  if (!temporary) return {{}, archiveFirst(*archive, package, temporary.error())};
  removeStaleStaging(*temporary);
  removeStaleJournals(context.configFolder);
  auto stagingPath = createUniqueFolder(*temporary, std::string(kStagingPrefix), 0700);
  if (!stagingPath) return {{}, archiveFirst(*archive, package, stagingPath.error())};
  TempFolder staging(*stagingPath);
  // Every staging file is reached through the staging folder's handle alone: a link put in its
  // place, or in place of a file in it, leads nothing elsewhere.
  auto stagingFolder = staging.open();
  if (!stagingFolder) return {{}, archiveFirst(*archive, package, stagingFolder.error())};
  auto staged = stageArchive(*archive, *root, package, request.user, *stagingFolder,
                             *upgrade ? (*upgrade)->files : std::vector<Entry>{});
  if (!staged) return {{}, staged.error()};
  if (*upgrade) return installUpgrade(context, root, **upgrade, *staged, *stagingFolder, package, *earlier);

  // Commit: the journal exists from here on, and every failure is rolled back.
  Record record{*game, std::string(kStatusInstalling), {}, package.version};
  if (auto first = writeJournal(context, record); !first) {
    // No journal stood here before; one that does now is this one, in place but not known to be on
    // disk, and is taken away again as any failed install's journal is.
    if (auto exists = recordExists(context.configFolder); exists && *exists)
      return {{}, rolledBack(context, root, record, first.error())};
    return {{}, first.error()};
  }
  if (auto committed = commitAll(context, *root, record, *staged, *stagingFolder); !committed)
    return {{}, rolledBack(context, root, record, committed.error())};

  const auto count = static_cast<std::int64_t>(record.files.size());
  Result result;
  result.message = std::to_string(count) + " arquivos instalados. Cliente experimental, não homologado.";
  result.game = *game;
  result.status = std::string(kStatusInstalled);
  result.count = count;
  result.build = gameBuild(*game);
  return {std::move(result), std::nullopt};
}

}  // namespace qn
