// A player's machine for the action suites: a profile under "Users/João" (APPDATA, LOCALAPPDATA,
// USERPROFILE, a temporary folder), the stand-in tools on PATH, game folders, and a way to ask the
// backend child one action.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "harness.h"
#include "tools.h"

namespace qt {

// The entries of the test archive's manifest (written beside it as .json), in install order.
nlohmann::json testEntries();

class Machine {
 public:
  Machine();

  // Linux paths of the profile, its roaming configuration folder (where installed.json lives) and
  // its temporary folder (where the staging folders go).
  std::string profile;
  std::string configFolder;
  std::string journal;
  std::string temp;

  Tools tools;
  // Variables every run gets: the profile's folders and the tools; tests may add or change some.
  std::map<std::string, std::string> env;

  // Creates <profile>/../<relative> with bin/x64_dx12/witcher3.exe (a few bytes) and returns its
  // Linux path. The default name has a non-ASCII element and spaces.
  std::string gameFolder(const std::string& relative = "Jogos Área/The Witcher 3");

  // Runs `--backend action` (the test product unless program says otherwise) with the request
  // text on standard input, and returns the response line after checking that the child ended
  // with 0 and wrote exactly that line and nothing on standard error.
  std::string ask(const std::string& action, const std::string& request, const std::string& program = {});
  // The same, parsed.
  nlohmann::json askJson(const std::string& action, const std::string& request, const std::string& program = {});

  // A request's text from Linux paths (translated to what the program sees; empty stays empty).
  std::string request(const std::string& game, const std::string& archive, const std::string& user, bool confirm) const;

  // A game folder as the launcher validates and stores it: links resolved, as the program sees it.
  static std::string storedGame(const std::string& game);
  // Writes installed.json in the launcher's own journal form with that game text (as stored,
  // see storedGame), status and entries (objects with path, sha256 and size).
  void writeJournal(const std::string& storedGame, const std::string& status, const nlohmann::json& entries);
  // What an install of the test archive leaves behind, made without the launcher: the files of
  // the test manifest extracted from runner().testArchive into game (config.xml generated for
  // "Geralt"), and a journal of game with that status and those files' entries, which it returns.
  nlohmann::json installTestArchive(const std::string& game, const std::string& status = "installed");
};

}  // namespace qt
