#include "game/detect.h"

#include <array>

#include "game/codepage.h"
#include "game/folder.h"
#include "game/parsers.h"
#include "game/probes.h"
#include "install/journal.h"
#include "install/manifest.h"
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

namespace {

// The folders searched for the archive, in order. Downloads and Desktop are taken literally below
// the profile: a folder the user moved elsewhere is not followed.
std::vector<std::string> archiveFolders() {
  std::vector<std::string> folders;
  // Only absolute values: a relative one would search below the current folder.
  if (auto home = environment("USERPROFILE"); home && isAbsolutePath(*home)) {
    folders.push_back(joinPath({*home, "Downloads"}));
    folders.push_back(joinPath({*home, "Desktop"}));
  }
  if (auto self = ownExecutablePath()) folders.push_back(parentPath(*self));
  return folders;
}

// The first entry, by folder order and then by name bytes, that is named like the archive, is not
// a folder and has exactly the manifest's size; empty when there is none. Nothing is hashed.
std::string findArchive(std::int64_t expectedSize) {
  for (const auto& folder : archiveFolders()) {
    auto names = listFolder(folder);
    if (!names) continue;
    for (const auto& name : *names) {
      if (!archiveNameMatches(name)) continue;
      std::string path = joinPath({folder, name});
      auto info = statPath(path);
      if (info && !info->directory && info->size == expectedSize) return path;
    }
  }
  return {};
}

}  // namespace

Outcome detect(const Context& context, const Request&) {
  Result result{.message = "Selecione o jogo e o ZIP original."};
  // The journal's folder is proposed as stored, even when it is gone: the user must see where the
  // managed installation was in order to roll it back.
  if (auto record = readRecord(context.configFolder)) {
    result.game = record->game;
    result.status = record->status;
  }
  if (result.game.empty()) {
    for (const auto& candidate : gameCandidates()) {
      if (auto folder = gamePath(candidate)) {
        result.game = *folder;
        break;
      }
    }
  }
  result.archive = findArchive(loadedPackage().size);
  if (!result.game.empty()) result.build = gameBuild(result.game);
  return {result, std::nullopt};
}

}  // namespace qn
