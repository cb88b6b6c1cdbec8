#include "fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace qt {

Machine::Machine() {
  std::string users = freshFolder("Users");
  profile = users + "/João";
  configFolder = profile + "/AppData/Roaming/QUENLOR/launcher";
  journal = configFolder + "/installed.json";
  temp = profile + "/AppData/Local/Temp";
  fs::create_directories(profile + "/AppData/Roaming");
  fs::create_directories(temp);
  env = tools.env();
  env["USERPROFILE"] = runner().seen(profile);
  env["APPDATA"] = runner().seen(profile + "/AppData/Roaming");
  env["LOCALAPPDATA"] = runner().seen(profile + "/AppData/Local");
  env["TMPDIR"] = temp;
  env["TMP"] = env["TEMP"] = runner().seen(temp);
}

std::string Machine::gameFolder(const std::string& relative) {
  fs::path folder = fs::path(profile).parent_path() / relative;
  fs::create_directories(folder / "bin" / "x64_dx12");
  std::ofstream(folder / "bin" / "x64_dx12" / "witcher3.exe", std::ios::binary) << "MZ stand-in";
  return folder.string();
}

std::string Machine::ask(const std::string& action, const std::string& request, const std::string& program) {
  auto child = runner().start(Launch{program.empty() ? runner().testProduct : program, {"--backend", action}, env, {}});
  child->write(request);
  child->closeInput();
  auto line = child->readLine(60s);
  auto status = child->wait(60s);
  EXPECT_EQ(status, std::optional<int>(0)) << action;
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
  return nlohmann::json{{"game", game.empty() ? game : runner().seen(game)},
                        {"archive", archive.empty() ? archive : runner().seen(archive)},
                        {"user", user},
                        {"confirm", confirm}}
      .dump();
}

}  // namespace qt
