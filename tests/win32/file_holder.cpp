// Test helper (Windows): holds a file open the way another program that uses it may, until its
// standard input ends, or for a while (an antivirus scanner looking at a new file).
//
//   qn-file-holder.exe [--exclusive] PATH [MILLISECONDS]
//
// Opens PATH for reading, sharing reading and writing but not deletion, so that deleting the file
// fails with a sharing violation while it is held (with --exclusive sharing nothing, so that even
// reading it does, as a scanner's brief look may); then prints "held" and a line feed. Prints
// "error <code>" and exits 1 when the file cannot be opened. With MILLISECONDS it lets the file go
// after that long and exits 0 without waiting for its input.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  const bool exclusive = argc > 1 && std::wcscmp(argv[1], L"--exclusive") == 0;
  if (exclusive) {
    --argc;
    ++argv;
  }
  if (argc != 2 && argc != 3) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  if (file == INVALID_HANDLE_VALUE) {
    std::string text = "error " + std::to_string(GetLastError()) + "\n";
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return 1;
  }
  WriteFile(out, "held\n", 5, &written, nullptr);
  if (argc == 3) {
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    CloseHandle(file);
    return 0;
  }
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
  CloseHandle(file);
  return 0;
}
