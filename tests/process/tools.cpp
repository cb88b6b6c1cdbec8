#include "tools.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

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

// A text as a .reg file string: backslashes and quotes escaped.
std::string registryString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// UTF-8 text as UTF-16LE bytes behind a byte-order mark, the .reg form in which every character of
// a path survives reg.exe import.
std::string utf16File(const std::string& text) {
  std::string out = "\xFF\xFE";
  auto unit = [&](char32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += static_cast<std::size_t>(extra) + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

// The keys that make command the handler of scheme's links, in both places a scheme can be
// registered; with an empty command, the deletion of those keys.
std::string urlRegistration(const std::string& scheme, const std::string& command) {
  std::string text = "Windows Registry Editor Version 5.00\r\n";
  for (std::string root : {"HKEY_CURRENT_USER\\Software\\Classes\\", "HKEY_CLASSES_ROOT\\"}) {
    if (command.empty()) {
      text += "\r\n[-" + root + scheme + "]\r\n";
      continue;
    }
    text += "\r\n[" + root + scheme + "]\r\n@=" + registryString("URL:" + scheme) + "\r\n\"URL Protocol\"=\"\"\r\n";
    text += "\r\n[" + root + scheme + "\\shell\\open\\command]\r\n@=" + registryString(command) + "\r\n";
  }
  return text;
}

// Imports a .reg text into the Wine prefix with Windows' own reg.exe.
void importRegistry(const fs::path& file, const std::string& text) {
  writeFile(file, utf16File(text));
  auto child = runner().start(Launch{systemProgram("reg.exe"), {"import", runner().seen(file.string())}, {}, {}});
  child->closeInput();
  auto status = child->wait(60s);
  if (status != std::optional<int>(0))
    throw std::runtime_error("reg.exe import " + file.string() + " failed: " + child->output() + child->errors());
}

}  // namespace

struct Tools::UrlHandlers {
  std::string folder;
  std::set<std::string> schemes;

  void remove(const std::string& scheme) {
    importRegistry(fs::path(folder) / ("url-" + scheme + "-removal.reg"), urlRegistration(scheme, ""));
    schemes.erase(scheme);
  }
  ~UrlHandlers() {
    // Later tests share the prefix; a failure here cannot be reported from a destructor.
    for (auto scheme : std::set<std::string>(schemes)) {
      try {
        remove(scheme);
      } catch (...) {
      }
    }
  }
};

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

void Tools::hang(const std::string& tool, const std::string& lock) {
  rules_[tool].insert(rules_[tool].begin(), Rule{"", "", 0, lock});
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
    for (const auto& r : *rules) {
      nlohmann::json rule = {{"match", r.match}, {"exit", r.exit}, {"file", r.file}};
      if (!r.hold.empty()) rule["hold"] = r.hold;
      list.push_back(rule);
    }
  writeFile(fs::path(folder_) / (tool + ".rules"), list.dump());
}

std::vector<ToolCall> Tools::calls(const std::string& tool) const {
  std::vector<ToolCall> out;
  std::ifstream in(fs::path(folder_) / (tool + ".calls"), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    auto record = nlohmann::json::parse(line);
    out.push_back({record.at("args").get<std::vector<std::string>>(), record.value("gameExe", std::string()),
                   record.value("suiteEnvironment", true)});
  }
  return out;
}

std::vector<ToolCall> Tools::waitCalls(const std::string& tool, std::size_t count,
                                       std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A line is written whole by one write; a partial last line is simply read again later.
    std::vector<ToolCall> out;
    try {
      out = calls(tool);
    } catch (const nlohmann::json::exception&) {
    }
    if (out.size() >= count || std::chrono::steady_clock::now() >= deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string Tools::handleUrls(const std::string& scheme) {
  if (!wine()) {
    // xdg-open may have been cleared by unhandleUrls: give it back its default answer.
    defaults_["xdg-open"] = {{"", "", 0}};
    writeRules("xdg-open");
    return "xdg-open";
  }
  const std::string tool = "url-" + scheme;
  install(tool);
  std::string exe = runner().seen((fs::path(folder_) / programName(tool)).string());
  importRegistry(fs::path(folder_) / (tool + ".reg"), urlRegistration(scheme, "\"" + exe + "\" \"%1\""));
  registrations().schemes.insert(scheme);
  return tool;
}

void Tools::unhandleUrls(const std::string& scheme) {
  if (!wine()) {
    clear("xdg-open");
    return;
  }
  // Also removes what an earlier test may have left registered in the shared prefix.
  registrations().remove(scheme);
}

Tools::UrlHandlers& Tools::registrations() {
  if (!urlHandlers_) {
    urlHandlers_ = std::make_shared<UrlHandlers>();
    urlHandlers_->folder = folder_;
  }
  return *urlHandlers_;
}

std::string Tools::seenFolder() const { return runner().seen(folder_); }

std::map<std::string, std::string> Tools::env() const {
  std::string path = seenFolder();
  if (wine()) path += ";C:\\windows\\system32;C:\\windows";
  return {{"PATH", path}, {"QN_TOOLS", seenFolder()}};
}

}  // namespace qt
