/*
 * Tests of the staging step, run on real archive fixtures and temporary folders. The first group
 * drives stageEntry on a single stream and then asks the hashing pipe for a digest mismatch,
 * because the two results arrive separately. The next opens whole archives against a package built
 * from the fixture's own bytes, so that a case fails only for what it alters. The last groups
 * stage several entries beside a game folder and clear leftover folders. Many cases compare the
 * exact message, since which of several faults gets reported is part of what is being tested.
 */
#include "install/staging.h"
#include "install/zip_fixtures.h"
#include "platform/test_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "install/zip.h"
#include "platform/faults.h"
#include "platform/hashing.h"
#include "platform/sha256_fixtures.h"

#ifndef _WIN32
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qn {
namespace {

// A stream that hands out its bytes and fails only when asked for more after the last one, as a
// reader that checks an entry's CRC-32 at its end may do.
class CheckedAtTheEnd final : public Reader {
 public:
  explicit CheckedAtTheEnd(std::string bytes) : bytes_(std::move(bytes)) {}
  Expected<std::size_t> read(std::span<char> buffer) override {
    // This test comes before any bytes are counted, so a read that hands out the last byte still
    // succeeds and only the one after it fails. An empty stream fails at its first read.
    if (at_ == bytes_.size()) return fail(ErrorKind::invalid, "Soma CRC-32 incorreta em dados.bin.");
    std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// Holds one temporary folder, seen in two ways: stageEntry writes through the handle folder_,
// while the tests read the result back by the path staging_. A file created anywhere else than in
// that folder therefore shows up as missing.
class StageEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testFolder("qn-stage-João-");
    ASSERT_FALSE(root_.path().empty());
    auto folder = root_.open();
    ASSERT_TRUE(folder.has_value()) << folder.error().text();
    folder_ = std::move(*folder);
    staging_ = joinPath({root_.path(), "0"});
  }
  void TearDown() override {
#ifdef QN_FAULT_INJECTION
    // Runs even when an ASSERT left the test early, so an armed fault can't reach the next test.
    clearFaults();
#endif
  }

  // Stages the named entry of a fixture archive under a manifest entry of the given bytes.
  Expected<void> stage(std::string_view fixture, const std::string& name, const Entry& entry) {
    // This one-argument openArchive yields an Archive, not the OpenArchive of the two-argument
    // function: no package size or digest is compared, so only the entry's own checks can fail.
    Archive archive = openArchive(fixturePath(fixture));
    auto entries = readZipDirectory(archive.file, archive.size);
    if (!entries) return fail(entries.error());
    for (const auto& e : *entries) {
      if (e.name != name) continue;
      auto stream = openZipEntry(archive.file, archive.size, e);
      if (!stream) return fail(stream.error());
      // The copy is complete when staged returns, so the stream is used only while archive, which
      // it was opened from, is still alive.
      return staged(**stream, entry);
    }
    return fail(Error("no entry " + name));
  }

  // stageEntry, then the digest's comparison on the hashing thread, as staging joins them.
  Expected<void> staged(Reader& stream, const Entry& entry) {
    HashPipe hashing;
    // A read, CRC-32 or size fault comes back here, but a wrong digest does not: stageEntry
    // returns success and leaves it to the pipe. Without the next check, bytes of the right length
    // with another SHA-256 would pass.
    if (auto done = stageEntry(stream, entry, folder_, "0", hashing); !done) return done;
    if (hashing.firstMismatch()) return fail(Error("Arquivo interno inválido: " + entry.path));
    return {};
  }

  // Gives nullopt for a file that can't be read and an empty string for an empty one, so that a
  // test can tell an absent staging file from one with nothing in it.
  std::optional<std::string> stagedBytes() {
    auto bytes = readWholeFile(staging_);
    if (!bytes) return std::nullopt;
    return *bytes;
  }

  // Takes the staging file away, as a fresh staging folder would not have it.
  void removeStaged() { (void)folder_.removeChild("0"); }

  // Members are destroyed in reverse order, so the handle in folder_ goes before root_, whose
  // folder it has open.
  TempFolder root_;
  Folder folder_;
  std::string staging_;
};

TEST_F(StageEntry, CopiesAnEntryThatMatchesItsManifestEntry) {
  const std::string dados = patternBytes(2048), texto = textLines(200);
  ASSERT_TRUE(stage("base.zip", "dados.bin", {"dados.bin", sha256Of(dados), 2048}).has_value());
  EXPECT_EQ(stagedBytes(), dados) << "stored entry";
  // Both entries are staged under the name 0, and the staging file is created exclusively: left in
  // place, the first would make the second fail.
  ASSERT_TRUE(folder_.removeChild("0").has_value());
  auto deflated = stage("base.zip", "texto.txt", {"texto.txt", sha256Of(texto), static_cast<std::int64_t>(texto.size())});
  ASSERT_TRUE(deflated.has_value()) << deflated.error().text();
  EXPECT_EQ(stagedBytes(), texto) << "DEFLATE entry";
}

// The faults are found in different places (the inflater, the CRC-32, the byte count, the digest),
// yet the user must get one message for all of them. For the lengths, a manifest size of 2047 lets
// 2048 bytes be read, one too many; a size of 2049 lets 2050 be read, but the stream ends after
// 2048. The longer case carries the digest of just the first 2047 bytes, so cutting the copy off
// at the manifest size would wrongly pass.
TEST_F(StageEntry, EveryFaultOfTheEntryNamesItsPath) {
  const std::string dados = patternBytes(2048), texto = textLines(200);
  const auto textoSize = static_cast<std::int64_t>(texto.size());
  struct Case {
    std::string what, fixture, name;
    Entry entry;
  };
  // Each manifest entry but the altered field matches the bytes the archive really holds.
  const std::vector<Case> cases = {
      {"right bytes, wrong stored CRC-32 (stored)", "crc-dados-header.zip", "dados.bin",
       {"dados.bin", sha256Of(dados), 2048}},
      {"right bytes, wrong stored CRC-32 (DEFLATE)", "crc-texto-header.zip", "texto.txt",
       {"texto.txt", sha256Of(texto), textoSize}},
      {"a changed byte", "crc-dados-byte.zip", "dados.bin", {"dados.bin", sha256Of(dados), 2048}},
      {"stored size one more than the data", "size-texto-bigger.zip", "texto.txt",
       {"texto.txt", sha256Of(texto), textoSize}},
      {"corrupt DEFLATE data", "deflate-corrupt.zip", "texto.txt", {"texto.txt", sha256Of(texto), textoSize}},
      {"one byte longer than the manifest says", "base.zip", "dados.bin",
       {"dados.bin", sha256Of(dados.substr(0, 2047)), 2047}},
      {"one byte shorter than the manifest says", "base.zip", "dados.bin", {"dados.bin", sha256Of(dados), 2049}},
      {"another SHA-256", "base.zip", "dados.bin", {"dados.bin", sha256Of(texto), 2048}},
      {"an upper-case digest", "base.zip", "dados.bin",
       {"dados.bin", [&] {
          // The same digest value in capitals: it must count as a mismatch, because digests are
          // compared as lower-case text.
          std::string upper = sha256Of(dados);
          for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          return upper;
        }(), 2048}},
  };
  for (const auto& c : cases) {
    auto staged = stage(c.fixture, c.name, c.entry);
    ASSERT_FALSE(staged.has_value()) << c.what;
    EXPECT_EQ(staged.error().text(), "Arquivo interno inválido: " + c.entry.path) << c.what;
    // A failed copy can leave its file behind, and the next case creates 0 again.
    removeStaged();
  }
}

TEST_F(StageEntry, ReadsOnPastTheLastByteSoTheStreamReachesItsOwnCheck) {
  const std::string bytes = patternBytes(100);
  // Bytes, size and digest all match, so the stream's own failure is the only one possible. With a
  // manifest size of 100 the limit is 101: after 100 bytes one more is still wanted, and that read
  // fails. A limit of 100 would stop before it and report success.
  CheckedAtTheEnd stream(bytes);
  HashPipe hashing;
  auto staged = stageEntry(stream, {"mods/x.ws", sha256Of(bytes), 100}, folder_, "0", hashing);
  ASSERT_FALSE(staged.has_value()) << "an entry of exactly the manifest size must still be read to its end";
  // The stream's own CRC-32 text is replaced by the message that names the manifest path.
  EXPECT_EQ(staged.error().text(), "Arquivo interno inválido: mods/x.ws");
}

TEST_F(StageEntry, AnExistingStagingFileIsNeverWrittenOver) {
  // The File is a temporary, gone at the end of this statement, and leaves an empty file 0 behind.
  ASSERT_TRUE(File::open(staging_, File::Mode::createExclusive).has_value());
  CheckedAtTheEnd stream("abc");
  HashPipe hashing;
  auto staged = stageEntry(stream, {"a", sha256Of("abc"), 3}, folder_, "0", hashing);
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().kind(), ErrorKind::alreadyExists);
  // Still empty: if the file had been opened for writing after all, it would now hold abc.
  EXPECT_EQ(stagedBytes(), "");
}

#ifdef QN_FAULT_INJECTION
TEST_F(StageEntry, TheStagingFilesOwnFaultsAreThePlatformsNotTheArchives) {
  const std::string dados = patternBytes(2048);
  const Entry entry{"dados.bin", sha256Of(dados), 2048};
  for (FaultOp op : {FaultOp::create, FaultOp::write, FaultOp::close}) {
    // The write and close faults strike after the file was created, so the round before may have
    // left one. In the first round there is nothing to remove, which is why removeStaged ignores
    // its result.
    removeStaged();
    armFault(op, 1);
    auto staged = stage("base.zip", "dados.bin", entry);
    // Cleared before the assertions, so that nothing after the staging meets the fault.
    clearFaults();
    ASSERT_FALSE(staged.has_value());
    // rfind with position 0 matches only at the start, so this is a prefix test: the simulated
    // platform error must come through instead of the message about an invalid entry.
    EXPECT_EQ(staged.error().text().rfind("Falha simulada: ", 0), 0u) << staged.error().text();
  }
}
#endif

// A package whose archive is the fixture as it is, listing the given files.
Package packageOf(std::string_view fixture, std::vector<Entry> files) {
  // Size and digest are taken from the fixture itself, so the archive checks pass unless a test
  // alters the package. An EXPECT is used because ASSERT can't leave a function that returns a
  // value; an unreadable fixture goes on as empty text with the failure already recorded.
  auto bytes = readWholeFile(fixturePath(fixture));
  EXPECT_TRUE(bytes.has_value());
  return Package{"4.2", sha256Of(bytes.value_or("")), static_cast<std::int64_t>(bytes.value_or("").size()),
                 std::move(files)};
}

// The archive as an install checks it: opened, then its SHA-256 awaited.
Expected<OpenArchive> openChecked(const std::string& text, const Package& package) {
  auto archive = openArchive(text, package);
  if (!archive) return archive;
  // openArchive can succeed while the SHA-256 is still being computed, so success means nothing
  // until this wait is over.
  if (auto digest = requireArchiveDigest(*archive, package); !digest) return fail(digest.error());
  return archive;
}

// A copy of package naming another archive digest.
Package otherDigest(Package package) {
  package.sha256[0] = package.sha256[0] == '0' ? '1' : '0';
  // Only the first digit differs, whatever it was: 0 becomes 1 and anything else becomes 0. The
  // text keeps its length and lower case, so it fails as another digest and not as a malformed
  // one.
  return package;
}

TEST(OpenArchive, TheArchiveMustBeTheOneTheManifestNames) {
  const std::string path = fixturePath("base.zip");
  const Package package = packageOf("base.zip", {});
  // The plain path, a quoted one with white space around the quotes, and one with two quotes at
  // each end: trimming must take off all the quotes, not just one pair.
  for (const std::string& text : {path, "  \"" + path + "\"\t", "\"\"" + path + "\"\""}) {
    auto archive = openChecked(text, package);
    ASSERT_TRUE(archive.has_value()) << text << ": " << archive.error().text();
    EXPECT_EQ(archive->size, static_cast<std::uint64_t>(package.size));
    EXPECT_EQ(archive->lookup.size(), 2u);
    EXPECT_EQ(archive->entries[archive->lookup.at("dados.bin")].name, "dados.bin");
  }

  const std::string wrongSize = "O arquivo não corresponde ao tamanho do ZIP original 4.2.";
  const std::string wrongSha = "SHA256 incorreto. Use o ZIP original 4.2 validado.";
  Package bigger = package;
  // The file stays as it is and the package asks for one byte more, so the size check alone fails.
  bigger.size += 1;
  struct Case {
    std::string what, text;
    Package package;
    std::string message;
  };
  // The SHA-256 is computed while the directory is read, yet its failure wins over the
  // directory's, as when it was checked first.
  const std::vector<Case> cases = {
      {"another size", path, bigger, wrongSize},
      {"a folder", parentPath(path), package, wrongSize},
      {"another SHA-256", path, otherDigest(package), wrongSha},
      {"two regular entries with one name", fixturePath("duplicate.zip"), packageOf("duplicate.zip", {}),
       "Entrada duplicada"},
      {"two regular entries with one name, another SHA-256", fixturePath("duplicate.zip"),
       otherDigest(packageOf("duplicate.zip", {})), wrongSha},
      {"not a ZIP, another SHA-256", fixturePath("not-a-zip.zip"), otherDigest(packageOf("not-a-zip.zip", {})),
       wrongSha},
  };
  for (const auto& c : cases) {
    auto archive = openChecked(c.text, c.package);
    ASSERT_FALSE(archive.has_value()) << c.what;
    EXPECT_EQ(archive.error().text(), c.message) << c.what;
  }

  // The platform's and the ZIP reader's own errors.
  auto inside = openChecked("\"  " + path + "  \"", package);
  ASSERT_FALSE(inside.has_value()) << "spaces inside the quotes are part of the name";
  EXPECT_EQ(inside.error().kind(), ErrorKind::notExist);
  // The package matches this file's size and digest, so the ZIP reader's error is free to come
  // through; the table above has the same file with another digest, where the SHA-256 message
  // wins.
  auto notZip = openChecked(fixturePath("not-a-zip.zip"), packageOf("not-a-zip.zip", {}));
  ASSERT_FALSE(notZip.has_value());
  EXPECT_EQ(notZip.error().text().rfind("ZIP inválido: ", 0), 0u) << notZip.error().text();
}

// Keeps an empty game folder and a staging folder side by side under one temporary root, so a test
// can check what reached each of them.
class StageArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testFolder("qn-stage-archive-");
    ASSERT_FALSE(root_.path().empty());
    game_ = joinPath({root_.path(), "Jogo Área"});
    staging_ = joinPath({root_.path(), "staging"});
    ASSERT_TRUE(createFolders(game_).has_value());
    ASSERT_TRUE(createFolders(staging_).has_value());
  }

  Expected<std::vector<Entry>> stage(std::string_view fixture, const std::vector<Entry>& files) {
    return stage(fixture, packageOf(fixture, files));
  }
  Expected<std::vector<Entry>> stage(std::string_view fixture, const Package& package) {
    auto archive = openArchive(fixturePath(fixture), package);
    if (!archive) return fail(archive.error());
    auto game = Folder::openExact(game_);
    if (!game) return fail(game.error());
    auto staging = Folder::openExact(staging_);
    if (!staging) return fail(staging.error());
    return stageArchive(*archive, *game, package, "Geralt", *staging);
  }

  // A folder that can't be listed gives a single question mark, which equals no expected list, so
  // a failed listing can't pass for an empty folder.
  std::vector<std::string> stagedNames() { return listFolder(staging_).value_or(std::vector<std::string>{"?"}); }

  TempFolder root_;
  std::string game_, staging_;
};

TEST_F(StageArchive, StagesTheListedEntriesInManifestOrder) {
  const std::string script = patternBytes(300), leiame = textLines(50);
  const std::vector<Entry> files = {{"unix/script.sh", sha256Of(script), 300},
                                    {"DOS/LEIAME.TXT", sha256Of(leiame), static_cast<std::int64_t>(leiame.size())}};
  auto staged = stage("python.zip", files);
  ASSERT_TRUE(staged.has_value()) << staged.error().text();
  // The returned list equals the manifest because neither file is the config.xml whose digest and
  // size get replaced.
  EXPECT_EQ(*staged, files);
  // The staging names are positions in the manifest: script.sh is listed first and lands in 0,
  // LEIAME.TXT second in 1.
  EXPECT_EQ(readWholeFile(joinPath({staging_, "0"})).value_or(""), script);
  EXPECT_EQ(readWholeFile(joinPath({staging_, "1"})).value_or(""), leiame);
  EXPECT_EQ(listFolder(game_).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{}) << "nothing in the game folder";
}

TEST_F(StageArchive, EachFaultNamesTheEntryAndStopsThere) {
  const std::string script = patternBytes(300), dados = patternBytes(2048);
  const Entry good{"unix/script.sh", sha256Of(script), 300};
  struct Case {
    std::string what, fixture;
    Entry entry;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"absent", "python.zip", {"nao/existe.txt", good.sha256, 1}, "Entrada ausente/inválida: nao/existe.txt"},
      {"names compared exactly", "python.zip", {"dos/leiame.txt", good.sha256, 1},
       "Entrada ausente/inválida: dos/leiame.txt"},
      {"a folder by its MS-DOS attribute", "python.zip", {"PASTA-SEM-BARRA", good.sha256, 0},
       "Entrada ausente/inválida: PASTA-SEM-BARRA"},
      {"a FIFO", "python.zip", {"unix/fifo", good.sha256, 0}, "Entrada ausente/inválida: unix/fifo"},
      {"right bytes under a wrong stored CRC-32", "crc-dados-header.zip", {"dados.bin", sha256Of(dados), 2048},
       "Arquivo interno inválido: dados.bin"},
      {"a path that leaves the game folder", "python.zip", {"../unix/script.sh", good.sha256, 300},
       "Caminho de arquivo inválido"},
  };
  const std::string texto = textLines(200);
  const Entry goodInBase{"texto.txt", sha256Of(texto), static_cast<std::int64_t>(texto.size())};
  for (const auto& c : cases) {
    // A good entry from the same fixture goes first, at index 0, so the faulty one has index 1 and
    // the test can see how far the staging got.
    auto staged = stage(c.fixture, {c.fixture == "python.zip" ? good : goodInBase, c.entry});
    ASSERT_FALSE(staged.has_value()) << c.what;
    EXPECT_EQ(staged.error().text(), c.message) << c.what;
    // The entry before it was staged; the faulty one only when its bytes had to be read.
    bool read = c.message.rfind("Arquivo interno inválido", 0) == 0;
    // An absent entry, a folder, a FIFO or a path leaving the game folder is refused before file 1
    // is created. A wrong CRC-32 shows only while the bytes are copied, so there file 1 exists
    // already.
    const std::vector<std::string> expected = read ? std::vector<std::string>{"0", "1"} : std::vector<std::string>{"0"};
    EXPECT_EQ(stagedNames(), expected) << c.what;
    // The folder is emptied for the next case, which creates 0 and 1 afresh.
    ASSERT_TRUE(removeTree(staging_).has_value());
    ASSERT_TRUE(createFolders(staging_).has_value());
  }
}

// The archive's digest and each entry's are compared on another thread while the staging goes
// on, so a later entry's fault may be met first: the failure given is still the first in the
// order archive, then entries in manifest order.
TEST_F(StageArchive, TheFirstFaultInTheCheckingOrderIsTheOneGiven) {
  const std::string script = patternBytes(300), leiame = textLines(50);
  const Entry good{"unix/script.sh", sha256Of(script), 300};
  // The length is the right 300 and the stored CRC-32 holds, so the copy itself succeeds and only
  // the digest comparison can find this fault, possibly after the staging has moved on to the next
  // entry.
  const Entry otherBytes{"unix/script.sh", sha256Of(leiame), 300};
  const Entry leiameEntry{"DOS/LEIAME.TXT", sha256Of(leiame), static_cast<std::int64_t>(leiame.size())};
  const Entry absent{"nao/existe.txt", good.sha256, 1};
  const std::string wrongSha = "SHA256 incorreto. Use o ZIP original 4.2 validado.";
  struct Case {
    std::string what;
    Package package;
    std::string message;
  };
  // In the first case the absent entry may be noticed before the digest of the one ahead of it is
  // compared, yet script.sh must be named. In the last three the archive's own digest is wrong,
  // and that outranks whatever the entries do.
  const std::vector<Case> cases = {
      {"another digest, then an absent entry", packageOf("python.zip", {otherBytes, absent}),
       "Arquivo interno inválido: unix/script.sh"},
      {"another digest, then a good entry", packageOf("python.zip", {otherBytes, leiameEntry}),
       "Arquivo interno inválido: unix/script.sh"},
      {"good entries in an archive of another digest", otherDigest(packageOf("python.zip", {good, leiameEntry})),
       wrongSha},
      {"an absent entry in an archive of another digest", otherDigest(packageOf("python.zip", {good, absent})),
       wrongSha},
      {"another entry digest in an archive of another digest",
       otherDigest(packageOf("python.zip", {otherBytes, leiameEntry})), wrongSha},
  };
  for (const auto& c : cases) {
    auto staged = stage("python.zip", c.package);
    ASSERT_FALSE(staged.has_value()) << c.what;
    EXPECT_EQ(staged.error().text(), c.message) << c.what;
    EXPECT_EQ(listFolder(game_).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{}) << c.what;
    ASSERT_TRUE(removeTree(staging_).has_value());
    ASSERT_TRUE(createFolders(staging_).has_value());
  }
}

TEST_F(StageArchive, AFileAlreadyInTheGameFolderIsNamedAndNothingIsOverwritten) {
  const std::string script = patternBytes(300), leiame = textLines(50);
  ASSERT_TRUE(createFolders(joinPath({game_, "DOS"})).has_value());
  auto mine = File::open(joinPath({game_, "DOS", "LEIAME.TXT"}), File::Mode::createExclusive);
  ASSERT_TRUE(mine.has_value());
  ASSERT_TRUE(mine->write("do jogador").has_value());
  // Closed before staging starts, so the player's bytes are in the file and no open handle of the
  // test can affect the result.
  ASSERT_TRUE(mine->close().has_value());
  // The existing file is the second entry, so the refusal comes after the first was staged, and
  // must still leave the player's file as it was.
  auto staged = stage("python.zip", {{"unix/script.sh", sha256Of(script), 300},
                                     {"DOS/LEIAME.TXT", sha256Of(leiame), static_cast<std::int64_t>(leiame.size())}});
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().text(), "Arquivo existente: DOS/LEIAME.TXT. Nenhum arquivo foi instalado.");
  EXPECT_EQ(readWholeFile(joinPath({game_, "DOS", "LEIAME.TXT"})).value_or(""), "do jogador");
}

#ifndef _WIN32
// A staging folder left by a killed run with more rights than this one (on Windows an elevated
// run's, with the protected access list; here root's, mode 0700): a run without those rights
// passes over it without a word, and the next run with them removes it. The run without rights
// is played by an unprivileged file-system identity, as a user's program would have.
TEST(RemoveStaleStaging, AFolderOfARunWithMoreRightsWaitsForTheNextSuchRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play both runs";
  TempFolder temporary = testFolder("qn-temp-");
  ASSERT_FALSE(temporary.path().empty());
  // Lets the other identity list this folder. Otherwise it would never see the leftover's name,
  // and the leftover would survive without its rights being tested.
  ASSERT_EQ(chmod(temporary.path().c_str(), 0755), 0);
  const std::string leftover = joinPath({temporary.path(), std::string(kStagingPrefix) + "4242"});
  ASSERT_TRUE(createFolders(leftover, 0700).has_value());
  for (const char* name : {"0", "75"}) {
    auto file = File::open(joinPath({leftover, name}), File::Mode::createExclusive, 0600);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    ASSERT_TRUE(file->write("resto").has_value());
  }

  // On Linux setfsuid changes only the identity used for file access, and dropping it from 0 also
  // takes away root's override of file permissions. The process stays root otherwise, so it can
  // switch back below.
  setfsuid(65534);
  const bool seen = listFolder(temporary.path()).has_value();  // the run sees the leftover's name
  removeStaleStaging(temporary.path());
  // Restored before the checks, since listing the 0700 leftover needs root's access again.
  setfsuid(0);
  EXPECT_TRUE(seen);
  // Both files must still be there: a run without rights may not empty the folder even in part.
  EXPECT_EQ(listFolder(leftover).value_or(std::vector<std::string>{}), (std::vector<std::string>{"0", "75"}));

  removeStaleStaging(temporary.path());
  EXPECT_EQ(listFolder(temporary.path()).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
}
#endif

}  // namespace
}  // namespace qn
