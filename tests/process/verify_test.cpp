// The read-only actions and the game's start, seen from outside: inspect and verify against
// installs laid out by hand from the test archive (extracted files and a journal in the launcher's
// form), and play with the stand-in tasklist.exe and a stand-in for the Steam client's link handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "fixtures.h"

namespace qt {
namespace {

namespace fs = std::filesystem;

const std::string kSteamLink = "steam://rungameid/292030";
const std::string kFolderFound = "Pasta do jogo localizada.";
const std::string kJournalFound = "Registro de instalação encontrado.";
const std::string kOtherFolder = "Há uma instalação gerenciada em outra pasta. Use a pasta registrada para reverter.";
const std::string kNoInstallation = "Nenhuma instalação registrada. Use Instalar cliente.";
const std::string kNotReady = "Instalação incompleta ou alterada; execute Verificar e resolva as pendências.";
const std::string kStarted = "Solicitação de abertura enviada à Steam. Escolha DX12 e carregue um save de teste.";
const std::string kConfirm = "Confirme que esta é uma instalação experimental.";
const std::string kRunning = "Feche The Witcher 3 antes de continuar.";
const std::string kBuild = "4.04";  // what the powershell.exe stand-in answers by default
// tasklist.exe's line for a running game, the image name spelt as Windows may spell it.
const std::string kGameRunning = "\"Witcher3.EXE\",\"4242\",\"Console\",\"1\",\"2.345.678 K\"\r\n";

// The fields of a response; empty ones are left out of the line.
struct Response {
  std::string message, game, status;
  std::int64_t count = 0;
  std::vector<std::string> missing, changed;
  std::string build;
  std::string registered;
  bool error = false;
};

// The exact line the backend writes for a response: fields in order, empty ones left out.
std::string line(const Response& r) {
  nlohmann::ordered_json j;
  j["message"] = r.message;
  if (!r.game.empty()) j["game"] = r.game;
  if (!r.status.empty()) j["status"] = r.status;
  if (r.count != 0) j["count"] = r.count;
  if (!r.missing.empty()) j["missing"] = r.missing;
  if (!r.changed.empty()) j["changed"] = r.changed;
  if (!r.build.empty()) j["build"] = r.build;
  if (!r.registered.empty()) j["registered"] = r.registered;
  j["error"] = r.error;
  return j.dump();
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.flush()) << path;
}

// Changes the first byte of a file, keeping its length.
void editInPlace(const std::string& path) {
  std::string bytes = readBytes(path);
  ASSERT_FALSE(bytes.empty()) << path;
  bytes[0] = static_cast<char>(bytes[0] ^ 1);
  writeBytes(path, bytes);
}

class Actions : public ::testing::Test {
 protected:
  // The request for a game folder text exactly as the program is to see it.
  static std::string requestFor(const std::string& gameText, bool confirm = false) {
    return nlohmann::json{{"game", gameText}, {"confirm", confirm}}.dump();
  }
  std::string ask(const std::string& action, const std::string& gameText, bool confirm = false) {
    return machine.ask(action, requestFor(gameText, confirm));
  }
  // A journal path's file below the test's game folder (Linux path).
  std::string file(std::size_t index) const { return game + "/" + entries.at(index).at("path").get<std::string>(); }
  std::string relative(std::size_t index) const { return entries.at(index).at("path").get<std::string>(); }
  // The path the program sees for a journal path's element below the stored game folder.
  std::string seenBelowGame(const std::string& relativePath) const {
    std::string p = relativePath;
    if (runner().name() == "wine") std::replace(p.begin(), p.end(), '/', '\\');
    return stored + (runner().name() == "wine" ? "\\" : "/") + p;
  }
  // The answer of verify over the test archive's untouched installation.
  std::string cleanVerify() const {
    return line({.message = "76 arquivos registrados; 0 ausentes, 0 alterados.",
                 .game = stored,
                 .status = "installed",
                 .count = 76,
                 .build = kBuild});
  }

  Machine machine;
  std::string game = machine.gameFolder();
  std::string stored = Machine::storedGame(game);
  nlohmann::json entries = testEntries();
};

class Inspect : public Actions {};
class Verify : public Actions {};
class Play : public Actions {};

TEST_F(Inspect, AGameFolderWithoutJournalIsNotInstalled) {
  for (const char* action : {"inspect", "verify"}) {
    EXPECT_EQ(ask(action, runner().seen(game)),
              line({.message = kFolderFound, .game = stored, .status = "not-installed", .build = kBuild}))
        << action;
  }
  EXPECT_FALSE(fs::exists(machine.configFolder)) << "nothing is written";
  // The build is asked for the folder's DX12 executable, whose path travels in QUENLOR_GAME_EXE.
  auto builds = machine.tools.calls("powershell");
  ASSERT_EQ(builds.size(), 2u);
  EXPECT_EQ(builds[0].gameExe, seenBelowGame("bin/x64_dx12/witcher3.exe"));
}

TEST_F(Inspect, FolderErrorsEndEitherActionWithNothingElse) {
  std::string notGame = freshFolder("Sem Jogo");
  struct Case {
    std::string name, gameText, message;  // an empty message: the platform's own text
  };
  const std::vector<Case> cases = {
      {"nothing but spaces and quotes", " \"\" ", "Selecione a pasta do jogo."},
      {"no DX12 executable", runner().seen(notGame), "witcher3.exe DX12 não encontrado na pasta selecionada."},
      {"no such folder", runner().seen(notGame + "/Não Existe"), ""},
  };
  for (const char* action : {"inspect", "verify"}) {
    for (const auto& c : cases) {
      auto response = nlohmann::json::parse(ask(action, c.gameText));
      EXPECT_EQ(response.size(), 2u) << action << ", " << c.name << ": " << response;
      EXPECT_EQ(response.value("error", false), true) << action << ", " << c.name;
      if (c.message.empty()) {
        EXPECT_NE(response.value("message", ""), "") << action << ", " << c.name;
      } else {
        EXPECT_EQ(response.value("message", ""), c.message) << action << ", " << c.name;
      }
    }
  }
  EXPECT_TRUE(machine.tools.calls("powershell").empty()) << "no build is read for a folder that is refused";
}

TEST_F(Inspect, FindsTheJournalOfTheFolderHoweverItIsSpelt) {
  machine.installTestArchive(game, "rollback-partial");
  const std::string expected =
      line({.message = kJournalFound, .game = stored, .status = "rollback-partial", .count = 76, .build = kBuild});
  std::vector<std::string> spellings = {stored};
  if (runner().name() == "wine") {
    // Drive Z: is case-insensitive like every Windows volume.
    std::string upper = stored, slashes = stored;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::replace(slashes.begin(), slashes.end(), '\\', '/');
    spellings.insert(spellings.end(), {upper, stored + "\\", slashes, "\"" + stored + "\""});
  } else {
    spellings.insert(spellings.end(), {stored + "/", stored + "/./bin/..", "\"" + stored + "\""});
  }
  for (const auto& spelling : spellings) EXPECT_EQ(ask("inspect", spelling), expected) << spelling;
}

TEST_F(Inspect, AJournalOfAnotherFolderFailsKeepingFolderStatusAndBuild) {
  std::string handler = machine.tools.handleUrls("steam");
  std::string other = machine.gameFolder("Outra Biblioteca/The Witcher 3");
  machine.installTestArchive(other);
  const std::string journal = readBytes(machine.journal);
  // The answer names the registered folder, as the journal holds it.
  const std::string expected = line({.message = kOtherFolder, .game = stored, .status = "not-installed", .build = kBuild,
                                     .registered = nlohmann::json::parse(journal)["game"], .error = true});
  EXPECT_EQ(ask("inspect", runner().seen(game)), expected);
  EXPECT_EQ(ask("verify", runner().seen(game)), expected);
  // play passes verify's failure on as it is.
  EXPECT_EQ(ask("play", runner().seen(game), /*confirm=*/true), expected);
  EXPECT_EQ(readBytes(machine.journal), journal);
  EXPECT_TRUE(machine.tools.waitCalls(handler, 1, 1s).empty());
}

TEST_F(Inspect, AJournalThatIsNotJsonFailsWithTheReadersText) {
  fs::create_directories(machine.configFolder);
  writeBytes(machine.journal, "{\"game\": ");
  for (const char* action : {"inspect", "verify"}) {
    auto response = nlohmann::ordered_json::parse(ask(action, runner().seen(game)));
    std::string message = response.value("message", "");
    EXPECT_TRUE(message.starts_with("Registro de instalação inválido (")) << action << ": " << message;
    response.erase("message");
    EXPECT_EQ(response.dump(), nlohmann::ordered_json({{"game", stored},
                                                        {"status", "not-installed"},
                                                        {"build", kBuild},
                                                        {"error", true}})
                                   .dump())
        << action;
  }
}

// Cut at the NUL, "<game>\0zz" would name a real game folder with a journal; it is refused whole,
// and rollback removes nothing.
TEST_F(Inspect, ANulInTheFolderTextIsRefusedNotCut) {
  machine.installTestArchive(game);
  const std::string journal = readBytes(machine.journal);
  const std::string text = runner().seen(game) + std::string("\0zz", 3);
  const nlohmann::json refused = {{"message", "Caminho inválido: " + runner().seen(game) + "\\0zz"}, {"error", true}};
  for (const char* action : {"inspect", "verify", "rollback", "play"})
    EXPECT_EQ(machine.askJson(action, requestFor(text, true)), refused) << action;
  EXPECT_EQ(readBytes(machine.journal), journal);
  EXPECT_TRUE(fs::exists(file(0)));
}

// A journal as large as the reader takes, all "[", is refused about as fast as a one-byte broken
// journal (it took 10 to 15 seconds and gigabytes of memory before nesting was limited).
TEST_F(Inspect, AHugeNestedJournalIsRefusedQuickly) {
  fs::create_directories(machine.configFolder);
  auto timed = [&](const std::string& bytes, std::string& message) {
    writeBytes(machine.journal, bytes);
    auto start = std::chrono::steady_clock::now();
    message = machine.askJson("inspect", requestFor(runner().seen(game))).value("message", "");
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  std::string small, huge, again;
  // The small journal is timed before and after the large one, so that a machine busy with other
  // work slows the yardstick as much as the run it measures.
  auto before = timed("[", small);
  auto elapsed = timed(std::string((16 << 20) - 1, '['), huge);
  auto baseline = std::max(before, timed("[", again));
  EXPECT_TRUE(small.ends_with("JSON incompleto na posição 1.")) << small;
  EXPECT_EQ(again, small);
  EXPECT_TRUE(huge.starts_with("Registro de instalação inválido (")) << huge;
  EXPECT_TRUE(huge.ends_with("): o JSON tem mais de 64 níveis de listas e objetos.")) << huge;
  std::cout << "inspect with a 1-byte journal: " << baseline.count() << " ms; with 16 MB of \"[\": " << elapsed.count()
            << " ms\n";
  // Reading 16 MB costs well under a second, about one start of the program; a reader that builds
  // the nesting took ten to fifteen times a start and gigabytes.
  EXPECT_LT(elapsed, 3 * baseline + std::chrono::seconds(2));
}

// A bcrypt.dll saved beside the program (Downloads, for the setup copy) with Wine told to prefer
// a native bcrypt.dll: a static import of bcrypt.dll takes it, the launcher's hashing does not.
TEST_F(Verify, ABcryptDllBesideTheProgramIsNeverLoaded) {
  if (runner().name() != "wine") GTEST_SKIP() << "DLL search order is a Windows matter";
  machine.installTestArchive(game);
  const fs::path helpers = fs::path(runner().lockHolder).parent_path();
  const fs::path downloads = freshFolder("Downloads");
  fs::copy_file(helpers / "planted" / "bcrypt.dll", downloads / "bcrypt.dll");
  fs::copy_file(helpers / "qn-imports-bcrypt.exe", downloads / "qn-imports-bcrypt.exe");
  fs::copy_file(runner().testProduct, downloads / "Instalar QUENLOR.exe");
  const fs::path marker = downloads / "bcrypt-planted-loaded.txt";
  machine.env["WINEDLLOVERRIDES"] = "bcrypt=n,b";

  // Without this the test could not tell: the planted DLL does load and leave its marker.
  auto control = runner().start(Launch{(downloads / "qn-imports-bcrypt.exe").string(), {}, machine.env, {}});
  control->closeInput();
  EXPECT_EQ(control->wait(60s), std::optional<int>(0));
  ASSERT_TRUE(fs::exists(marker)) << "the planted bcrypt.dll was not loaded by a static import";
  fs::remove(marker);

  EXPECT_EQ(machine.ask("verify", requestFor(runner().seen(game)), (downloads / "Instalar QUENLOR.exe").string()),
            cleanVerify());
  EXPECT_FALSE(fs::exists(marker)) << "the launcher loaded the planted bcrypt.dll";
}

TEST_F(Verify, ACleanInstallationCountsEveryFileAndChangesNothing) {
  machine.installTestArchive(game);
  const std::string journal = readBytes(machine.journal);
  EXPECT_EQ(ask("verify", runner().seen(game)),
            cleanVerify());
  EXPECT_EQ(readBytes(machine.journal), journal);
  EXPECT_EQ(fs::directory_iterator(machine.configFolder)->path().filename(), "installed.json");
}

// A scanner opens a new file for a moment without sharing it: verify waits for it, as the other
// file operations do, instead of reporting an intact file as changed.
TEST_F(Verify, AFileHeldForAMomentIsReadOnceLetGo) {
  if (runner().name() != "wine") GTEST_SKIP() << "POSIX has no sharing modes";
  machine.installTestArchive(game);
  std::string holderProgram = (fs::path(runner().lockHolder).parent_path() / "qn-file-holder.exe").string();
  auto holder = runner().start(
      Launch{holderProgram, {"--exclusive", runner().seen(game + "/bin/x64/dinput8.dll"), "2400"}, {}, {}});
  ASSERT_EQ(holder->readLine().value_or(""), "held");
  EXPECT_EQ(ask("verify", runner().seen(game)),
            cleanVerify());
  EXPECT_EQ(holder->wait(), std::optional<int>(0));
}

TEST_F(Verify, NamesMissingAndChangedFilesInJournalOrder) {
  // Upper-case digest for entry 0, whose bytes are untouched.
  nlohmann::json journalled = machine.installTestArchive(game);
  std::string digest = journalled[0]["sha256"];
  for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  journalled[0]["sha256"] = digest;
  machine.writeJournal(stored, "installed", journalled);
  const std::string journal = readBytes(machine.journal);

  fs::remove(file(3));                                       // deleted
  editInPlace(file(16));                                     // edited, same length
  fs::remove_all(fs::path(file(45)).parent_path());          // its folder deleted (entries 45 and 46)
  fs::remove(file(75));                                      // a folder where the file was
  fs::create_directories(file(75));
  const std::string edited = readBytes(file(16));

  EXPECT_EQ(ask("verify", runner().seen(game)),
            line({.message = "76 arquivos registrados; 3 ausentes, 3 alterados.",
                  .game = stored,
                  .status = "installed",
                  .count = 76,
                  .missing = {relative(3), relative(45), relative(46)},
                  .changed = {relative(0), relative(16), relative(75)},
                  .build = kBuild}));
  // Findings are reported, never repaired.
  EXPECT_EQ(readBytes(machine.journal), journal);
  EXPECT_EQ(readBytes(file(16)), edited);
  EXPECT_TRUE(fs::is_directory(file(75)));
  EXPECT_FALSE(fs::exists(file(3)));
}

// A folder on the way replaced by a file (bin/x64 by a file of the player's): nothing below it
// can exist, so its entries are missing, not an error, on Windows (ERROR_DIRECTORY) as natively
// (ENOTDIR); the rest is compared as usual.
TEST_F(Verify, AFolderOnTheWayThatIsNowAFileCountsItsEntriesAsMissing) {
  machine.writeJournal(stored, "installed", machine.installTestArchive(game));
  std::vector<std::string> below;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (relative(i).starts_with("bin/x64/")) below.push_back(relative(i));
  ASSERT_FALSE(below.empty());
  fs::remove_all(game + "/bin/x64");
  writeBytes(game + "/bin/x64", "um arquivo do jogador");

  auto answer = nlohmann::json::parse(ask("verify", runner().seen(game)));
  EXPECT_EQ(answer["error"], false) << answer.dump();
  EXPECT_EQ(answer["message"], "76 arquivos registrados; " + std::to_string(below.size()) + " ausentes, 0 alterados.")
      << answer.dump();
  EXPECT_EQ(answer["missing"], below) << answer.dump();
  EXPECT_EQ(readBytes(game + "/bin/x64"), "um arquivo do jogador");
}

TEST_F(Verify, AnInterruptedInstallWithNoEntriesReportsItsStatus) {
  machine.writeJournal(stored, "installing", nlohmann::json::array());
  EXPECT_EQ(ask("verify", runner().seen(game)),
            line({.message = "0 arquivos registrados; 0 ausentes, 0 alterados.",
                  .game = stored,
                  .status = "installing",
                  .build = kBuild}));
}

TEST_F(Verify, ALinkOnTheWayEndsTheComparisonAtThatEntry) {
  machine.installTestArchive(game);
  editInPlace(file(1));   // compared before the link: reported
  fs::remove(file(75));   // after the link: never looked at
  // Entry 2 is bin/x64/dinput8.dll: bin/x64 becomes a link to a faithful copy of itself.
  std::string outside = freshFolder("fora") + "/x64";
  fs::copy(game + "/bin/x64", outside);
  fs::remove_all(game + "/bin/x64");
  fs::create_directory_symlink(outside, game + "/bin/x64");
  ASSERT_EQ(relative(2), "bin/x64/dinput8.dll");

  EXPECT_EQ(ask("verify", runner().seen(game)),
            line({.message = "Link ou reparse point bloqueado: " + seenBelowGame("bin/x64"),
                  .game = stored,
                  .status = "installed",
                  .count = 76,
                  .changed = {relative(1)},
                  .build = kBuild,
                  .error = true}));
  EXPECT_TRUE(fs::is_symlink(game + "/bin/x64"));
  EXPECT_TRUE(fs::exists(outside + "/dinput8.dll"));
}

TEST_F(Play, WithoutConfirmationNothingElseIsLookedAt) {
  machine.tools.answer("tasklist", "", 0, kGameRunning);
  std::string handler = machine.tools.handleUrls("steam");
  machine.installTestArchive(game);
  for (const auto& gameText : {runner().seen(game), runner().seen(freshFolder("Sem Jogo")), std::string()}) {
    EXPECT_EQ(ask("play", gameText, /*confirm=*/false), line({.message = kConfirm, .error = true})) << gameText;
  }
  EXPECT_TRUE(machine.tools.calls("tasklist").empty());
  EXPECT_TRUE(machine.tools.calls("powershell").empty());
  EXPECT_TRUE(machine.tools.waitCalls(handler, 1, 1s).empty());
}

TEST_F(Play, RefusedWhileTheGameRunsBeforeAnyFileIsRead) {
  machine.tools.answer("tasklist", "IMAGENAME eq witcher3.exe", 0, kGameRunning);
  std::string handler = machine.tools.handleUrls("steam");
  machine.installTestArchive(game);
  EXPECT_EQ(ask("play", runner().seen(game), /*confirm=*/true), line({.message = kRunning, .error = true}));
  auto listed = machine.tools.calls("tasklist");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].args, (std::vector<std::string>{"/FI", "IMAGENAME eq witcher3.exe", "/FO", "CSV", "/NH"}));
  // verify starts by reading the build: it never ran, so no file was hashed.
  EXPECT_TRUE(machine.tools.calls("powershell").empty());
  EXPECT_TRUE(machine.tools.waitCalls(handler, 1, 1s).empty());
}

TEST_F(Play, RefusesAnInstallationThatIsNotReadyAndShowsItsState) {
  std::string handler = machine.tools.handleUrls("steam");
  struct Case {
    std::string name, status;  // an empty status: no journal
    std::function<void(const std::string& game)> damage;
    std::vector<std::string> missing, changed;
  };
  auto none = [](const std::string&) {};
  const std::vector<Case> cases = {
      {"no journal for the folder", "", none, {}, {}},
      {"interrupted install, every file intact", "installing", none, {}, {}},
      {"partial rollback, every file intact", "rollback-partial", none, {}, {}},
      {"one file deleted", "installed", [&](const std::string& g) { fs::remove(g + "/" + relative(5)); },
       {relative(5)}, {}},
      {"one file edited", "installed", [&](const std::string& g) { editInPlace(g + "/" + relative(60)); },
       {}, {relative(60)}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string caseGame = machine.gameFolder("Caso " + std::to_string(++n) + "/The Witcher 3");
    fs::remove(machine.journal);
    if (!c.status.empty()) machine.installTestArchive(caseGame, c.status);
    c.damage(caseGame);
    EXPECT_EQ(ask("play", runner().seen(caseGame), /*confirm=*/true),
              line({.message = c.status.empty() ? kNoInstallation : kNotReady,
                    .game = Machine::storedGame(caseGame),
                    .status = c.status.empty() ? "not-installed" : c.status,
                    .count = c.status.empty() ? 0 : 76,
                    .missing = c.missing,
                    .changed = c.changed,
                    .build = kBuild,
                    .error = true}))
        << c.name;
  }
  EXPECT_TRUE(machine.tools.waitCalls(handler, 1, 1s).empty()) << "the Steam link is never opened";
}

TEST_F(Play, OpensTheSteamLinkOnceForACleanInstallation) {
  std::string handler = machine.tools.handleUrls("steam");
  machine.installTestArchive(game);
  EXPECT_EQ(ask("play", runner().seen(game), /*confirm=*/true),
            line({.message = kStarted, .game = stored, .status = "installed", .count = 76, .build = kBuild}));
  // Under Wine the shell starts the handler and returns without waiting for it.
  auto opened = machine.tools.waitCalls(handler, 1, 30s);
  std::this_thread::sleep_for(1s);
  opened = machine.tools.calls(handler);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].args, std::vector<std::string>{kSteamLink});
  // Under Wine the backend runs elevated and hands the link to the desktop's shell, which starts
  // the handler as the user with its own environment, not the backend's.
  EXPECT_EQ(opened[0].suiteEnvironment, runner().name() != "wine");
}

TEST_F(Play, ReportsTheShellsCodeWhenNothingHandlesTheLink) {
  machine.tools.unhandleUrls("steam");
  machine.installTestArchive(game);
  EXPECT_EQ(ask("play", runner().seen(game), /*confirm=*/true),
            line({.message = "Não foi possível abrir o destino (código 31).",
                  .game = stored,
                  .status = "installed",
                  .count = 76,
                  .build = kBuild,
                  .error = true}));
}

}  // namespace
}  // namespace qt
