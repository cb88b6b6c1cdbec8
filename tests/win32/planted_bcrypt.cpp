// Test helper (Windows): a bcrypt.dll as someone could save it beside a downloaded program. When
// any process loads it, it writes "bcrypt-planted-loaded.txt" beside itself, so a suite can tell
// whether the program took it instead of the system's own. It exports BCryptGenRandom (always
// failing), enough for qn-imports-bcrypt.exe to load it.
#include <windows.h>

#include <string>

extern "C" __declspec(dllexport) LONG WINAPI BCryptGenRandom(void*, unsigned char*, unsigned long, unsigned long) {
  return static_cast<LONG>(0xC00000BBL);  // STATUS_NOT_SUPPORTED
}

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return TRUE;
  std::wstring marker(path, n);
  marker.resize(marker.find_last_of(L'\\') + 1);
  marker += L"bcrypt-planted-loaded.txt";
  HANDLE h = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(h, "loaded\r\n", 8, &written, nullptr);
    CloseHandle(h);
  }
  return TRUE;
}
