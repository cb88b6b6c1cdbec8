// The install and rollback actions seen from outside: what they answer, what they leave in the
// game folder, the journal and the temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "install_helpers.h"

namespace qt {
namespace {

using Install = InstallSuite;

// tasklist.exe's answers with and without the game.
const std::string kGameRunning = "\"witcher3.exe\",\"14236\",\"Console\",\"1\",\"2.845.120 K\"\r\n";
const std::string kNoGame = "INFO: No tasks are running which match the specified criteria.\r\n";

TEST_F(Install, ChecksRunInOrderAndTheFirstFailureWins) {
  const std::string archive = runner().seen(runner().testArchive);
  std::string wrongSize = freshFolder("arquivos") + "/witcher-online.zip";
  writeBytes(wrongSize, "PK não é o ZIP");
  // The right size, other bytes.
  std::string wrongContent = freshFolder("arquivos") + "/witcher-online.zip";
  std::string bytes = readBytes(runner().testArchive);
  bytes[bytes.size() / 2] ^= 0x01;
  writeBytes(wrongContent, bytes);
  std::string notAGame = freshFolder("Pasta Vazia");

  struct Case {
    std::string what;
    nlohmann::json request;
    std::string message;
    bool gameRunning = false;
  };
  auto req = [&](const std::string& gameText, const std::string& archiveText, const std::string& user, bool confirm) {
    return nlohmann::json{{"game", gameText}, {"archive", archiveText}, {"user", user}, {"confirm", confirm}};
  };
  const std::string seenGame = runner().seen(game);
  const std::string confirmFirst = "Confirme o teste experimental antes de instalar.";
  const std::string badName = "Nome: 1 a 24 letras ASCII, números ou _. ";
  const std::string selectZip = "Selecione o ZIP original, não a pasta do jogo.";
  const std::vector<Case> cases = {
      {"no confirmation, bad name, game running, no archive", req(seenGame, "", "a b", false), confirmFirst, true},
      {"empty name", req(seenGame, archive, "", true), badName},
      {"25 characters", req(seenGame, archive, "Geralt_de_Rivia_2024_abcd", true), badName},
      {"a trailing line break", req(seenGame, archive, "Geralt\n", true), badName},
      {"a space", req(seenGame, archive, "Geralt Rivia", true), badName},
      {"a c with cedilla", req(seenGame, archive, "Gonçalo", true), badName},
      {"1 character passes the name check", req(seenGame, "", "a", true), selectZip},
      {"24 characters pass the name check", req(seenGame, "", "Geralt_de_Rivia_2024_abc", true), selectZip},
      {"game running, bad folder", req(runner().seen(notAGame), archive, "Geralt", true),
       "Feche The Witcher 3 antes de continuar.", true},
      {"not a game folder", req(runner().seen(notAGame), archive, "Geralt", true),
       "witcher3.exe DX12 não encontrado na pasta selecionada."},
      {"a folder as the archive", req(seenGame, runner().seen(freshFolder("zip")), "Geralt", true),
       "O arquivo não corresponde ao tamanho do ZIP original 4.2."},
      {"wrong size", req(seenGame, runner().seen(wrongSize), "Geralt", true),
       "O arquivo não corresponde ao tamanho do ZIP original 4.2."},
      {"right size, wrong SHA-256", req(seenGame, runner().seen(wrongContent), "Geralt", true),
       "SHA256 incorreto. Use o ZIP original 4.2 validado."},
      // Cut at the NUL, each text would name the real game folder or archive.
      {"a NUL in the game folder text", req(seenGame + std::string("\0zz", 3), archive, "Geralt", true),
       "Caminho inválido: " + seenGame + "\\0zz"},
      {"a NUL in the archive text", req(seenGame, archive + std::string("\0zz", 3), "Geralt", true),
       "Caminho inválido: " + archive + "\\0zz"},
  };
  for (const auto& c : cases) {
    m.tools.clear("tasklist");
    m.tools.answer("tasklist", "", 0, c.gameRunning ? kGameRunning : kNoGame);
    EXPECT_EQ(m.askJson("install", c.request.dump()), (nlohmann::json{{"message", c.message}, {"error", true}}))
        << c.what;
  }

  // Archive text of spaces only is not empty: trimmed to nothing, its open fails with the
  // platform's own error.
  auto spaces = m.askJson("install", req(seenGame, "   ", "Geralt", true).dump());
  EXPECT_EQ(spaces["error"], true);
  EXPECT_NE(spaces["message"], selectZip);
  EXPECT_EQ(spaces["message"].get<std::string>().rfind("Não foi possível abrir", 0), 0u) << spaces.dump();

  // Nothing was written anywhere.
  EXPECT_EQ(folderFiles(game), before);
  EXPECT_FALSE(fs::exists(fsPath(m.journal)));
  EXPECT_EQ(stagingFolders(m), std::vector<std::string>{});
}

TEST_F(Install, AnExistingJournalRefusesWhateverItSays) {
  const std::vector<std::string> journals = {
      R"({"game": "C:\\Outro Jogo", "status": "rollback-partial", "files": []})",
      "não é JSON",
      "",
  };
  for (const auto& text : journals) {
    writeBytes(m.journal, text);
    EXPECT_EQ(m.ask("install", installRequest()),
              R"({"message":"Instalação registrada; verifique ou reverta antes de reinstalar.","error":true})")
        << text;
    EXPECT_EQ(readBytes(m.journal), text);
  }
  EXPECT_EQ(folderFiles(game), before);
}

TEST_F(Install, WritesEveryFileUnderAJournalOfThemInManifestOrder) {
  // Pasted with quotes and spaces around, as the Explorer's "Copy as path" and a careless paste give it.
  auto answer = m.askJson("install", installRequest("  \"" + runner().seen(runner().testArchive) + "\" "));
  EXPECT_EQ(answer, (nlohmann::json{{"message", "76 arquivos instalados. Cliente experimental, não homologado."},
                                    {"game", reported(game)},
                                    {"status", "installed"},
                                    {"count", 76},
                                    {"build", "4.04"},
                                    {"error", false}}));

  const auto& manifest = testManifest();
  ASSERT_EQ(manifest.size(), 76u);
  nlohmann::json files = nlohmann::json::array();
  for (const auto& e : manifest) files.push_back(journalEntry(e, kUser));
  EXPECT_EQ(journal(), (journalOf(reported(game), "installed", files)));

  auto written = added();
  ASSERT_EQ(written.size(), 76u);
  for (const auto& e : manifest) {
    if (e.path == "bin/WitcherOnline/config.xml") continue;
    EXPECT_EQ(sha256Hex(written[e.path]), e.sha256) << e.path;
    EXPECT_EQ(static_cast<std::int64_t>(written[e.path].size()), e.size) << e.path;
  }
  EXPECT_EQ(written["bin/WitcherOnline/config.xml"], expectedConfig(kUser));
  expectPlayersFilesUntouched("after the install");
  EXPECT_EQ(stagingFolders(m), std::vector<std::string>{});
}

TEST_F(Install, AFileAlreadyInTheGameFolderStopsItBeforeAnyWrite) {
  // From a manual install of the mod: the first one in manifest order is named.
  writeBytes(game + "/mods/modWitcherOnline/content/en.csv", "manual");
  writeBytes(game + "/bin/x64/dinput8.dll", "manual");
  before = folderFiles(game);
  EXPECT_EQ(m.ask("install", installRequest()),
            R"({"message":"Arquivo existente: bin/x64/dinput8.dll. Nenhum arquivo foi instalado.","error":true})");
  EXPECT_EQ(folderFiles(game), before);
  EXPECT_FALSE(fs::exists(fsPath(m.journal)));
  EXPECT_EQ(stagingFolders(m), std::vector<std::string>{});
}

// A file where a folder of the package belongs: refused while staging, as an existing file, not
// after the commit has written files and made folders that the rollback leaves behind.
TEST_F(Install, AFileWhereAPackageFolderBelongsStopsItBeforeAnyWrite) {
  writeBytes(game + "/mods/modWitcherOnline", "um arquivo do jogador");
  before = folderFiles(game);
  auto folders = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(fsPath(game)))
      if (e.is_directory()) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto foldersBefore = folders();
  // Files of bin and dlc come first in the manifest; the first one below the file is named.
  const auto& manifest = testManifest();
  auto below = std::find_if(manifest.begin(), manifest.end(),
                            [](const ManifestEntry& e) { return e.path.starts_with("mods/modWitcherOnline/"); });
  ASSERT_NE(below, manifest.begin());
  ASSERT_NE(below, manifest.end());
  EXPECT_EQ(m.askJson("install", installRequest()),
            (nlohmann::json{{"message", "Arquivo existente: " + below->path + ". Nenhum arquivo foi instalado."},
                            {"error", true}}));
  EXPECT_EQ(folderFiles(game), before);
  EXPECT_EQ(folders(), foldersBefore) << "no folder is made";
  EXPECT_FALSE(fs::exists(fsPath(m.journal)));
  EXPECT_EQ(stagingFolders(m), std::vector<std::string>{});
}

TEST_F(Install, ALinkOnTheWayStopsItBeforeAnyWrite) {
  // mods is a link to a folder elsewhere (under Wine it shows as a reparse point).
  std::string elsewhere = freshFolder("elsewhere");
  fs::rename(fsPath(game + "/mods"), fsPath(elsewhere + "/mods"));
  fs::create_directory_symlink(fsPath(elsewhere + "/mods"), fsPath(game + "/mods"));
  auto outside = folderFiles(elsewhere);
  before = folderFiles(game);
  EXPECT_EQ(m.askJson("install", installRequest()),
            (nlohmann::json{{"message", "Link ou reparse point bloqueado: " + reported(game) + separator() + "mods"},
                            {"error", true}}));
  EXPECT_EQ(folderFiles(elsewhere), outside);
  EXPECT_EQ(folderFiles(game), before);
  EXPECT_FALSE(fs::exists(fsPath(m.journal)));
  EXPECT_EQ(stagingFolders(m), std::vector<std::string>{});
}

TEST_F(Install, WhatAppearsInTheGameFolderAfterStagingIsNeverWrittenThrough) {
  if (!faultHooks()) GTEST_SKIP() << "the test product has no fault hooks";
  const std::string sep = separator();
  const std::string mappins = "mods/mod_sharedutils_mappins";  // entries 65 to 75
  const std::string rolledBack75 = "; Rollback concluído: 75 arquivos removidos. Pastas vazias podem permanecer.";
  const std::string rolledBack65 = "; Rollback concluído: 65 arquivos removidos. Pastas vazias podem permanecer.";
  // Each time the install is stopped before its 30th journal write (28 files written, none yet
  // below mappins), something is put in its way, and it goes on.
  auto resumed = [&](const std::function<void()>& change) {
    auto child = pausedAt(m, "install", installRequest(), "rename:30");
    if (!child) return nlohmann::json();
    change();
    child->closeInput();
    auto line = child->readLine(60s);
    EXPECT_EQ(child->wait(60s), std::optional<int>(0));
    return nlohmann::json::parse(line.value_or("{}"));
  };

  // A link to a folder elsewhere where the install's folder will be: refused when its turn comes.
  std::string elsewhere = freshFolder("elsewhere");
  auto answer = resumed([&] { fs::create_directory_symlink(fsPath(elsewhere), fsPath(game + "/" + mappins)); });
  EXPECT_EQ(answer, (nlohmann::json{{"message", "Link ou reparse point bloqueado: " + reported(game) + sep + "mods" + sep +
                                                    "mod_sharedutils_mappins" + rolledBack65},
                                    {"error", true}}));
  EXPECT_EQ(folderFiles(elsewhere), (std::map<std::string, std::string>{})) << "nothing written through the link";
  EXPECT_EQ(journal(), nullptr);
  fs::remove(fsPath(game + "/" + mappins));
  EXPECT_EQ(folderFiles(game), before);

  // The player's own file where the last one goes: never opened; the install is rolled back.
  const std::string last = mappins + "/README.md";
  answer = resumed([&] { writeBytes(game + "/" + last, "do jogador"); });
  std::string text = answer.value("message", "");
  // Written under its partial name, the file is then refused its own name.
  std::string target = reported(game) + sep + "mods" + sep + "mod_sharedutils_mappins" + sep + "README.md";
  EXPECT_EQ(text.rfind("Não foi possível renomear " + target + ".quenlor-parcial para " + target + ": ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(rolledBack75)) << text;
  EXPECT_EQ(answer["error"], true);
  EXPECT_EQ(readBytes(game + "/" + last), "do jogador");
  EXPECT_EQ(journal(), nullptr) << "its entry went with the rollback";
  auto expected = before;
  expected[last] = "do jogador";
  EXPECT_EQ(folderFiles(game), expected);
  EXPECT_EQ(stagingFolders(m), std::vector<std::string>{});
}

TEST_F(Install, StagingFoldersLeftByEarlierRunsAreRemovedButALinkNamedLikeOneIsNotFollowed) {
  // A killed install's staging folder, an empty one, names that only look alike, and a link named
  // like a staging folder that points at a folder of the player's (under Wine a reparse point).
  writeBytes(m.temp + "/quenlor-launcher-1234567890/0", "resto de uma instalação");
  writeBytes(m.temp + "/quenlor-launcher-1234567890/75", "resto");
  fs::create_directories(fsPath(m.temp + "/quenlor-launcher-42"));
  writeBytes(m.temp + "/quenlor-launcher-12a/0", "não é da instalação");
  writeBytes(m.temp + "/quenlor-launcher-/0", "nem isto");
  std::string elsewhere = freshFolder("elsewhere");
  writeBytes(elsewhere + "/0", "do jogador");
  writeBytes(elsewhere + "/documento.txt", "do jogador");
  fs::create_directory_symlink(fsPath(elsewhere), fsPath(m.temp + "/quenlor-launcher-999"));
  auto outside = folderFiles(elsewhere);

  EXPECT_EQ(m.askJson("install", installRequest())["status"], "installed");
  EXPECT_EQ(folderFiles(elsewhere), outside);
  auto left = stagingFolders(m);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"quenlor-launcher-", "quenlor-launcher-12a", "quenlor-launcher-999"}));
  EXPECT_TRUE(fs::is_symlink(fsPath(m.temp + "/quenlor-launcher-999")));
  EXPECT_EQ(readBytes(m.temp + "/quenlor-launcher-12a/0"), "não é da instalação");
}

class Rollback : public InstallSuite {
 protected:
  // Rolls the install back while another program holds path without sharing for one second: the
  // rollback waits for it and ends whole.
  void rollBackWhileHeldForASecond(const std::string& path) {
    std::string holderProgram = (fs::path(runner().lockHolder).parent_path() / "qn-file-holder.exe").string();
    auto holder = runner().start(Launch{holderProgram, {runner().seen(path), "1000"}, {}, {}});
    ASSERT_EQ(holder->readLine().value_or(""), "held");

    EXPECT_EQ(m.askJson("rollback", rollbackRequest())["message"],
              "Rollback concluído: 76 arquivos removidos. Pastas vazias podem permanecer.");
    EXPECT_EQ(holder->wait(), std::optional<int>(0));
    EXPECT_EQ(folderFiles(game), before);
    EXPECT_EQ(journal(), nullptr);
  }
};

TEST_F(Rollback, RefusesBeforeTouchingAnything) {
  ASSERT_EQ(m.askJson("install", installRequest())["error"], false);
  auto installed = folderFiles(game);
  auto journalText = readBytes(m.journal);
  std::string other = m.gameFolder("Outro Jogo");

  m.tools.answer("tasklist", "", 0, kGameRunning);
  EXPECT_EQ(m.ask("rollback", rollbackRequest()), R"({"message":"Feche The Witcher 3 antes de continuar.","error":true})");
  m.tools.clear("tasklist");
  m.tools.answer("tasklist", "", 0, kNoGame);
  // The answer names the registered folder, so that the window can tell the player which it is.
  EXPECT_EQ(m.ask("rollback", m.request(other, "", "", false)),
            nlohmann::ordered_json({{"message", "Pasta diferente da instalação registrada."},
                            {"registered", nlohmann::json::parse(journalText)["game"]},
                            {"error", true}})
                .dump());
  EXPECT_EQ(m.ask("rollback", m.request(m.profile, "", "", false)),
            R"({"message":"witcher3.exe DX12 não encontrado na pasta selecionada.","error":true})");
  EXPECT_EQ(folderFiles(game), installed);
  EXPECT_EQ(readBytes(m.journal), journalText);

  // No journal: the next step, not the platform's text about the journal's path, also before any
  // install, when not even the launcher's folder in the roaming profile exists.
  fs::remove(fsPath(m.journal));
  const std::string launcherFolder = fs::path(fsPath(m.configFolder)).parent_path().string();
  for (const char* when : {"no journal", "no QUENLOR folder"}) {
    EXPECT_EQ(m.ask("rollback", rollbackRequest()),
              R"({"message":"Nenhuma instalação registrada. Use Instalar cliente.","error":true})")
        << when;
    fs::remove_all(fsPath(launcherFolder));
  }
  EXPECT_EQ(folderFiles(game), installed);
}

// The registered game folder out of reach (a library on a drive that is unplugged, which Windows
// reports as absent; here the folder is moved away): the journal stays as it is and the answer says
// why; once the folder is back, the rollback removes everything.
TEST_F(Rollback, AGameFolderOutOfReachKeepsTheJournalAndSaysSo) {
  ASSERT_EQ(m.askJson("install", installRequest())["error"], false);
  auto journalText = readBytes(m.journal);
  const std::string away = game + "-desconectada";
  fs::rename(fsPath(game), fsPath(away));
  auto answer = m.askJson("rollback", rollbackRequest());
  EXPECT_EQ(answer["error"], true);
  std::string text = answer["message"];
  EXPECT_EQ(text.rfind("Pasta do jogo inacessível; o registro de instalação foi mantido. ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(". Conecte o disco do jogo e use Reverter cliente de novo.")) << text;
  EXPECT_EQ(readBytes(m.journal), journalText);
  // Another folder that is no game is still just that.
  EXPECT_EQ(m.ask("rollback", m.request(m.profile, "", "", false)),
            R"({"message":"witcher3.exe DX12 não encontrado na pasta selecionada.","error":true})");

  fs::rename(fsPath(away), fsPath(game));
  EXPECT_EQ(m.askJson("rollback", rollbackRequest())["message"],
            "Rollback concluído: 76 arquivos removidos. Pastas vazias podem permanecer.");
  EXPECT_EQ(folderFiles(game), before);
}

TEST_F(Rollback, RemovesEveryIntactFileAndKeepsTheFolders) {
  ASSERT_EQ(m.askJson("install", installRequest())["error"], false);
  // The same folder as typed differently: with a trailing separator (and under Wine in other letter case).
  std::string typed = runner().seen(game) + separator();
  if (runner().name() == "wine") std::transform(typed.begin(), typed.end(), typed.begin(), ::toupper);
  auto answer = m.askJson("rollback", nlohmann::json{{"game", typed}}.dump());
  EXPECT_EQ(answer, (nlohmann::json{{"message", "Rollback concluído: 76 arquivos removidos. Pastas vazias podem permanecer."},
                                    {"game", reported(game)},
                                    {"status", "not-installed"},
                                    {"count", 76},
                                    {"error", false}}));
  EXPECT_EQ(folderFiles(game), before);
  EXPECT_FALSE(fs::exists(fsPath(m.journal)));
  EXPECT_TRUE(fs::is_directory(fsPath(game + "/mods/modWitcherOnline"))) << "folders stay";
  EXPECT_TRUE(fs::is_directory(fsPath(game + "/bin/WitcherOnline")));
}

TEST_F(Rollback, PreservesChangedFilesAndDropsDeletedOnes) {
  ASSERT_EQ(m.askJson("install", installRequest())["error"], false);
  auto recorded = journal();
  const std::string edited = "mods/modWitcherOnline/content/en.csv";
  const std::string deleted = "bin/x64/dinput8.dll";
  std::string original = readBytes(game + "/" + edited);
  std::string changed = original;
  changed[0] = changed[0] == 'X' ? 'Y' : 'X';  // same length, other bytes
  writeBytes(game + "/" + edited, changed);
  fs::remove(fsPath(game + "/" + deleted));
  // Marked read-only by the player (under Wine the read-only attribute): removed all the same.
  for (const char* readOnly : {"mods/modWitcherOnline/input.xml.txt", "mods/mod_sharedutils_mappins/README.md"})
    fs::permissions(fsPath(game + "/" + readOnly), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);

  auto answer = m.askJson("rollback", rollbackRequest());
  EXPECT_EQ(answer, (nlohmann::json{{"message", "74 removidos; 1 arquivos alterados/inacessíveis preservados."},
                                    {"game", reported(game)},
                                    {"status", "rollback-partial"},
                                    {"count", 74},
                                    {"changed", {edited}},
                                    {"error", false}}));
  auto expected = before;
  expected[edited] = changed;
  EXPECT_EQ(folderFiles(game), expected);
  // The partial journal keeps the entry exactly as recorded.
  nlohmann::json kept;
  for (const auto& e : recorded["files"])
    if (e["path"] == edited) kept = e;
  EXPECT_EQ(journal(), journalOf(reported(game), "rollback-partial", nlohmann::json::array({kept})));

  // Put back as it was, the file goes on the next rollback, and the journal with it.
  writeBytes(game + "/" + edited, original);
  EXPECT_EQ(m.askJson("rollback", rollbackRequest())["message"],
            "Rollback concluído: 1 arquivos removidos. Pastas vazias podem permanecer.");
  EXPECT_EQ(folderFiles(game), before);
  EXPECT_FALSE(fs::exists(fsPath(m.journal)));
}

// A folder on the way replaced by a file: the entries below it cannot exist, so rollback drops
// them as it drops deleted files, removes the rest and settles the journal; the player's file stays.
TEST_F(Rollback, AFolderOnTheWayThatIsNowAFileDropsItsEntries) {
  ASSERT_EQ(m.askJson("install", installRequest())["error"], false);
  int below = 0;
  const auto recorded = journal();
  for (const auto& e : recorded["files"])
    if (e["path"].get<std::string>().starts_with("bin/x64/")) ++below;
  ASSERT_GT(below, 0);
  fs::remove_all(fsPath(game + "/bin/x64"));
  writeBytes(game + "/bin/x64", "um arquivo do jogador");

  auto answer = m.askJson("rollback", rollbackRequest());
  EXPECT_EQ(answer["error"], false) << answer.dump();
  EXPECT_EQ(answer["status"], "not-installed") << answer.dump();
  EXPECT_EQ(answer["count"], 76 - below) << answer.dump();
  EXPECT_FALSE(fs::exists(fsPath(m.journal)));
  EXPECT_EQ(readBytes(game + "/bin/x64"), "um arquivo do jogador");
  for (const auto& [path, bytes] : before) {
    if (!path.starts_with("bin/x64/")) {
      EXPECT_EQ(readBytes(game + "/" + path), bytes) << path;
    }
  }
}

TEST_F(Rollback, AFileHeldOpenByAnotherProgramIsPreservedUntilItIsLetGo) {
  if (runner().name() != "wine") GTEST_SKIP() << "a POSIX system deletes a file that is open";
  ASSERT_EQ(m.askJson("install", installRequest())["error"], false);
  const std::string held = "dlc/dlcWitcherOnline/content/texture.cache";
  std::string holderProgram = (fs::path(runner().lockHolder).parent_path() / "qn-file-holder.exe").string();
  auto holder = runner().start(Launch{holderProgram, {runner().seen(game + "/" + held)}, {}, {}});
  ASSERT_EQ(holder->readLine().value_or(""), "held");

  // Held past the time a held file is waited for: it is tried again for about 2.5 s, then kept.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(m.askJson("rollback", rollbackRequest()),
            (nlohmann::json{{"message", "75 removidos; 1 arquivos alterados/inacessíveis preservados."},
                            {"game", reported(game)},
                            {"status", "rollback-partial"},
                            {"count", 75},
                            {"changed", {held}},
                            {"error", false}}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));
  EXPECT_TRUE(fs::exists(fsPath(game + "/" + held)));
  EXPECT_EQ(journal()["files"].size(), 1u);

  holder->closeInput();
  EXPECT_EQ(holder->wait(), std::optional<int>(0));
  EXPECT_EQ(m.askJson("rollback", rollbackRequest())["message"],
            "Rollback concluído: 1 arquivos removidos. Pastas vazias podem permanecer.");
  EXPECT_EQ(folderFiles(game), before);
  EXPECT_EQ(journal(), nullptr);
}

TEST_F(Rollback, AFileHeldForAMomentIsRemovedOnceLetGo) {
  if (runner().name() != "wine") GTEST_SKIP() << "a POSIX system deletes a file that is open";
  ASSERT_EQ(m.askJson("install", installRequest())["error"], false);
  // An antivirus scanner looks at the new dinput8.dll for a second, not sharing its deletion.
  const std::string held = "bin/x64/dinput8.dll";
  ASSERT_TRUE(fs::exists(fsPath(game + "/" + held)));
  rollBackWhileHeldForASecond(game + "/" + held);
}

TEST_F(Rollback, AJournalHeldForAMomentIsStillReplaced) {
  if (runner().name() != "wine") GTEST_SKIP() << "a POSIX system replaces a file that is open";
  ASSERT_EQ(m.askJson("install", installRequest())["error"], false);
  // A sync client reads the journal for a second as the rollback replaces it by its final record.
  rollBackWhileHeldForASecond(m.journal);
}

TEST_F(Rollback, NothingIsFollowedOrDeletedThroughALinkOnTheWay) {
  ASSERT_EQ(m.askJson("install", installRequest())["error"], false);
  // The player moved the dlc folder elsewhere and left a link in its place (under Wine a reparse
  // point, and Wine 8 would delete a link's target in its place).
  std::string elsewhere = freshFolder("elsewhere");
  fs::rename(fsPath(game + "/dlc"), fsPath(elsewhere + "/dlc"));
  fs::create_directory_symlink(fsPath(elsewhere + "/dlc"), fsPath(game + "/dlc"));
  auto outside = folderFiles(elsewhere);
  ASSERT_EQ(outside.size(), 4u);
  std::vector<std::string> dlc;
  for (const auto& e : testManifest())
    if (e.path.rfind("dlc/", 0) == 0) dlc.push_back(e.path);

  auto answer = m.askJson("rollback", rollbackRequest());
  EXPECT_EQ(answer, (nlohmann::json{{"message", "72 removidos; 4 arquivos alterados/inacessíveis preservados."},
                                    {"game", reported(game)},
                                    {"status", "rollback-partial"},
                                    {"count", 72},
                                    {"changed", dlc},
                                    {"error", false}}));
  EXPECT_EQ(folderFiles(elsewhere), outside);
  EXPECT_EQ(journal()["files"].size(), 4u);
}

TEST_F(Rollback, NothingLeftToRemoveStillSettlesTheJournal) {
  // Every file deleted by the player.
  ASSERT_EQ(m.askJson("install", installRequest())["error"], false);
  for (const auto& e : testManifest()) fs::remove(fsPath(game + "/" + e.path));
  EXPECT_EQ(m.ask("rollback", rollbackRequest()),
            R"({"message":"Rollback concluído: 0 arquivos removidos. Pastas vazias podem permanecer.","game":)" +
                nlohmann::json(reported(game)).dump() + R"(,"status":"not-installed","error":false})");
  EXPECT_FALSE(fs::exists(fsPath(m.journal)));

  // A record without entries, as an install leaves it when it fails right after its first write.
  writeBytes(m.journal, nlohmann::json{{"game", reported(game)}, {"status", "installing"}, {"files", nlohmann::json::array()}}.dump());
  EXPECT_EQ(m.askJson("rollback", rollbackRequest())["message"],
            "Rollback concluído: 0 arquivos removidos. Pastas vazias podem permanecer.");
  EXPECT_FALSE(fs::exists(fsPath(m.journal)));
  EXPECT_EQ(folderFiles(game), before);
}

}  // namespace
}  // namespace qt
