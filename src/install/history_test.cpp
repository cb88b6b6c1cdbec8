/*
 * Tests the release history from manifest text to the verdict on a journal. The manifest tests
 * build JSON with manifestWith and release and check what parsePackage keeps or refuses. The
 * matching tests use threeReleases, a package built directly, so they do not depend on the parser;
 * mods/a.ws has a different size and digest in each of its releases, so a match by path alone
 * would show up as a failure.
 */
#include "install/history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qn {
namespace {

// Each is 64 lower-case hexadecimal digits, the form of a SHA-256 that the parser accepts, and
// they differ so that entries can be told apart.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// A manifest of release 4.3 that lists 4.2 and 4.1 as earlier releases; previous is the text of
// its "previous" member.
std::string manifestWith(const std::string& previous) {
  // The text of previous goes in unquoted, so a test can pass a list, null or a value of the wrong
  // type.
  return R"({"version": "4.3", "sha256": ")" + kA + R"(", "size": 10,
             "files": [{"path": "mods/a.ws", "sha256": ")" + kB + R"(", "size": 2}],
             "previous": )" + previous + R"(, "source": "x"})";
}

std::string release(const std::string& version, const std::string& path, const std::string& sha = kA) {
  // The "notes" member is one the parser does not need, and its presence must not make the
  // manifest invalid.
  return R"({"version": ")" + version + R"(", "files": [{"path": ")" + path + R"(", "sha256": ")" + sha +
         R"(", "size": 1}], "notes": "ignorado"})";
}

TEST(ManifestPrevious, EarlierReleasesAreReadWithTheirFiles) {
  // The releases are listed oldest first, and the checks below expect that order to be kept.
  auto p = parsePackage(manifestWith("[" + release("4.1", "mods/old.ws") + ", " + release("4.2", "mods/a.ws") + "]"));
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->previous.size(), 2u);
  EXPECT_EQ(p->previous[0].version, "4.1");
  EXPECT_EQ(p->previous[1].version, "4.2");
  EXPECT_EQ(p->previous[1].files, (std::vector<Entry>{{"mods/a.ws", kA, 1}}));
  EXPECT_TRUE(p->previous[1].previous.empty());
  // Absent or null: no earlier release.
  auto none = parsePackage(R"({"version": "4.2", "files": []})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->previous.empty());
  EXPECT_TRUE(parsePackage(manifestWith("null"))->previous.empty());
}

TEST(ManifestPrevious, AMalformedHistoryRefusesTheWholeManifest) {
  // Each case puts one defect into a manifest that is otherwise valid; the first text names it
  // when a check fails. In the backslash case four backslashes in the source become two in the
  // JSON and one in the parsed path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not a list", R"({"version": "4.2"})"},
      {"an item that is no object", R"(["4.2"])"},
      {"null as an item", "[null]"},
      {"a version of the wrong type", R"([{"version": 42, "files": []}])"},
      {"no version", R"([{"files": []}])"},
      {"the current version", "[" + release("4.3", "mods/a.ws") + "]"},
      {"one version twice", "[" + release("4.2", "mods/a.ws") + ", " + release("4.2", "mods/b.ws") + "]"},
      {"a path that climbs out", "[" + release("4.2", "../fora.dll") + "]"},
      {"a rooted path", "[" + release("4.2", "/bin/x64/a.dll") + "]"},
      {"a backslash", "[" + release("4.2", "bin\\\\x64\\\\a.dll") + "]"},
      {"a device name", "[" + release("4.2", "bin/CON.txt") + "]"},
      {"an upper-case digest", "[" + release("4.2", "mods/a.ws", std::string(64, 'A')) + "]"},
      {"a placeholder digest", "[" + release("4.2", "mods/a.ws", "") + "]"},
      {"one path twice in another case",
       R"([{"version": "4.2", "files": [{"path": "mods/A.ws", "sha256": ")" + kA +
           R"(", "size": 1}, {"path": "mods/a.ws", "sha256": ")" + kB + R"(", "size": 1}]}])"},
      {"a negative size", R"([{"version": "4.2", "files": [{"path": "mods/a.ws", "sha256": ")" + kA + R"(", "size": -1}]}])"},
  };
  for (const auto& [what, previous] : cases) {
    auto p = parsePackage(manifestWith(previous));
    ASSERT_FALSE(p) << what;
    EXPECT_EQ(p.error().kind(), ErrorKind::invalid) << what;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with that text.
    EXPECT_EQ(p.error().text().rfind("Manifesto do pacote inválido", 0), 0u) << what << ": " << p.error().text();
  }
}

// Release 4.3 with two files; 4.2 shipped a.ws with other bytes and old.ws, which 4.3 dropped.
Package threeReleases() {
  Package p{"4.3", kA, 10, {{"mods/a.ws", kB, 2}, {"mods/new.ws", kC, 3}}, {}};
  // The earlier releases have an empty package digest and size 0, since matching looks only at
  // their files.
  p.previous.push_back(Package{"4.2", "", 0, {{"mods/a.ws", kA, 1}, {"mods/old.ws", kC, 4}}, {}});
  p.previous.push_back(Package{"4.1", "", 0, {{"mods/a.ws", kC, 5}}, {}});
  return p;
}

TEST(History, AnEntryIsKnownWhenAnyReleaseShippedItByPathSizeAndDigest) {
  const Package p = threeReleases();
  struct Case {
    Entry entry;
    bool known;
  };
  const std::vector<Case> cases = {
      {{"mods/a.ws", kB, 2}, true},    // this release's
      {{"mods/a.ws", kA, 1}, true},    // 4.2's bytes at a path 4.3 replaced
      {{"mods/old.ws", kC, 4}, true},  // a file 4.3 dropped
      {{"mods/a.ws", kC, 5}, true},    // 4.1's
      {{"mods/a.ws", kA, 2}, false},   // 4.2's digest with 4.3's size: no release shipped it
      {{"mods/old.ws", kC, 5}, false},
      {{"mods/A.ws", kA, 1}, false},   // paths are compared exactly
      {{"bin/outro.dll", kA, 1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(knownEntry(p, c.entry), c.known) << c.entry.path << " " << c.entry.size;
  // The generated configuration of any release is known by its path alone.
  Package withConfig = p;
  // Only 4.2 gets the configuration here, and the entry looked up has another digest and size. The
  // unchanged p lists it in no release, so there the same entry stays unknown.
  withConfig.previous[0].files.push_back({std::string(kClientConfigPath), kA, 100});
  EXPECT_TRUE(knownEntry(withConfig, {std::string(kClientConfigPath), kB, 170}));
  EXPECT_FALSE(knownEntry(p, {std::string(kClientConfigPath), kB, 170}));
}

TEST(History, AJournalBelongsToAnEarlierReleaseOnlyWhenItListsExactlyItsFiles) {
  const Package p = threeReleases();
  const std::vector<Entry> of42 = {{"mods/old.ws", kC, 4}, {"mods/a.ws", kA, 1}};  // any order
  ASSERT_NE(earlierRelease(p, of42), nullptr);
  EXPECT_EQ(earlierRelease(p, of42)->version, "4.2");
  ASSERT_NE(earlierRelease(p, {{"mods/a.ws", kC, 5}}), nullptr);
  EXPECT_EQ(earlierRelease(p, {{"mods/a.ws", kC, 5}})->version, "4.1");

  // Several cases have the right count and fail for another reason. This release's own files are
  // two, like those of 4.2, but differ in content; the part of 4.2 has one entry, like 4.1, but
  // another digest; the repeated entry matches 4.2 both times and is stopped only by the check for
  // distinct paths.
  const std::vector<std::pair<std::string, std::vector<Entry>>> not42 = {
      {"this release's own files", p.files},
      {"part of 4.2", {{"mods/a.ws", kA, 1}}},
      {"4.2 and one entry more", {{"mods/a.ws", kA, 1}, {"mods/old.ws", kC, 4}, {"bin/outro.dll", kA, 1}}},
      {"one entry twice", {{"mods/a.ws", kA, 1}, {"mods/a.ws", kA, 1}}},
      {"a mix of 4.2 and 4.1", {{"mods/a.ws", kC, 5}, {"mods/old.ws", kC, 4}}},
      {"nothing", {}},
  };
  for (const auto& [what, files] : not42) EXPECT_EQ(earlierRelease(p, files), nullptr) << what;
}

TEST(History, VersionsCompareSegmentBySegmentNumbersAsNumbers) {
  struct Case {
    std::string a, b;
    int order;
  };
  // The 20-digit segments do not fit in 64 bits, so converting them to integers would fail. "04.2"
  // covers leading zeros, and "5" against "4.99" shows that the first differing segment decides.
  const std::vector<Case> cases = {
      {"4.2", "4.2", 0},     {"4.3", "4.2", 1},  {"4.10", "4.9", 1}, {"4.2", "4.2.1", -1},
      {"5", "4.99", 1},      {"04.2", "4.2", 0}, {"4.2b", "4.2a", 1}, {"4.2", "4.2b", -1},
      {"10.0", "9.0", 1},    {"", "4.2", -1},    {"99999999999999999999.1", "99999999999999999998.9", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, which also covers the branches where the other
    // version ends first.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(History, AJournalOfANewerReleaseIsRefusedNamingTheLauncherToUse) {
  auto package = parsePackage(manifestWith("[" + release("4.2", "mods/a.ws") + "]"));
  ASSERT_TRUE(package) << package.error().text();
  struct Case {
    std::string version, launcher;
    bool refused;
  };
  // 4.1 is not in this manifest and still passes, because only a version above 4.3 is refused.
  // 4.10 is refused because 10 is above 3, although as text "10" sorts before "3".
  const std::vector<Case> cases = {
      {"", "", false},  // a journal of a launcher before the field
      {"4.3", "0.1.5", false}, {"4.2", "0.1.4", false}, {"4.1", "0.1.3", false},
      {"4.4", "0.1.6", true},  {"4.10", "0.2.0", true}, {"5.0", "", true},
  };
  for (const Case& c : cases) {
    Record record{"C:\\Jogo", "installed", {}, c.version, c.launcher};
    auto known = requireKnownRelease(record, *package);
    EXPECT_EQ(known.has_value(), !c.refused) << c.version;
    // An accepted journal carries no error, so the checks on kind and text apply to refusals only.
    if (known) continue;
    EXPECT_EQ(known.error().kind(), ErrorKind::newer) << c.version;
    EXPECT_EQ(known.error().text(), "Esta instalação é do Witcher Online " + c.version +
                                        ", mais nova que as que este launcher conhece (até 4.3); use o QUENLOR Launcher " +
                                        (c.launcher.empty() ? "mais novo." : c.launcher + " ou mais novo."));
  }
}

}  // namespace
}  // namespace qn
