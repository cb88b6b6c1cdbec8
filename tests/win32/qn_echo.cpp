// qn-echo: a child program for the process tests of the Windows build. The first argument picks
// what it does; all text it writes is UTF-8.
//   argv A B ...     writes each following argument, each ended by a null
//   argv0            writes its own argv[0], ended by a null
//   env              writes its whole environment block in order, each entry ended by a null
//   exit N           ends through ExitProcess(N); N may be hexadecimal (0x80000001)
//   sleep MS         sleeps, then ends with 0
//   count N          writes the lines 1 to N
//   out TEXT ERR     writes TEXT to standard output and ERR to standard error; 3 if a write fails
//   stdin            ends with 0 when standard input is empty, 4 when it holds bytes, 5 when unreadable
//   touch PATH TEXT  creates PATH holding TEXT
//   leave MS         starts itself with "sleep MS", handing it its standard output, writes "ok",
//                    and ends with 0 at once: a tool that leaves a child holding the output open
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* text, int length = -1) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  if (length < 0 && !out.empty()) out.pop_back();  // the terminator counted by the call
  return out;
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

int out(const std::string& bytes) { return writeAll(GetStdHandle(STD_OUTPUT_HANDLE), bytes) ? 0 : 3; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::wstring command = argv[1];
  if (command == L"argv") {
    std::string text;
    for (int i = 2; i < argc; ++i) {
      text += utf8(argv[i]);
      text += '\0';
    }
    return out(text);
  }
  if (command == L"argv0") return out(utf8(argv[0]) + '\0');
  if (command == L"env") {
    std::string text;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
      text += utf8(p);
      text += '\0';
    }
    FreeEnvironmentStringsW(block);
    return out(text);
  }
  if (command == L"exit" && argc > 2) ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 0)));
  if (command == L"sleep" && argc > 2) {
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (command == L"count" && argc > 2) {
    unsigned long n = std::wcstoul(argv[2], nullptr, 10);
    std::string text;
    for (unsigned long i = 1; i <= n; ++i) text += std::to_string(i) + "\n";
    return out(text);
  }
  if (command == L"out" && argc > 3) {
    if (out(utf8(argv[2])) != 0) return 3;
    return writeAll(GetStdHandle(STD_ERROR_HANDLE), utf8(argv[3])) ? 0 : 3;
  }
  if (command == L"stdin") {
    char buffer[64];
    DWORD n = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr))
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : 5;
    return n == 0 ? 0 : 4;
  }
  if (command == L"touch" && argc > 3) {
    HANDLE h = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 6;
    bool ok = writeAll(h, utf8(argv[3]));
    CloseHandle(h);
    return ok ? 0 : 3;
  }
  if (command == L"leave" && argc > 2) {
    wchar_t self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 7;
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep " + argv[2];
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) return 7;
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return out("ok");
  }
  return 2;
}
