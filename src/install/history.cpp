/*
 * Decides how a journal relates to the releases a package knows. knownEntry and earlierRelease
 * match entries through packageEntry, one by one or as a whole set, while requireKnownRelease
 * looks only at version numbers through compareVersions.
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
    // Equal counts alone would let one file listed twice stand in for a missing one. With the
    // paths also distinct, n matching entries must cover the n files of the release.
    std::set<std::string> paths;
    bool all = std::all_of(files.begin(), files.end(), [&](const Entry& entry) {
      return packageEntry(earlier, entry) && paths.insert(entry.path).second;
    });
    if (all) return &earlier;
  }
  return nullptr;
}

namespace {

// The next segment of a version, up to its dot; text is left after that dot.
std::string_view nextSegment(std::string_view& text) {
  const std::size_t dot = text.find('.');
  std::string_view segment = text.substr(0, dot);
  text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  return segment;
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    // The version that runs out of segments first is the lower one, so "4.2" comes before "4.2.1"
    // and also before "4.2.0".
    if (a.empty()) return -1;
    if (b.empty()) return 1;
    std::string_view x = nextSegment(a), y = nextSegment(b);
    if (allDigits(x) && allDigits(y)) {
      // As numbers, without converting (a segment may be longer than any integer): leading zeros
      // off, then the longer is the larger, then digit by digit.
      x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
      // For a segment of zeros the search gives npos, which min cuts to the size: "0" and "00"
      // both become empty and compare equal.
      y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    }
    // Digit segments have equal length here, so text order is numeric order.
    if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

Expected<void> requireKnownRelease(const Record& record, const Package& package) {
  if (record.version.empty() || compareVersions(record.version, package.version) <= 0) return {};
  std::string text = "Esta instalação é do Witcher Online " + record.version +
                     ", mais nova que as que este launcher conhece (até " + package.version + "); use o QUENLOR Launcher ";
  text += record.launcher.empty() ? "mais novo." : record.launcher + " ou mais novo.";
  return fail(ErrorKind::newer, text);
}

}  // namespace qn
