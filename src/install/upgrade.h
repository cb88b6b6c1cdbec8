// The upgrade's plan: how the game folder goes from the files an earlier release's journal lists
// to the files of the release being installed, worked out before anything is touched.
#pragma once

#include <cstddef>
#include <vector>

#include "install/manifest.h"

namespace qn {

// One step of an upgrade.
struct UpgradeStep {
  enum class Kind {
    remove,   // the journalled file old goes: the new release does not ship its path
    keep,     // the journalled file is already the staged one byte for byte: left as it is
    replace,  // the journalled file old goes, then the staged one is written at its path
    add,      // the staged one is written at a path the journal does not name
  };
  Kind kind = Kind::add;
  Entry old;               // remove, replace: the journal entry whose file goes
  std::size_t staged = 0;  // keep, replace, add: the index of the staged entry
};

// The steps that bring the journalled entries (an earlier release's files as the journal lists
// them) to the staged ones (the new release's, config.xml with its generated digest), in the order
// the commit takes them: first the removals, in journal order, so that a path is free before a file
// of the new release may need it; then one step for each staged entry, in staged order. Paths are
// compared exactly, as the journal and the manifests spell them; an entry is kept only when path,
// digest and size are all the same.
std::vector<UpgradeStep> planUpgrade(const std::vector<Entry>& journalled, const std::vector<Entry>& staged);

}  // namespace qn
