// The backend child's protocol, seen from outside: the busy answer, reading the request and the
// one response line.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"

namespace qt {
namespace {

const std::string kBusyLine = R"({"message":"Outra operação está em execução.","error":true})";
const std::string kUnknownLine = R"({"message":"Operação desconhecida","error":true})";

class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string user = freshFolder("Users") + "/João";
    std::filesystem::create_directories(user + "/AppData/Roaming");
    std::filesystem::create_directories(user + "/AppData/Local");
    env_["APPDATA"] = runner().seen(user + "/AppData/Roaming");
    env_["LOCALAPPDATA"] = runner().seen(user + "/AppData/Local");
  }

  // Runs --backend action with input, closing standard input afterwards unless told not to, and
  // returns the response line after checking the process ended cleanly and silently.
  std::string ask(const std::string& action, const std::string& input, bool closeInput = true) {
    auto child = runner().start(Launch{{}, {"--backend", action}, env_, {}});
    child->write(input);
    if (closeInput) child->closeInput();
    auto line = child->readLine(30s);
    auto status = child->wait(30s);
    EXPECT_EQ(status, std::optional<int>(0));
    EXPECT_EQ(child->output(), line.value_or("") + "\n") << "exactly one line";
    EXPECT_EQ(child->errors(), "") << "nothing on standard error";
    return line.value_or("<no line>");
  }

  std::map<std::string, std::string> env_;
};

TEST_F(Backend, AnswersBusyAtOnceWhileTheOperationLockIsHeld) {
  {
    auto guard = runner().start(Launch{{}, {"--update-guard"}, env_, {}});
    ASSERT_EQ(guard->readLine().value_or(""), R"({"status":"ready"})");
    // Standard input is left open: the busy child must not wait for it.
    EXPECT_EQ(ask("detect", "", /*closeInput=*/false), kBusyLine);
    guard->closeInput();
    guard->wait();
  }
  auto other = runner().start(Launch{runner().lockHolder, {"Local\\QUENLOR_Launcher_Backend"}, env_, {}});
  ASSERT_EQ(other->readLine().value_or(""), "held");
  EXPECT_EQ(ask("install", R"({"confirm":true})", false), kBusyLine);
}

TEST_F(Backend, DecodesTheRequestBeforeChoosingTheAction) {
  const std::string big(20000, 'a');
  struct Case {
    std::string name, action, input, line;
  };
  const std::vector<Case> cases = {
      // Words that name no action, so that the answer shows only that the request was read.
      {"null is an empty request", "detectar", "null", kUnknownLine},
      {"Detect with a capital", "Detect", R"({"game":"C:\\Jogos"})", kUnknownLine},
      {"keys in another case", "xyz", R"({"GAME":"x","Confirm":true,"extra":[1,2]})", kUnknownLine},
      {"complete within 16 KiB, anything after", "detectar", R"({"user":"João"})" + big, kUnknownLine},
      // verify runs at once on the complete value and refuses its empty game folder.
      {"a complete value left open", "verify", R"({"user":"João"} )",
       R"({"message":"Selecione a pasta do jogo.","error":true})"},
  };
  for (const auto& c : cases) {
    bool leaveOpen = c.name == "a complete value left open";
    EXPECT_EQ(ask(c.action, c.input, !leaveOpen), c.line) << c.name;
  }
}

TEST_F(Backend, UnreadableRequestsAreReportedWhateverTheAction) {
  const std::string big(20000, 'a');
  struct Case {
    std::string name, action, input, message;  // message as it stands inside the JSON line
  };
  const std::vector<Case> cases = {
      {"empty input", "detect", "", "Pedido inválido: nenhum dado recebido."},
      {"cut at 16 KiB", "detect", R"({"game":")" + big + R"("})", "Pedido inválido: JSON incompleto na posição 16384."},
      {"not JSON", "detect", "jogo", "Pedido inválido: caractere inesperado na posição 1."},
      {"a key of the wrong type", "install", R"({"confirm":"sim"})",
       R"(Pedido inválido: o campo \"confirm\" deveria ser booleano.)"},
      {"unknown action, unreadable request", "xyz", R"({"game":)", "Pedido inválido: JSON incompleto na posição 8."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(c.action, c.input), R"({"message":")" + c.message + R"(","error":true})") << c.name;
  }
}

TEST_F(Backend, NeedsTheRoamingApplicationDataFolder) {
  env_.erase("APPDATA");
  auto child = runner().start(Launch{{}, {"--backend", "detect"}, env_, {"APPDATA"}});
  child->write("{}");
  child->closeInput();
  EXPECT_EQ(child->readLine().value_or(""),
            R"({"message":"Pasta de dados do usuário (APPDATA) indisponível.","error":true})");
  EXPECT_EQ(child->wait(), std::optional<int>(0));
}

}  // namespace
}  // namespace qt
