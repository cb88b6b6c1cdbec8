/*
 * Turns two file lists into one ordered plan, using a set of staged paths to find the removals and
 * a path map of the journalled entries to classify the rest.
 */
#include "install/upgrade.h"

#include <map>
#include <set>
#include <string>

namespace qn {

std::vector<UpgradeStep> planUpgrade(const std::vector<Entry>& journalled, const std::vector<Entry>& staged) {
  std::set<std::string> shipped;
  for (const Entry& entry : staged) shipped.insert(entry.path);
  std::map<std::string, const Entry*> byPath;
  // The map points into journalled, which outlives it; if a path is listed twice, emplace keeps
  // the first entry.
  for (const Entry& entry : journalled) byPath.emplace(entry.path, &entry);

  std::vector<UpgradeStep> steps;
  steps.reserve(journalled.size() + staged.size());
  for (const Entry& entry : journalled)
    if (!shipped.contains(entry.path)) steps.push_back({UpgradeStep::Kind::remove, entry, 0});
  for (std::size_t k = 0; k < staged.size(); ++k) {
    auto old = byPath.find(staged[k].path);
    if (old == byPath.end()) {
      steps.push_back({UpgradeStep::Kind::add, {}, k});
    } else if (*old->second == staged[k]) {
      steps.push_back({UpgradeStep::Kind::keep, {}, k});
    } else {
      steps.push_back({UpgradeStep::Kind::replace, *old->second, k});
    }
  }
  return steps;
}

}  // namespace qn
