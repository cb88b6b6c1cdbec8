// Windows side of the locks, message box, shell, window questions, environment and process facts.
#include <windows.h>
#include <shellapi.h>

#include <memory>

#include "platform/internal.h"
#include "platform/platform.h"

namespace qn {

using detail::narrow;
using detail::wide;

// ---------------------------------------------------------------------------------------------
// Named locks


void NamedMutex::close() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNone)));
}

Expected<NamedMutex> createNamedMutex(const std::string& name) {
  // Not owned: holding the handle is the lock, so no thread affinity and no abandonment.
  HANDLE h = CreateMutexW(nullptr, FALSE, wide(name).c_str());
  if (h == nullptr) return fail(detail::lastError(detail::cannot("criar a trava", name)));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return fail(ErrorKind::alreadyOpen, "A trava " + name + " já existe.", ERROR_ALREADY_EXISTS);
  }
  return NamedMutex(reinterpret_cast<std::intptr_t>(h));
}

// ---------------------------------------------------------------------------------------------
// Message box, shell, windows

void messageBox(std::string_view text) {
  MessageBoxW(nullptr, wide(text).c_str(), L"QUENLOR Launcher", MB_OK | MB_ICONERROR);
}

std::intptr_t shellExecute(const std::string& verb, const std::string& file, const std::string& parameters) {
  std::wstring params = wide(parameters);
  HINSTANCE r = ShellExecuteW(nullptr, wide(verb).c_str(), wide(file).c_str(),
                              params.empty() ? nullptr : params.c_str(), nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<std::intptr_t>(r);
}

static HWND toWindow(std::uint64_t window) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
}

std::uint32_t windowOwner(std::uint64_t window) {
  DWORD pid = 0;
  if (GetWindowThreadProcessId(toWindow(window), &pid) == 0) return 0;
  return pid;
}

bool windowVisible(std::uint64_t window) { return IsWindowVisible(toWindow(window)) != 0; }

void showWindow(std::uint64_t window) {
  ShowWindowAsync(toWindow(window), SW_SHOW);
  SetForegroundWindow(toWindow(window));
}

// ---------------------------------------------------------------------------------------------
// Environment and process facts

std::optional<std::string> environment(const std::string& name) {
  std::wstring wname = wide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    // 0 is both "unset" and "set to the empty text"; only the last error tells them apart.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

void setEnvironment(const std::string& name, const std::optional<std::string>& value) {
  SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}

Expected<std::string> ownExecutablePath() {
  // The path may exceed MAX_PATH; grow until it fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(detail::lastError("Não foi possível obter o caminho do executável"));
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    if (buffer.size() >= 32768)
      return fail(detail::systemError("Não foi possível obter o caminho do executável", ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

std::uint32_t ownProcessId() { return GetCurrentProcessId(); }

Expected<std::string> systemFolder() {
  wchar_t buffer[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return fail(detail::lastError("Não foi possível obter a pasta do sistema"));
  return narrow(std::wstring_view(buffer, n));
}

void hardenDllSearch() {
  // The setup copy runs from the user's Downloads folder: a DLL planted beside it must never load.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

bool runningElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  struct Closer {
    void operator()(void* h) const { CloseHandle(h); }
  };
  std::unique_ptr<void, Closer> owned(token);
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated != 0;
}

unsigned consoleCodePage() {
  // The launcher's manifest makes this process's own code pages UTF-8, so GetOEMCP() answers 65001
  // here whatever the system uses. Console tools write redirected output in the system's active
  // OEM code page: the one Windows keeps under Nls\CodePage, which "Use Unicode UTF-8 for worldwide
  // language support" sets to 65001 while the locale's default stays 850 on a Brazilian Windows.
  wchar_t value[16] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", L"OEMCP",
                   RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS) {
    unsigned codePage = 0;
    bool digits = value[0] != L'\0';
    for (const wchar_t* c = value; *c != L'\0' && digits; ++c) {
      digits = *c >= L'0' && *c <= L'9' && codePage <= 65535;
      codePage = codePage * 10 + static_cast<unsigned>(*c - L'0');
    }
    if (digits && codePage > 0 && codePage <= 65535) return codePage;
  }
  // No readable value: the OEM code page of the system locale, which the locale data tells
  // independently of the manifest.
  DWORD codePage = 0;
  if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTCODEPAGE | LOCALE_RETURN_NUMBER,
                     reinterpret_cast<LPWSTR>(&codePage), sizeof(codePage) / sizeof(wchar_t)) != 0 &&
      codePage != 0)
    return codePage;
  return GetOEMCP();
}

}  // namespace qn
