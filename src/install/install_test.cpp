/*
 * Checks user-name validation, the exact text of the client configuration, and the copying of one
 * archive entry into a staging file. The staging tests share a fresh folder and one staging path
 * inside it. Most take a real entry from a fixture archive, pair it with a manifest entry that
 * matches or differs in one respect, and compare the result, the error text or the staged bytes.
 * The path must be free before each copy, because an existing file there makes staging fail, so
 * tests that stage more than once delete it in between.
 */
#include "install/install.h"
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
#include "platform/sha256.h"

namespace qn {
namespace {

// The rejected names pin both ends of the text: "Geralt\n" fails although everything before the
// line feed is valid. The name with a zero byte is built with its length, 7, since a plain literal
// would end at "Ger" and pass.
TEST(InstallUserName, TheWholeTextIsOneTo24AsciiLettersDigitsOrUnderscores) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a", true},
      {"Geralt_de_Rivia_2024_abc", true},  // 24
      {"Z9_", true},
      {"", false},
      {"Geralt_de_Rivia_2024_abcd", false},  // 25
      {"Geralt\n", false},
      {"Geralt ", false},
      {" Geralt", false},
      {"Ger alt", false},
      {"Gonçalo", false},
      {"Geralt-Rivia", false},
      {std::string("Ger\0alt", 7), false},
  };
  // The brackets make a leading or trailing space visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(validUserName(c.name), c.valid) << "[" << c.name << "]";
}

TEST(ClientConfig, SixLinesEndedByLineFeedsWithTheNameTheServerAndThePort) {
  EXPECT_EQ(clientConfig("Geralt_99"), "<?xml version=\"1.0\"?>\n"
                                       "<Config>\n"
                                       "\t<Username>Geralt_99</Username>\n"
                                       "\t<ServerIP>" + std::string(kServerIp) + "</ServerIP>\n"
                                       "\t<Port>40000</Port>\n"
                                       "</Config>\n");
}

// The check inside is non-fatal because the function returns a value; a failed hash gives an empty
// string and a recorded failure.
std::string sha256Of(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  auto digest = hash.finish();
  EXPECT_TRUE(digest.has_value());
  return digest ? hexDigest(*digest) : std::string();
}

// A stream that hands out its bytes and fails only when asked for more after the last one, as a
// reader that checks an entry's CRC-32 at its end may do.
class CheckedAtTheEnd final : public Reader {
 public:
  explicit CheckedAtTheEnd(std::string bytes) : bytes_(std::move(bytes)) {}
  Expected<std::size_t> read(std::span<char> buffer) override {
    // This text differs from the one the tests expect, which shows that staging replaces a
    // stream's error with its own. An empty stream fails on its first read.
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

class StageEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testFolder("qn-stage-João-");
    ASSERT_FALSE(root_.path().empty());
    // Just a path at this point: staging has to create the file itself.
    staging_ = joinPath({root_.path(), "0"});
  }
  void TearDown() override {
#ifdef QN_FAULT_INJECTION
    // Faults outlive a test, so one left armed would strike the next test.
    clearFaults();
#endif
  }

  // Stages the named entry of a fixture archive under a manifest entry of the given bytes.
  Expected<void> stage(std::string_view fixture, const std::string& name, const Entry& entry) {
    Archive archive = openArchive(fixturePath(fixture));
    auto entries = readZipDirectory(archive.file, archive.size);
    if (!entries) return fail(entries.error());
    for (const auto& e : *entries) {
      // The lookup uses the archive's name, not the manifest path, so the two can be varied
      // separately.
      if (e.name != name) continue;
      auto stream = openZipEntry(archive.file, archive.size, e);
      if (!stream) return fail(stream.error());
      return stageEntry(**stream, entry, staging_);
    }
    // A mistyped name gives a text unlike any expected one, so it cannot pass for a rejected
    // entry.
    return fail(Error("no entry " + name));
  }

  // No value means the file could not be read, which keeps a missing file distinct from an empty
  // one.
  std::optional<std::string> stagedBytes() {
    auto bytes = readWholeFile(staging_);
    if (!bytes) return std::nullopt;
    return *bytes;
  }

  TempFolder root_;
  std::string staging_;
};

TEST_F(StageEntry, CopiesAnEntryThatMatchesItsManifestEntry) {
  const std::string dados = patternBytes(2048), texto = textLines(200);
  ASSERT_TRUE(stage("base.zip", "dados.bin", {"dados.bin", sha256Of(dados), 2048}).has_value());
  EXPECT_EQ(stagedBytes(), dados) << "stored entry";
  // Without this the second copy would be refused for the existing file.
  ASSERT_TRUE(deleteFile(staging_).has_value());
  auto deflated = stage("base.zip", "texto.txt", {"texto.txt", sha256Of(texto), static_cast<std::int64_t>(texto.size())});
  ASSERT_TRUE(deflated.has_value()) << deflated.error().text();
  EXPECT_EQ(stagedBytes(), texto) << "DEFLATE entry";
}

// The 2047-byte case carries the digest of the first 2047 of the 2048 bytes, so a copy that
// stopped at the manifest size would find both size and digest right. Reading further is what
// exposes the extra byte.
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
          std::string upper = sha256Of(dados);
          // The cast to unsigned char is needed because toupper is undefined for negative values.
          // The digest stays the same number, so the case shows that letter case counts in the
          // comparison.
          for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          return upper;
        }(), 2048}},
  };
  for (const auto& c : cases) {
    auto staged = stage(c.fixture, c.name, c.entry);
    ASSERT_FALSE(staged.has_value()) << c.what;
    EXPECT_EQ(staged.error().text(), "Arquivo interno inválido: " + c.entry.path) << c.what;
    (void)deleteFile(staging_);
  }
}

TEST_F(StageEntry, ReadsOnPastTheLastByteSoTheStreamReachesItsOwnCheck) {
  const std::string bytes = patternBytes(100);
  // Size and digest both match, so the one possible fault is the read after byte 100: with at_ at
  // 100 the stream returns its error instead of a count.
  CheckedAtTheEnd stream(bytes);
  auto staged = stageEntry(stream, {"mods/x.ws", sha256Of(bytes), 100}, staging_);
  ASSERT_FALSE(staged.has_value()) << "an entry of exactly the manifest size must still be read to its end";
  EXPECT_EQ(staged.error().text(), "Arquivo interno inválido: mods/x.ws");
}

TEST_F(StageEntry, AnExistingStagingFileIsNeverWrittenOver) {
  // The handle is a temporary that goes away with this statement, leaving an empty file behind.
  ASSERT_TRUE(File::open(staging_, File::Mode::createExclusive).has_value());
  CheckedAtTheEnd stream("abc");
  auto staged = stageEntry(stream, {"a", sha256Of("abc"), 3}, staging_);
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().kind(), ErrorKind::alreadyExists);
  // An empty string, rather than no value, shows the file is still there and received none of
  // "abc".
  EXPECT_EQ(stagedBytes(), "");
}

#ifdef QN_FAULT_INJECTION
TEST_F(StageEntry, TheStagingFilesOwnFaultsAreThePlatformsNotTheArchives) {
  const std::string dados = patternBytes(2048);
  const Entry entry{"dados.bin", sha256Of(dados), 2048};
  for (FaultOp op : {FaultOp::create, FaultOp::write, FaultOp::close}) {
    (void)deleteFile(staging_);
    // The first operation of this kind fails; the entry itself matches its manifest, so nothing
    // else can cause the error.
    armFault(op, 1);
    auto staged = stage("base.zip", "dados.bin", entry);
    // Disarmed before the assertions, so that neither they nor the next round's deletion meet the
    // fault.
    clearFaults();
    ASSERT_FALSE(staged.has_value());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix:
    // the platform's text must arrive without the archive's wording before it.
    EXPECT_EQ(staged.error().text().rfind("Falha simulada: ", 0), 0u) << staged.error().text();
  }
}
#endif

}  // namespace
}  // namespace qn
