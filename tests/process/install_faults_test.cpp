// Install and rollback when things go wrong: the backend child killed at points all through the
// commit (in the middle of file copies too), each file operation of an install and of a rollback
// made to fail in turn, and a folder of the game swapped for a link while the child is stopped. The test
// product reports its file operations (QUENLOR_FAULT_TRACE), so the points are found in a real
// install, not counted by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "install_helpers.h"

namespace qt {
namespace {

// What one file operation of an install is, by where its path lies.
enum class Where { staging, journal, target, other };

class InstallFaults : public InstallSuite {
 protected:
  void SetUp() override {
    if (!faultHooks()) GTEST_SKIP() << "the test product has no fault hooks";
    InstallSuite::SetUp();
    gameSeen = reported(game);
  }

  Where where(const std::string& path) const {
    if (path.rfind(runner().seen(m.temp) + separator() + "quenlor-launcher-", 0) == 0) return Where::staging;
    if (path.rfind(runner().seen(m.configFolder) + separator() + "journal-", 0) == 0 ||
        path == runner().seen(m.journal))
      return Where::journal;
    if (path.rfind(gameSeen + separator(), 0) == 0) return Where::target;
    return Where::other;
  }

  // The journal path of a target in the game folder, also when the path is the partial name the
  // install writes the file under before it takes its own.
  std::string relative(const std::string& path) const {
    std::string rel = path.substr(gameSeen.size() + 1);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (rel.ends_with(kPartial)) rel.resize(rel.size() - kPartial.size());
    return rel;
  }
  static constexpr std::string_view kPartial = ".quenlor-parcial";

  // The file operations of a whole install that succeeds, then everything it wrote taken away again.
  std::vector<FileOp> traceInstall() {
    Answer a = runAction(m, "install", installRequest(), {{"QUENLOR_FAULT_TRACE", "1"}});
    EXPECT_EQ(a.json()["status"], "installed") << a.line;
    EXPECT_EQ(a.errors, "");
    reset();
    return a.trace;
  }

  // Back to the machine as it was before the install: the player's files only, no journal, no
  // temporary journal, no staging folder. Folders the install made stay, as a rollback leaves them.
  void reset() {
    for (const auto& [path, bytes] : added()) fs::remove(fsPath(game + "/" + path));
    if (fs::exists(fsPath(m.configFolder))) fs::remove_all(fsPath(m.configFolder));
    for (const auto& name : stagingFolders(m)) fs::remove_all(fsPath(m.temp + "/" + name));
  }

  // Random parts of names (the staging folder's, the temporary journal's) as one placeholder.
  static std::string normalised(const std::string& text) {
    static const std::regex random("(quenlor-launcher-|journal-)[0-9]+");
    return std::regex_replace(text, random, "$1N");
  }

  // The first journal write, and the install's state just before each operation.
  struct Step {
    FileOp op;
    Where where;
    int journalWrites = 0;  // journals written completely before this operation
    int filesWritten = 0;   // files of the game folder written completely before it
    bool writing = false;   // a close of a file open for writing (one open for reading is not checked)
  };

  std::vector<Step> steps(const std::vector<FileOp>& trace) const {
    std::vector<Step> out;
    std::set<std::string> open;  // files created and not yet closed
    int journals = 0, files = 0;
    for (const auto& op : trace) {
      Step s{op, where(op.path), journals, files, false};
      if (op.op == "create") open.insert(op.path);
      if (op.op == "close") {
        s.writing = open.erase(op.path) > 0;
        if (s.writing && s.where == Where::target) ++files;
      }
      if (op.op == "rename" && s.where == Where::journal) ++journals;
      out.push_back(s);
    }
    return out;
  }

  static std::string rolledBack(int removed) {
    return "; Rollback concluído: " + std::to_string(removed) + " arquivos removidos. Pastas vazias podem permanecer.";
  }

  // What the install must answer when this operation fails: empty when the failure is ignored
  // (closing a file that was only read, removing a temporary journal already renamed).
  std::string expectedFailure(const Step& s) const {
    const std::string simulated = "Falha simulada: " + s.op.op + " " + s.op.path;
    if (s.op.op == "remove" || (s.op.op == "close" && !s.writing)) return "";
    switch (s.where) {
      case Where::staging:
        return simulated;
      case Where::journal:
        // Nothing to roll back before the first journal is in place.
        return s.journalWrites == 0 ? simulated : simulated + rolledBack(s.filesWritten);
      case Where::target:
        if (s.op.op == "create") return simulated + rolledBack(s.filesWritten);
        // The file is removed by the install itself; the rollback finds it gone.
        return "Falha de gravação: " + relative(s.op.path) + rolledBack(s.filesWritten);
      case Where::other:
        break;
    }
    ADD_FAILURE() << "unexpected operation " << s.op.op << " " << s.op.path;
    return "";
  }

  // Makes one operation fail and checks what the install answers and leaves behind.
  void failAt(const Step& s) {
    const std::string what = s.op.op + ":" + std::to_string(s.op.nth) + " " + s.op.path;
    Answer a = runAction(m, "install", installRequest(), {{"QUENLOR_FAULT", s.op.op + ":" + std::to_string(s.op.nth)}});
    std::string expected = expectedFailure(s);
    if (expected.empty()) {
      EXPECT_EQ(a.json()["status"], "installed") << what << ": " << a.line;
      EXPECT_EQ(added().size(), 76u) << what;
    } else {
      auto answer = a.json();
      ASSERT_EQ(answer.size(), 2u) << what << ": " << a.line;
      EXPECT_EQ(normalised(answer.value("message", "")), normalised(expected)) << what;
      EXPECT_EQ(answer["error"], true) << what;
      EXPECT_EQ(journal(), nullptr) << what << ": the rollback deletes the journal";
      EXPECT_EQ(folderFiles(game), before) << what << ": nothing of the install is left";
    }
    // The staging folder is removed at the end; when that removal fails the install still stands
    // and the leftover is only the program's own work in the temporary folder.
    if (s.where == Where::staging && s.op.op == "remove") {
      EXPECT_EQ(stagingFolders(m).size(), 1u) << what;
    } else {
      EXPECT_EQ(stagingFolders(m), std::vector<std::string>{}) << what;
    }
    if (fs::exists(fsPath(m.configFolder))) {
      for (const auto& e : fs::directory_iterator(fsPath(m.configFolder)))
        EXPECT_EQ(e.path().filename().string(), "installed.json") << what << ": a temporary journal is left";
    }
    reset();
  }

  // Kills the install in the middle of a file's copy and checks that one rollback takes the game
  // folder back to what it was before the install, reporting nothing as changed, and that a new
  // install then succeeds.
  void killInCopy(const Step& s) {
    const std::string what = "killed at " + s.op.op + ":" + std::to_string(s.op.nth) + " " + s.op.path;
    qt::killAt(m, "install", installRequest(), s.op.op + ":" + std::to_string(s.op.nth));
    if (::testing::Test::HasFatalFailure()) return;
    nlohmann::json j = journal();
    ASSERT_TRUE(j.is_object()) << what;
    EXPECT_EQ(j["status"], "installing") << what;
    std::set<std::string> names;
    for (const auto& e : j["files"]) names.insert(e["path"].get<std::string>());
    for (const auto& [path, bytes] : added()) {
      std::string entry = path.ends_with(kPartial) ? path.substr(0, path.size() - kPartial.size()) : path;
      EXPECT_TRUE(names.count(entry)) << what << ": " << path << " not journalled";
    }
    Answer r = runWhenFree(m, "rollback", rollbackRequest());
    auto answer = r.json();
    EXPECT_EQ(answer["error"], false) << what << ": " << r.line;
    EXPECT_EQ(answer["status"], "not-installed") << what << ": " << r.line;
    EXPECT_FALSE(answer.contains("changed")) << what << ": " << r.line;
    EXPECT_EQ(journal(), nullptr) << what;
    EXPECT_EQ(folderFiles(game), before) << what;
    for (const auto& name : stagingFolders(m)) fs::remove_all(fsPath(m.temp + "/" + name));
    Answer again = runAction(m, "install", installRequest());
    EXPECT_EQ(again.json()["status"], "installed") << what << ": " << again.line;
    reset();
  }

  // Kills the install when it reaches an operation and checks the journal, the game folder and
  // what a rollback then does.
  void killAt(const Step& s) {
    const std::string what = "killed at " + s.op.op + ":" + std::to_string(s.op.nth) + " " + s.op.path;
    qt::killAt(m, "install", installRequest(), s.op.op + ":" + std::to_string(s.op.nth));
    if (::testing::Test::HasFatalFailure()) return;

    nlohmann::json j = journal();
    ASSERT_TRUE(j.is_object()) << what;
    EXPECT_EQ(j["status"], "installing") << what;
    EXPECT_EQ(j["game"], gameSeen) << what;
    // The entries so far, in manifest order, each with what the install writes.
    const auto& manifest = testManifest();
    nlohmann::json listed = j["files"];
    ASSERT_LE(listed.size(), manifest.size()) << what;
    for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i], journalEntry(manifest[i], kUser)) << what;
    EXPECT_EQ(static_cast<int>(listed.size()), std::max(0, s.journalWrites - 1)) << what;
    // Every file the install created is listed (one still under its partial name too).
    std::set<std::string> names;
    for (const auto& e : listed) names.insert(e["path"].get<std::string>());
    for (const auto& [path, bytes] : added()) {
      std::string entry = path.ends_with(kPartial) ? path.substr(0, path.size() - kPartial.size()) : path;
      EXPECT_TRUE(names.count(entry)) << what << ": " << path << " not journalled";
    }
    expectPlayersFilesUntouched(what);

    // The player edits the first listed file that exists; then a rollback.
    std::string edited;
    for (const auto& e : listed) {
      std::string path = e["path"];
      if (fs::exists(fsPath(game + "/" + path))) {
        edited = path;
        std::string bytes = readBytes(game + "/" + path);
        writeBytes(game + "/" + path, bytes.empty() ? "x" : std::string(bytes.size(), '#'));
        break;
      }
    }
    // What the rollback must do: remove the intact files, drop the missing ones, keep the rest.
    int removed = 0;
    nlohmann::json kept = nlohmann::json::array();
    std::vector<std::string> keptPaths;
    auto expectedFiles = before;
    for (const auto& e : listed) {
      std::string path = game + "/" + e["path"].get<std::string>();
      if (!fs::exists(fsPath(path))) continue;
      std::string bytes = readBytes(path);
      if (sha256Hex(bytes) == e["sha256"] && static_cast<std::int64_t>(bytes.size()) == e["size"]) {
        ++removed;
      } else {
        kept.push_back(e);
        keptPaths.push_back(e["path"]);
        expectedFiles[e["path"]] = bytes;
      }
    }
    Answer r = runWhenFree(m, "rollback", rollbackRequest());
    auto answer = r.json();
    EXPECT_EQ(answer["error"], false) << what << ": " << r.line;
    EXPECT_EQ(answer.value("count", 0), removed) << what;
    EXPECT_EQ(answer.value("changed", std::vector<std::string>{}), keptPaths) << what;
    EXPECT_EQ(folderFiles(game), expectedFiles) << what;
    if (kept.empty()) {
      EXPECT_EQ(answer["status"], "not-installed") << what;
      EXPECT_EQ(journal(), nullptr) << what;
    } else {
      EXPECT_EQ(answer["status"], "rollback-partial") << what;
      EXPECT_EQ(journal(), (journalOf(gameSeen, "rollback-partial", kept))) << what;
      EXPECT_TRUE(edited.empty() || keptPaths.front() == edited) << what;
    }
    reset();
  }

  std::string gameSeen;
};

TEST_F(InstallFaults, KilledAnywhereInTheCommitTheJournalListsEveryFileItCreated) {
  std::vector<Step> all = steps(traceInstall());
  std::vector<Step> points;
  if (runner().name() == "native") {
    // From just after the first journal write to the last one: before each later journal write
    // (so at least once between every pair), and on every fourth file also at one of its other
    // operations, in rotation (its temporary journal's, its creation, write, flush, rename and
    // close).
    int gap = 0;
    std::vector<Step> inGap;
    for (const Step& s : all) {
      if (s.journalWrites == 0 || s.op.op == "remove") continue;
      if (s.op.op == "rename" && s.where == Where::journal) {
        if (!inGap.empty() && gap % 4 == 1) points.push_back(inGap[(gap / 4) % inGap.size()]);
        points.push_back(s);
        inGap.clear();
        ++gap;
      } else if (s.where == Where::journal || s.where == Where::target) {
        inGap.push_back(s);
      }
    }
    ASSERT_EQ(gap, 77) << "a journal write for each of the 76 entries and one for the final status";
  } else {
    // Under Wine every child start costs about a second: right after the first journal, a file
    // journalled but not yet created, and everything written but the final status.
    for (const Step& s : all) {
      bool pick = (s.where == Where::journal && s.op.op == "rename" && (s.journalWrites == 1 || s.journalWrites == 77)) ||
                  (s.where == Where::target && s.filesWritten == 40 && s.op.op == "create");
      if (pick) points.push_back(s);
    }
    ASSERT_EQ(points.size(), 3u);
  }
  for (const Step& s : points) {
    killAt(s);
    if (HasFatalFailure()) return;
  }
}

TEST_F(InstallFaults, KilledInTheMiddleOfACopyOneRollbackLeavesTheGameFolderAsItWas) {
  // The tiny archive's files are each written in one piece, so the middle of a copy is: the
  // partial file created but empty (before its write), written but not yet on disk (before its
  // flush), whole under its partial name (before the rename), in place but its new name not yet
  // on disk (before the rename's flush), in place but not yet closed.
  std::vector<Step> all = steps(traceInstall());
  std::vector<Step> points;
  for (const Step& s : all) {
    if (s.where != Where::target) continue;
    bool native = runner().name() == "native";
    // Natively every operation of the copies of three files (the first, the generated
    // configuration and one in the middle); under Wine the empty and the whole partial file.
    bool file = s.filesWritten == 0 || s.filesWritten == 1 || s.filesWritten == 40;
    bool op = native ? s.op.op != "remove" : (s.op.op == "write" || s.op.op == "rename");
    if (file && op && (native || s.filesWritten == 40)) points.push_back(s);
  }
  ASSERT_EQ(points.size(), runner().name() == "native" ? 18u : 2u);
  for (const Step& s : points) {
    killInCopy(s);
    if (HasFatalFailure()) return;
  }
}

// A journal's rename and a file's rename from its partial name are each put on disk (a flush under
// the new name) before the install or the rollback does anything else: a power cut cannot keep a
// file in the game folder, on whatever drive, while losing the journal entry that lists it.
TEST_F(InstallFaults, EveryRenameIsOnDiskBeforeTheNextOperation) {
  // The journal renames and the partial-name renames of a trace, each checked.
  auto renames = [&](const std::vector<FileOp>& trace, const std::string& action) {
    std::pair<int, int> counted{0, 0};
    for (std::size_t i = 0; i < trace.size(); ++i) {
      const FileOp& op = trace[i];
      if (op.op != "rename") continue;
      std::string renamedTo;
      if (where(op.path) == Where::journal) {
        renamedTo = runner().seen(m.journal);
        ++counted.first;
      } else if (where(op.path) == Where::target && op.path.ends_with(kPartial)) {
        renamedTo = op.path.substr(0, op.path.size() - kPartial.size());
        ++counted.second;
      } else {
        ADD_FAILURE() << action << ": a rename nobody checks: " << op.path;
        continue;
      }
      const std::string what = action + ": rename " + op.path;
      if (i + 1 == trace.size()) {
        ADD_FAILURE() << what << " is the last operation";
        break;
      }
      EXPECT_EQ(trace[i + 1].op, "flush") << what << ", then " << trace[i + 1].op << " " << trace[i + 1].path;
      EXPECT_EQ(trace[i + 1].path, renamedTo) << what;
    }
    return counted;
  };
  // The first journal, one per file, the final status; and every file from its partial name.
  EXPECT_EQ(renames(traceInstall(), "install"), std::make_pair(78, 76));

  // A rollback that keeps a file the player edited writes the partial journal.
  ASSERT_EQ(runAction(m, "install", installRequest()).json()["status"], "installed");
  writeBytes(game + "/mods/modWitcherOnline/content/en.csv", "editado pelo jogador");
  Answer r = runAction(m, "rollback", rollbackRequest(), {{"QUENLOR_FAULT_TRACE", "1"}});
  ASSERT_EQ(r.json()["status"], "rollback-partial") << r.line;
  EXPECT_EQ(renames(r.trace, "rollback"), std::make_pair(1, 0));
}

// A folder of the game, or the game folder itself, renamed, and a link to a folder elsewhere put
// under its name, while the install or the rollback is stopped at one of its file operations:
// whatever the action then does, nothing outside the game folder is written or deleted. The folder
// elsewhere holds copies of the very files the action expects, byte for byte, which a rollback
// that went by names would hash as intact and delete.
TEST_F(InstallFaults, AFolderSwappedForALinkMidActionLeadsNothingOutside) {
  Answer clean = runAction(m, "install", installRequest(), {{"QUENLOR_FAULT_TRACE", "1"}});
  ASSERT_EQ(clean.json()["status"], "installed") << clean.line;
  const auto installed = folderFiles(game);
  Answer traced = runAction(m, "rollback", rollbackRequest(), {{"QUENLOR_FAULT_TRACE", "1"}});
  ASSERT_EQ(traced.json()["status"], "not-installed") << traced.line;
  reset();
  const bool wine = runner().name() == "wine";

  int round = 0;
  // Stops action at pause, swaps the game's folder (relative to the game folder, "" for the game
  // folder itself) for a link to a copy of it elsewhere, lets the action go on, rolls back, and
  // compares the copy; then puts the folder back.
  auto swapAt = [&](const std::string& action, const std::string& pause, const std::string& folder) {
    const std::string what = action + " paused at " + pause + ", " + (folder.empty() ? "the game folder" : folder) +
                             " swapped";
    const std::string swapped = folder.empty() ? game : game + "/" + folder;
    std::string outside = freshFolder("fora" + std::to_string(++round));
    for (const auto& [path, bytes] : installed) {
      // For the game folder itself the copy elsewhere is a whole game: for an install the
      // player's files only (the mod's files would make a copy there fail rather than land),
      // for a rollback every installed file too.
      if (folder.empty()) {
        if (action == "rollback" || before.count(path)) writeBytes(outside + "/" + path, bytes);
      }
      else if (path.rfind(folder + "/", 0) == 0 && path.find('/', folder.size() + 1) == std::string::npos)
        writeBytes(outside + "/" + path.substr(folder.size() + 1), bytes);
    }
    const auto copies = folderFiles(outside);
    ASSERT_FALSE(copies.empty()) << what;

    auto child = pausedAt(m, action, action == "install" ? installRequest() : rollbackRequest(), pause);
    ASSERT_NE(child, nullptr) << what;
    const std::string moved = swapped + "-movida";
    fs::rename(fsPath(swapped), fsPath(moved));
    fs::create_directory_symlink(fsPath(outside), fsPath(swapped));
    child->closeInput();
    EXPECT_NE(child->readLine(60s).value_or(""), "") << what;
    EXPECT_EQ(child->wait(60s), std::optional<int>(0)) << what;
    Answer r = runWhenFree(m, "rollback", rollbackRequest());
    EXPECT_NE(r.line, "") << what;
    EXPECT_EQ(folderFiles(outside), copies) << what;

    fs::remove(fsPath(swapped));
    fs::rename(fsPath(moved), fsPath(swapped));
    reset();
    // What the rollback kept (it can no longer tell the moved files were its own) goes too.
    for (const auto& [path, bytes] : installed)
      if (!before.count(path)) fs::remove(fsPath(game + "/" + path));
    EXPECT_EQ(folderFiles(game), before) << what;
  };

  // The install: every operation from the close of the file before the first of bin/x64 to the
  // close of the second one of bin/x64 (under Wine, of the first one).
  std::vector<Step> all = steps(clean.trace);
  std::size_t first = all.size(), last = 0;
  int seenInX64 = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Step& s = all[i];
    if (s.where != Where::target || relative(s.op.path).rfind("bin/x64/", 0) != 0) continue;
    if (s.op.op == "create") {
      ++seenInX64;
      if (seenInX64 == 1) first = i;
    }
    if (s.op.op == "close" && seenInX64 == (wine ? 1 : 2)) last = i;
  }
  ASSERT_LT(first, all.size());
  ASSERT_GT(last, first);
  std::size_t from = first;
  while (from > 0 && !(all[from].op.op == "close" && all[from].where == Where::target)) --from;
  for (std::size_t i = from; i <= last; ++i) {
    if (all[i].op.op == "remove") continue;
    for (const std::string folder : {"bin/x64", ""}) {
      swapAt("install", all[i].op.op + ":" + std::to_string(all[i].op.nth), folder);
      if (HasFatalFailure()) return;
    }
  }
  // The game folder itself also while staging, and at the first journal write, which comes right
  // after the staging and before anything is written into the game folder.
  const auto firstAt = [&](Where where) {
    return std::find_if(all.begin(), all.end(), [&](const Step& s) { return s.where == where; });
  };
  for (Where where : {Where::staging, Where::journal}) {
    auto at = firstAt(where);
    ASSERT_NE(at, all.end());
    swapAt("install", at->op.op + ":" + std::to_string(at->op.nth), "");
    if (HasFatalFailure()) return;
  }

  // The rollback: each of its first removals, with the folder of the file it is about to delete.
  int removals = 0;
  for (const FileOp& op : traced.trace) {
    if (op.op != "remove" || where(op.path) != Where::target) continue;
    if (++removals > (wine ? 2 : 3)) break;
    ASSERT_EQ(runAction(m, "install", installRequest()).json()["status"], "installed");
    std::string rel = relative(op.path);
    swapAt("rollback", "remove:" + std::to_string(op.nth), rel.substr(0, rel.rfind('/')));
    if (HasFatalFailure()) return;
    if (removals == 1) {
      ASSERT_EQ(runAction(m, "install", installRequest()).json()["status"], "installed");
      swapAt("rollback", "remove:" + std::to_string(op.nth), "");
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_EQ(removals, wine ? 3 : 4);
}

// A staging file overwritten with other bytes of the same size while the install is stopped at one
// of its file operations (the staging folder is in the user's temporary folder, which other
// programs of the user can write, also during an elevated run): the commit hashes what it copies,
// so the planted bytes never take a name in the game folder. An install that had not copied the
// file yet fails with "Arquivo interno inválido: <path>" and rolls back; one that had answers as
// usual, with the checked bytes in place.
TEST_F(InstallFaults, AStagingFileOverwrittenMidInstallNeverReachesTheGameFolder) {
  const std::vector<Step> all = steps(traceInstall());
  const auto& manifest = testManifest();
  const std::string victim = "bin/x64/dinput8.dll";
  std::size_t index = 0;
  while (index < manifest.size() && manifest[index].path != victim) ++index;
  ASSERT_LT(index, manifest.size());
  const std::string stagingName = separator() + std::to_string(index);

  // The close of the victim's staging file, the first journal write, then every operation from the
  // journal write that lists the victim to the one after its file's rename.
  constexpr std::size_t kNone = std::string::npos;
  std::size_t stagedClose = kNone, firstJournal = kNone, created = kNone, renamed = kNone;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Step& s = all[i];
    if (s.where == Where::staging && s.op.op == "close" && s.op.path.ends_with(stagingName) && stagedClose == kNone)
      stagedClose = i;
    if (s.where == Where::journal && s.op.op == "create" && firstJournal == kNone) firstJournal = i;
    if (s.where == Where::target && relative(s.op.path) == victim) {
      if (s.op.op == "create") created = i;
      if (s.op.op == "rename") renamed = i;
    }
  }
  ASSERT_NE(stagedClose, kNone);
  ASSERT_NE(firstJournal, kNone);
  ASSERT_NE(created, kNone);
  ASSERT_NE(renamed, kNone);
  ASSERT_LT(renamed + 1, all.size());
  std::size_t listed = created;
  while (listed > 0 && !(all[listed].where == Where::journal && all[listed].op.op == "create")) --listed;
  std::vector<std::size_t> points = {stagedClose, firstJournal};
  for (std::size_t i = listed; i <= renamed + 1; ++i) points.push_back(i);

  const std::string& real = manifest[index].sha256;
  for (std::size_t i : points) {
    const Step& s = all[i];
    const std::string pause = s.op.op + ":" + std::to_string(s.op.nth);
    const std::string what = "paused at " + pause + " " + s.op.path;
    auto child = pausedAt(m, "install", installRequest(), pause);
    ASSERT_NE(child, nullptr) << what;
    auto staging = stagingFolders(m);
    ASSERT_EQ(staging.size(), 1u) << what;
    const std::string file = m.temp + "/" + staging.front() + "/" + std::to_string(index);
    std::string planted = readBytes(file);
    ASSERT_EQ(sha256Hex(planted), real) << what;
    for (char& c : planted) c = static_cast<char>(c ^ 0x5A);
    writeBytes(file, planted);
    child->closeInput();
    const std::string line = child->readLine(60s).value_or("");
    EXPECT_EQ(child->wait(60s), std::optional<int>(0)) << what;
    auto answer = nlohmann::json::parse(line, nullptr, false);
    // Stopped before the victim's file was created, the copy reads the planted bytes; stopped
    // after its rename, they come too late. In between it depends on whether the copy had read
    // the whole file before the pause; either answer must then be whole.
    const bool failed = answer.value("error", false);
    if (i <= created) {
      EXPECT_TRUE(failed) << what << ": " << line;
    }
    if (i > renamed) {
      EXPECT_FALSE(failed) << what << ": " << line;
    }
    if (failed) {
      EXPECT_EQ(answer.value("message", ""), "Arquivo interno inválido: " + victim + rolledBack(static_cast<int>(index)))
          << what << ": " << line;
      EXPECT_EQ(journal(), nullptr) << what;
      EXPECT_EQ(folderFiles(game), before) << what;
    } else {
      EXPECT_EQ(answer.value("status", ""), "installed") << what << ": " << line;
      EXPECT_EQ(sha256Hex(readBytes(game + "/" + victim)), real) << what;
    }
    for (const auto& [path, bytes] : folderFiles(game)) EXPECT_NE(bytes, planted) << what << ": " << path;
    EXPECT_EQ(stagingFolders(m), std::vector<std::string>{}) << what;
    // An install that went through leaves its journal and files; the next pause needs a fresh start.
    if (!failed) reset();
  }
}

// The staging folder renamed and a link to a folder of the player's put under its name while the
// install removes it (stopped at its first and at a later deletion there): the removal goes on in
// the folder it opened, never through the link, and the player's files named like staging files
// stay as they were.
TEST_F(InstallFaults, TheStagingFolderSwappedForALinkWhileItIsRemovedLeadsNothingOutside) {
  std::vector<FileOp> trace = traceInstall();
  std::vector<int> points;
  for (const FileOp& op : trace)
    if (op.op == "remove" && where(op.path) == Where::staging) points.push_back(op.nth);
  ASSERT_GE(points.size(), 76u) << "every staging file is removed";
  for (int nth : {points.front(), points[40]}) {
    const std::string what = "paused at remove:" + std::to_string(nth);
    std::string outside = freshFolder("fora-staging" + std::to_string(nth));
    for (int i = 0; i < 76; ++i) writeBytes(outside + "/" + std::to_string(i), "do jogador " + std::to_string(i));
    const auto mine = folderFiles(outside);

    auto child = pausedAt(m, "install", installRequest(), "remove:" + std::to_string(nth));
    ASSERT_NE(child, nullptr) << what;
    std::smatch found;
    const std::string errors = child->errors();
    ASSERT_TRUE(std::regex_search(errors, found, std::regex("quenlor-launcher-[0-9]+"))) << errors;
    const std::string staging = m.temp + "/" + found.str();
    const std::string moved = staging + "-movida";
    fs::rename(fsPath(staging), fsPath(moved));
    fs::create_directory_symlink(fsPath(outside), fsPath(staging));
    child->closeInput();
    auto line = child->readLine(60s).value_or("");
    EXPECT_EQ(child->wait(60s), std::optional<int>(0)) << what;
    EXPECT_NE(line.find("\"status\":\"installed\""), std::string::npos) << what << ": " << line;
    EXPECT_EQ(folderFiles(outside), mine) << what;
    EXPECT_TRUE(fs::is_symlink(fsPath(staging))) << what << ": the link is no staging folder to remove";

    fs::remove(fsPath(staging));
    fs::remove_all(fsPath(moved));
    reset();
  }
}

TEST_F(InstallFaults, EachFileOperationOfAnInstallFailingInTurn) {
  std::vector<Step> all = steps(traceInstall());
  // Every operation on the first three files (the generated configuration among them) and on the
  // last one, while staging and while writing, and of the first and the last journal writes. When
  // the third file's copy fails, for instance, the rollback removes the first two and the install
  // itself the third.
  const auto& manifest = testManifest();
  auto indexOf = [&](const Step& s) -> int {
    if (s.where == Where::target) {
      std::string rel = relative(s.op.path);
      for (std::size_t i = 0; i < manifest.size(); ++i)
        if (manifest[i].path == rel) return static_cast<int>(i);
    }
    if (s.where == Where::staging) {
      // A staging file is named by its index; the staging folder itself has none.
      const std::string name = s.op.path.substr(s.op.path.find_last_of("\\/") + 1);
      return name.find_first_not_of("0123456789") == std::string::npos ? std::stoi(name) : -1;
    }
    if (s.where == Where::journal) return s.journalWrites - 1;  // the entry this journal adds
    return -1;
  };
  std::vector<Step> chosen;
  for (const Step& s : all) {
    int i = indexOf(s);
    bool pick = i <= 2 || i == 75 || s.journalWrites == 77 || s.where == Where::other;
    if (pick) chosen.push_back(s);
  }
  if (runner().name() == "wine") {
    std::vector<Step> few;
    for (const Step& s : chosen) {
      bool pick = (s.where == Where::staging && s.op.op == "write" && indexOf(s) == 1) ||
                  (s.where == Where::journal && s.op.op == "rename" && (s.journalWrites == 0 || s.journalWrites == 77)) ||
                  (s.where == Where::target && indexOf(s) == 2 && (s.op.op == "create" || s.op.op == "write")) ||
                  (s.op.op == "remove" && (s.journalWrites == 1 || (s.where == Where::staging && indexOf(s) == 1)));
      if (pick) few.push_back(s);
    }
    chosen = few;
  }
  std::set<std::string> ops;
  for (const Step& s : chosen) {
    failAt(s);
    ops.insert(s.op.op);
  }
  const std::set<std::string> expected = runner().name() == "native"
                                            ? std::set<std::string>{"create", "write", "flush", "close", "rename", "remove"}
                                            : std::set<std::string>{"create", "write", "rename", "remove"};
  EXPECT_EQ(ops, expected);
}

TEST_F(InstallFaults, EachFileOperationOfARollbackFailingInTurn) {
  const std::string edited = "mods/modWitcherOnline/content/en.csv";
  // An install with one file edited by the player, so that the rollback also writes a journal.
  auto prepare = [&] {
    Answer a = runAction(m, "install", installRequest());
    ASSERT_EQ(a.json()["status"], "installed") << a.line;
    writeBytes(game + "/" + edited, "editado pelo jogador");
  };
  prepare();
  const std::string installed = readBytes(m.journal);
  Answer traced = runAction(m, "rollback", rollbackRequest(), {{"QUENLOR_FAULT_TRACE", "1"}});
  ASSERT_EQ(traced.json()["count"], 75) << traced.line;
  reset();
  std::vector<Step> all = steps(traced.trace);

  // Every operation of the journal's rewrite, and the removal of the first, a middle and the last
  // file (under Wine one removal and the rename).
  std::vector<Step> chosen;
  int removals = 0;
  for (const Step& s : all) {
    if (s.where == Where::target && s.op.op == "remove") {
      ++removals;
      if (removals == 1 || (runner().name() == "native" && (removals == 38 || removals == 75))) chosen.push_back(s);
    } else if (s.where == Where::journal && (runner().name() == "native" || s.op.op == "rename")) {
      chosen.push_back(s);
    }
  }
  ASSERT_EQ(removals, 75);
  nlohmann::json recorded = nlohmann::json::parse(installed)["files"];
  for (const Step& s : chosen) {
    const std::string what = s.op.op + ":" + std::to_string(s.op.nth) + " " + s.op.path;
    prepare();
    if (HasFatalFailure()) return;
    Answer a = runAction(m, "rollback", rollbackRequest(), {{"QUENLOR_FAULT", s.op.op + ":" + std::to_string(s.op.nth)}});
    auto answer = a.json();
    auto expectedFiles = before;
    expectedFiles[edited] = "editado pelo jogador";
    if (s.where == Where::target) {
      // The file that could not be deleted is kept, intact, with the edited one, in journal order.
      std::string kept = relative(s.op.path);
      nlohmann::json keptEntries = nlohmann::json::array();
      std::vector<std::string> keptPaths;
      for (const auto& e : recorded) {
        if (e["path"] != edited && e["path"] != kept) continue;
        keptEntries.push_back(e);
        keptPaths.push_back(e["path"]);
        if (e["path"] == kept) {
          expectedFiles[kept] = readBytes(game + "/" + kept);
          EXPECT_EQ(sha256Hex(expectedFiles[kept]), e["sha256"]) << what << ": kept intact";
        }
      }
      EXPECT_EQ(answer, (nlohmann::json{{"message", "74 removidos; 2 arquivos alterados/inacessíveis preservados."},
                                        {"game", gameSeen},
                                        {"status", "rollback-partial"},
                                        {"count", 74},
                                        {"changed", keptPaths},
                                        {"error", false}}))
          << what;
      EXPECT_EQ(journal(), (journalOf(gameSeen, "rollback-partial", keptEntries)))
          << what;
    } else if (s.op.op == "remove" || (s.op.op == "close" && !s.writing)) {
      EXPECT_EQ(answer["count"], 75) << what << ": " << a.line;
    } else {
      // The journal cannot be rewritten: the removals stand, the journal stays as it was, or, when
      // the failure came after its rename (the rename's flush, the close), is the partial one.
      EXPECT_EQ(normalised(answer.dump()), normalised(nlohmann::json{{"message", "Falha simulada: " + s.op.op + " " + s.op.path},
                                                                     {"game", gameSeen},
                                                                     {"status", "rollback-partial"},
                                                                     {"count", 75},
                                                                     {"changed", {edited}},
                                                                     {"error", true}}
                                                                        .dump()))
          << what;
      if (s.journalWrites == 0) {
        EXPECT_EQ(readBytes(m.journal), installed) << what;
      } else {
        nlohmann::json keptEntries = nlohmann::json::array();
        for (const auto& e : recorded)
          if (e["path"] == edited) keptEntries.push_back(e);
        EXPECT_EQ(journal(), (journalOf(gameSeen, "rollback-partial", keptEntries)))
            << what;
      }
    }
    EXPECT_EQ(folderFiles(game), expectedFiles) << what;
    reset();
  }

  // Nothing preserved, and the journal cannot be deleted: the error, with the journal as it was;
  // the next rollback finds every file gone and settles it.
  Answer a = runAction(m, "install", installRequest());
  ASSERT_EQ(a.json()["status"], "installed");
  Answer plain = runAction(m, "rollback", rollbackRequest(), {{"QUENLOR_FAULT_TRACE", "1"}});
  ASSERT_EQ(plain.json()["status"], "not-installed") << plain.line;
  reset();
  ASSERT_EQ(runAction(m, "install", installRequest()).json()["status"], "installed");
  const std::string journalSeen = runner().seen(m.journal);
  auto deletion = std::find_if(plain.trace.begin(), plain.trace.end(), [&](const FileOp& op) {
    return op.op == "remove" && op.path == journalSeen;
  });
  ASSERT_NE(deletion, plain.trace.end());
  Answer failed = runAction(m, "rollback", rollbackRequest(), {{"QUENLOR_FAULT", "remove:" + std::to_string(deletion->nth)}});
  EXPECT_EQ(failed.json(), (nlohmann::json{{"message", "Falha simulada: remove " + journalSeen},
                                           {"game", gameSeen},
                                           {"status", "rollback-partial"},
                                           {"count", 76},
                                           {"error", true}}));
  EXPECT_EQ(journal()["files"].size(), 76u);
  EXPECT_EQ(folderFiles(game), before);
  EXPECT_EQ(runAction(m, "rollback", rollbackRequest()).json()["message"],
            "Rollback concluído: 0 arquivos removidos. Pastas vazias podem permanecer.");
  EXPECT_EQ(journal(), nullptr);
}

TEST_F(InstallFaults, TheInstallsOwnRollbackFailingToo) {
  // The third file's copy fails; its trace shows what the failure handler's rollback does.
  std::vector<Step> all = steps(traceInstall());
  const std::string third = testManifest()[2].path;
  auto copy = std::find_if(all.begin(), all.end(), [&](const Step& s) {
    return s.where == Where::target && s.op.op == "write" && relative(s.op.path) == third;
  });
  ASSERT_NE(copy, all.end());
  const std::string copyFault = "write:" + std::to_string(copy->op.nth);
  Answer failing = runAction(m, "install", installRequest(), {{"QUENLOR_FAULT", copyFault}, {"QUENLOR_FAULT_TRACE", "1"}});
  ASSERT_EQ(failing.json()["message"], "Falha de gravação: " + third + rolledBack(2));
  reset();
  // After the copy failed: the install's removal of the third file, then the rollback's removals
  // of the first two and of the journal.
  std::vector<FileOp> removals;
  bool after = false;
  for (const auto& op : failing.trace) {
    if (op.op == "write" && op.nth == copy->op.nth) after = true;
    if (after && op.op == "remove" && where(op.path) != Where::staging) removals.push_back(op);
  }
  ASSERT_EQ(removals.size(), 4u);
  ASSERT_EQ(removals[3].path, runner().seen(m.journal));
  const std::string first = testManifest()[0].path;

  // The first file cannot be removed: the rollback keeps it in a partial journal.
  Answer kept = runAction(m, "install", installRequest(), {{"QUENLOR_FAULT", copyFault + ",remove:" + std::to_string(removals[1].nth)}});
  EXPECT_EQ(kept.json(), (nlohmann::json{{"message", "Falha de gravação: " + third +
                                                          "; 1 removidos; 1 arquivos alterados/inacessíveis preservados."},
                                         {"error", true}}));
  EXPECT_EQ(journal(),
            journalOf(gameSeen, "rollback-partial", nlohmann::json::array({journalEntry(testManifest()[0], kUser)})));
  EXPECT_EQ(added().size(), 1u);
  EXPECT_TRUE(added().count(first));
  EXPECT_EQ(stagingFolders(m), std::vector<std::string>{});
  reset();

  // The journal cannot be deleted: both errors, and the journal still lists what was begun.
  Answer unsettled = runAction(m, "install", installRequest(), {{"QUENLOR_FAULT", copyFault + ",remove:" + std::to_string(removals[3].nth)}});
  EXPECT_EQ(unsettled.json(), (nlohmann::json{{"message", "Falha de gravação: " + third + "; rollback: Falha simulada: remove " +
                                                               runner().seen(m.journal)},
                                              {"error", true}}));
  auto left = journal();
  EXPECT_EQ(left["status"], "installing");
  EXPECT_EQ(left["files"].size(), 3u);
  EXPECT_EQ(folderFiles(game), before);
  EXPECT_EQ(stagingFolders(m), std::vector<std::string>{});
  EXPECT_EQ(runAction(m, "rollback", rollbackRequest()).json()["message"],
            "Rollback concluído: 0 arquivos removidos. Pastas vazias podem permanecer.");
  EXPECT_EQ(journal(), nullptr);
}

}  // namespace
}  // namespace qt
