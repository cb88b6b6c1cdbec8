/*
 * Checks how streams are hashed, how a package manifest is parsed, and whether the manifest data
 * shipped with the program keeps its rules. The hashing tests feed hashReader from a generated
 * stream, so neither size nor failure point depends on a real file. The parsing tests give
 * parsePackage literal JSON and compare fields or whole error messages. The last two tests read
 * real manifests: one named by an environment variable and compared with a fixed list of paths,
 * the other loaded through loadPackage and checked for order, uniqueness and digest form.
 */
#include "install/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace qn {
namespace {

// ---- Hashing ----

// A stream of count copies of one byte, handed out in pieces of an awkward size, optionally failing
// once failAfter bytes have been given.
class PatternReader final : public Reader {
 public:
  // The default failAfter is larger than any count used here, so a reader built with two arguments
  // ends normally instead of failing.
  PatternReader(std::size_t count, std::size_t piece, std::size_t failAfter = SIZE_MAX)
      : left_(count), piece_(piece), failAfter_(failAfter) {}

  // Once left_ is 0 the read returns 0, which is the end of the stream and not an error. The
  // failure test comes first, so a reader that has reached failAfter_ fails on every later call
  // too.
  Expected<std::size_t> read(std::span<char> buffer) override {
    if (given_ >= failAfter_) return fail(ErrorKind::other, "Não foi possível ler o arquivo: disco removido");
    // The smallest of four limits wins, so a read stops exactly at the failure point. With count
    // 100000, piece 32768 and failAfter 40000, a large enough buffer gets 32768 bytes, then 7232,
    // and the third call fails. All four values must be std::size_t for std::min to accept the
    // list.
    std::size_t n = std::min({buffer.size(), piece_, left_, failAfter_ - given_});
    std::fill_n(buffer.data(), n, 'a');
    left_ -= n;
    given_ += n;
    return n;
  }

 private:
  std::size_t left_;
  std::size_t piece_;
  std::size_t failAfter_;
  // Counts up while left_ counts down; it is kept apart because the failure point is measured from
  // the start of the stream.
  std::size_t given_ = 0;
};

TEST(HashReader, EmptyStreamAndTheMillionByteFipsStream) {
  PatternReader empty(0, 1);
  HashResult none = hashReader(empty);
  ASSERT_TRUE(none.ok()) << none.error->text();
  EXPECT_EQ(none.digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(none.count, 0);

  // One million "a": crosses the copy buffer's boundary many times, in pieces that never line up.
  PatternReader million(1000000, 7001);
  // Given a buffer of at least 7001 bytes, this takes 142 full pieces and a last one of 5858, so a
  // short read must not be taken for the end of the stream.
  HashResult result = hashReader(million);
  ASSERT_TRUE(result.ok()) << result.error->text();
  EXPECT_EQ(result.digest, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(result.count, 1000000);
}

TEST(HashReader, ReadErrorIsReturnedUnchangedWithWhatWasReadBefore) {
  PatternReader reader(100000, 32 * 1024, 40000);
  HashResult result = hashReader(reader);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->kind(), ErrorKind::other);
  EXPECT_EQ(result.error->text(), "Não foi possível ler o arquivo: disco removido");
  // The count and digest stay meaningful after a failure: they cover the 40000 bytes delivered
  // before it, not the 100000 the stream would have held.
  EXPECT_EQ(result.count, 40000);
  // The expected digest is computed directly with Sha256 in one update, so it does not depend on
  // how hashReader splits its reads.
  Sha256 expected;
  expected.update(std::string(40000, 'a'));
  auto digest = expected.finish();
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(result.digest, hexDigest(*digest));
}

// ---- Parsing ----

Package parsedPackage(std::string_view text) {
  auto package = parsePackage(text);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a Package. The error text is evaluated only when the check fails, so
  // error() is not called on a parsed package.
  EXPECT_TRUE(package.has_value()) << package.error().text();
  return package ? *package : Package{};
}

TEST(ManifestParse, FieldsAbsentKeysAndIgnoredKeys) {
  Package full = parsedPackage(R"({
    "version": "4.2", "sha256": "ab01", "size": 123456789012,
    "files": [{"path": "bin/x64/dinput8.dll", "sha256": "cd", "size": 7}, {"path": "README.md"}],
    "source": "https://www.nexusmods.com/witcher3/mods/11590"
  })");
  EXPECT_EQ(full.version, "4.2");
  EXPECT_EQ(full.sha256, "ab01");
  // This size does not fit in 32 bits, so it also shows that sizes are not narrowed on the way.
  EXPECT_EQ(full.size, 123456789012);
  ASSERT_EQ(full.files.size(), 2u);
  EXPECT_EQ(full.files[0], (Entry{"bin/x64/dinput8.dll", "cd", 7}));
  EXPECT_EQ(full.files[1], (Entry{"README.md", "", 0}));

  // An absent list, a null one and an empty one all give a package without files, and none is an
  // error.
  for (const char* text : {R"({"version": "4.2"})", R"({"version": "4.2", "files": null})", R"({"version": "4.2", "files": []})"}) {
    Package p = parsedPackage(text);
    EXPECT_EQ(p.version, "4.2") << text;
    EXPECT_TRUE(p.files.empty()) << text;
  }
}

TEST(ManifestParse, KeysMatchExactlyFirstThenWithoutCase) {
  Package upper = parsedPackage(R"({"VERSION": "4.2", "Files": [{"PATH": "a", "Sha256": "b", "SIZE": 1}]})");
  EXPECT_EQ(upper.version, "4.2");
  ASSERT_EQ(upper.files.size(), 1u);
  EXPECT_EQ(upper.files[0], (Entry{"a", "b", 1}));

  // Whichever comes first in the document, the exact key is the one read.
  for (const char* text : {R"({"files": [{"path": "right"}], "Files": [{"path": "wrong"}]})",
                           R"({"Files": [{"path": "wrong"}], "files": [{"path": "right"}]})"}) {
    Package p = parsedPackage(text);
    ASSERT_EQ(p.files.size(), 1u) << text;
    EXPECT_EQ(p.files[0].path, "right") << text;
  }
}

TEST(ManifestParse, WrongTypesAndNonJsonAreErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Messages are compared whole. A wrong field inside a file item is reported by its key alone,
  // without the item's index. In the unfinished document the position is the offset where the text
  // ends: {"files": [ is 11 characters long.
  const Case cases[] = {
      {R"({"version": 4.2})", "Manifesto do pacote inválido: o campo \"version\" deveria ser texto."},
      {R"({"size": "5"})", "Manifesto do pacote inválido: o campo \"size\" deveria ser número inteiro."},
      {R"({"files": {}})", "Manifesto do pacote inválido: o campo \"files\" deveria ser lista."},
      {R"({"files": ["a"]})", "Manifesto do pacote inválido: cada item do campo \"files\" deveria ser um objeto."},
      {R"({"files": [{"path": "a", "size": 1.5}]})",
       "Manifesto do pacote inválido: o campo \"size\" deveria ser número inteiro."},
      {R"({"files": [{"sha256": true}]})", "Manifesto do pacote inválido: o campo \"sha256\" deveria ser texto."},
      {R"([])", "Manifesto do pacote inválido: o documento deveria ser um objeto."},
      {R"({"files": [)", "Manifesto do pacote inválido: JSON incompleto na posição 11."},
      {"", "Manifesto do pacote inválido: nenhum dado recebido."},
  };
  for (const auto& c : cases) {
    auto package = parsePackage(c.text);
    ASSERT_FALSE(package.has_value()) << c.text;
    EXPECT_EQ(package.error().kind(), ErrorKind::invalid) << c.text;
    EXPECT_EQ(package.error().text(), c.message) << c.text;
  }
}

TEST(ManifestPlaceholders, AnEmptyDigestOrArchiveSizeIsAPlaceholder) {
  const std::string digest(64, 'a');
  // The second file has size 0 on purpose: a zero size counts as a placeholder for the archive but
  // not for a file.
  Package release{"4.2", digest, 1000, {{"a", digest, 10}, {"b", digest, 0}}};
  EXPECT_FALSE(manifestHasPlaceholders(release)) << "an empty file of the mod is real data";

  // Each case starts again from the complete release, so exactly one blank value is responsible
  // for the result.
  Package p = release;
  p.sha256.clear();
  EXPECT_TRUE(manifestHasPlaceholders(p));
  p = release;
  p.size = 0;
  EXPECT_TRUE(manifestHasPlaceholders(p));
  p = release;
  // Blanking the second file's digest shows that the check goes past the first entry.
  p.files[1].sha256.clear();
  EXPECT_TRUE(manifestHasPlaceholders(p));
}

// ---- The embedded manifest ----

// The mod's files as its release lays them out: each folder with its file names, in install order.
std::vector<std::string> expectedPaths() {
  // Folder names end in "/" because they are joined to the file names as they are. The content
  // folder of modWitcherOnline appears twice: in upper-case order "SCRIPTS/" falls after
  // "RU.W3STRINGS" and before "TR.W3STRINGS", so merging the two groups would break the order.
  const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
      {"bin/config/r4game/user_config_matrix/pc/", {"modWitcherOnline.xml"}},
      {"bin/WitcherOnline/", {"config.xml"}},
      {"bin/x64/", {"dinput8.dll", "WitcherOnlineClient.asi"}},
      {"bin/x64_dx12/", {"dinput8.dll", "WitcherOnlineClient.asi"}},
      {"dlc/dlcWitcherOnline/content/", {"blob0.bundle", "buffers0.bundle", "metadata.store", "texture.cache"}},
      {"mods/modWitcherOnline/content/",
       {"ar.w3strings", "blob0.bundle", "br.w3strings", "cn.w3strings", "cz.w3strings", "de.w3strings", "en.csv",
        "en.w3strings", "es.w3strings", "esmx.w3strings", "fr.w3strings", "hu.w3strings", "it.w3strings",
        "jp.w3strings", "kr.w3strings", "metadata.store", "pl.w3strings", "ru.w3strings"}},
      {"mods/modWitcherOnline/content/scripts/game/gui/menus/", {"gwintGameMenu.ws", "gwintManager.ws"}},
      {"mods/modWitcherOnline/content/scripts/local/",
       {"anno.ws", "client.ws", "ghostPlayer.ws", "remotePlayer.ws", "trade.ws"}},
      {"mods/modWitcherOnline/content/scripts/sharedutils/mappins/",
       {"annotations.ws", "main.ws", "manager.ws", "map_pin.ws", "predicate_remover.ws", "utils.ws"}},
      {"mods/modWitcherOnline/content/scripts/sharedutils/oneliners/",
       {"annotations.ws", "font.ws", "main.ws", "manager.ws"}},
      {"mods/modWitcherOnline/content/scripts/sharedutils/oneliners/states/", {"idle.ws", "render.ws"}},
      {"mods/modWitcherOnline/content/scripts/sharedutils/oneliners/types/",
       {"oneliner.ws", "oneliner_entity.ws", "oneliner_screen.ws"}},
      {"mods/modWitcherOnline/content/", {"tr.w3strings", "zh.w3strings"}},
      {"mods/modWitcherOnline/", {"input.settings.txt", "input.xml.txt"}},
      {"mods/mod_sharedutils_helpers/content/scripts/local/sharedutils/helpers/",
       {"array.ws", "camera.ws", "entities.ws", "hashmap.ws", "log.ws", "players.ws", "regions.ws", "rng.ws",
        "time.ws", "valid_areas.ws", "vectors.ws"}},
      {"mods/mod_sharedutils_mappins/content/scripts/local/sharedutils/mappins/",
       {"annotations.ws", "main.ws", "manager.ws", "map_pin.ws", "pin_builder.ws", "predicate_remover.ws",
        "tests.ws", "utils.ws"}},
      {"mods/mod_sharedutils_mappins/example/", {"add_pin.ws", "remove_pin.ws"}},
      {"mods/mod_sharedutils_mappins/", {"README.md"}},
  };
  std::vector<std::string> paths;
  for (const auto& [folder, names] : groups)
    for (const auto& name : names) paths.push_back(folder + name);
  return paths;
}

std::string upper(std::string s) {
  // Only ASCII letters change; bytes of other UTF-8 characters stay as they are. Case matters for
  // the order: "_" (0x5F) sorts after "Z" (0x5A) but before "a" (0x61), so "modW" comes before
  // "mod_" only once raised to "MODW".
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The test archives keep release 4.2's 76 files in its install order (tests/data/witcher-online-4.2.json),
// whatever release the product is at: the test manifest written from the tiny archive lists them.
TEST(ManifestEmbedded, TheTestArchivesCarryTheSeventySixFilesOf42) {
  auto manifestPath = environment("QN_TEST_MANIFEST");
  if (!manifestPath) GTEST_SKIP() << "QN_TEST_MANIFEST not set";
  auto text = readWholeFile(*manifestPath);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  auto package = parsePackage(*text);
  ASSERT_TRUE(package.has_value()) << package.error().text();
  EXPECT_EQ(package->version, "4.2");
  std::vector<std::string> paths;
  for (const auto& entry : package->files) paths.push_back(entry.path);
  // Comparing the vectors checks names, count and order at once.
  EXPECT_EQ(paths, expectedPaths());
}

// The embedded manifest is the build's (its version and file count come from the build), and its
// list keeps the install order's rules at any release.
TEST(ManifestEmbedded, LoadsTheBuildsManifestInInstallOrder) {
  auto loaded = loadPackage();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  const Package& package = loadedPackage();
  EXPECT_EQ(package.version, QN_MOD_VERSION);

  std::vector<std::string> paths;
  for (const auto& entry : package.files) paths.push_back(entry.path);
  ASSERT_EQ(paths.size(), static_cast<std::size_t>(QN_MOD_FILE_COUNT));

  std::set<std::string> folded;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Ordered by the path with its letters taken as upper case, so "_" comes after the letters.
    if (i > 0) {
      // The comparison is strict, so two neighbours that differ only in ASCII case fail here as
      // well.
      EXPECT_LT(upper(paths[i - 1]), upper(paths[i])) << paths[i];
    }
    // A separate check from the order above, since upper leaves letters beyond ASCII alone.
    EXPECT_TRUE(folded.insert(foldCase(paths[i])).second) << "repeated under case folding: " << paths[i];
    // reachTarget refuses a path with a backslash, so such an entry could not be installed.
    EXPECT_EQ(paths[i].find('\\'), std::string::npos) << paths[i];
  }

  // Digests are compared as exact text, so an upper-case one could never match.
  auto wellFormed = [](const std::string& digest) {
    // An empty digest is accepted because it marks a placeholder, so this test also passes for a
    // manifest whose digests are not filled in yet.
    return digest.empty() || (digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
                                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                              }));
  };
  EXPECT_TRUE(wellFormed(package.sha256)) << package.sha256;
  for (const auto& entry : package.files) {
    EXPECT_TRUE(wellFormed(entry.sha256)) << entry.path << ": " << entry.sha256;
    // Zero is a real size for an empty file. A negative one could not be staged: for -1,
    // copyLimited gets a limit of 0, reads nothing, and the count 0 differs from -1.
    EXPECT_GE(entry.size, 0) << entry.path;
  }
}

}  // namespace
}  // namespace qn
