// The second release: the tiny archive's release (4.2) installed by its own launcher, then the
// launcher of the next release (4.3: files changed, one dropped, two added), whose manifest lists
// 4.2 as an earlier release. It verifies and rolls back the 4.2 install, refuses to upgrade over a
// file the player changed, upgrades with one install, and, killed anywhere in the upgrade, leaves a
// journal from which a rollback takes back every file of either release.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "install_helpers.h"

namespace qt {
namespace {

// The next release's manifest, written beside its archive.
const nlohmann::json& nextDocument() {
  static const nlohmann::json document = [] {
    std::string path = runner().nextArchive;
    path.replace(path.size() - 4, 4, ".json");
    return nlohmann::json::parse(readBytes(path));
  }();
  return document;
}

std::vector<ManifestEntry> nextManifest() {
  std::vector<ManifestEntry> out;
  for (const auto& f : nextDocument().at("files"))
    out.push_back({f.at("path").get<std::string>(), f.at("sha256").get<std::string>(), f.at("size").get<std::int64_t>()});
  return out;
}

// Paths of the two releases' differences (tools/make_test_archive.py --next).
const std::string kReplaced = "mods/modWitcherOnline/content/scripts/local/client.ws";
const std::string kKept = "mods/modWitcherOnline/content/ar.w3strings";
const std::string kDropped = "mods/modWitcherOnline/content/scripts/local/trade.ws";
const std::string kAdded = "mods/modWitcherOnline/content/scripts/local/guild.ws";
const std::string kConfig = "bin/WitcherOnline/config.xml";

class Upgrade : public InstallSuite {
 protected:
  void SetUp() override {
    ASSERT_FALSE(runner().nextProduct.empty()) << "QN_NEXT_PRODUCT is not set";
    ASSERT_FALSE(runner().nextArchive.empty()) << "QN_NEXT_ARCHIVE is not set";
    InstallSuite::SetUp();
    installEarlier();
  }

  // The earlier release installed by its own launcher, as a player has it.
  void installEarlier() {
    auto answer = m.askJson("install", installRequest());
    ASSERT_EQ(answer["status"], "installed") << answer.dump();
    earlierJournal = readBytes(m.journal);
  }

  std::string nextRequest() const { return installRequest(runner().seen(runner().nextArchive)); }
  const std::string& next() const { return runner().nextProduct; }

  // The journal the next release's install must leave.
  nlohmann::json nextJournal() const {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& e : nextManifest()) files.push_back(journalEntry(e, kUser));
    return journalOf(reported(game), "installed", files, "4.3");
  }

  std::string earlierJournal;
};

TEST_F(Upgrade, TheNextLauncherVerifiesAndDetectsTheEarlierInstall) {
  EXPECT_EQ(m.askJson("verify", m.request(game, "", "", false), next()),
            (nlohmann::json{{"message", "76 arquivos registrados; 0 ausentes, 0 alterados."},
                            {"game", reported(game)},
                            {"status", "installed"},
                            {"count", 76},
                            {"build", "4.04"},
                            {"error", false}}));
  auto detected = m.askJson("detect", "{}", next());
  EXPECT_EQ(detected["message"], "Witcher Online 4.2 instalado. \"Instalar cliente\" atualiza para 4.3.");
  EXPECT_EQ(detected["status"], "installed");
  // The earlier launcher says nothing of an upgrade over its own install.
  EXPECT_EQ(m.askJson("detect", "{}")["message"], "Selecione o jogo e o ZIP original.");
  // The next launcher's archive refusals name its own release.
  EXPECT_EQ(m.ask("install", installRequest(), next()),
            R"({"message":"O arquivo não corresponde ao tamanho do ZIP original 4.3.","error":true})");
  std::string wrongContent = freshFolder("arquivos") + "/witcher-online.zip";
  std::string bytes = readBytes(runner().nextArchive);
  bytes[bytes.size() / 2] ^= 0x01;
  writeBytes(wrongContent, bytes);
  EXPECT_EQ(m.ask("install", installRequest(runner().seen(wrongContent)), next()),
            R"({"message":"SHA256 incorreto. Use o ZIP original 4.3 validado.","error":true})");
  EXPECT_EQ(readBytes(m.journal), earlierJournal);
}

TEST_F(Upgrade, AJournalledFileThePlayerChangedOrRemovedRefusesItAndNothingIsTouched) {
  struct Case {
    std::string what, path;
    bool remove = false;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"a file 4.3 replaces", kReplaced, false, " foi alterado desde a instalação."},
      {"a file 4.3 keeps as it is", kKept, false, " foi alterado desde a instalação."},
      {"a file 4.3 no longer ships", kDropped, false, " foi alterado desde a instalação."},
      {"the generated configuration", kConfig, false, " foi alterado desde a instalação."},
      {"a removed file", kKept, true, " está ausente."},
  };
  for (const auto& c : cases) {
    const std::string file = game + "/" + c.path;
    const std::string original = readBytes(file);
    if (c.remove) {
      fs::remove(fsPath(file));
    } else {
      writeBytes(file, original + "\n// editado pelo jogador\n");
    }
    const auto snapshot = folderFiles(game);
    EXPECT_EQ(m.askJson("install", nextRequest(), next()),
              (nlohmann::json{{"message", "Atualização de 4.2 para 4.3 recusada: " + c.path + c.fault +
                                              " Nenhum arquivo foi alterado."},
                              {"error", true}}))
        << c.what;
    EXPECT_EQ(folderFiles(game), snapshot) << c.what;
    EXPECT_EQ(readBytes(m.journal), earlierJournal) << c.what;
    EXPECT_EQ(stagingFolders(m), std::vector<std::string>{}) << c.what;
    writeBytes(file, original);
  }
}

TEST_F(Upgrade, APlayersFileWhereTheNextReleaseAddsOneRefusesItAsAnyInstallDoes) {
  writeBytes(game + "/" + kAdded, "guilda do jogador");
  const auto snapshot = folderFiles(game);
  EXPECT_EQ(m.ask("install", nextRequest(), next()),
            R"({"message":"Arquivo existente: )" + kAdded + R"(. Nenhum arquivo foi instalado.","error":true})");
  EXPECT_EQ(folderFiles(game), snapshot);
  EXPECT_EQ(readBytes(m.journal), earlierJournal);
}

TEST_F(Upgrade, OneInstallUpgradesThenVerifyIsCleanAndRollbackLeavesThePlayersFiles) {
  EXPECT_EQ(m.askJson("install", nextRequest(), next()),
            (nlohmann::json{
                {"message", "Cliente atualizado de 4.2 para 4.3: 77 arquivos instalados. Cliente experimental, não homologado."},
                {"game", reported(game)},
                {"status", "installed"},
                {"count", 77},
                {"build", "4.04"},
                {"error", false}}));
  EXPECT_EQ(journal(), nextJournal());
  // Exactly the next release's files, with its bytes, beside the player's own.
  auto written = added();
  const auto manifest = nextManifest();
  ASSERT_EQ(written.size(), manifest.size());
  for (const auto& e : manifest) {
    if (e.path == kConfig) continue;
    EXPECT_EQ(sha256Hex(written[e.path]), e.sha256) << e.path;
  }
  EXPECT_EQ(written.count(kDropped), 0u);
  EXPECT_EQ(written[kConfig], expectedConfig(kUser));
  expectPlayersFilesUntouched("after the upgrade");
  EXPECT_EQ(stagingFolders(m), std::vector<std::string>{});

  auto detected = m.askJson("detect", "{}", next());
  EXPECT_EQ(detected["message"], "Selecione o jogo e o ZIP original.");
  EXPECT_EQ(m.askJson("verify", m.request(game, "", "", false), next())["message"],
            "77 arquivos registrados; 0 ausentes, 0 alterados.");
  // Installing again over the next release's own journal is refused as always.
  EXPECT_EQ(m.ask("install", nextRequest(), next()),
            R"({"message":"Instalação registrada; verifique ou reverta antes de reinstalar.","error":true})");
  auto undone = m.askJson("rollback", rollbackRequest(), next());
  EXPECT_EQ(undone["status"], "not-installed") << undone.dump();
  EXPECT_EQ(undone["count"], 77);
  EXPECT_EQ(folderFiles(game), before);
  EXPECT_EQ(journal(), nullptr);
}

// The earlier launcher run again after the upgrade (setup's backup, QUENLOR-Launcher.previous.exe):
// the journal says it answers for 4.3, which that launcher does not know, so it changes nothing,
// calls no file changed and names the launcher to use.
TEST_F(Upgrade, TheEarlierLauncherLeavesTheNextReleasesInstallAlone) {
  ASSERT_EQ(m.askJson("install", nextRequest(), next())["status"], "installed");
  const nlohmann::json j = journal();
  EXPECT_EQ(j.value("version", ""), "4.3");
  EXPECT_EQ(j.value("launcher", ""), QN_VERSION);
  const std::string upgraded = readBytes(m.journal);
  const auto files = folderFiles(game);
  const std::string refusal = "Esta instalação é do Witcher Online 4.3, mais nova que as que este launcher conhece "
                              "(até 4.2); use o QUENLOR Launcher " QN_VERSION " ou mais novo.";
  EXPECT_EQ(m.askJson("install", installRequest()), (nlohmann::json{{"message", refusal}, {"error", true}}));
  EXPECT_EQ(m.askJson("rollback", rollbackRequest()), (nlohmann::json{{"message", refusal}, {"error", true}}));
  auto verified = m.askJson("verify", m.request(game, "", "", false));
  EXPECT_EQ(verified["message"], refusal) << verified.dump();
  EXPECT_EQ(verified["error"], true);
  EXPECT_FALSE(verified.contains("changed")) << verified.dump();
  EXPECT_EQ(readBytes(m.journal), upgraded);
  EXPECT_EQ(folderFiles(game), files);
  // The next launcher still has it whole.
  EXPECT_EQ(m.askJson("verify", m.request(game, "", "", false), next())["message"],
            "77 arquivos registrados; 0 ausentes, 0 alterados.");
}

TEST_F(Upgrade, TheNextLauncherRollsAnEarlierInstallBackCompletely) {
  auto undone = m.askJson("rollback", rollbackRequest(), next());
  EXPECT_EQ(undone, (nlohmann::json{
                        {"message", "Rollback concluído: 76 arquivos removidos. Pastas vazias podem permanecer."},
                        {"game", reported(game)},
                        {"status", "not-installed"},
                        {"count", 76},
                        {"error", false}}));
  EXPECT_EQ(folderFiles(game), before);
  EXPECT_EQ(journal(), nullptr);
}

TEST_F(Upgrade, AJournalEntryNoReleaseShippedIsNeverActedOnAndKeepsTheRefusal) {
  // The player's own DLL, with its true digest, entered into the journal by hand.
  const std::string own = readBytes(game + "/bin/x64/outro.dll");
  nlohmann::json j = journal();
  j["files"].push_back({{"path", "bin/x64/outro.dll"}, {"sha256", sha256Hex(own)}, {"size", own.size()}});
  m.writeJournal(j["game"], "installed", j["files"]);
  const std::string edited = readBytes(m.journal);
  EXPECT_EQ(m.ask("install", nextRequest(), next()),
            R"({"message":"Instalação registrada; verifique ou reverta antes de reinstalar.","error":true})");
  EXPECT_EQ(readBytes(m.journal), edited);
  auto verified = m.askJson("verify", m.request(game, "", "", false), next());
  EXPECT_EQ(verified["changed"], nlohmann::json::array({"bin/x64/outro.dll"})) << verified.dump();
  auto undone = m.askJson("rollback", rollbackRequest(), next());
  EXPECT_EQ(undone["status"], "rollback-partial") << undone.dump();
  EXPECT_EQ(undone["count"], 76);
  EXPECT_EQ(undone["changed"], nlohmann::json::array({"bin/x64/outro.dll"}));
  EXPECT_EQ(folderFiles(game), before);

  // Other statuses of an earlier release's journal keep the refusal too.
  for (const std::string status : {"installing", "rollback-partial"}) {
    nlohmann::json files = nlohmann::json::parse(earlierJournal)["files"];
    m.writeJournal(j["game"], status, files);
    EXPECT_EQ(m.ask("install", nextRequest(), next()),
              R"({"message":"Instalação registrada; verifique ou reverta antes de reinstalar.","error":true})")
        << status;
  }
}

// ---------------------------------------------------------------------------------------------
// Killed during the upgrade.

class UpgradeFaults : public Upgrade {
 protected:
  void SetUp() override {
    if (!faultHooks()) GTEST_SKIP() << "the test product has no fault hooks";
    Upgrade::SetUp();
    if (HasFatalFailure()) return;
    gameSeen = reported(game);
  }

  bool inGameOrJournal(const FileOp& op) const {
    return op.path.rfind(gameSeen + separator(), 0) == 0 ||
           op.path.rfind(runner().seen(m.configFolder) + separator(), 0) == 0;
  }

  // Whether an entry is a file one of the two releases ships (config.xml by path).
  static bool shipped(const nlohmann::json& entry) {
    const std::string path = entry["path"];
    if (path == kConfig) return true;
    for (const auto& manifest : {testManifest(), nextManifest()})
      for (const auto& e : manifest)
        if (e.path == path && e.sha256 == entry["sha256"] && e.size == entry["size"]) return true;
    return false;
  }

  // Kills the upgrade at an operation, then checks the journal, what verify reports and that one
  // rollback by the next launcher leaves only the player's files; then installs 4.2 again.
  void killAt(const FileOp& op) {
    const std::string point = op.op + ":" + std::to_string(op.nth);
    const std::string what = "killed at " + point + " " + op.path;
    qt::killAt(m, "install", nextRequest(), point, next());
    if (HasFatalFailure()) return;
    nlohmann::json j = journal();
    ASSERT_TRUE(j.is_object()) << what;
    std::set<std::string> names;
    for (const auto& e : j["files"]) {
      EXPECT_TRUE(names.insert(e["path"].get<std::string>()).second) << what << ": " << e.dump() << " twice";
      EXPECT_TRUE(shipped(e)) << what << ": " << e.dump();
    }
    for (const auto& [path, bytes] : added()) {
      const std::string partial = ".quenlor-parcial";
      std::string entry = path.ends_with(partial) ? path.substr(0, path.size() - partial.size()) : path;
      EXPECT_TRUE(names.count(entry)) << what << ": " << path << " not journalled";
    }
    expectPlayersFilesUntouched(what);
    Answer v = runWhenFree(m, "verify", m.request(game, "", "", false), next());
    EXPECT_FALSE(v.json().contains("changed")) << what << ": " << v.line;
    if (!temporaryJournals().empty()) ++leftTemporaries;
    Answer r = runWhenFree(m, "rollback", rollbackRequest(), next());
    EXPECT_EQ(r.json()["status"], "not-installed") << what << ": " << r.line;
    // A temporary journal the kill left is the rollback's to remove, under the operation lock.
    EXPECT_EQ(temporaryJournals(), std::vector<std::string>{}) << what;
    EXPECT_FALSE(r.json().contains("changed")) << what << ": " << r.line;
    EXPECT_EQ(folderFiles(game), before) << what;
    EXPECT_EQ(journal(), nullptr) << what;
    for (const auto& name : stagingFolders(m)) fs::remove_all(fsPath(m.temp + "/" + name));
    installEarlier();
  }

  // The temporary journals in the configuration folder.
  std::vector<std::string> temporaryJournals() const {
    std::vector<std::string> names;
    if (!fs::exists(fsPath(m.configFolder))) return names;
    for (const auto& e : fs::directory_iterator(fsPath(m.configFolder))) {
      std::string name = e.path().filename().string();
      if (name.rfind("journal-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  std::string gameSeen;
  int leftTemporaries = 0;  // kill points that left a temporary journal
};

TEST_F(UpgradeFaults, KilledAtAnyFileOperationOneRollbackLeavesOnlyThePlayersFiles) {
  // The upgrade's file operations, traced in a real upgrade, then undone.
  Answer traced = runAction(m, "install", nextRequest(), {{"QUENLOR_FAULT_TRACE", "1"}}, next());
  ASSERT_EQ(traced.json()["count"], 77) << traced.line;
  ASSERT_EQ(m.askJson("rollback", rollbackRequest(), next())["status"], "not-installed");
  installEarlier();

  std::vector<FileOp> points;
  std::vector<FileOp> commit;
  for (const auto& op : traced.trace)
    if (inGameOrJournal(op)) commit.push_back(op);
  if (runner().name() == "native") {
    // From the first journal write on, every operation in the game folder and every journal
    // rename (a kill at the temporary journal's other operations leaves the journal on disk as a
    // kill before its rename does), and the first check of a journalled file before it (the other
    // checks only read, as it does).
    const std::string journals = runner().seen(m.configFolder) + separator();
    auto first = std::find_if(commit.begin(), commit.end(),
                              [&](const FileOp& op) { return op.path.rfind(journals, 0) == 0; });
    ASSERT_NE(first, commit.end());
    if (first != commit.begin()) points.push_back(commit.front());
    for (auto it = first; it != commit.end(); ++it)
      if (it->path.rfind(journals, 0) != 0 || it->op == "rename") points.push_back(*it);
  } else {
    // Under Wine, where each start costs about a second: the first journal write, the first old
    // file's removal, the partial copy of a replaced file, and the last journal write.
    for (const auto& op : commit) {
      if ((op.op == "rename" && op.nth == 1) || (op.op == "remove" && op.nth == 1) ||
          (op.op == "write" && op.path.find("client.ws") != std::string::npos))
        points.push_back(op);
    }
    ASSERT_FALSE(commit.empty());
    points.push_back(commit.back());
  }
  ASSERT_GE(points.size(), runner().name() == "native" ? 30u : 4u);
  for (const auto& op : points) {
    killAt(op);
    if (HasFatalFailure()) return;
  }
  std::cout << "[          ] " << points.size() << " kill points, " << leftTemporaries
            << " of them left a temporary journal\n";
}

// Every deletion in the game folder, of the upgrade and of a rollback, is put on disk (a flush
// under the deleted name) before the next journal operation: after a power cut the journal never
// forgets, or gives a new digest to, a file whose old bytes come back.
TEST_F(UpgradeFaults, EveryRemovalIsOnDiskBeforeTheJournalForgetsIt) {
  const std::string journals = runner().seen(m.configFolder) + separator();
  auto checked = [&](const std::vector<FileOp>& trace, const std::string& action) {
    int removals = 0;
    for (std::size_t i = 0; i < trace.size(); ++i) {
      const FileOp& op = trace[i];
      if (op.op != "remove" || op.path.rfind(gameSeen + separator(), 0) != 0) continue;
      ++removals;
      const std::string what = action + ": remove " + op.path;
      bool flushed = false;
      std::size_t j = i + 1;
      for (; j < trace.size() && trace[j].path.rfind(journals, 0) != 0; ++j)
        if (trace[j].op == "flush" && trace[j].path == op.path) flushed = true;
      EXPECT_TRUE(flushed) << what << " is not flushed before "
                           << (j < trace.size() ? trace[j].op + " " + trace[j].path : "the end");
    }
    return removals;
  };
  Answer upgraded = runAction(m, "install", nextRequest(), {{"QUENLOR_FAULT_TRACE", "1"}}, next());
  ASSERT_EQ(upgraded.json()["count"], 77) << upgraded.line;
  // 4.3 drops one file and replaces others.
  EXPECT_GE(checked(upgraded.trace, "upgrade"), 2);
  Answer undone = runAction(m, "rollback", rollbackRequest(), {{"QUENLOR_FAULT_TRACE", "1"}}, next());
  ASSERT_EQ(undone.json()["status"], "not-installed") << undone.line;
  EXPECT_EQ(checked(undone.trace, "rollback"), 77);
}

// Each operation of every journal write of the upgrade made to fail in turn, and the first
// removal in the game folder: a failure before the game folder has changed leaves the earlier
// release's journal and files as they were, so the player keeps 4.2 and is offered the upgrade
// again; one after it rolls back, and the journal that is left tells the truth.
TEST_F(UpgradeFaults, EachJournalWriteFailingLeavesATrueJournal) {
  Answer traced = runAction(m, "install", nextRequest(), {{"QUENLOR_FAULT_TRACE", "1"}}, next());
  ASSERT_EQ(traced.json()["count"], 77) << traced.line;
  ASSERT_EQ(m.askJson("rollback", rollbackRequest(), next())["status"], "not-installed");
  installEarlier();
  const auto earlierFiles = folderFiles(game);

  const std::string journals = runner().seen(m.configFolder) + separator();
  auto inJournal = [&](const FileOp& op) { return op.path.rfind(journals, 0) == 0; };
  auto inGame = [&](const FileOp& op) { return op.path.rfind(gameSeen + separator(), 0) == 0; };
  // The first operation that changes the game folder: the first removal or creation there.
  std::size_t firstChange = traced.trace.size();
  for (std::size_t i = 0; i < traced.trace.size() && firstChange == traced.trace.size(); ++i) {
    const FileOp& op = traced.trace[i];
    if (inGame(op) && (op.op == "remove" || op.op == "create")) firstChange = i;
  }
  ASSERT_LT(firstChange, traced.trace.size());

  struct Point {
    FileOp op;
    bool beforeChange;
  };
  std::vector<Point> points;
  const bool wine = runner().name() == "wine";
  int journalRenames = 0, lastRename = 0;
  for (const auto& op : traced.trace)
    if (inJournal(op) && op.op == "rename") ++lastRename;
  // The journal is read before the first write; its writes begin with the first creation there.
  bool writing = false, flushOfFirstRemoval = false;
  for (std::size_t i = 0; i < traced.trace.size(); ++i) {
    const FileOp& op = traced.trace[i];
    if (inJournal(op) && op.op == "rename") ++journalRenames;
    if (inJournal(op) && op.op == "create") writing = true;
    bool pick = false;
    if (inJournal(op) && writing) {
      // Under Wine, where each start costs about a second: the first journal write's rename and the
      // flush after it, and the last journal write's rename.
      pick = !wine || (op.op == "rename" && (journalRenames == 1 || journalRenames == lastRename)) ||
             (op.op == "flush" && journalRenames == 1 && i > 0 && traced.trace[i - 1].op == "rename");
    }
    // The first deletion, and the flush that puts it on disk (after which the folder has changed).
    if (i == firstChange && op.op == "remove") pick = true;
    if (i > firstChange && op.op == "flush" && op.path == traced.trace[firstChange].path &&
        traced.trace[firstChange].op == "remove" && !flushOfFirstRemoval) {
      pick = true;
      flushOfFirstRemoval = true;
    }
    if (pick) points.push_back({op, i < firstChange || (i == firstChange && op.op == "remove")});
  }
  ASSERT_GE(points.size(), wine ? 4u : 30u);

  std::map<std::string, int> outcomes;
  for (const Point& p : points) {
    const std::string fault = p.op.op + ":" + std::to_string(p.op.nth);
    const std::string what = fault + " " + p.op.path;
    Answer a = runAction(m, "install", nextRequest(), {{"QUENLOR_FAULT", fault}}, next());
    auto answer = a.json();
    EXPECT_EQ(answer["error"], true) << what << ": " << a.line;
    const std::string text = answer.value("message", "");
    EXPECT_EQ(text.rfind("Falha simulada: " + p.op.op + " ", 0), 0u) << what << ": " << text;
    if (p.beforeChange) {
      EXPECT_EQ(text.find("; "), std::string::npos) << what << ": " << text;
      EXPECT_EQ(readBytes(m.journal), earlierJournal) << what;
      EXPECT_EQ(folderFiles(game), earlierFiles) << what;
      ++outcomes["earlier install kept"];
    } else {
      EXPECT_NE(text.find("; Rollback concluído: "), std::string::npos) << what << ": " << text;
      EXPECT_EQ(journal(), nullptr) << what;
      EXPECT_EQ(folderFiles(game), before) << what;
      ++outcomes["rolled back"];
    }
    EXPECT_EQ(stagingFolders(m), std::vector<std::string>{}) << what;
    for (const auto& e : fs::directory_iterator(fsPath(m.configFolder)))
      EXPECT_EQ(e.path().filename().string(), "installed.json") << what << ": a temporary journal is left";
    if (HasFailure()) return;
    if (!p.beforeChange) installEarlier();
  }
  EXPECT_TRUE(flushOfFirstRemoval) << "the first deletion is flushed";
  std::cout << "[          ] " << points.size() << " points: " << outcomes["earlier install kept"]
            << " kept the earlier install, " << outcomes["rolled back"] << " rolled back\n";
}

}  // namespace
}  // namespace qt
