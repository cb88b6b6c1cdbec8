// One harness for every process-level suite: a case says what to run and what to expect, and the
// runner decides how — the native executable directly, or the Windows executable under Wine with
// its environment set from inside Windows and its paths seen through drive Z:.
#pragma once

#include <filesystem>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qt {

using namespace std::chrono_literals;

struct Launch {
  std::string program;  // Linux path of the executable; the runner's product when empty
  std::vector<std::string> args;
  // Variables added (values as the program sees them); under Wine, WINE* variables also reach Wine.
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;          // variables removed
  std::string folder;  // the program's current folder (Linux path); the test's own when empty
};

// A running program with its standard input, output and error connected to the test.
class Child {
 public:
  virtual ~Child();
  // Sends bytes to the program's standard input.
  void write(const std::string& bytes);
  // Closes the program's standard input.
  void closeInput();
  // The next line of standard output (without its line feed), or nullopt at its end or on time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = 20s);
  // The exit status, or nullopt when the program is still running after the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = 20s);
  // Kills the program at once (SIGKILL to the process the test started).
  void kill();
  // Everything written to standard output and error so far.
  std::string output();
  std::string errors();

  struct State;
  // Shared with the stream readers, which may outlive the child: a daemon it started (wineserver,
  // services.exe) can keep the pipes open long after the child itself has ended.
  std::shared_ptr<State> state;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual std::string name() const = 0;
  // Starts a program; the product (QUENLOR-Launcher) unless launch.program says otherwise.
  virtual std::unique_ptr<Child> start(const Launch& launch) = 0;
  // A Linux path as the program sees it (Z:\... under Wine).
  virtual std::string seen(const std::string& linuxPath) const = 0;
  // The text of the "QUENLOR Launcher" message box the child shows, after closing it; nullopt when
  // none appeared within the limit. Natively the box is the line the program writes to stderr.
  virtual std::optional<std::string> messageBox(Child& child, std::chrono::milliseconds limit = 20s) = 0;

  // The product, the lock-holder helper (Linux paths), and the executable's file name.
  std::string product;
  std::string lockHolder;
  // The product built with the tiny test archive's manifest embedded, and that archive (Linux paths).
  std::string testProduct;
  std::string testArchive;
  // The same for the next release (4.3: files changed, one dropped, two added), whose manifest
  // carries the tiny archive's release as an earlier one (empty when the suite's variables lack them).
  std::string nextProduct;
  std::string nextArchive;
  // The stand-in for console tools and URL handlers (Linux path; see tools.h).
  std::string toolStandIn;
  // The stand-in for powershell.exe (Linux path). Every runner puts it where the product looks for
  // PowerShell: natively below a SystemRoot folder that every start sets, under Wine over the
  // prefix's own powershell.exe. Without a QN_STANDIN variable it ends at once with 0.
  std::string powershell;
  // Puts a folder in place of the installed stand-in, so that starting PowerShell fails (Wine gives
  // every process its own SystemRoot, so the path cannot be pointed elsewhere), or puts the
  // stand-in back.
  void blockPowerShell(bool blocked);
  // Linux path of the installed powershell.exe.
  std::string installedPowerShell;
  // A fresh folder for this run, removed at the end.
  std::string root;
  // Under Wine, the folder (Linux path) that the prefix knows as drive D: from its first start;
  // empty natively. A drive linked in later opens, but PowerShell does not list it.
  std::string driveD;
};

// The runner named by QN_RUNNER ("native" or "wine"), set up once for the whole test program.
Runner& runner();

// A new empty folder below the runner's root.
std::string freshFolder(const std::string& name);
// Copies the product to folder/name and returns the copy's Linux path.
std::string copyProduct(const std::string& folder, const std::string& name);

// Runs a Linux program to its end with the test program's own environment and returns its
// standard output; throws when it cannot start, exits non-zero or outlasts the limit.
std::string runHere(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 120s);
// Linux path of one of Windows' own programs (reg.exe) in the Wine runner's prefix, for
// Runner::start; throws on the native runner, which has none.
std::string systemProgram(const std::string& name);
// The whole content of a file, empty when it cannot be read.
std::string readText(const std::filesystem::path& p);
// A text's lines, each without its line end (LF or CR LF).
std::vector<std::string> lines(const std::string& text);

}  // namespace qt
