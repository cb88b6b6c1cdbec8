// Stand-ins for the programs the launcher runs from PATH: reg.exe, tasklist.exe, powershell.exe
// and, natively, xdg-open (the shell's "open"). One folder holds a copy of qn-tool under each
// name; every run records its arguments and answers by the rules the test sets.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qt {

// One recorded run of a stand-in.
struct ToolCall {
  std::vector<std::string> args;
  std::string gameExe;  // QUENLOR_GAME_EXE as the tool saw it, empty when unset
  // Whether it ran with the suite's environment (QN_TOOLS set), as a child of the launcher does;
  // a handler the desktop's shell starts runs with the shell's.
  bool suiteEnvironment = true;
};

class Tools {
 public:
  // A fresh folder with the stand-ins and the default answers: tasklist.exe lists no game (the
  // informational no-match line, exit 0), powershell.exe prints "4.04" and CR LF, xdg-open ends
  // with 0, reg.exe fails (exit 1) for every query.
  Tools();

  // Makes tool ("reg", "tasklist", "powershell", "xdg-open", or any other name installed with
  // install()) answer runs whose arguments, joined by spaces, contain match: output on standard
  // output (raw bytes) and that exit status. Rules added here are tried in the order added,
  // before the default answers.
  void answer(const std::string& tool, const std::string& match, int exit, const std::string& output);
  // Makes every run of tool take the named lock (entry/locks.h) and then hang for up to five
  // minutes holding it, so that a test can see whether the tool is still running; before the
  // other rules.
  void hang(const std::string& tool, const std::string& lock);
  // Drops every rule of a tool, the default included: it then fails every run with exit 1.
  void clear(const std::string& tool);
  // Removes a tool's program, so that starting it fails; install() puts it back.
  void remove(const std::string& tool);
  // Copies the stand-in into the folder as <tool>.exe (natively xdg-open keeps its bare name).
  void install(const std::string& tool);

  // The runs of a tool so far, in order.
  std::vector<ToolCall> calls(const std::string& tool) const;
  // The runs of a tool once there are at least count of them, or all there are when limit passes
  // first. For programs the launcher does not wait for (a URL handler started by the shell).
  std::vector<ToolCall> waitCalls(const std::string& tool, std::size_t count, std::chrono::milliseconds limit) const;

  // Makes the shell's "open" of a link of scheme (steam://...) reach a stand-in, and returns the
  // tool name whose calls() are the links it was handed (the link is the one argument). Natively
  // that is xdg-open, which the shell substitute runs for every link and waits for. Under Wine a
  // copy of the stand-in, url-<scheme>.exe, is registered in the prefix as the scheme's handler
  // ("URL Protocol", shell\open\command = "<exe>" "%1") under HKCU\Software\Classes, where a
  // per-user client registers on Windows, and under HKCR, since Wine 8 does not read the former;
  // the shell starts it without waiting (see waitCalls), and it inherits the launcher's QN_TOOLS.
  // The registration lasts until unhandleUrls or until the last copy of this object ends.
  std::string handleUrls(const std::string& scheme);
  // Leaves links of scheme without a handler, so that the shell refuses them (result 31).
  // Natively xdg-open then fails every run (exit 1), whatever the scheme.
  void unhandleUrls(const std::string& scheme);

  // Variables for Launch::set: PATH naming the folder first (under Wine followed by Windows'
  // own folders) and QN_TOOLS, the folder as the program sees it.
  std::map<std::string, std::string> env() const;

  // The folder (Linux path) and as the program sees it.
  const std::string& folder() const { return folder_; }
  std::string seenFolder() const;

 private:
  struct Rule {
    std::string match, file;
    int exit;
    std::string hold;  // a lock to take and hang with, or empty
  };
  void writeRules(const std::string& tool);
  std::string folder_;
  std::map<std::string, std::vector<Rule>> rules_, defaults_;
  int files_ = 0;
  // Schemes registered in the Wine prefix, unregistered when the last copy of the Tools ends.
  struct UrlHandlers;
  std::shared_ptr<UrlHandlers> urlHandlers_;
  UrlHandlers& registrations();
};

}  // namespace qt
