// Test helper (Windows): a GUI program that imports bcrypt.dll statically, as the launcher once
// did. tools/check-windows-exe must refuse it, and the suites run it beside a planted bcrypt.dll to
// show that such an import loads the planted copy. Exits with 0 when bcrypt.dll answered at all.
#include <windows.h>
#include <bcrypt.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  unsigned char bytes[4];
  NTSTATUS status = BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  (void)status;
  return 0;
}
