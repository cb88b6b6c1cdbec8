// For tests only: qn-tool (tests/standin/tool_standin.cpp, built beside the unit tests under
// tests/) copied under the names of console tools into a folder that is the whole of PATH, with
// QN_TOOLS pointing at it, so that the product's runTool reaches it. Each tool answers by the rules
// given here and records every run.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/test_folder.h"

namespace qn {

class ToolStandIns {
 public:
  ToolStandIns(const std::string& prefix = "qn-tools-")
      : folder_(testFolder(prefix)), path_("PATH", folder_.path()), tools_("QN_TOOLS", folder_.path()) {}

  // Copies qn-tool into the folder as name ("tasklist.exe", natively also "xdg-open"); it fails
  // every run (exit 1) until answer() gives it a rule.
  void install(const std::string& name) {
#ifdef _WIN32
    const char* standIn = "qn-tool.exe";
#else
    const char* standIn = "qn-tool";
#endif
    auto own = ownExecutablePath();
    ASSERT_TRUE(own.has_value());
    std::error_code error;
    std::filesystem::copy_file(fsPath(joinPath({parentPath(*own), "tests", standIn})),
                               fsPath(joinPath({folder_.path(), name})), error);
    ASSERT_FALSE(error) << error.message();
  }

  struct Rule {
    std::string match;  // a text its arguments, joined by spaces, must contain
    int exit;
    std::string output;
  };
  // The rules of a tool (its name without ".exe"), tried in order.
  void answer(const std::string& tool, const std::vector<Rule>& rules) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < rules.size(); ++i) {
      std::string file = tool + ".answer" + std::to_string(i);
      writeTestFile(joinPath({folder_.path(), file}), rules[i].output);
      list.push_back({{"match", rules[i].match}, {"exit", rules[i].exit}, {"file", file}});
    }
    writeTestFile(joinPath({folder_.path(), tool + ".rules"}), list.dump());
  }

  struct Call {
    std::vector<std::string> args;
    std::optional<std::string> gameExe;  // QUENLOR_GAME_EXE as the tool saw it
    bool suiteEnvironment = true;        // QN_TOOLS was set: not started by the desktop's shell
  };
  // Every run of a tool so far, in order.
  std::vector<Call> calls(const std::string& tool) const {
    std::vector<Call> out;
    auto text = readWholeFile(joinPath({folder_.path(), tool + ".calls"}));
    if (!text) return out;
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      auto line = nlohmann::json::parse(text->substr(start, end - start));
      Call call{line.at("args").get<std::vector<std::string>>(), std::nullopt, line.value("suiteEnvironment", true)};
      if (line.contains("gameExe")) call.gameExe = line["gameExe"].get<std::string>();
      out.push_back(std::move(call));
      start = end + 1;
    }
    return out;
  }

  const std::string& folder() const { return folder_.path(); }

 private:
  static std::filesystem::path fsPath(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }

  TempFolder folder_;
  ScopedVariable path_, tools_;
};

}  // namespace qn
