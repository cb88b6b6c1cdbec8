// The releases a launcher knows: its own package and the earlier ones its manifest lists, and
// which of them a journal belongs to, so that an install of an earlier release can be verified,
// rolled back and upgraded by a newer launcher.
#pragma once

#include <vector>

#include "install/manifest.h"

namespace qn {

// Whether a journal entry is one of the files of the package or of one of its earlier releases
// (packageEntry on each), and so may be hashed or deleted.
bool knownEntry(const Package& package, const Entry& entry);

// The earlier release (one of package.previous) whose files the journal entries are, one entry
// for each of its files and nothing else; nullptr when there is none (the entries are the
// package's own, a mix, a part, or hold an entry no release shipped).
const Package* earlierRelease(const Package& package, const std::vector<Entry>& files);

}  // namespace qn
