// The releases a launcher knows: its own package and the earlier ones its manifest lists, and
// which of them a journal belongs to, so that an install of an earlier release can be verified,
// rolled back and upgraded by a newer launcher.
#pragma once

#include <vector>

#include <string_view>

#include "install/journal.h"
#include "install/manifest.h"
#include "platform/error.h"

namespace qn {

// Whether a journal entry is one of the files of the package or of one of its earlier releases
// (packageEntry on each), and so may be hashed or deleted.
bool knownEntry(const Package& package, const Entry& entry);

// The earlier release (one of package.previous) whose files the journal entries are, one entry
// for each of its files and nothing else; nullptr when there is none (the entries are the
// package's own, a mix, a part, or hold an entry no release shipped).
const Package* earlierRelease(const Package& package, const std::vector<Entry>& files);

// Compares two release versions segment by segment ("4.10" after "4.9"; a segment of digits as its
// number, any other as text, a missing one before any): below 0, 0 or above 0.
int compareVersions(std::string_view a, std::string_view b);

// Refuses, with kind newer, a journal of a release newer than the package and every earlier one it
// knows: "Esta instalação é do Witcher Online <version>, mais nova que as que este launcher conhece
// (até <package>); use o QUENLOR Launcher <launcher> ou mais novo." A journal without a version (of
// a launcher before the field) or of a known or older release passes.
Expected<void> requireKnownRelease(const Record& record, const Package& package);

}  // namespace qn
