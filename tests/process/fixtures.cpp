/*
 * Builds on disk what the launcher finds on a player's machine, and drives its backend child
 * through one request and one response. The constructor lays out the profile and fills env, which
 * ask hands to the child it starts; askJson parses the line that ask returns. installTestArchive
 * joins the test manifest, an extraction by Python and writeJournal into a finished install. Paths
 * are kept in Linux form for file work here and go through runner().seen() where the program reads
 * them.
 */
#include "fixtures.h"

#include "install_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace qt {

nlohmann::json testEntries() {
  fs::path manifest = fs::path(runner().testArchive).replace_extension(".json");
  std::ifstream in(manifest, std::ios::binary);
  // Parsing without exceptions turns a missing or malformed manifest into a discarded value, so
  // the one check below covers both.
  auto document = nlohmann::json::parse(in, nullptr, false);
  if (!document.is_object() || !document.contains("files"))
    throw std::runtime_error("cannot read the test manifest " + manifest.string());
  return document.at("files");
}

Machine::Machine() {
  std::string users = freshFolder("Users");
  profile = users + "/João";
  configFolder = profile + "/AppData/Roaming/QUENLOR/launcher";
  journal = configFolder + "/installed.json";
  temp = profile + "/AppData/Local/Temp";
  fs::create_directories(profile + "/AppData/Roaming");
  fs::create_directories(temp);
  // This assignment replaces the whole map, so the profile's variables have to be set after it.
  env = tools.env();
  env["USERPROFILE"] = runner().seen(profile);
  env["APPDATA"] = runner().seen(profile + "/AppData/Roaming");
  env["LOCALAPPDATA"] = runner().seen(profile + "/AppData/Local");
  env["TMPDIR"] = temp;
  env["TMP"] = env["TEMP"] = runner().seen(temp);
}

std::string Machine::gameFolder(const std::string& relative) {
  // The game lies beside the profile, not in it: from "Users/João" the default gives "Users/Jogos
  // Área/The Witcher 3".
  fs::path folder = fs::path(profile).parent_path() / relative;
  fs::create_directories(folder / "bin" / "x64_dx12");
  std::ofstream(folder / "bin" / "x64_dx12" / "witcher3.exe", std::ios::binary) << "MZ stand-in";
  return folder.string();
}

// A failed check does not throw: a child that gives no line yields "<no line>", which askJson then
// reports as not being an object.
std::string Machine::ask(const std::string& action, const std::string& request, const std::string& program) {
  const Launch launch{program.empty() ? runner().testProduct : program, {"--backend", action}, env, {}};
  std::unique_ptr<Child> child;
  std::optional<std::string> line;
  std::optional<int> status;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    child = runner().start(launch);
    child->write(request);
    child->closeInput();
    line = child->readLine(60s);
    status = child->wait(60s);
    // Wine on a loaded machine now and then fails to map a new process's image: the child ends
    // with 123 (the low byte of 0xC000007B, STATUS_INVALID_IMAGE_FORMAT) before the program runs,
    // having written nothing. Nothing was done, so it is started once more; a program that really
    // ends so does it the second time too and fails below.
    if (runner().name() != "wine" || status != std::optional<int>(0x7B) || !child->output().empty() ||
        !child->errors().empty())
      break;
    if (attempt == 1) std::cerr << action << ": Wine did not start the child (status 123); starting it again\n";
  }
  EXPECT_EQ(status, std::optional<int>(0)) << action;
  // output() still holds what readLine consumed, so a second line or a missing line feed fails
  // here. So does "{}\r\n", because readLine drops the "\r" and "{}\n" is expected.
  EXPECT_EQ(child->output(), line.value_or("") + "\n") << action << ": exactly one line";
  EXPECT_EQ(child->errors(), "") << action << ": nothing on standard error";
  return line.value_or("<no line>");
}

nlohmann::json Machine::askJson(const std::string& action, const std::string& request, const std::string& program) {
  std::string line = ask(action, request, program);
  auto value = nlohmann::json::parse(line, nullptr, false);
  EXPECT_TRUE(value.is_object()) << line;
  return value.is_object() ? value : nlohmann::json::object();
}

std::string Machine::request(const std::string& game, const std::string& archive, const std::string& user,
                             bool confirm) const {
  // Empty paths skip seen(), which under Wine would turn "" into "Z:".
  return nlohmann::json{{"game", game.empty() ? game : runner().seen(game)},
                        {"archive", archive.empty() ? archive : runner().seen(archive)},
                        {"user", user},
                        {"confirm", confirm}}
      .dump();
}

// The folder must exist, or canonical throws.
std::string Machine::storedGame(const std::string& game) { return runner().seen(fs::canonical(game).string()); }

void Machine::writeJournal(const std::string& storedGame, const std::string& status, const nlohmann::json& entries) {
  // Ordered JSON keeps game, status, files in that order; the plain type would sort files first.
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& entry : entries)
    files.push_back({{"path", entry.at("path")}, {"sha256", entry.at("sha256")}, {"size", entry.at("size")}});
  nlohmann::ordered_json record = {{"game", storedGame}, {"status", status}, {"files", files}};
  // The launcher's form: two-space indentation, UTF-8 unescaped, "<", ">" and "&" escaped, no
  // line feed at the end.
  std::string text;
  for (char c : record.dump(2)) {
    if (c == '<') text += "\\u003c";
    else if (c == '>') text += "\\u003e";
    else if (c == '&') text += "\\u0026";
    else text += c;
  }
  fs::create_directories(configFolder);
  std::ofstream out(journal, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open also ends here, since the stream stays in its failed state.
  if (!out.flush()) throw std::runtime_error("cannot write " + journal);
}

nlohmann::json Machine::installTestArchive(const std::string& game, const std::string& status) {
  nlohmann::json entries = testEntries();
  // With -c, sys.argv[1] is the archive, sys.argv[2] the game folder and the rest the names to
  // extract.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                   "import sys, zipfile\n"
                                   "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                                   "    for name in sys.argv[3:]: z.extract(name, sys.argv[2])\n",
                                   runner().testArchive, game};
  for (const auto& entry : entries) argv.push_back(entry.at("path").get<std::string>());
  runHere(argv);
  // The configuration is the one the launcher generates, as an install writes it, not the
  // archive's copy: only such a one counts as the launcher's.
  for (auto& entry : entries) {
    if (entry.at("path") != "bin/WitcherOnline/config.xml") continue;
    const std::string config = expectedConfig("Geralt");
    // Written after the extraction, which would otherwise overwrite it; the entry is rebuilt for
    // the same user so that journal and file change together.
    writeBytes(game + "/bin/WitcherOnline/config.xml", config);
    entry = journalEntry(ManifestEntry{entry.at("path"), entry.at("sha256"), entry.at("size")}, "Geralt");
  }
  writeJournal(storedGame(game), status, entries);
  return entries;
}

}  // namespace qt
