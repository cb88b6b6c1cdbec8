#include "install/journal.h"
#include "platform/test_folder.h"
#include "platform/test_links.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/json.h"
#include "platform/platform.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qn {
namespace {

// A game folder with every character the journal's form escapes or must keep: "&", "<", ">", a
// backslash, accented letters and the line separator U+2028.
const std::string kGame = "C:\\Jogos\\Witcher <GOTY> & João\xE2\x80\xA8" "fim";

const std::vector<Entry> kEntries = {
    {"bin/WitcherOnline/config.xml", "5f2b0c9a6e1d4c3b8a7f6e5d4c3b2a1908f7e6d5c4b3a29180f7e6d5c4b3a291", 412},
    {"mods/modWitcherOnline/content/blob0.bundle", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
     123456789012},
};

// The exact bytes of the journal for that record: both builds must write these and nothing else.
constexpr std::string_view kGolden = R"({
  "game": "C:\\Jogos\\Witcher \u003cGOTY\u003e \u0026 João\u2028fim",
  "status": "installed",
  "files": [
    {
      "path": "bin/WitcherOnline/config.xml",
      "sha256": "5f2b0c9a6e1d4c3b8a7f6e5d4c3b2a1908f7e6d5c4b3a29180f7e6d5c4b3a291",
      "size": 412
    },
    {
      "path": "mods/modWitcherOnline/content/blob0.bundle",
      "sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "size": 123456789012
    }
  ]
})";

constexpr std::string_view kGoldenEmpty = R"({
  "game": "D:\\Steam\\The Witcher 3",
  "status": "installing",
  "files": []
})";

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testFolder("qn-journal-João-");
    ASSERT_FALSE(root_.path().empty());
    config_ = joinPath({root_.path(), "AppData", "QUENLOR", "launcher"});
  }

  void put(std::string_view bytes) {
    ASSERT_TRUE(createFolders(config_).has_value());
    auto file = File::open(journalPath(config_), File::Mode::createTruncate);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    ASSERT_TRUE(file->write(bytes).has_value());
    ASSERT_TRUE(file->close().has_value());
  }

  std::string journalBytes() {
    auto bytes = readWholeFile(journalPath(config_));
    EXPECT_TRUE(bytes.has_value()) << bytes.error().text();
    return bytes ? *bytes : std::string();
  }

  std::vector<std::string> folderNames() {
    auto names = listFolder(config_);
    EXPECT_TRUE(names.has_value()) << names.error().text();
    return names ? *names : std::vector<std::string>();
  }

  TempFolder root_;
  std::string config_;
};

// A record printed as one document, as the journal's form is defined.
std::string printedWhole(const Record& record) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& entry : record.files) {
    nlohmann::ordered_json item;
    item["path"] = entry.path;
    item["sha256"] = entry.sha256;
    item["size"] = entry.size;
    files.push_back(std::move(item));
  }
  nlohmann::ordered_json document;
  document["game"] = record.game;
  document["status"] = record.status;
  document["files"] = std::move(files);
  return writeJournalJson(document);
}

// The install rewrites the journal after each file and keeps the entries' texts from one record
// to the next: whatever came before, each record prints as the whole document would, entries
// added, changed, dropped and reordered included.
TEST(JournalForm, EachRecordOfASequencePrintsAsTheWholeDocument) {
  const Entry a = kEntries[0], b = kEntries[1];
  const Entry escaped = {"mods/<a> & b\xE2\x80\xA9/ação.ws", std::string(64, 'c'), 0};
  const Entry invalid = {"mods/\xFF\xFE.ws", std::string(64, 'd'), 7};
  Entry bigger = b;
  bigger.size += 1;
  const std::vector<std::vector<Entry>> steps = {
      {}, {a}, {a, b}, {a, b, escaped}, {a, bigger, escaped}, {a, bigger, escaped, invalid}, {a}, {}, {invalid, a, b},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Record record{kGame, i % 2 ? "installing" : "installed", steps[i]};
    EXPECT_EQ(formatRecord(record), printedWhole(record)) << "step " << i;
  }
}

TEST_F(Journal, WritesTheGoldenBytesAndReadsThemBack) {
  ASSERT_TRUE(writeRecord(config_, kGame, "installed", kEntries).has_value());
  EXPECT_EQ(journalBytes(), kGolden);

  auto record = readRecord(config_);
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_EQ(record->game, kGame);
  EXPECT_EQ(record->status, "installed");
  EXPECT_EQ(record->files, kEntries);
}

TEST_F(Journal, EmptyListIsWrittenAsBracketsAndReadsBackEmpty) {
  ASSERT_TRUE(writeRecord(config_, "D:\\Steam\\The Witcher 3", "installing", {}).has_value());
  EXPECT_EQ(journalBytes(), kGoldenEmpty);
  auto record = readRecord(config_);
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_EQ(record->status, "installing");
  EXPECT_TRUE(record->files.empty());
}

TEST_F(Journal, FirstWriteCreatesTheFolderAndLaterWritesReplaceLeavingNoTemporary) {
  ASSERT_FALSE(describePath(joinPath({root_.path(), "AppData"})).has_value());
  ASSERT_TRUE(writeRecord(config_, kGame, "installing", {kEntries[0]}).has_value());
  ASSERT_TRUE(writeRecord(config_, kGame, "installed", kEntries).has_value());
  EXPECT_EQ(journalBytes(), kGolden);
  EXPECT_EQ(folderNames(), std::vector<std::string>{"installed.json"});
#ifndef _WIN32
  // The journal names the user's folders: only its owner may read it.
  struct stat st;
  ASSERT_EQ(stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(journalPath(config_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// The configuration folder, or the QUENLOR folder above it, replaced by a link to another folder
// (which a user's program can do to the roaming folder, and an elevated run would then follow):
// nothing there is written, read or deleted. A journal that is itself a link is replaced or
// deleted as a name, its target untouched.
TEST_F(Journal, NothingIsWrittenReadOrDeletedThroughALink) {
  const std::string outside = joinPath({root_.path(), "fora"});
  ASSERT_TRUE(createFolders(joinPath({outside, "launcher"})).has_value());
  writeTestFile(joinPath({outside, "installed.json"}), std::string(kGoldenEmpty));
  writeTestFile(joinPath({outside, "launcher", "installed.json"}), std::string(kGoldenEmpty));
  auto outsideUntouched = [&](const std::string& what) {
    EXPECT_EQ(readWholeFile(joinPath({outside, "installed.json"})).value_or("<lido>"), kGoldenEmpty) << what;
    EXPECT_EQ(readWholeFile(joinPath({outside, "launcher", "installed.json"})).value_or("<lido>"), kGoldenEmpty) << what;
    EXPECT_EQ(listFolder(outside).value_or(std::vector<std::string>{}), (std::vector<std::string>{"installed.json", "launcher"})) << what;
    EXPECT_EQ(listFolder(joinPath({outside, "launcher"})).value_or(std::vector<std::string>{}), std::vector<std::string>{"installed.json"}) << what;
  };
  const std::string quenlor = parentPath(config_);
  struct Case {
    const char* what;
    std::string folder, name, target;
  };
  const Case cases[] = {
      {"the configuration folder a link", quenlor, "launcher", "../../fora"},
      {"the QUENLOR folder a link", parentPath(quenlor), "QUENLOR", "../fora"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(createFolders(c.folder).has_value());
    ASSERT_TRUE(removeTree(joinPath({c.folder, c.name})).has_value()) << c.what;  // the real one of the case before
    if (auto refused = makeLink(c.folder, c.name, c.target, true)) GTEST_SKIP() << c.what << ": " << *refused;
    auto written = writeRecord(config_, kGame, "installed", kEntries);
    ASSERT_FALSE(written.has_value()) << c.what;
    EXPECT_EQ(written.error().kind(), ErrorKind::link) << c.what << ": " << written.error().text();
    auto read = readRecord(config_);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error().kind(), ErrorKind::link) << c.what << ": " << read.error().text();
    auto deleted = deleteRecord(config_);
    ASSERT_FALSE(deleted.has_value()) << c.what;
    EXPECT_EQ(deleted.error().kind(), ErrorKind::link) << c.what << ": " << deleted.error().text();
    auto exists = recordExists(config_);
    ASSERT_FALSE(exists.has_value()) << c.what << ": a journal there is not the launcher's";
    EXPECT_EQ(exists.error().kind(), ErrorKind::link) << c.what << ": " << exists.error().text();
    outsideUntouched(c.what);
    if (underWine()) {
      removeUnixLink(c.folder, c.name);
    } else {
      ASSERT_TRUE(Folder::open(c.folder).value().removeChild(c.name).has_value()) << c.what;
    }
  }

  // The journal itself a link to the outside journal: a write replaces the link, a deletion takes
  // the link away (under Wine, where that would delete the target, it is refused).
  ASSERT_TRUE(createFolders(config_).has_value());
  if (auto refused = makeLink(config_, "installed.json", "../../../fora/installed.json", false)) GTEST_SKIP() << *refused;
  auto read = readRecord(config_);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), ErrorKind::link) << read.error().text();
  ASSERT_TRUE(writeRecord(config_, kGame, "installed", kEntries).has_value());
  EXPECT_EQ(journalBytes(), kGolden);
  EXPECT_FALSE(describePath(journalPath(config_)).value().symlink);
  outsideUntouched("the journal a link, replaced");
  ASSERT_TRUE(Folder::open(config_).value().removeChild("installed.json").has_value());
  if (auto refused = makeLink(config_, "installed.json", "../../../fora/installed.json", false)) GTEST_SKIP() << *refused;
  auto deleted = deleteRecord(config_);
  if (underWine()) {
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().kind(), ErrorKind::link) << deleted.error().text();
    removeUnixLink(config_, "installed.json");
  } else {
    ASSERT_TRUE(deleted.has_value()) << deleted.error().text();
    EXPECT_FALSE(describePath(journalPath(config_)).has_value());
  }
  outsideUntouched("the journal a link, deleted");
}

// What a writeRecord killed before its rename leaves: its temporary journal, removed by the next
// run; a link of such a name goes itself, its target stays; a folder and other names stay.
TEST_F(Journal, TemporaryJournalsAKillLeftAreRemovedNeverThroughALink) {
  removeStaleJournals(config_);  // no folder yet: nothing to do, no error
  ASSERT_TRUE(writeRecord(config_, kGame, "installed", kEntries).has_value());
  for (const char* name : {"journal-123.tmp", "journal-4294967295.tmp", "journal-.tmp", "journal-12a.tmp",
                           "journal-1.tmp.bak", "notas.tmp"})
    writeTestFile(joinPath({config_, name}), "{");
  ASSERT_TRUE(createFolders(joinPath({config_, "journal-7.tmp"})).has_value());
  const std::string outside = joinPath({root_.path(), "fora.json"});
  writeTestFile(outside, "do jogador");
  const std::optional<std::string> linkRefused = makeLink(config_, "journal-9.tmp", "../../../fora.json", false);

  removeStaleJournals(config_);
  std::vector<std::string> expected = {"installed.json", "journal-.tmp", "journal-1.tmp.bak", "journal-12a.tmp",
                                       "journal-7.tmp", "notas.tmp"};
  // Under Wine a link cannot be removed without deleting its target: it is refused and stays.
  if (!linkRefused && underWine()) expected.insert(expected.begin() + 5, "journal-9.tmp");
  EXPECT_EQ(folderNames(), expected);
  EXPECT_EQ(journalBytes(), formatRecord({kGame, "installed", kEntries}));
  if (!linkRefused) {
    EXPECT_EQ(readWholeFile(outside).value_or("<ausente>"), "do jogador");
    if (underWine()) removeUnixLink(config_, "journal-9.tmp");
  }
}

// The release a journal answers for, and the launcher that wrote it, after the status; a journal
// without them (a launcher before the field) reads with both empty, and a reader that knows neither
// key (the launchers before them) reads the rest as always, since unknown keys are ignored.
TEST_F(Journal, TheReleaseAndTheLauncherThatWroteItAreRecorded) {
  ASSERT_TRUE(writeRecord(config_, kGame, "installing", kEntries, "4.3").has_value());
  const std::string bytes = journalBytes();
  EXPECT_EQ(bytes.substr(0, bytes.find("\n  \"files\"")),
            std::string(R"({
  "game": "C:\\Jogos\\Witcher \u003cGOTY\u003e \u0026 João\u2028fim",
  "status": "installing",
  "version": "4.3",
  "launcher": ")") + QN_VERSION + "\",");
  auto read = readRecord(config_);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->version, "4.3");
  EXPECT_EQ(read->launcher, QN_VERSION);
  EXPECT_EQ(read->files, kEntries);
  EXPECT_EQ(formatRecord(*read), bytes);

  put(kGolden);
  read = readRecord(config_);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->version, "");
  EXPECT_EQ(read->launcher, "");
  EXPECT_EQ(formatRecord(*read), kGolden);
}

TEST_F(Journal, DeletingTakesTheJournalAwayAndAMissingOneIsNotExist) {
  ASSERT_TRUE(writeRecord(config_, kGame, "installed", kEntries).has_value());
  ASSERT_TRUE(deleteRecord(config_).has_value());
  EXPECT_EQ(folderNames(), std::vector<std::string>{});
  auto again = deleteRecord(config_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::notExist) << again.error().text();
}

// Whatever stands under the journal's name counts as a journal, so that an install never starts over
// one it cannot read; only an absent journal, or absent folders, count as none.
TEST_F(Journal, ARecordExistsWhenAnythingHasTheJournalsName) {
  EXPECT_EQ(recordExists(config_).value_or(true), false) << "no folders at all";
  ASSERT_TRUE(createFolders(config_).has_value());
  EXPECT_EQ(recordExists(config_).value_or(true), false) << "the folder without a journal";
  put("{não é json");
  EXPECT_EQ(recordExists(config_).value_or(false), true) << "a journal that does not parse";
  ASSERT_TRUE(deleteRecord(config_).has_value());
  ASSERT_TRUE(createFolders(journalPath(config_)).has_value());
  EXPECT_EQ(recordExists(config_).value_or(false), true) << "a folder under the journal's name";
}

// Also before the first install, when not even the launcher's folders exist: the error names the
// journal, not the first folder missing on its way.
TEST_F(Journal, MissingJournalIsThePlatformsNotExistErrorForItsPath) {
  for (const char* when : {"no folders at all", "the folder without a journal"}) {
    auto record = readRecord(config_);
    ASSERT_FALSE(record.has_value()) << when;
    EXPECT_EQ(record.error().kind(), ErrorKind::notExist) << when << ": " << record.error().text();
    EXPECT_TRUE(record.error().text().starts_with("Não foi possível abrir " + journalPath(config_) + ": "))
        << when << ": " << record.error().text();
    ASSERT_TRUE(createFolders(config_).has_value());
  }
}

TEST_F(Journal, ReadingFollowsTheSharedMemberRules) {
  struct Case {
    std::string text;
    Record expected;
  };
  const Case cases[] = {
      // Unknown keys, other letter case, and any valid escape.
      {R"({"GAME": "C:\\A \u0026 B\/Jo\u00e3o \ud83d\ude00\t", "status": "rollback-partial", "versão": 2,
          "files": [{"path": "a\u002fb", "sha256": "x", "size": 3, "extra": [1]}]})",
       Record{"C:\\A & B/João \xF0\x9F\x98\x80\t", "rollback-partial", {{"a/b", "x", 3}}}},
      {R"({"status": "installing", "files": null})", Record{"", "installing", {}}},
      {R"({})", Record{}},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto record = readRecord(config_);
    ASSERT_TRUE(record.has_value()) << c.text << ": " << record.error().text();
    EXPECT_EQ(record->game, c.expected.game) << c.text;
    EXPECT_EQ(record->status, c.expected.status) << c.text;
    EXPECT_EQ(record->files, c.expected.files) << c.text;
  }
}

TEST_F(Journal, TruncatedOrMistypedJournalIsAParseErrorNamingTheFile) {
  struct Case {
    std::string text;
    std::string fault;
  };
  const std::size_t half = kGolden.size() / 2;
  const Case cases[] = {
      {std::string(kGolden.substr(0, half)), "JSON incompleto na posição " + std::to_string(half) + "."},
      {"", "nenhum dado recebido."},
      {R"({"game": "x", "files": "bin/x64/dinput8.dll"})", "o campo \"files\" deveria ser lista."},
      {R"({"files": [{"path": "a", "size": "12"}]})", "o campo \"size\" deveria ser número inteiro."},
      {R"("installed")", "o documento deveria ser um objeto."},
      // Each path once: a copy, also in another letter case, is refused, not hashed again.
      {R"({"files": [{"path": "bin/x64/a.dll", "sha256": "x", "size": 1}, {"path": "mods/b", "sha256": "y", "size": 2},
                     {"path": "bin/x64/a.dll", "sha256": "x", "size": 1}]})",
       "o caminho \"bin/x64/a.dll\" aparece mais de uma vez."},
      {R"({"files": [{"path": "Bin/Ação.dll", "sha256": "x", "size": 1}, {"path": "bin/AÇÃO.DLL", "sha256": "z", "size": 9}]})",
       "o caminho \"bin/AÇÃO.DLL\" aparece mais de uma vez."},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto record = readRecord(config_);
    ASSERT_FALSE(record.has_value()) << c.text;
    EXPECT_EQ(record.error().kind(), ErrorKind::invalid) << c.text;
    EXPECT_EQ(record.error().text(), "Registro de instalação inválido (" + journalPath(config_) + "): " + c.fault)
        << c.text;
  }
}

// A journal as large as the reader takes, made of nothing but "[", is refused quickly and without
// building millions of nested lists (which took seconds and gigabytes before the parser had a
// depth limit).
TEST_F(Journal, HugeNestedJournalIsRefusedQuickly) {
  put(std::string((16 << 20) - 1, '['));
  const auto start = std::chrono::steady_clock::now();
  auto record = readRecord(config_);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().kind(), ErrorKind::invalid);
  EXPECT_EQ(record.error().text(), "Registro de instalação inválido (" + journalPath(config_) +
                                       "): o JSON tem mais de 64 níveis de listas e objetos.");
  // Reading 16 MB takes milliseconds; the bound leaves room for a loaded machine and sanitizers.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

#ifdef QN_FAULT_INJECTION

// Disarms whatever a test armed, also when it stops at a failed assertion.
struct FaultsCleared {
  FaultsCleared() { clearFaults(); }
  ~FaultsCleared() { clearFaults(); }
};

TEST_F(Journal, EveryFailedStepLeavesOneWholeJournalAndNoTemporary) {
  FaultsCleared cleared;
  // Up to the rename the previous journal stays; after it (the rename's own flush, the close) the
  // new one is in place, whole, and the failure is still reported: the caller must not go on as if
  // it were on disk.
  struct Case {
    FaultOp op;
    int nth;
    std::string name;
    bool replaced;
  };
  const Case cases[] = {
      {FaultOp::create, 1, "create", false}, {FaultOp::write, 1, "write", false},
      {FaultOp::flush, 1, "flush", false},   {FaultOp::rename, 1, "rename", false},
      {FaultOp::flush, 2, "flush", true},    {FaultOp::close, 1, "close", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeRecord(config_, "D:\\Steam\\The Witcher 3", "installing", {}).has_value());
    armFault(c.op, c.nth);
    auto written = writeRecord(config_, kGame, "installed", kEntries);
    clearFaults();
    ASSERT_FALSE(written.has_value()) << c.name << c.nth;
    EXPECT_EQ(written.error().kind(), ErrorKind::other) << c.name << c.nth;
    EXPECT_TRUE(written.error().text().starts_with("Falha simulada: " + c.name + " ")) << written.error().text();
    EXPECT_EQ(journalBytes(), c.replaced ? kGolden : kGoldenEmpty) << c.name << c.nth;
    EXPECT_EQ(folderNames(), std::vector<std::string>{"installed.json"}) << c.name << c.nth;
  }
}

TEST_F(Journal, AFailedRemovalOfTheTemporaryNameDoesNotFailTheWrite) {
  FaultsCleared cleared;
  armFault(FaultOp::remove, 1);
  auto written = writeRecord(config_, kGame, "installed", kEntries);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(journalBytes(), kGolden);
}

#endif  // QN_FAULT_INJECTION

}  // namespace
}  // namespace qn
