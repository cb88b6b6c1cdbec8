#include "game/steam.h"

#include <array>

#include "game/codepage.h"
#include "game/parsers.h"
#include "platform/platform.h"

namespace qn {

namespace {

constexpr std::array<const char*, 2> kProgramFolders = {"ProgramFiles(x86)", "ProgramFiles"};

std::string gameBelow(const std::string& library) {
  return joinPath({library, "steamapps", "common", "The Witcher 3"});
}

// The string values under a Valve\Steam key: SteamPath, or InstallPath when that query cannot run
// or fails. A SteamPath query that succeeds counts even when it names nothing.
std::vector<std::string> steamValues(const std::string& key) {
  for (const char* name : {"SteamPath", "InstallPath"}) {
    auto output = runTool("reg.exe", {"query", key, "/v", name});
    // Redirected, reg.exe writes in the console's OEM code page: a Steam folder such as
    // "D:\Jogos\Steam Biblioteca Ação" would be invalid UTF-8 taken as it comes.
    if (output) return regValues(decodeCodePage(*output, consoleCodePage()));
  }
  return {};
}

}  // namespace

std::vector<std::string> platformCandidates() {
  std::vector<std::string> roots;
  for (const char* variable : kProgramFolders)
    if (auto value = environment(variable); value && isAbsolutePath(*value)) roots.push_back(joinPath({*value, "Steam"}));
  for (const char* key : {"HKCU\\Software\\Valve\\Steam", "HKLM\\SOFTWARE\\WOW6432Node\\Valve\\Steam"})
    for (auto& value : steamValues(key)) roots.push_back(std::move(value));

  std::vector<std::string> candidates;
  for (const auto& root : roots) {
    candidates.push_back(gameBelow(root));
    auto libraries = readWholeFile(joinPath({root, "steamapps", "libraryfolders.vdf"}));
    if (!libraries) continue;
    for (const auto& library : libraryPaths(*libraries)) candidates.push_back(gameBelow(library));
  }
  return candidates;
}

std::vector<std::string> gameCandidates() {
  std::vector<std::string> candidates;
  for (const char* variable : kProgramFolders)
    if (auto value = environment(variable); value && isAbsolutePath(*value))
      candidates.push_back(gameBelow(joinPath({*value, "Steam"})));
  for (auto& folder : platformCandidates()) candidates.push_back(std::move(folder));
  return candidates;
}

}  // namespace qn
