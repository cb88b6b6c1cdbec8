// Test helper (Windows): the application host of PowerShell 7 for the UI suites under Wine, put in
// the prefix as System32\WindowsPowerShell\v1.0\powershell.exe beside PowerShell's own pwsh.dll.
//
// It does what PowerShell's own host (pwsh.exe) does — hands its command line to the .NET host
// (hostfxr) to run pwsh.dll in this same process — after one step Windows does by itself: a
// console program started with CREATE_NO_WINDOW gets a console without a window. Wine 8 gives it
// none, and PowerShell, finding no console ("CONOUT$" cannot be opened), ends with exit code 0
// before running anything. So the host first makes a hidden console and keeps the standard
// handles it was started with (the launcher's run log). The window, the script and the exit code
// are PowerShell's own; the process is the one the launcher started.
//
// Started by the launcher, pwsh.exe itself runs too (tried with its run log as output); the
// suites' own starts of the script, straight from a helper, are what need this host.
#include <windows.h>

#include <string>

namespace {

using MainStartupInfo = int(__cdecl*)(int argc, const wchar_t** argv, const wchar_t* hostPath,
                                      const wchar_t* dotnetRoot, const wchar_t* appPath);

std::wstring folderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\') + 1); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    // Wine may count the process as attached to a console that has no screen buffer: leave it.
    FreeConsole();
    if (AllocConsole()) {
      if (HWND console = GetConsoleWindow()) ShowWindow(console, SW_HIDE);
      // AllocConsole points the standard handles at the new console; the caller's output and
      // error stay (the run log). Input stays the console's: PowerShell under Wine ends at
      // once, as without a console, when its input is the NUL device the launcher gives.
      (void)in;
      SetStdHandle(STD_OUTPUT_HANDLE, out);
      SetStdHandle(STD_ERROR_HANDLE, err);
    }
  }
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 140;
  std::wstring host(self, n);
  wchar_t programFiles[MAX_PATH];
  DWORD pf = GetEnvironmentVariableW(L"ProgramW6432", programFiles, MAX_PATH);
  if (pf == 0 || pf >= MAX_PATH) pf = GetEnvironmentVariableW(L"ProgramFiles", programFiles, MAX_PATH);
  if (pf == 0 || pf >= MAX_PATH) return 141;
  std::wstring root = std::wstring(programFiles, pf) + L"\\dotnet\\";
  // The runtime's one host resolver, at the place tools/install-winps puts it.
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((root + L"host\\fxr\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 142;
  std::wstring version;
  do {
    if (found.cFileName[0] != L'.') version = found.cFileName;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  HMODULE fxr = LoadLibraryExW((root + L"host\\fxr\\" + version + L"\\hostfxr.dll").c_str(), nullptr,
                               LOAD_WITH_ALTERED_SEARCH_PATH);
  if (fxr == nullptr) return 143;
  auto run = reinterpret_cast<MainStartupInfo>(reinterpret_cast<void*>(GetProcAddress(fxr, "hostfxr_main_startupinfo")));
  if (run == nullptr) return 144;
  std::wstring app = folderOf(host) + L"pwsh.dll";
  return run(argc, const_cast<const wchar_t**>(argv), host.c_str(), root.c_str(), app.c_str());
}
