// Windows side of the locks, message box, shell, window questions, environment and process facts.
#include <windows.h>
#include <exdisp.h>
#include <servprov.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlobj.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

namespace {

// A COM interface pointer, released on every way out.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  T** put() { return &p_; }
  void** putVoid() { return reinterpret_cast<void**>(&p_); }
  T* operator->() const { return p_; }

 private:
  T* p_ = nullptr;
};

// A VARIANT, cleared (its string freed) on every way out.
struct Variant {
  VARIANT v;
  Variant() { VariantInit(&v); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&v); }
};

// COM on the calling thread for as long as it lives; declared before every interface pointer, so
// that they are released before COM is.
class ComApartment {
 public:
  ComApartment() : ok_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (ok_) CoUninitialize();
  }

 private:
  bool ok_;
};

// What the desktop's shell answered: whether the request reached its Shell.Application, and the
// HRESULT of the step that ended the way (S_OK: the shell took the request).
struct ShellAnswer {
  bool reached = false;
  HRESULT result = E_FAIL;
};

// Asks the desktop's shell to open target. The way there is the one Windows offers for handing
// work to the shell from another process: the desktop window among the shell's windows, its
// browser's active view, and that view's Shell.Application, whose ShellExecute runs inside
// Explorer. Runs on a thread of its own, which it sets up for COM.
ShellAnswer askDesktopShell(const std::wstring& target) {
  ComApartment apartment;
  ComPtr<IShellWindows> windows;
  HRESULT hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows, windows.putVoid());
  if (FAILED(hr)) return {false, hr};
  Variant desktopFolder, none;
  desktopFolder.v.vt = VT_I4;
  desktopFolder.v.lVal = CSIDL_DESKTOP;
  long window = 0;
  ComPtr<IDispatch> desktop;
  hr = windows->FindWindowSW(&desktopFolder.v, &none.v, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH, desktop.put());
  // S_FALSE: the shell runs without a desktop window.
  if (hr != S_OK) return {false, FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_NOT_FOUND)};
  ComPtr<IServiceProvider> services;
  if (hr = desktop->QueryInterface(IID_IServiceProvider, services.putVoid()); FAILED(hr)) return {false, hr};
  ComPtr<IShellBrowser> browser;
  if (hr = services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.putVoid()); FAILED(hr))
    return {false, hr};
  ComPtr<IShellView> view;
  if (hr = browser->QueryActiveShellView(view.put()); FAILED(hr)) return {false, hr};
  ComPtr<IDispatch> background;
  if (hr = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.putVoid()); FAILED(hr)) return {false, hr};
  ComPtr<IShellFolderViewDual> folderView;
  if (hr = background->QueryInterface(IID_IShellFolderViewDual, folderView.putVoid()); FAILED(hr)) return {false, hr};
  ComPtr<IDispatch> application;
  if (hr = folderView->get_Application(application.put()); FAILED(hr)) return {false, hr};
  ComPtr<IShellDispatch2> shell;
  if (hr = application->QueryInterface(IID_IShellDispatch2, shell.putVoid()); FAILED(hr)) return {false, hr};

  Variant file, verb, show;
  file.v.vt = VT_BSTR;
  file.v.bstrVal = SysAllocString(target.c_str());
  verb.v.vt = VT_BSTR;
  verb.v.bstrVal = SysAllocString(L"open");
  show.v.vt = VT_I4;
  show.v.lVal = SW_SHOWNORMAL;
  if (file.v.bstrVal == nullptr || verb.v.bstrVal == nullptr) return {false, E_OUTOFMEMORY};
  return {true, shell->ShellExecute(file.v.bstrVal, none.v, none.v, verb.v, show.v)};
}

// The scheme of a link ("steam" of "steam://..."): a letter, then letters, digits, "+", "-" or
// ".", then ":". One letter is a drive ("C:\..."), not a scheme.
std::optional<std::wstring> linkScheme(const std::wstring& target) {
  auto colon = target.find(L':');
  if (colon == std::wstring::npos || colon < 2) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    wchar_t c = target[i];
    bool letter = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
    bool other = (c >= L'0' && c <= L'9') || c == L'+' || c == L'-' || c == L'.';
    if (!letter && !(i > 0 && other)) return std::nullopt;
  }
  return target.substr(0, colon);
}

// The error of a step on the way to the desktop's shell, ended as a sentence, since the system's
// texts end with or without a period.
Error desktopShellError(std::string_view context, HRESULT result) {
  Error error = detail::systemError(context, static_cast<std::uint32_t>(result));
  return error.text().ends_with('.') ? error : error.wrapped("", ".");
}

// How long the desktop's shell has to take a request: Explorer answers at once unless it hangs.
constexpr std::chrono::seconds kDesktopShellLimit{20};

}  // namespace

Expected<std::intptr_t> shellOpenAsDesktopUser(const std::string& target) {
  const std::wstring wideTarget = wide(target);
  // The shell's answer does not tell a missing handler apart, and Explorer would ask the user to
  // pick a program: a link whose scheme has no open command gets the shell's own "no association"
  // here. This only reads the classes; the program they name is started by the shell, as the user.
  if (auto scheme = linkScheme(wideTarget)) {
    HKEY key = nullptr;
    std::wstring command = *scheme + L"\\shell\\open\\command";
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, command.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
      return SE_ERR_NOASSOC;
    RegCloseKey(key);
  }

  // Explorer is another process: a hung one would hold the call for ever, so the call runs on a
  // thread of its own and is waited for a bounded time. A thread left waiting ends with the backend.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<ShellAnswer> answer;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, wideTarget] {
      ShellAnswer answer = askDesktopShell(wideTarget);
      std::lock_guard lock(shared->mutex);
      shared->answer = answer;
      shared->done.notify_one();
    }).detach();
  } catch (const std::system_error&) {
    return fail(ErrorKind::other, "Não foi possível pedir a abertura à área de trabalho do Windows: o sistema "
                                  "recusou uma nova linha de execução.");
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_for(lock, kDesktopShellLimit, [&] { return shared->answer.has_value(); }))
    return fail(ErrorKind::other, "A área de trabalho do Windows não respondeu em " +
                                      std::to_string(kDesktopShellLimit.count()) + " segundos ao pedido de abertura.");
  const ShellAnswer answer = *shared->answer;
  if (!answer.reached)
    return fail(desktopShellError("A área de trabalho do Windows não atendeu ao pedido de abertura", answer.result));
  if (answer.result == S_OK) return 33;
  if (FAILED(answer.result))
    return fail(desktopShellError("A área de trabalho do Windows não abriu o destino", answer.result));
  return fail(ErrorKind::other, "A área de trabalho do Windows não abriu o destino.");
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
  // SW_SHOW leaves a minimised window on the taskbar; a window brought forward must be seen.
  ShowWindowAsync(toWindow(window), IsIconic(toWindow(window)) ? SW_RESTORE : SW_SHOW);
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
