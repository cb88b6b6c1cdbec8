// qn-console-tool: stands in for console tools of Windows (tasklist.exe, powershell.exe) in the
// unit tests of the Windows build; the tests copy it under the tool's name into a folder they put
// on PATH.
// Driven by variables so that every name it is copied to behaves alike:
//   QN_TOOL_ARGS      a file it creates with each of its arguments, UTF-8, each ended by a null
//   QN_TOOL_OUTPUT    a file whose bytes it copies to standard output unchanged
//   QN_TOOL_ECHO_EXE  when set, writes QUENLOR_GAME_EXE (UTF-8) and CR LF to standard output
//   QN_TOOL_EXIT      its exit code (decimal), 0 when unset
// It ends with 9 when one of its own reads or writes fails.
#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  if (!out.empty()) out.pop_back();  // the terminator counted by the call
  return out;
}

std::optional<std::wstring> variable(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

bool writeAll(HANDLE h, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr)) return false;
    done += n;
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (auto path = variable(L"QN_TOOL_ARGS")) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
      text += utf8(argv[i]);
      text += '\0';
    }
    HANDLE h = CreateFileW(path->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 9;
    bool ok = writeAll(h, text);
    CloseHandle(h);
    if (!ok) return 9;
  }
  if (auto path = variable(L"QN_TOOL_OUTPUT")) {
    HANDLE h = CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 9;
    std::string bytes;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
    CloseHandle(h);
    if (!writeAll(out, bytes)) return 9;
  }
  if (variable(L"QN_TOOL_ECHO_EXE")) {
    auto exe = variable(L"QUENLOR_GAME_EXE");
    if (!writeAll(out, (exe ? utf8(exe->c_str()) : std::string()) + "\r\n")) return 9;
  }
  auto code = variable(L"QN_TOOL_EXIT");
  return code ? static_cast<int>(std::wcstoul(code->c_str(), nullptr, 10)) : 0;
}
