// Test helper (Windows): holds a file open the way another program that uses it may, until its
// standard input ends.
//
//   qn-file-holder.exe PATH
//
// Opens PATH for reading, sharing reading and writing but not deletion, so that deleting the file
// fails with a sharing violation while it is held; then prints "held" and a line feed. Prints
// "error <code>" and exits 1 when the file cannot be opened.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  if (file == INVALID_HANDLE_VALUE) {
    std::string text = "error " + std::to_string(GetLastError()) + "\n";
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return 1;
  }
  WriteFile(out, "held\n", 5, &written, nullptr);
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
  CloseHandle(file);
  return 0;
}
