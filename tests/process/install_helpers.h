// What the install and rollback suites share: a player's machine with a game folder that already
// holds some of the player's own files, the test archive's manifest, snapshots of folders, and runs
// of the backend child that can watch its file operations (QUENLOR_FAULT_TRACE), make one fail
// (QUENLOR_FAULT) or stop it at one (QUENLOR_PAUSE).
#pragma once

#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "harness.h"

namespace qt {

namespace fs = std::filesystem;

// Linux paths hold UTF-8; std::filesystem takes them as bytes natively.
inline fs::path fsPath(const std::string& path) { return fs::path(path); }

inline std::string readBytes(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fsPath(path).parent_path());
  std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.flush()) << path;
}

inline std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Every file below folder by its "/"-separated relative path: its bytes, or "-> target" for a link.
inline std::map<std::string, std::string> folderFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(fsPath(folder))) return files;
  for (auto it = fs::recursive_directory_iterator(fsPath(folder)); it != fs::recursive_directory_iterator(); ++it) {
    std::string relative = it->path().lexically_relative(fsPath(folder)).generic_string();
    if (it->is_symlink()) {
      files[relative] = "-> " + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      files[relative] = readBytes(it->path().string());
    }
  }
  return files;
}

// The names in the temporary folder that are staging folders of an install.
inline std::vector<std::string> stagingFolders(const Machine& m) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fsPath(m.temp))) {
    std::string name = e.path().filename().string();
    if (name.rfind("quenlor-launcher-", 0) == 0) names.push_back(name);
  }
  return names;
}

struct ManifestEntry {
  std::string path, sha256;
  std::int64_t size = 0;
};

// The entries of the manifest embedded in the test product, written beside the test archive.
inline const std::vector<ManifestEntry>& testManifest() {
  static const std::vector<ManifestEntry> entries = [] {
    std::string path = runner().testArchive;
    path.replace(path.size() - 4, 4, ".json");
    auto document = nlohmann::json::parse(readBytes(path));
    std::vector<ManifestEntry> out;
    for (const auto& f : document.at("files"))
      out.push_back({f.at("path").get<std::string>(), f.at("sha256").get<std::string>(), f.at("size").get<std::int64_t>()});
    return out;
  }();
  return entries;
}

inline std::string expectedConfig(const std::string& user) {
  return "<?xml version=\"1.0\"?>\n<Config>\n\t<Username>" + user + "</Username>\n\t<ServerIP>" QN_SERVER_IP
         "</ServerIP>\n\t<Port>40000</Port>\n</Config>\n";
}

// What the journal must list for a file the install wrote (the generated configuration's own
// digest and size for config.xml).
// The journal's members that say which release it answers for and which launcher wrote it.
inline nlohmann::json journalOf(const nlohmann::json& game, const std::string& status, const nlohmann::json& files,
                                const std::string& version = "4.2") {
  return {{"game", game}, {"status", status}, {"version", version}, {"launcher", QN_VERSION}, {"files", files}};
}

inline nlohmann::json journalEntry(const ManifestEntry& e, const std::string& user) {
  if (e.path == "bin/WitcherOnline/config.xml") {
    std::string config = expectedConfig(user);
    return {{"path", e.path}, {"sha256", sha256Hex(config)}, {"size", config.size()}};
  }
  return {{"path", e.path}, {"sha256", e.sha256}, {"size", e.size}};
}

// The product's separator in the paths it reports.
inline std::string separator() { return runner().name() == "wine" ? "\\" : "/"; }

// A game folder as the product reports it: absolute, links resolved, in the program's own form.
inline std::string reported(const std::string& linuxPath) {
  return runner().seen(fs::canonical(fsPath(linuxPath)).string());
}

// One file operation of the product, as QUENLOR_FAULT_TRACE reports it.
struct FileOp {
  std::string op, path;
  int nth = 0;  // the how-many-th call of op this is, counted from 1 as QUENLOR_FAULT counts
};

struct Answer {
  std::string line;                // the response line ("" when there was none)
  std::vector<FileOp> trace;       // with QUENLOR_FAULT_TRACE
  std::string errors;              // standard error without the trace
  nlohmann::json json() const {
    auto v = nlohmann::json::parse(line, nullptr, false);
    return v.is_object() ? v : nlohmann::json::object();
  }
};

inline std::vector<FileOp> parseTrace(const std::string& errors, std::string* rest) {
  std::vector<FileOp> ops;
  std::map<std::string, int> counts;
  std::istringstream in(errors);
  std::string line;
  const std::string tag = "QUENLOR_FAULT_TRACE ";
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(tag, 0) != 0) {
      if (rest != nullptr) *rest += line + "\n";
      continue;
    }
    std::string body = line.substr(tag.size());
    auto space = body.find(' ');
    FileOp op{body.substr(0, space), body.substr(space + 1)};
    op.nth = ++counts[op.op];
    ops.push_back(op);
  }
  return ops;
}

// Runs `--backend action` of the test product (or program) with the machine's variables and extra
// ones, and returns its answer after checking that it ended with 0.
inline Answer runAction(const Machine& m, const std::string& action, const std::string& request,
                        const std::map<std::string, std::string>& extra = {}, const std::string& program = {}) {
  auto env = m.env;
  for (const auto& [k, v] : extra) env[k] = v;
  auto child = runner().start(Launch{program.empty() ? runner().testProduct : program, {"--backend", action}, env, {}});
  child->write(request);
  child->closeInput();
  Answer answer;
  answer.line = child->readLine(120s).value_or("");
  EXPECT_EQ(child->wait(120s), std::optional<int>(0)) << action;
  answer.trace = parseTrace(child->errors(), &answer.errors);
  return answer;
}

// The busy answer of a child that ran while the operation lock was still held.
inline const std::string kBusyLine = R"({"message":"Outra operação está em execução.","error":true})";

// Starts an action with QUENLOR_PAUSE=pause and returns it once it has stopped there; it goes on
// when its standard input is closed. Fails the test (and returns null) when it never stops there.
inline std::unique_ptr<Child> pausedAt(const Machine& m, const std::string& action, const std::string& request,
                                       const std::string& pause, const std::string& program = {}) {
  auto env = m.env;
  env["QUENLOR_PAUSE"] = pause;
  auto child = runner().start(Launch{program.empty() ? runner().testProduct : program, {"--backend", action}, env, {}});
  child->write(request);
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (child->errors().find("QUENLOR_PAUSE ") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || child->wait(20ms).has_value()) {
      ADD_FAILURE() << "never paused at " << pause << ": " << child->output() << child->errors();
      return nullptr;
    }
  }
  return child;
}

// Kills an action where QUENLOR_PAUSE=pause stops it. Under Wine the kill reaches the product
// through the starter's job, a moment later.
inline void killAt(const Machine& m, const std::string& action, const std::string& request, const std::string& pause,
                   const std::string& program = {}) {
  auto child = pausedAt(m, action, request, pause, program);
  ASSERT_NE(child, nullptr);
  child->kill();
  child->wait(30s);
  EXPECT_EQ(child->output(), "") << "killed before it could answer";
}

// Runs an action, asking again while a killed child's lock is still being given back.
inline Answer runWhenFree(const Machine& m, const std::string& action, const std::string& request,
                          const std::string& program = {}) {
  for (int attempt = 0;; ++attempt) {
    Answer a = runAction(m, action, request, {}, program);
    if (a.line != kBusyLine || attempt == 50) return a;
    std::this_thread::sleep_for(200ms);
  }
}

// Whether the runner's test product has the fault hooks (QUENLOR_FAULT, QUENLOR_PAUSE, the trace).
inline bool faultHooks() { return runner().name() == "wine" || QN_NATIVE_FAULTS; }

// A machine, a game folder that already holds some of the player's own files, and the request
// that installs the test archive into it.
class InstallSuite : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "Geralt_de_Rivia";

  void SetUp() override {
    game = m.gameFolder();
    // The player's own files, among them one in a folder the mod also uses: never touched.
    writeBytes(game + "/bin/x64/outro.dll", "dll do jogador");
    writeBytes(game + "/mods/modOutro/content/blob0.bundle", "mod do jogador");
    before = folderFiles(game);
  }

  std::string installRequest(const std::string& archiveText) const {
    return nlohmann::json{{"game", runner().seen(game)}, {"archive", archiveText}, {"user", kUser}, {"confirm", true}}
        .dump();
  }
  std::string installRequest() const { return installRequest(runner().seen(runner().testArchive)); }
  std::string rollbackRequest() const { return m.request(game, "", "", false); }

  // The journal's content, or null when there is none.
  nlohmann::json journal() const {
    if (!fs::exists(fsPath(m.journal))) return nullptr;
    return nlohmann::json::parse(readBytes(m.journal), nullptr, false);
  }

  // The files below the game folder that were not there before the install.
  std::map<std::string, std::string> added() const {
    auto now = folderFiles(game);
    for (const auto& [path, bytes] : before) now.erase(path);
    return now;
  }

  // Fails the test unless the player's own files are all there, unchanged.
  void expectPlayersFilesUntouched(const std::string& when) const {
    auto now = folderFiles(game);
    for (const auto& [path, bytes] : before) {
      auto it = now.find(path);
      EXPECT_TRUE(it != now.end() && it->second == bytes) << when << ": " << path;
    }
  }

  Machine m;
  std::string game;
  std::map<std::string, std::string> before;
};

}  // namespace qt
