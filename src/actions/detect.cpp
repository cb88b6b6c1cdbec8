#include "actions/detect.h"

#include <cstdint>
#include <string>
#include <vector>

#include "game/folder.h"
#include "game/parsers.h"
#include "game/probes.h"
#include "game/steam.h"
#include "install/history.h"
#include "install/journal.h"
#include "install/manifest.h"
#include "platform/platform.h"

namespace qn {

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

// What the window says of a journal that records an install of an earlier release: which one, and
// that the install updates it. Empty for any other journal.
std::string upgradeNotice(const Record& record) {
  const Package& package = loadedPackage();
  if (record.status != kStatusInstalled) return {};
  const Package* earlier = earlierRelease(package, record.files);
  if (earlier == nullptr) return {};
  return "Witcher Online " + earlier->version + " instalado. \"Instalar cliente\" atualiza para " + package.version +
         ".";
}

}  // namespace

Outcome detect(const Context& context, const Request&) {
  Result result{.message = "Selecione o jogo e o ZIP original."};
  // The journal's folder is proposed as stored, even when it is gone: the user must see where the
  // managed installation was in order to roll it back.
  if (auto record = readRecord(context.configFolder)) {
    result.game = record->game;
    result.status = record->status;
    if (std::string notice = upgradeNotice(*record); !notice.empty()) result.message = notice;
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
