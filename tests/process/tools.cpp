#include "tools.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "harness.h"

namespace fs = std::filesystem;

namespace qt {

namespace {

bool wine() { return runner().name() == "wine"; }

std::string programName(const std::string& tool) {
  return !wine() && tool == "xdg-open" ? tool : tool + ".exe";
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

Tools::Tools() : folder_(freshFolder("tools")) {
  for (const char* tool : {"reg", "tasklist", "powershell", "xdg-open"}) {
    install(tool);
    rules_[tool];
  }
  // What Windows prints when no process matches the filter (English system).
  defaults_["tasklist"] = {{"", "tasklist.default", 0}};
  writeFile(fs::path(folder_) / "tasklist.default",
            "INFO: No tasks are running which match the specified criteria.\r\n");
  defaults_["powershell"] = {{"", "powershell.default", 0}};
  writeFile(fs::path(folder_) / "powershell.default", "4.04\r\n");
  defaults_["xdg-open"] = {{"", "", 0}};
  for (const char* tool : {"reg", "tasklist", "powershell", "xdg-open"}) writeRules(tool);
}

void Tools::install(const std::string& tool) {
  fs::path to = fs::path(folder_) / programName(tool);
  fs::remove_all(to);
  fs::copy_file(runner().toolStandIn, to);
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
}

void Tools::remove(const std::string& tool) { fs::remove_all(fs::path(folder_) / programName(tool)); }

void Tools::answer(const std::string& tool, const std::string& match, int exit, const std::string& output) {
  std::string file = tool + ".answer" + std::to_string(++files_);
  writeFile(fs::path(folder_) / file, output);
  rules_[tool].push_back({match, file, exit});
  writeRules(tool);
}

void Tools::clear(const std::string& tool) {
  rules_[tool].clear();
  defaults_[tool].clear();
  writeRules(tool);
}

void Tools::writeRules(const std::string& tool) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto* rules : {&rules_[tool], &defaults_[tool]})
    for (const auto& r : *rules) list.push_back({{"match", r.match}, {"exit", r.exit}, {"file", r.file}});
  writeFile(fs::path(folder_) / (tool + ".rules"), list.dump());
}

std::vector<ToolCall> Tools::calls(const std::string& tool) const {
  std::vector<ToolCall> out;
  std::ifstream in(fs::path(folder_) / (tool + ".calls"), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    auto record = nlohmann::json::parse(line);
    out.push_back({record.at("args").get<std::vector<std::string>>(), record.value("gameExe", std::string())});
  }
  return out;
}

std::string Tools::seenFolder() const { return runner().seen(folder_); }

std::map<std::string, std::string> Tools::env() const {
  std::string path = seenFolder();
  if (wine()) path += ";C:\\windows\\system32;C:\\windows";
  return {{"PATH", path}, {"QN_TOOLS", seenFolder()}};
}

}  // namespace qt
