// Test helper (Windows): waits until the desktop's shell answers, then keeps it up, for the suites.
//
//   qn-desktop-shell.exe LIMIT_MS
//
// An elevated launcher hands the links it opens to the desktop's shell (Explorer's
// Shell.Application), and under Wine every process runs elevated. Wine's explorer starts with the
// first program that uses the desktop, with that program's environment, serves the shell's windows
// a moment later (never in the session that made the prefix: the suites end that one first), and
// ends a few seconds after the last program using the desktop. So this prints "ready" once the
// shell answers and then stays, holding the desktop, until its standard input ends: one explorer,
// with the environment the suite gave this helper, for as long as the suite keeps the input open.
// Exit 0 then, 1 when the shell did not answer within LIMIT_MS.
#include <windows.h>
#include <exdisp.h>
#include <shlobj.h>

#include <cstdio>
#include <cwchar>

namespace {

// Whether the shell's windows list a desktop window now.
bool desktopAnswers() {
  IShellWindows* windows = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                              reinterpret_cast<void**>(&windows))))
    return false;
  VARIANT folder, none;
  VariantInit(&folder);
  VariantInit(&none);
  folder.vt = VT_I4;
  folder.lVal = CSIDL_DESKTOP;
  long window = 0;
  IDispatch* desktop = nullptr;
  HRESULT hr = windows->FindWindowSW(&folder, &none, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH, &desktop);
  if (desktop != nullptr) desktop->Release();
  windows->Release();
  return hr == S_OK;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 120;
  const ULONGLONG deadline = GetTickCount64() + std::wcstoul(argv[1], nullptr, 10);
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  while (!desktopAnswers()) {
    if (GetTickCount64() >= deadline) return 1;
    Sleep(100);
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  char buffer[256];
  DWORD n = 0;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  while (input != nullptr && input != INVALID_HANDLE_VALUE && ReadFile(input, buffer, sizeof buffer, &n, nullptr) && n > 0) {
  }
  return 0;
}
