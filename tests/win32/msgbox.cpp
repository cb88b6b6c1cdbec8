// Test helper (Windows): finds the "QUENLOR Launcher" message box, prints its text as UTF-8 with a
// line feed, and presses OK.
//
//   qn-msgbox.exe [TIMEOUT_MS]
//
// Exits 0 after pressing OK, 1 when no box appeared within the time limit (default 20 s).
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/text.h"

static BOOL CALLBACK findBox(HWND window, LPARAM found) {
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  wchar_t cls[64] = {};
  GetClassNameW(window, cls, 64);
  // The dialog class of MessageBoxW is "#32770"; its caption is the one the launcher gives.
  if (std::wstring(title) == L"QUENLOR Launcher" && std::wstring(cls) == L"#32770" && IsWindowVisible(window)) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

int wmain(int argc, wchar_t** argv) {
  DWORD limit = argc > 1 ? wcstoul(argv[1], nullptr, 10) : 20000;
  DWORD start = GetTickCount();
  for (;;) {
    HWND box = nullptr;
    EnumWindows(findBox, reinterpret_cast<LPARAM>(&box));
    if (box != nullptr) {
      // The message text is the static control with id 0xFFFF.
      HWND text = GetDlgItem(box, 0xFFFF);
      wchar_t buffer[4096] = {};
      if (text != nullptr) GetWindowTextW(text, buffer, 4096);
      std::wstring w(buffer);
      std::string line = qn::utf16ToUtf8(std::u16string(w.begin(), w.end())) + "\n";
      DWORD written = 0;
      WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
      SendMessageW(box, WM_COMMAND, IDOK, 0);
      return 0;
    }
    if (GetTickCount() - start > limit) return 1;
    Sleep(50);
  }
}
