#include "actions/rollback.h"
#include "platform/test_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/client_config.h"
#include "install/manifest.h"
#include "platform/faults.h"
#include "platform/platform.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

fs::path fromUtf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// A game folder with journalled files and the configuration folder that holds their journal.
class RollbackRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testFolder("qn-rollback-João-");
    ASSERT_FALSE(root_.path().empty());
    game_ = joinPath({root_.path(), "Jogos Área", "The Witcher 3"});
    context_.configFolder = joinPath({root_.path(), "AppData", "QUENLOR", "launcher"});
  }
  void TearDown() override {
#ifdef QN_FAULT_INJECTION
    clearFaults();
#endif
  }

  std::string target(const std::string& relative) { return joinPath({game_, relative}); }

  void put(const std::string& relative, std::string_view bytes) {
    ASSERT_TRUE(createFolders(parentPath(target(relative))).has_value());
    auto file = File::open(target(relative), File::Mode::createTruncate);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    ASSERT_TRUE(file->write(bytes).has_value());
    ASSERT_TRUE(file->close().has_value());
  }

  // Writes a file and returns its journal entry.
  Entry installed(const std::string& relative, std::string_view bytes) {
    put(relative, bytes);
    auto file = File::open(target(relative), File::Mode::read);
    EXPECT_TRUE(file.has_value());
    if (!file) return Entry{relative, "", 0};
    HashResult hash = hashReader(*file);
    EXPECT_TRUE(hash.ok());
    return Entry{relative, hash.digest, hash.count};
  }

  bool exists(const std::string& relative) { return describePath(target(relative)).has_value(); }

  // Writes the journal as an install would leave it, and returns the record.
  Record journal(std::vector<Entry> files, std::string_view status = "installed") {
    Record record{game_, std::string(status), std::move(files)};
    EXPECT_TRUE(writeRecord(context_.configFolder, record.game, record.status, record.files).has_value());
    return record;
  }

  Expected<std::string> journalBytes() { return readWholeFile(journalPath(context_.configFolder)); }

  // Rolls back a record whose entries all count as the package's own.
  Outcome undo(const Record& record) { return rollbackRecord(context_, record, Package{.files = record.files}); }

  TempFolder root_;
  std::string game_;
  Context context_;
};

TEST_F(RollbackRecord, RemovesIntactFilesDropsMissingOnesAndPreservesTheRest) {
  Entry intact = installed("bin/x64/dinput8.dll", "dll");
  Entry edited = installed("mods/modWitcherOnline/content/en.csv", "texto original");
  put("mods/modWitcherOnline/content/en.csv", "texto ALTERADO");  // same length, other bytes
  Entry missing = installed("mods/modWitcherOnline/input.xml.txt", "xml");
  ASSERT_TRUE(deleteTestFile(target(missing.path)).has_value());
  Entry folderNow = installed("dlc/dlcWitcherOnline/content/blob0.bundle", "blob");
  ASSERT_TRUE(deleteTestFile(target(folderNow.path)).has_value());
  ASSERT_TRUE(createFolders(target(folderNow.path)).has_value());
  Entry grown = installed("bin/x64_dx12/dinput8.dll", "dll");
  put("bin/x64_dx12/dinput8.dll", "dll!");
  Entry readOnly = installed("mods/modWitcherOnline/content/br.w3strings", "strings");
  // Read-only: on Windows the attribute, which makes a plain DeleteFileW fail.
  fs::permissions(fromUtf8(target(readOnly.path)),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
  Entry refused{"../fora.txt", intact.sha256, intact.size};

  Record record = journal({intact, edited, missing, folderNow, grown, readOnly, refused}, "installing");
  Outcome undone = undo(record);
  ASSERT_FALSE(undone.error) << undone.error->text();
  EXPECT_EQ(undone.result.message, "2 removidos; 4 arquivos alterados/inacessíveis preservados.");
  EXPECT_EQ(undone.result.game, game_);
  EXPECT_EQ(undone.result.status, "rollback-partial");
  EXPECT_EQ(undone.result.count, 2);
  EXPECT_EQ(undone.result.changed,
            (std::vector<std::string>{edited.path, folderNow.path, grown.path, refused.path}));
  EXPECT_TRUE(undone.result.missing.empty());
  EXPECT_TRUE(undone.result.archive.empty());
  EXPECT_TRUE(undone.result.build.empty());

  EXPECT_FALSE(exists(intact.path));
  EXPECT_FALSE(exists(readOnly.path)) << "a read-only intact file is removed too";
  EXPECT_TRUE(exists(edited.path));
  EXPECT_TRUE(exists(grown.path));
  EXPECT_TRUE(exists("bin/x64")) << "folders stay";
  // The partial journal keeps the preserved entries exactly as recorded, in order.
  auto now = readRecord(context_.configFolder);
  ASSERT_TRUE(now.has_value()) << now.error().text();
  EXPECT_EQ(now->game, game_);
  EXPECT_EQ(now->status, "rollback-partial");
  EXPECT_EQ(now->files, (std::vector<Entry>{edited, folderNow, grown, refused}));

  // Put back as recorded, the edited file goes on the next rollback; the others stay.
  put(edited.path, "texto original");
  Outcome again = undo(*now);
  ASSERT_FALSE(again.error);
  EXPECT_EQ(again.result.message, "1 removidos; 3 arquivos alterados/inacessíveis preservados.");
  EXPECT_FALSE(exists(edited.path));
}

TEST_F(RollbackRecord, NothingPreservedDeletesTheJournal) {
  struct Case {
    std::string what;
    int files, deletedByUser;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"every file intact", 3, 0, "Rollback concluído: 3 arquivos removidos. Pastas vazias podem permanecer."},
      {"one deleted by the user", 3, 1, "Rollback concluído: 2 arquivos removidos. Pastas vazias podem permanecer."},
      {"all deleted by the user", 3, 3, "Rollback concluído: 0 arquivos removidos. Pastas vazias podem permanecer."},
      {"a record without entries", 0, 0, "Rollback concluído: 0 arquivos removidos. Pastas vazias podem permanecer."},
  };
  for (const auto& c : cases) {
    std::vector<Entry> files;
    for (int i = 0; i < c.files; ++i) files.push_back(installed("mods/m/" + std::to_string(i) + ".ws", "x"));
    for (int i = 0; i < c.deletedByUser; ++i) ASSERT_TRUE(deleteTestFile(target(files[i].path)).has_value());
    Outcome undone = undo(journal(files));
    ASSERT_FALSE(undone.error) << c.what;
    EXPECT_EQ(undone.result.message, c.message) << c.what;
    EXPECT_EQ(undone.result.status, "not-installed") << c.what;
    EXPECT_TRUE(undone.result.changed.empty()) << c.what;
    auto journalGone = describePath(journalPath(context_.configFolder));
    ASSERT_FALSE(journalGone.has_value()) << c.what;
    EXPECT_EQ(journalGone.error().kind(), ErrorKind::notExist) << c.what;
    for (const auto& f : files) EXPECT_FALSE(exists(f.path)) << c.what << " " << f.path;
    EXPECT_TRUE(c.files == 0 || exists("mods/m")) << c.what << ": the folder stays";
  }
  // With no journal file at all (an install whose first journal write failed), nothing to delete is fine.
  Outcome none = undo(Record{game_, "installing", {}});
  EXPECT_FALSE(none.error);
  EXPECT_EQ(none.result.status, "not-installed");
}

TEST_F(RollbackRecord, WhatAKilledCopyLeftUnderAPartialNameIsRemovedWithoutCounting) {
  // One entry whose file is in place, and one killed during its copy: a short partial file and no
  // file under its own name. A player's file that merely ends like a partial name stays.
  Entry whole = installed("bin/x64/dinput8.dll", "dll");
  Entry cut{"bin/x64/WitcherOnlineClient.asi", std::string(64, 'a'), 1000};
  put("bin/x64/WitcherOnlineClient.asi.quenlor-parcial", "curto");
  put("bin/x64/outro.quenlor-parcial", "do jogador");
  Outcome undone = undo(journal({whole, cut}, "installing"));
  ASSERT_FALSE(undone.error);
  EXPECT_EQ(undone.result.message, "Rollback concluído: 1 arquivos removidos. Pastas vazias podem permanecer.");
  EXPECT_TRUE(undone.result.changed.empty());
  EXPECT_EQ(listFolder(target("bin/x64")).value(), std::vector<std::string>{"outro.quenlor-parcial"});
}

// What stands under a partial name and is no regular file (a player's own folder, a link) was
// never the launcher's: it is left as it is, and does not keep an entry that is otherwise settled.
TEST_F(RollbackRecord, APartialNameThatIsNoRegularFileIsLeftAndTheEntrySettles) {
  Entry intact = installed("bin/x64/dinput8.dll", "dll");
  put("bin/x64/dinput8.dll.quenlor-parcial/do-jogador.txt", "meu");
  Entry gone{"mods/modWitcherOnline/a.ws", std::string(64, 'a'), 3};
#ifndef _WIN32
  put("fora/segredo.dll", "do jogador");
  ASSERT_TRUE(createFolders(target("mods/modWitcherOnline")).has_value());
  fs::create_symlink(fromUtf8(target("fora/segredo.dll")), fromUtf8(target("mods/modWitcherOnline/a.ws.quenlor-parcial")));
#endif
  Outcome undone = undo(journal({intact, gone}, "installing"));
  ASSERT_FALSE(undone.error);
  EXPECT_EQ(undone.result.message, "Rollback concluído: 1 arquivos removidos. Pastas vazias podem permanecer.");
  EXPECT_TRUE(undone.result.changed.empty());
  EXPECT_FALSE(journalBytes().has_value()) << "the journal is settled";
  EXPECT_FALSE(exists(intact.path));
  auto mine = readWholeFile(target("bin/x64/dinput8.dll.quenlor-parcial/do-jogador.txt"));
  EXPECT_EQ(mine.value_or("<none>"), "meu");
#ifndef _WIN32
  EXPECT_EQ(readWholeFile(target("fora/segredo.dll")).value_or("<none>"), "do jogador");
  EXPECT_TRUE(describePath(target("mods/modWitcherOnline/a.ws.quenlor-parcial")).value_or(PathInfo{}).symlink);
#endif
}

// Only the package's own files are acted on: an entry of another path, digest or size is kept in
// the journal and reported, its file untouched, even when it matches the journal.
TEST_F(RollbackRecord, AnEntryThatIsNotThePackagesOwnIsKeptAndReported) {
  Entry known = installed("bin/x64/dinput8.dll", "dll");
  Entry foreign = installed("bin/x64/outro.dll", "dll");
  Entry resized = installed("mods/a.ws", "abc");
  Entry config = installed("bin/WitcherOnline/config.xml", clientConfig("Geralt"));
  const Package package{.files = {known,
                                  {resized.path, resized.sha256, resized.size + 1},
                                  {config.path, std::string(64, '0'), 1}}};
  Outcome undone = rollbackRecord(context_, journal({known, foreign, resized, config}), package);
  ASSERT_FALSE(undone.error);
  EXPECT_EQ(undone.result.message, "2 removidos; 2 arquivos alterados/inacessíveis preservados.");
  EXPECT_EQ(undone.result.changed, (std::vector<std::string>{foreign.path, resized.path}));
  EXPECT_TRUE(exists(foreign.path));
  EXPECT_TRUE(exists(resized.path));
  EXPECT_FALSE(exists(config.path)) << "a generated configuration is the package's by its path";
  auto now = readRecord(context_.configFolder);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->files, (std::vector<Entry>{foreign, resized}));
}

// A journal written by hand with the digest and size of the player's own config.xml: the file is
// kept, since its bytes are no configuration the launcher generates.
TEST_F(RollbackRecord, APlayersOwnConfigurationIsKeptWhateverTheJournalSays) {
  std::string otherServer = clientConfig("Geralt");
  otherServer.replace(otherServer.find(kServerIp), kServerIp.size(), "10.9.8.7");
  for (const std::string& mine : {std::string("<Config><Username>eu</Username></Config>\n"), otherServer,
                                  clientConfig("Geralt, o Lobo")}) {
    Entry forged = installed(std::string(kClientConfigPath), mine);
    Outcome undone = undo(journal({forged}));
    ASSERT_FALSE(undone.error) << mine;
    EXPECT_EQ(undone.result.message, "0 removidos; 1 arquivos alterados/inacessíveis preservados.") << mine;
    EXPECT_EQ(readWholeFile(target(forged.path)).value_or("<none>"), mine);
  }
}

// Only an install cut short ("installing") can have left a partial file: after one that finished,
// or a rollback that kept files, a file under that name is the player's and stays.
TEST_F(RollbackRecord, APartialNameIsTakenOnlyAfterAnInterruptedInstall) {
  for (std::string_view status : {"installed", "rollback-partial"}) {
    Entry whole = installed("bin/x64/dinput8.dll", "dll");
    put("bin/x64/dinput8.dll.quenlor-parcial", "do jogador");
    Outcome undone = undo(journal({whole}, status));
    ASSERT_FALSE(undone.error) << status;
    EXPECT_EQ(undone.result.count, 1) << status;
    EXPECT_FALSE(exists(whole.path)) << status;
    EXPECT_EQ(readWholeFile(target("bin/x64/dinput8.dll.quenlor-parcial")).value_or("<none>"), "do jogador") << status;
  }
}

// A game folder that cannot be reached, as a Steam library on a drive that is unplugged: nothing is
// dropped, the journal stays as it was, and the error says so. Natively an absent root; on Windows
// also a drive letter that does not exist (ERROR_PATH_NOT_FOUND).
TEST_F(RollbackRecord, AnUnreachableGameFolderKeepsTheJournal) {
  std::vector<std::string> roots = {joinPath({root_.path(), "Biblioteca desconectada", "The Witcher 3"})};
#ifdef _WIN32
  for (char letter = 'Q'; letter <= 'Y'; ++letter) {
    std::string drive = std::string(1, letter) + ":\\";
    auto seen = describePath(drive);
    if (!seen && seen.error().kind() == ErrorKind::notExist) {
      roots.push_back(drive + "SteamLibrary\\steamapps\\common\\The Witcher 3");
      break;
    }
  }
  ASSERT_EQ(roots.size(), 2u) << "no free drive letter from Q: to Y:";
#endif
  for (const std::string& gone : roots) {
    const Record record{gone, "installed", {{"bin/x64/dinput8.dll", std::string(64, 'a'), 3}}};
    ASSERT_TRUE(writeRecord(context_.configFolder, record.game, record.status, record.files).has_value());
    auto before = journalBytes();
    ASSERT_TRUE(before.has_value());
    Outcome undone = undo(record);
    ASSERT_TRUE(undone.error.has_value()) << gone << ": " << undone.result.message;
    EXPECT_EQ(undone.error->kind(), ErrorKind::notExist) << undone.error->text();
    EXPECT_TRUE(undone.error->text().starts_with("Pasta do jogo inacessível; o registro de instalação foi mantido. "))
        << undone.error->text();
    // The system's text (with or without its period) and then what brings the folder back.
    EXPECT_TRUE(undone.error->text().ends_with(". Conecte o disco do jogo e use Reverter cliente de novo."))
        << undone.error->text();
    EXPECT_EQ(undone.error->text().find(".. "), std::string::npos) << undone.error->text();
    EXPECT_NE(undone.error->text().find(gone), std::string::npos) << undone.error->text();
    EXPECT_EQ(undone.result.count, 0);
    EXPECT_EQ(journalBytes().value_or("<none>"), *before) << gone;
  }
}

#ifndef _WIN32
TEST_F(RollbackRecord, NothingIsFollowedThroughALinkOnTheWay) {
  Entry first = installed("mods/modWitcherOnline/a.ws", "a");
  Entry linked = installed("dlc/dlcWitcherOnline/content/metadata.store", "meta");
  // The user's real folder, reached through a link that replaced the game's dlc folder.
  std::string outside = joinPath({root_.path(), "outside"});
  ASSERT_TRUE(createFolders(joinPath({outside, "dlcWitcherOnline", "content"})).has_value());
  fs::rename(fromUtf8(target(linked.path)),
             fromUtf8(joinPath({outside, "dlcWitcherOnline", "content", "metadata.store"})));
  fs::remove_all(fromUtf8(target("dlc")));
  fs::create_directory_symlink(fromUtf8(outside), fromUtf8(target("dlc")));

  Outcome undone = undo(journal({first, linked}));
  ASSERT_FALSE(undone.error);
  EXPECT_EQ(undone.result.message, "1 removidos; 1 arquivos alterados/inacessíveis preservados.");
  EXPECT_EQ(undone.result.changed, std::vector<std::string>{linked.path});
  EXPECT_TRUE(describePath(joinPath({outside, "dlcWitcherOnline", "content", "metadata.store"})).has_value())
      << "the file behind the link is untouched";
  EXPECT_FALSE(exists(first.path));
}
#endif

#ifdef QN_FAULT_INJECTION
TEST_F(RollbackRecord, AFailedDeletionPreservesTheEntry) {
  Entry a = installed("a.txt", "a"), b = installed("b.txt", "b"), c = installed("c.txt", "c");
  Record record = journal({a, b, c});
  armFault(FaultOp::remove, 2);
  Outcome undone = undo(record);
  ASSERT_FALSE(undone.error);
  EXPECT_EQ(undone.result.message, "2 removidos; 1 arquivos alterados/inacessíveis preservados.");
  EXPECT_EQ(undone.result.changed, std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(exists("b.txt"));
  auto now = readRecord(context_.configFolder);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->files, std::vector<Entry>{b});
}

// A deletion that cannot be put on disk keeps its entry: after a power cut its file could come
// back, and the journal must still list it. The next rollback finds it gone and drops it.
TEST_F(RollbackRecord, ADeletionNotKnownToBeOnDiskKeepsItsEntry) {
  Entry first = installed("first.txt", "um");
  Entry second = installed("second.txt", "dois");
  Record record = journal({first, second});
  armFault(FaultOp::flush, 1);
  Outcome undone = undo(record);
  clearFaults();
  ASSERT_FALSE(undone.error) << undone.error->text();
  EXPECT_EQ(undone.result.count, 1);
  EXPECT_EQ(undone.result.changed, std::vector<std::string>{"first.txt"});
  EXPECT_FALSE(exists("first.txt"));
  EXPECT_FALSE(exists("second.txt"));
  auto now = readRecord(context_.configFolder);
  ASSERT_TRUE(now.has_value()) << now.error().text();
  EXPECT_EQ(now->files, std::vector<Entry>{first});
  Outcome again = undo(*now);
  ASSERT_FALSE(again.error) << again.error->text();
  EXPECT_EQ(again.result.status, "not-installed");
}

TEST_F(RollbackRecord, AJournalThatCannotBeSettledIsTheErrorAndStaysWhole) {
  // The journal's own calls; hashing the two files closes each of them first, and the removal's
  // flush comes before the journal's. Up to the rename the previous journal stays; after it (the
  // rename's flush, the close) the partial one stands.
  struct Call {
    FaultOp op;
    int nth;
    bool replaced;
  };
  const std::vector<Call> journalCalls = {{FaultOp::create, 1, false}, {FaultOp::write, 1, false},
                                          {FaultOp::flush, 2, false},  {FaultOp::rename, 1, false},
                                          {FaultOp::flush, 3, true},   {FaultOp::close, 3, true}};
  for (auto [op, nth, replaced] : journalCalls) {
    Entry kept = installed("kept.txt", "original");
    Entry gone = installed("gone.txt", "x");
    put("kept.txt", "changed!");
    Record record = journal({kept, gone});
    auto before = journalBytes();
    ASSERT_TRUE(before.has_value());
    armFault(op, nth);
    Outcome undone = undo(record);
    clearFaults();
    ASSERT_TRUE(undone.error.has_value()) << static_cast<int>(op);
    EXPECT_EQ(undone.error->text().rfind("Falha simulada: ", 0), 0u) << undone.error->text();
    EXPECT_EQ(undone.result.message, "");
    EXPECT_EQ(undone.result.status, "rollback-partial");
    EXPECT_EQ(undone.result.count, 1);
    EXPECT_EQ(undone.result.changed, std::vector<std::string>{"kept.txt"});
    EXPECT_FALSE(exists("gone.txt")) << "a removal is not undone";
    if (replaced) {
      auto now = readRecord(context_.configFolder);
      ASSERT_TRUE(now.has_value()) << now.error().text();
      EXPECT_EQ(now->status, "rollback-partial");
      EXPECT_EQ(now->files, std::vector<Entry>{kept}) << "the partial journal, whole";
    } else {
      EXPECT_EQ(journalBytes().value_or("<none>"), *before) << "the previous journal survives";
    }
    auto names = listFolder(context_.configFolder);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, std::vector<std::string>{"installed.json"}) << "no temporary journal left";
  }

  // Nothing preserved, but the journal cannot be deleted.
  Entry only = installed("only.txt", "x");
  Record record = journal({only});
  armFault(FaultOp::remove, 2);  // the first removal is the file's
  Outcome undone = undo(record);
  ASSERT_TRUE(undone.error.has_value());
  EXPECT_EQ(undone.error->text(), "Falha simulada: remove " + journalPath(context_.configFolder));
  EXPECT_EQ(undone.result.status, "rollback-partial");
  EXPECT_EQ(undone.result.count, 1);
  EXPECT_EQ(undone.result.message, "");
  EXPECT_TRUE(journalBytes().has_value());
}
#endif

}  // namespace
}  // namespace qn
