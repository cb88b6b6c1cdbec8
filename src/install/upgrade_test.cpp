/*
 * Checks planUpgrade by comparing whole plans as text. Each case gives two entry lists built by
 * file; described turns the resulting steps back into lines, looking staged paths up through the
 * step's index, so a wrong index shows as a wrong path. Comparing full vectors checks order and
 * count as well as the kinds.
 */
#include "install/upgrade.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qn {
namespace {

// An entry whose digest is a letter repeated, enough to tell versions of a file apart.
Entry file(const std::string& path, char digest, std::int64_t size = 10) {
  return {path, std::string(64, digest), size};
}

// A plan as text, one step a line: "remove <path>", "keep <path>", "replace <old digest letter>
// <path>" or "add <path>", the path of a staged step taken from the staged list.
std::vector<std::string> described(const std::vector<UpgradeStep>& plan, const std::vector<Entry>& staged) {
  std::vector<std::string> out;
  for (const UpgradeStep& step : plan) {
    switch (step.kind) {
      case UpgradeStep::Kind::remove:
        // A removal's staged index is just the 0 it was built with and refers to nothing, so the
        // path has to come from old.
        out.push_back("remove " + step.old.path);
        break;
      case UpgradeStep::Kind::keep:
        // at() throws on an index outside the staged list, where operator[] would read past its
        // end.
        out.push_back("keep " + staged.at(step.staged).path);
        break;
      case UpgradeStep::Kind::replace:
        // One letter can stand for the whole digest because file repeats it 64 times: client going
        // from 'c' to 'd' gives "replace c client".
        out.push_back("replace " + std::string(1, step.old.sha256[0]) + " " + staged.at(step.staged).path);
        // The text shows only the staged path, so the old entry's path is checked separately.
        EXPECT_EQ(step.old.path, staged.at(step.staged).path);
        break;
      case UpgradeStep::Kind::add:
        out.push_back("add " + staged.at(step.staged).path);
        break;
    }
  }
  return out;
}

TEST(PlanUpgrade, RemovalsFirstInJournalOrderThenEveryStagedEntryInItsOrder) {
  struct Case {
    std::string what;
    std::vector<Entry> journalled, staged;
    std::vector<std::string> plan;
  };
  const std::vector<Case> cases = {
      {"the same release again", {file("a", 'a'), file("b", 'b')}, {file("a", 'a'), file("b", 'b')},
       {"keep a", "keep b"}},
      {"one file changed, one dropped, one added (as 4.2 to 4.3)",
       {file("a", 'a'), file("trade", 't'), file("client", 'c')},
       {file("a", 'a'), file("client", 'd'), file("guild", 'g')},
       {"remove trade", "keep a", "replace c client", "add guild"}},
      {"the same digest at another size is another file", {file("a", 'a', 10)}, {file("a", 'a', 11)},
       {"replace a a"}},
      {"the generated configuration for another user name",
       {file("bin/WitcherOnline/config.xml", '1', 120)}, {file("bin/WitcherOnline/config.xml", '2', 121)},
       {"replace 1 bin/WitcherOnline/config.xml"}},
      {"every file dropped and every file new", {file("x", 'x'), file("y", 'y')}, {file("z", 'z')},
       {"remove x", "remove y", "add z"}},
      {"the staged order is kept, whatever the journal's", {file("b", 'b'), file("a", 'a')},
       {file("a", 'a'), file("c", 'c'), file("b", 'B')}, {"keep a", "add c", "replace b b"}},
      {"paths compared exactly: another letter case is another path", {file("Mods/a", 'a')}, {file("mods/a", 'a')},
       {"remove Mods/a", "add mods/a"}},
      {"nothing journalled", {}, {file("a", 'a')}, {"add a"}},
      {"nothing staged", {file("a", 'a')}, {}, {"remove a"}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and what names the failing case.
  for (const Case& c : cases) EXPECT_EQ(described(planUpgrade(c.journalled, c.staged), c.staged), c.plan) << c.what;
}

}  // namespace
}  // namespace qn
