/*
 * Checks the two decisions behind the play action on results built by hand, without calling launch
 * or verify. The first table passes whole outcomes to readyToPlay, and a single row may be
 * accepted: the exact installed status, both lists empty and no error. The second passes bare
 * statuses to notReadyToPlay and compares the refusal's kind and text.
 */
#include "actions/play.h"

#include <gtest/gtest.h>

#include <string>

namespace qn {
namespace {

TEST(ReadyToPlay, OnlyACleanInstalledJournalWithoutError) {
  struct Case {
    std::string name;
    Outcome verified;
    bool ready;
  };
  // Defaults give a clean result, so each refused row differs from the accepted one in one
  // respect; the last keeps the clean result and adds an error, which alone must refuse it. The
  // count plays no part in the decision.
  const auto result = [](std::string status, std::vector<std::string> missing = {},
                         std::vector<std::string> changed = {}) {
    return Result{.status = std::move(status), .count = 76, .missing = std::move(missing),
                  .changed = std::move(changed)};
  };
  const std::vector<Case> cases = {
      {"installed and clean", {result("installed"), std::nullopt}, true},
      {"one file missing", {result("installed", {"bin/x64/dinput8.dll"}), std::nullopt}, false},
      {"one file changed", {result("installed", {}, {"bin/x64/dinput8.dll"}), std::nullopt}, false},
      {"interrupted install, every file intact", {result("installing"), std::nullopt}, false},
      {"partial rollback, every file intact", {result("rollback-partial"), std::nullopt}, false},
      {"no journal for the folder", {result("not-installed"), std::nullopt}, false},
      {"status in another case", {result("Installed"), std::nullopt}, false},
      {"status with a space", {result("installed "), std::nullopt}, false},
      {"verify failed", {result("installed"), Error("Link ou reparse point bloqueado: C:\\Jogos\\bin")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(readyToPlay(c.verified), c.ready) << c.name;
}

// Only a folder without a managed installation is sent to "Instalar cliente": "Verificar" would
// answer it with no more than "Pasta do jogo localizada.".
TEST(NotReadyToPlay, NamesTheStepThatFitsTheState) {
  // Compared whole, so it must change together with the literal in notReadyToPlay.
  const std::string notReady = "Instalação incompleta ou alterada; execute Verificar e resolva as pendências.";
  // Statuses match by exact bytes: "Not-installed" gets the general refusal.
  const struct {
    const char* status;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"not-installed", ErrorKind::notExist, "Nenhuma instalação registrada. Use Instalar cliente."},
      {"installed", ErrorKind::other, notReady},
      {"installing", ErrorKind::other, notReady},
      {"rollback-partial", ErrorKind::other, notReady},
      {"Not-installed", ErrorKind::other, notReady},
  };
  for (const auto& c : cases) {
    Error refusal = notReadyToPlay(Result{.status = c.status});
    EXPECT_EQ(refusal.kind(), c.kind) << c.status;
    EXPECT_EQ(refusal.text(), c.text) << c.status;
  }
}

}  // namespace
}  // namespace qn
