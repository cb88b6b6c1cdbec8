// Test helper (Windows): starts a program with a prepared environment and the helper's own
// standard handles.
//
//   qn-starter.exe [--set NAME=VALUE]... [--unset NAME]... -- PROGRAM [ARG]...
//
// Wine gives the first Windows process its own values of LOCALAPPDATA, APPDATA, PATH and friends,
// whatever the Unix environment says, so the process suites set them here, inside Windows, and the
// child inherits them. The child runs in a job that dies with this helper: killing the helper from
// Linux ends the child as TerminateProcess would. Only the child: what it starts itself breaks away
// silently, since the launcher hands work to processes that outlive it (the installed launcher it
// opens, the uninstall UI) and a job that took those down with the helper would hide exactly that.
// The helper exits with the child's exit code.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/text.h"

static std::wstring wide(const std::string& s) {
  std::u16string u = qn::utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

static std::string narrow(const wchar_t* s) {
  std::wstring w(s);
  return qn::utf16ToUtf8(std::u16string(w.begin(), w.end()));
}

int wmain(int argc, wchar_t** argv) {
  int i = 1;
  for (; i < argc; ++i) {
    std::wstring a = argv[i];
    if (a == L"--") {
      ++i;
      break;
    }
    if (a == L"--set" && i + 1 < argc) {
      std::wstring kv = argv[++i];
      auto eq = kv.find(L'=');
      if (eq == std::wstring::npos) return 120;
      SetEnvironmentVariableW(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
    } else if (a == L"--unset" && i + 1 < argc) {
      SetEnvironmentVariableW(argv[++i], nullptr);
    } else {
      return 121;
    }
  }
  if (i >= argc) return 122;

  std::vector<std::string> args;
  for (int j = i + 1; j < argc; ++j) args.push_back(narrow(argv[j]));
  std::wstring commandLine = wide(qn::windowsCommandLine(narrow(argv[i]), args));

  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
    if (h != nullptr && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(argv[i], commandLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                      &si, &pi))
    return 123;
  AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
