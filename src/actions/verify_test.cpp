#include "actions/verify.h"
#include "platform/test_folder.h"

#include "install/client_config.h"
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace qn {
namespace {

// SHA-256 of "abc".
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class CompareFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testFolder("qn-verificar-João-");
    ASSERT_FALSE(root_.path().empty());
  }
  const std::string& root() const { return root_.path(); }
  // Writes bytes at a "/"-separated path below the root, with its folders.
  void write(const std::string& relative, const std::string& bytes) {
    std::string path = joinPath({root(), relative});
    ASSERT_TRUE(createFolders(parentPath(path)).has_value());
    auto file = File::open(path, File::Mode::createTruncate);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    ASSERT_TRUE(file->write(bytes).has_value());
    ASSERT_TRUE(file->close().has_value());
  }
  // Compares a record whose entries all count as the package's own.
  static Expected<void> compare(const Record& record, Comparison& comparison) {
    return compareFiles(record, comparison, Package{.files = record.files});
  }
  TempFolder root_;
};

TEST_F(CompareFiles, SortsEachEntryByWhatStandsAtItsPath) {
  struct Case {
    std::string name;
    Entry entry;
    std::string onDisk;  // "" nothing, "folder" a folder, otherwise the file's bytes
    std::vector<std::string> missing, changed;
  };
  const std::vector<Case> cases = {
      {"intact", {"a/intacto.ws", kAbc, 3}, "abc", {}, {}},
      {"absent", {"a/ausente.ws", kAbc, 3}, "", {"a/ausente.ws"}, {}},
      {"absent with its folder", {"sem-pasta/x/y.ws", kAbc, 3}, "", {"sem-pasta/x/y.ws"}, {}},
      {"edited to the same length", {"a/editado.ws", kAbc, 3}, "abd", {}, {"a/editado.ws"}},
      {"a folder where the file was", {"a/pasta.ws", kAbc, 3}, "folder", {}, {"a/pasta.ws"}},
      {"digest in upper case, same bytes", {"a/maiúsculas.ws", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", 3},
       "abc", {}, {"a/maiúsculas.ws"}},
      {"digest right, size wrong", {"a/tamanho.ws", kAbc, 4}, "abc", {}, {"a/tamanho.ws"}},
  };
  for (const auto& c : cases) {
    if (c.onDisk == "folder") {
      ASSERT_TRUE(createFolders(joinPath({root(), c.entry.path})).has_value());
    } else if (!c.onDisk.empty()) {
      write(c.entry.path, c.onDisk);
    }
    Comparison comparison;
    auto compared = compare(Record{root(), "installed", {c.entry}}, comparison);
    ASSERT_TRUE(compared.has_value()) << c.name << ": " << compared.error().text();
    EXPECT_EQ(comparison.missing, c.missing) << c.name;
    EXPECT_EQ(comparison.changed, c.changed) << c.name;
  }
}

// A journal entry that the package does not list as it stands (another path, digest or size) is
// reported as changed without being opened, even when the file matches the journal; the generated
// configuration is the package's by its path, and then only as a configuration the launcher makes
// (below).
TEST_F(CompareFiles, OnlyThePackagesOwnFilesAreHashed) {
  write("a/intacto.ws", "abc");
  write("bin/WitcherOnline/config.xml", "abc");
  const Package known{.files = {{"a/intacto.ws", kAbc, 3},
                                {"a/outro-digest.ws", std::string(64, '0'), 3},
                                {"a/outro-tamanho.ws", kAbc, 4},
                                {"bin/WitcherOnline/config.xml", std::string(64, '0'), 99}}};
  write("a/outro-digest.ws", "abc");
  write("a/outro-tamanho.ws", "abc");
  write("a/fora-do-pacote.ws", "abc");
  Comparison comparison;
  ASSERT_TRUE(compareFiles(Record{root(), "installed",
                                  {{"a/intacto.ws", kAbc, 3},
                                   {"a/outro-digest.ws", kAbc, 3},
                                   {"a/outro-tamanho.ws", kAbc, 3},
                                   {"a/fora-do-pacote.ws", kAbc, 3},
                                   {"bin/WitcherOnline/config.xml", kAbc, 3}}},
                           comparison, known)
                  .has_value());
  EXPECT_TRUE(comparison.missing.empty());
  EXPECT_EQ(comparison.changed, (std::vector<std::string>{"a/outro-digest.ws", "a/outro-tamanho.ws",
                                                          "a/fora-do-pacote.ws", "bin/WitcherOnline/config.xml"}));
}

std::string sha256Of(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hexDigest(hash.finish().value());
}

// A journal entry for bin/WitcherOnline/config.xml counts only when the file's bytes are a
// configuration the launcher generates, whatever digest and size a journal written by hand gives.
TEST_F(CompareFiles, TheConfigurationCountsOnlyAsOneTheLauncherGenerates) {
  std::string otherServer = clientConfig("Geralt");
  otherServer.replace(otherServer.find(kServerIp), kServerIp.size(), "10.9.8.7");
  std::string crlf;
  for (char c : clientConfig("Geralt")) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Case {
    std::string what, bytes;
    bool intact;
  };
  const std::vector<Case> cases = {
      {"generated for Geralt", clientConfig("Geralt"), true},
      {"generated for the longest name", clientConfig("Geralt_de_Rivia_2024_abc"), true},
      {"the player's own", "<Config><Username>eu</Username></Config>\n", false},
      {"another server", otherServer, false},
      {"a name the launcher refuses", clientConfig("Geralt Rivia"), false},
      {"a name too long", clientConfig("Geralt_de_Rivia_2024_abcd"), false},
      {"CR LF line ends", crlf, false},
      {"a line added", clientConfig("Geralt") + "<!-- meu -->\n", false},
      {"empty", "", false},
  };
  const std::string path(kClientConfigPath);
  for (const auto& c : cases) {
    write(path, c.bytes);
    const Entry entry{path, sha256Of(c.bytes), static_cast<std::int64_t>(c.bytes.size())};
    Comparison comparison;
    ASSERT_TRUE(compareFiles(Record{root(), "installed", {entry}}, comparison, Package{.files = {entry}}).has_value())
        << c.what;
    EXPECT_TRUE(comparison.missing.empty()) << c.what;
    EXPECT_EQ(comparison.changed, c.intact ? std::vector<std::string>{} : std::vector<std::string>{path}) << c.what;
  }
}

// The files are hashed on two threads, the largest first, but the findings come in journal order.
TEST_F(CompareFiles, EveryEntryIsComparedInJournalOrder) {
  write("z/primeiro.ws", "abd");
  write("a/terceiro.ws", "abc");
  write("m/quarto.ws", std::string(300000, 'x'));
  const std::vector<Entry> entries = {
      {"z/primeiro.ws", kAbc, 3},  {"b/segundo.ws", kAbc, 3}, {"a/terceiro.ws", kAbc, 3},
      {"m/quarto.ws", kAbc, 300000}, {"c/quinto.ws", kAbc, 200000},
  };
  Comparison comparison;
  ASSERT_TRUE(compare(Record{root(), "installing", entries}, comparison).has_value());
  EXPECT_EQ(comparison.missing, (std::vector<std::string>{"b/segundo.ws", "c/quinto.ws"}));
  EXPECT_EQ(comparison.changed, (std::vector<std::string>{"z/primeiro.ws", "m/quarto.ws"}));

  // Hundreds of files shared out between the threads: each finding in its place.
  std::vector<Entry> many;
  std::vector<std::string> missing, changed;
  for (int i = 0; i < 400; ++i) {
    const std::string path = "muitos/" + std::to_string(i) + ".ws";
    const std::string bytes(static_cast<std::size_t>(i * 37 % 5000), static_cast<char>('a' + i % 26));
    many.push_back({path, sha256Of(bytes), static_cast<std::int64_t>(bytes.size())});
    if (i % 3 == 0) {
      missing.push_back(path);
      continue;
    }
    write(path, i % 5 == 0 ? bytes + "!" : bytes);
    if (i % 5 == 0) changed.push_back(path);
  }
  Comparison all;
  ASSERT_TRUE(compare(Record{root(), "installed", many}, all).has_value());
  EXPECT_EQ(all.missing, missing);
  EXPECT_EQ(all.changed, changed);
}

// The largest entry, after the refusal in the journal, is hashed first: its finding is not reported.
TEST_F(CompareFiles, AMalformedJournalPathStopsTheWalkKeepingEarlierFindings) {
  write("b/depois.ws", "abc");
  Comparison comparison;
  auto compared = compare(
      Record{root(), "installed", {{"a/ausente.ws", kAbc, 3}, {"a/../fora.ws", kAbc, 3}, {"b/depois.ws", kAbc, 9}}},
      comparison);
  ASSERT_FALSE(compared.has_value());
  EXPECT_EQ(compared.error().text(), "Caminho de arquivo inválido");
  EXPECT_EQ(comparison.missing, std::vector<std::string>{"a/ausente.ws"});
  EXPECT_TRUE(comparison.changed.empty());
}

#ifndef _WIN32
// The game folder itself reached through a link (renamed, and a link to a folder elsewhere put
// under its name): nothing is hashed, the walk refuses the folder.
TEST_F(CompareFiles, AGameFolderThatIsNowALinkIsRefused) {
  write("jogo-movido/a/um.ws", "abc");
  const std::string game = joinPath({root(), "jogo"});
  ASSERT_EQ(symlink(joinPath({root(), "jogo-movido"}).c_str(), game.c_str()), 0);
  for (const std::string& folder : {game, joinPath({game, "a"})}) {
    Comparison comparison;
    auto compared = compare(Record{folder, "installed", {{"um.ws", kAbc, 3}}}, comparison);
    ASSERT_FALSE(compared.has_value()) << folder;
    EXPECT_EQ(compared.error().kind(), ErrorKind::link) << folder;
    EXPECT_EQ(compared.error().text(), "Link ou reparse point bloqueado: " + folder);
    EXPECT_TRUE(comparison.changed.empty() && comparison.missing.empty()) << folder;
  }
}

TEST_F(CompareFiles, ALinkOnTheWayStopsTheWalkWithItsPath) {
  write("a/um.ws", "abd");
  write("fora/dois.ws", "abc");
  ASSERT_EQ(symlink(joinPath({root(), "fora"}).c_str(), joinPath({root(), "b"}).c_str()), 0);
  Comparison comparison;
  auto compared = compare(
      Record{root(), "installed", {{"a/um.ws", kAbc, 3}, {"b/dois.ws", kAbc, 3}, {"c/tres.ws", kAbc, 3}}}, comparison);
  ASSERT_FALSE(compared.has_value());
  EXPECT_EQ(compared.error().text(), "Link ou reparse point bloqueado: " + joinPath({root(), "b"}));
  EXPECT_EQ(comparison.changed, std::vector<std::string>{"a/um.ws"});
  EXPECT_TRUE(comparison.missing.empty()) << "nothing after the link is compared";
}
#endif

}  // namespace
}  // namespace qn
