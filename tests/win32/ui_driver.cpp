// Test helper (Windows): drives another process's window the way a user's input arrives, for the
// suites that run the real UI script under Wine. One helper serves a whole test: it reads commands
// from standard input, one a line, fields separated by tabs, and answers each with zero or more
// lines and then "ok" or "error <why>" (UTF-8, line feeds).
//
//   window TITLE TIMEOUT_MS       waits for a visible top-level window of that title (not a
//                                 message box); answers "HWND X Y CLIENT_W CLIENT_H", where X, Y
//                                 is the client area's top left corner on the screen
//   controls HWND                 one line per direct child, in the window's own order (the order
//                                 Windows Forms added them): CLASS STYLE X Y W H VISIBLE ENABLED
//                                 FONT_PX TEXT, bounds in the parent's client coordinates, FONT_PX
//                                 the font's cell height in pixels (0 when unknown); in TEXT a
//                                 backslash comes doubled, line breaks and tabs as \r, \n and \t
//   text HWND INDEX               the text of child INDEX (read-only boxes included)
//   settext HWND INDEX TEXT       replaces the text of child INDEX, as typing would (WM_SETTEXT)
//   click HWND INDEX              clicks child INDEX through the control's own click path (BM_CLICK:
//                                 the button presses and releases itself, so the script's Click
//                                 handler runs as for a mouse click); does not wait for the handler
//   state HWND INDEX enabled|disabled TIMEOUT_MS
//                                 waits until child INDEX is in that state
//   close HWND                    asks the window to close (WM_CLOSE, as the close box does)
//   gone HWND TIMEOUT_MS          waits until the window no longer exists
//   box CAPTION TIMEOUT_MS BUTTON waits for a message box of that caption and presses BUTTON (Sim,
//                                 Não, OK, or "none" to leave it open); answers "icon=KIND",
//                                 "buttons=..." and the message text; KIND is error, warning,
//                                 information (blue icons) or none
//   nobox CAPTION MS              fails if a message box of that caption appears within MS
//   dialog TIMEOUT_MS             waits for any other dialog of the process (#32770 without the
//                                 message box's text control); answers its HWND and caption
//   setdlgtext HWND ID TEXT       sets the text of control ID of a dialog
//   dlgcommand HWND ID            presses button ID of a dialog (IDOK = 1, IDCANCEL = 2)
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/text.h"

namespace {

std::wstring wide(const std::string& s) {
  std::u16string u = qn::utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(const std::wstring& w) { return qn::utf16ToUtf8(std::u16string(w.begin(), w.end())); }

void say(const std::string& line) {
  std::string l = line + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), l.data(), static_cast<DWORD>(l.size()), &written, nullptr);
}

std::wstring windowText(HWND w) {
  // WM_GETTEXT through a timeout, so that a hung window cannot hang the helper.
  std::vector<wchar_t> buffer(65536);
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutW(w, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()), SMTO_ABORTIFHUNG,
                           5000, &got))
    return L"";
  return std::wstring(buffer.data(), got);
}

std::wstring className(HWND w) {
  wchar_t cls[256] = {};
  GetClassNameW(w, cls, 256);
  return cls;
}

std::string escaped(const std::wstring& text) {
  std::string out;
  for (char c : narrow(text)) {
    if (c == '\\') out += "\\\\";
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

std::vector<HWND> children(HWND parent) {
  std::vector<HWND> out;
  for (HWND c = GetWindow(parent, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) out.push_back(c);
  return out;
}

HWND parseHandle(const std::string& s) {
  return reinterpret_cast<HWND>(static_cast<ULONG_PTR>(std::strtoull(s.c_str(), nullptr, 10)));
}

template <typename F>
bool waitFor(DWORD limitMs, F&& ready) {
  DWORD start = GetTickCount();
  for (;;) {
    if (ready()) return true;
    if (GetTickCount() - start > limitMs) return false;
    Sleep(50);
  }
}

struct Find {
  std::wstring title;
  bool messageBox;  // a #32770 dialog with the static text control 0xFFFF
  bool anyDialog;   // any other #32770 dialog
  HWND found = nullptr;
};

bool isMessageBox(HWND w) { return className(w) == L"#32770" && GetDlgItem(w, 0xFFFF) != nullptr; }

BOOL CALLBACK findTopLevel(HWND w, LPARAM p) {
  auto* f = reinterpret_cast<Find*>(p);
  if (!IsWindowVisible(w)) return TRUE;
  bool dialog = className(w) == L"#32770";
  bool box = isMessageBox(w);
  bool match = false;
  if (f->anyDialog) match = dialog && !box;
  else if (f->messageBox) match = box && windowText(w) == f->title;
  else match = !dialog && windowText(w) == f->title;
  if (match) {
    f->found = w;
    return FALSE;
  }
  return TRUE;
}

HWND findWindow(const std::wstring& title, bool messageBox, bool anyDialog = false) {
  Find f{title, messageBox, anyDialog};
  EnumWindows(findTopLevel, reinterpret_cast<LPARAM>(&f));
  return f.found;
}

// The font's cell height in pixels. GDI objects belong to their process, so another process's font
// handle is measured by selecting it here; 0 when Windows refuses.
int fontPixels(HWND w) {
  DWORD_PTR font = 0;
  if (!SendMessageTimeoutW(w, WM_GETFONT, 0, 0, SMTO_ABORTIFHUNG, 5000, &font) || font == 0) return 0;
  LOGFONTW lf = {};
  if (GetObjectW(reinterpret_cast<HFONT>(font), sizeof lf, &lf) != 0) return lf.lfHeight < 0 ? -lf.lfHeight : lf.lfHeight;
  return 0;
}

// Which of the standard icons a message box shows, from the colours of its icon control on the
// screen: the error icon is red, the warning icon yellow, the information and question icons blue.
std::string iconKind(HWND box) {
  HWND icon = nullptr;
  for (HWND c : children(box)) {
    if ((GetWindowLongW(c, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) icon = c;
  }
  if (icon == nullptr || !IsWindowVisible(icon)) return "none";
  DWORD_PTR handle = 0;
  SendMessageTimeoutW(icon, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, 5000, &handle);
  if (handle == 0) return "none";
  RECT r;
  GetWindowRect(icon, &r);
  int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return "none";
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, dib);
  BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  int red = 0, yellow = 0, blue = 0;
  const auto* px = static_cast<const unsigned char*>(bits);
  for (int i = 0; i < w * h; ++i) {
    int b = px[4 * i], g = px[4 * i + 1], rr = px[4 * i + 2];
    if (rr > 150 && g < 110 && b < 110) ++red;
    else if (rr > 170 && g > 140 && b < 110) ++yellow;
    else if (b > 150 && rr < 130) ++blue;
  }
  SelectObject(mem, old);
  DeleteObject(dib);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  int least = w * h / 20;
  if (red >= yellow && red >= blue && red > least) return "error";
  if (yellow >= blue && yellow > least) return "warning";
  if (blue > least) return "information";
  return "unknown";
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    auto tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  return out;
}

HWND child(HWND parent, const std::string& index) {
  auto all = children(parent);
  std::size_t i = std::strtoul(index.c_str(), nullptr, 10);
  return i < all.size() ? all[i] : nullptr;
}

// Runs one command; returns the error text, empty on success.
std::string run(const std::vector<std::string>& f) {
  const std::string& cmd = f[0];
  auto need = [&](std::size_t n) { return f.size() >= n + 1; };
  if (cmd == "window" && need(2)) {
    HWND w = nullptr;
    if (!waitFor(std::strtoul(f[2].c_str(), nullptr, 10), [&] { return (w = findWindow(wide(f[1]), false)) != nullptr; }))
      return "no window";
    RECT c;
    GetClientRect(w, &c);
    POINT origin{0, 0};
    ClientToScreen(w, &origin);
    say(std::to_string(reinterpret_cast<ULONG_PTR>(w)) + " " + std::to_string(origin.x) + " " +
        std::to_string(origin.y) + " " + std::to_string(c.right) + " " + std::to_string(c.bottom));
    return "";
  }
  if (cmd == "controls" && need(1)) {
    HWND parent = parseHandle(f[1]);
    if (!IsWindow(parent)) return "no such window";
    for (HWND c : children(parent)) {
      RECT r;
      GetWindowRect(c, &r);
      MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
      char style[16];
      std::snprintf(style, sizeof style, "%08lx", static_cast<unsigned long>(GetWindowLongW(c, GWL_STYLE)));
      say(narrow(className(c)) + "\t" + style + "\t" + std::to_string(r.left) + "\t" + std::to_string(r.top) + "\t" +
          std::to_string(r.right - r.left) + "\t" + std::to_string(r.bottom - r.top) + "\t" +
          (IsWindowVisible(c) ? "1" : "0") + "\t" + (IsWindowEnabled(c) ? "1" : "0") + "\t" +
          std::to_string(fontPixels(c)) + "\t" + escaped(windowText(c)));
    }
    return "";
  }
  if (cmd == "text" && need(2)) {
    HWND c = child(parseHandle(f[1]), f[2]);
    if (c == nullptr) return "no such control";
    say(escaped(windowText(c)));
    return "";
  }
  if (cmd == "settext" && need(3)) {
    HWND c = child(parseHandle(f[1]), f[2]);
    if (c == nullptr) return "no such control";
    std::wstring text = wide(f[3]);
    DWORD_PTR r = 0;
    if (!SendMessageTimeoutW(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG, 5000, &r))
      return "WM_SETTEXT timed out";
    return "";
  }
  if (cmd == "click" && need(2)) {
    HWND c = child(parseHandle(f[1]), f[2]);
    if (c == nullptr) return "no such control";
    if (!IsWindowEnabled(c)) return "control disabled";
    // Posted: the handler may open a modal box, and the helper must be free to answer it.
    if (!PostMessageW(c, BM_CLICK, 0, 0)) return "PostMessage failed";
    return "";
  }
  if (cmd == "state" && need(4)) {
    HWND c = child(parseHandle(f[1]), f[2]);
    if (c == nullptr) return "no such control";
    bool enabled = f[3] == "enabled";
    if (!waitFor(std::strtoul(f[4].c_str(), nullptr, 10), [&] { return (IsWindowEnabled(c) != FALSE) == enabled; }))
      return "still " + std::string(enabled ? "disabled" : "enabled");
    return "";
  }
  if (cmd == "close" && need(1)) {
    if (!PostMessageW(parseHandle(f[1]), WM_CLOSE, 0, 0)) return "PostMessage failed";
    return "";
  }
  if (cmd == "gone" && need(2)) {
    HWND w = parseHandle(f[1]);
    if (!waitFor(std::strtoul(f[2].c_str(), nullptr, 10), [&] { return !IsWindow(w); })) return "still there";
    return "";
  }
  if ((cmd == "box" && need(3)) || (cmd == "nobox" && need(2))) {
    HWND box = nullptr;
    bool seen = waitFor(std::strtoul(f[2].c_str(), nullptr, 10), [&] { return (box = findWindow(wide(f[1]), true)) != nullptr; });
    if (cmd == "nobox") return seen ? "a box appeared: " + escaped(windowText(GetDlgItem(box, 0xFFFF))) : "";
    if (!seen) return "no message box";
    Sleep(200);  // let the box paint before its icon is read from the screen
    std::string buttons;
    for (auto [id, name] : {std::pair{IDYES, "Sim"}, {IDNO, "Não"}, {IDOK, "OK"}, {IDCANCEL, "Cancelar"}}) {
      HWND b = GetDlgItem(box, id);
      if (b == nullptr || !IsWindowVisible(b)) continue;
      if (!buttons.empty()) buttons += ',';
      buttons += name;
    }
    say("icon=" + iconKind(box));
    say("buttons=" + buttons);
    say(escaped(windowText(GetDlgItem(box, 0xFFFF))));
    if (f[3] == "none") return "";
    int id = f[3] == "Sim" ? IDYES : f[3] == "Não" ? IDNO : f[3] == "OK" ? IDOK : 0;
    HWND b = id != 0 ? GetDlgItem(box, id) : nullptr;
    if (b == nullptr || !IsWindowVisible(b)) return "the box has no button " + f[3];
    if (!PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(b))) return "PostMessage failed";
    if (!waitFor(10000, [&] { return !IsWindow(box) || !IsWindowVisible(box); })) return "the box stayed open";
    return "";
  }
  if (cmd == "dialog" && need(1)) {
    HWND d = nullptr;
    if (!waitFor(std::strtoul(f[1].c_str(), nullptr, 10), [&] { return (d = findWindow(L"", false, true)) != nullptr; }))
      return "no dialog";
    say(std::to_string(reinterpret_cast<ULONG_PTR>(d)) + "\t" + escaped(windowText(d)));
    return "";
  }
  if (cmd == "setdlgtext" && need(3)) {
    HWND c = GetDlgItem(parseHandle(f[1]), static_cast<int>(std::strtol(f[2].c_str(), nullptr, 10)));
    if (c == nullptr) return "no such control";
    std::wstring text = wide(f[3]);
    DWORD_PTR r = 0;
    SendMessageTimeoutW(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG, 5000, &r);
    return "";
  }
  if (cmd == "dlgcommand" && need(2)) {
    HWND d = parseHandle(f[1]);
    int id = static_cast<int>(std::strtol(f[2].c_str(), nullptr, 10));
    if (!PostMessageW(d, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(d, id))))
      return "PostMessage failed";
    return "";
  }
  return "unknown command or missing fields: " + cmd;
}

}  // namespace

int wmain() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::string pending;
  char buffer[4096];
  for (;;) {
    auto nl = pending.find('\n');
    if (nl == std::string::npos) {
      DWORD got = 0;
      if (!ReadFile(in, buffer, sizeof buffer, &got, nullptr) || got == 0) return 0;
      pending.append(buffer, got);
      continue;
    }
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::string error = run(split(line));
    say(error.empty() ? "ok" : "error " + error);
  }
}
