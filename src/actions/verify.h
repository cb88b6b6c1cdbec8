// Inspect and verify: the two read-only actions that tell the user what the launcher knows about a
// game folder. Neither writes anything, not the journal and not the game folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backend/records.h"
#include "install/journal.h"
#include "install/manifest.h"
#include "platform/error.h"

namespace qn {

// What verify found for the journal's files, each list in journal order.
struct Comparison {
  std::vector<std::string> missing;  // journal paths whose file (or a folder on its way) is absent
  std::vector<std::string> changed;  // journal paths that cannot be hashed or differ in digest or size
};

// Hashes every file of the record below record.game in full (on two threads) and puts the findings
// into the comparison in journal order, each file reached from the folder's handle
// (Folder::openExact) without following a link (reachTarget). An entry that is no file of known or
// of its earlier releases (knownEntry) is changed, without being opened. A path that is refused on
// the way (malformed, a link or reparse point, the platform's error) ends the walk with that error;
// the comparison then holds what comes before it in the journal. An absent folder or file is
// missing; unreadable files are findings (changed), never errors.
Expected<void> compareFiles(const Record& record, Comparison& comparison, const Package& known = loadedPackage());

// The message of a finished verification: "<count> arquivos registrados; <missing> ausentes,
// <changed> alterados."
std::string verifyMessage(std::int64_t count, std::size_t missing, std::size_t changed);

// The refusal of an action that needs an installation where the journal records none: "Nenhuma
// instalação registrada. Use Instalar cliente.", of kind notExist.
Error noInstallation();

// Validates request.game, reads the game's build and looks for a journal of that folder. Status
// not-installed when there is none; a journal of another folder, or one that cannot be read, is an
// error that keeps the folder, the build and not-installed in the result.
Outcome inspect(const Context& context, const Request& request);

// inspect, then, when the journal belongs to the folder, every journalled file compared with the
// game folder: the findings in missing and changed and the counts in the message. The journal's
// status is reported as stored, whatever the comparison finds.
Outcome verify(const Context& context, const Request& request);

}  // namespace qn
