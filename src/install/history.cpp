/*
 * Matches journal entries against the package and its earlier releases, one entry at a time or as
 * a whole list, with packageEntry deciding each match.
 */
#include "install/history.h"

#include <algorithm>
#include <set>
#include <string>

#include "install/journal.h"

namespace qn {

bool knownEntry(const Package& package, const Entry& entry) {
  if (packageEntry(package, entry)) return true;
  return std::any_of(package.previous.begin(), package.previous.end(),
                     [&](const Package& earlier) { return packageEntry(earlier, entry); });
}

const Package* earlierRelease(const Package& package, const std::vector<Entry>& files) {
  for (const Package& earlier : package.previous) {
    if (earlier.files.size() != files.size()) continue;
    std::set<std::string> paths;
    bool all = std::all_of(files.begin(), files.end(), [&](const Entry& entry) {
      // With equal counts, distinct paths make the match one to one: a.ws listed twice equals
      // 4.2's two files in number, but its second insert fails.
      return packageEntry(earlier, entry) && paths.insert(entry.path).second;
    });
    if (all) return &earlier;
  }
  return nullptr;
}

}  // namespace qn
