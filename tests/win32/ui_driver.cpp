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
//                                 Não, OK, the key Enter or Esc, or "none" to leave it open);
//                                 answers "icon=KIND", "default=BUTTON" (the button Enter presses),
//                                 "buttons=..." and the message text; KIND is error, warning,
//                                 information (blue icons) or none
//   nobox CAPTION MS              fails if a message box of that caption appears within MS
//   dialog TIMEOUT_MS             waits for any other dialog of the process (#32770 without the
//                                 message box's text control); answers its HWND and caption
//   setdlgtext HWND ID TEXT       sets the text of control ID of a dialog
//   dlgcommand HWND ID            presses button ID of a dialog (IDOK = 1, IDCANCEL = 2)
//   accname HWND INDEX            the accessible name of child INDEX as a screen reader reads it:
//                                 through MSAA (AccessibleObjectFromWindow, IAccessible::get_accName)
//   focus HWND                    the index of the child that holds the keyboard focus (or holds the
//                                 control that does); -1 when none of them does
//   key HWND KEY                  presses KEY (enter, escape, tab) in the window: down and up, posted
//                                 to the control with the focus, as the keyboard delivers them
//   area HWND                     the working area of the window's monitor and the window's outer
//                                 bounds, both on the screen: "AX AY AW AH WX WY WW WH"
//   measure HWND INDEX PX WIDTH   the child's text measured in Segoe UI of PX pixels (em height),
//                                 as GDI lays it out: "W H", wrapped at WIDTH pixels (0: one line)
//   textview HWND INDEX           what a multi-line text box shows of its text: "LINES FIRST BOTTOM
//                                 CLIENT_H", its line count, the first line in view, the bottom of
//                                 its last line (the last character's top plus one line's height)
//                                 and the height of its client area, in pixels
//   contrast HWND INDEX           the contrast ratio (WCAG) of child INDEX's text against its
//                                 background as the screen shows them: the control's commonest
//                                 colour against its colour farthest from it
#include <windows.h>
#include <oleacc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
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

// The pixels of a window as the screen shows them, row by row, as 0x00RRGGBB.
std::vector<unsigned> capture(HWND window, int& w, int& h) {
  RECT r;
  GetWindowRect(window, &r);
  w = r.right - r.left;
  h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return {};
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
  const auto* px = static_cast<const unsigned*>(bits);
  std::vector<unsigned> out(px, px + static_cast<std::size_t>(w) * h);
  for (auto& p : out) p &= 0xFFFFFFu;
  SelectObject(mem, old);
  DeleteObject(dib);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return out;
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
  int w = 0, h = 0;
  auto pixels = capture(icon, w, h);
  if (pixels.empty()) return "none";
  int red = 0, yellow = 0, blue = 0;
  for (unsigned p : pixels) {
    int rr = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    if (rr > 150 && g < 110 && b < 110) ++red;
    else if (rr > 170 && g > 140 && b < 110) ++yellow;
    else if (b > 150 && rr < 130) ++blue;
  }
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

// The control with the keyboard focus in the thread that owns the window, or null.
HWND focusOf(HWND w) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(w, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

// Posts a key's press and release to the focused control of the window's thread: the thread's
// message loop (and a dialog's IsDialogMessage) treats it as typed.
std::string pressKey(HWND w, const std::string& key) {
  UINT vk = key == "enter" || key == "Enter" ? VK_RETURN : key == "escape" || key == "Esc" ? VK_ESCAPE
            : key == "tab" ? VK_TAB : 0;
  if (vk == 0) return "unknown key " + key;
  HWND target = focusOf(w);
  if (target == nullptr) target = w;
  UINT scan = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
  if (!PostMessageW(target, WM_KEYDOWN, vk, 1 | (scan << 16))) return "PostMessage failed";
  if (!PostMessageW(target, WM_KEYUP, vk, 1 | (scan << 16) | (3u << 30))) return "PostMessage failed";
  return "";
}

// The accessible name of a window's client object, as MSAA hands it to a screen reader.
std::string accessibleName(HWND w, std::string& error) {
  IAccessible* acc = nullptr;
  HRESULT hr = AccessibleObjectFromWindow(w, static_cast<DWORD>(OBJID_CLIENT), IID_IAccessible, reinterpret_cast<void**>(&acc));
  if (FAILED(hr) || acc == nullptr) {
    error = "AccessibleObjectFromWindow failed: " + std::to_string(static_cast<unsigned long>(hr));
    return "";
  }
  VARIANT self;
  VariantInit(&self);
  self.vt = VT_I4;
  self.lVal = CHILDID_SELF;
  BSTR name = nullptr;
  hr = acc->get_accName(self, &name);
  acc->Release();
  if (FAILED(hr)) {
    error = "get_accName failed: " + std::to_string(static_cast<unsigned long>(hr));
    return "";
  }
  std::wstring text = name != nullptr ? std::wstring(name, SysStringLen(name)) : std::wstring();
  SysFreeString(name);
  return narrow(text);
}

// Relative luminance of an sRGB colour (WCAG 2).
double luminance(int r, int g, int b) {
  auto channel = [](int c) {
    double v = c / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

// The contrast of a control's text on the screen: its commonest colour is the background, the
// colour farthest from it in luminance is the text's core (edges are blended, the core is not).
std::string screenContrast(HWND c, std::string& error) {
  int w = 0, h = 0;
  auto pixels = capture(c, w, h);
  if (w <= 4 || h <= 4) {
    error = "control too small";
    return "";
  }
  std::map<unsigned, int> counts;
  // The border is left out: the text's contrast is the question, not the frame's.
  for (int y = 2; y < h - 2; ++y)
    for (int x = 2; x < w - 2; ++x) ++counts[pixels[static_cast<std::size_t>(y) * w + x]];
  unsigned background = 0;
  int most = -1;
  for (auto [colour, n] : counts)
    if (n > most) most = n, background = colour;
  auto lum = [](unsigned c) { return luminance((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF); };
  double best = 1;
  for (auto [colour, n] : counts) best = std::max(best, contrast(lum(background), lum(colour)));
  char out[32];
  std::snprintf(out, sizeof out, "%.2f", best);
  return out;
}

// The size of a control's text in Segoe UI (whatever the system substitutes for it) of a pixel
// height, laid out by DrawText without prefix processing, wrapped at width when it is above 0.
std::string measureText(HWND c, int pixels, int width) {
  HFONT font = CreateFontW(-pixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  std::wstring text = windowText(c);
  RECT r{0, 0, width > 0 ? width : 100000, 0};
  // A label breaks its lines as a multi-line edit control does: a word longer than the line is broken too.
  UINT flags = DT_CALCRECT | DT_NOPREFIX | (width > 0 ? DT_WORDBREAK | DT_EDITCONTROL : DT_SINGLELINE);
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, flags);
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(font);
  return std::to_string(r.right - r.left) + " " + std::to_string(r.bottom - r.top);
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
    // The button Enter presses: the one drawn as the default push button (Wine's DM_GETDEFID
    // answers IDOK whichever button MB_DEFBUTTONn made the default).
    std::string defaultButton = "none";
    for (auto [id, name] : {std::pair{IDYES, "Sim"}, {IDNO, "Não"}, {IDOK, "OK"}, {IDCANCEL, "Cancelar"}}) {
      HWND b = GetDlgItem(box, id);
      if (b != nullptr && IsWindowVisible(b) && (GetWindowLongW(b, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
        defaultButton = name;
    }
    say("default=" + defaultButton);
    say(escaped(windowText(GetDlgItem(box, 0xFFFF))));
    if (f[3] == "none") return "";
    if (f[3] == "Enter" || f[3] == "Esc") {
      std::string error = pressKey(box, f[3]);
      if (!error.empty()) return error;
      if (!waitFor(10000, [&] { return !IsWindow(box) || !IsWindowVisible(box); })) return "the box stayed open";
      return "";
    }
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
  if (cmd == "accname" && need(2)) {
    HWND c = child(parseHandle(f[1]), f[2]);
    if (c == nullptr) return "no such control";
    std::string error;
    std::string name = accessibleName(c, error);
    if (!error.empty()) return error;
    say(escaped(wide(name)));
    return "";
  }
  if (cmd == "focus" && need(1)) {
    HWND parent = parseHandle(f[1]);
    HWND focus = focusOf(parent);
    int index = -1;
    auto all = children(parent);
    for (HWND up = focus; up != nullptr && index < 0; up = GetParent(up))
      for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == up) index = static_cast<int>(i);
    say(std::to_string(index));
    return "";
  }
  if (cmd == "key" && need(2)) return pressKey(parseHandle(f[1]), f[2]);
  if (cmd == "area" && need(1)) {
    HWND w = parseHandle(f[1]);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (!GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &mi)) return "GetMonitorInfo failed";
    RECT r;
    if (!GetWindowRect(w, &r)) return "GetWindowRect failed";
    const RECT& a = mi.rcWork;
    say(std::to_string(a.left) + " " + std::to_string(a.top) + " " + std::to_string(a.right - a.left) + " " +
        std::to_string(a.bottom - a.top) + " " + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
        std::to_string(r.right - r.left) + " " + std::to_string(r.bottom - r.top));
    return "";
  }
  if (cmd == "measure" && need(4)) {
    HWND c = child(parseHandle(f[1]), f[2]);
    if (c == nullptr) return "no such control";
    say(measureText(c, std::atoi(f[3].c_str()), std::atoi(f[4].c_str())));
    return "";
  }
  if (cmd == "textview" && need(2)) {
    HWND c = child(parseHandle(f[1]), f[2]);
    if (c == nullptr) return "no such control";
    auto ask = [&](UINT message, WPARAM w) {
      DWORD_PTR r = 0;
      SendMessageTimeoutW(c, message, w, 0, SMTO_ABORTIFHUNG, 5000, &r);
      return static_cast<LRESULT>(r);
    };
    LRESULT lines = ask(EM_GETLINECOUNT, 0);
    std::size_t length = windowText(c).size();
    if (lines < 2 || length == 0) return "fewer than two lines";
    // EM_POSFROMCHAR: the character's top left corner in the client area (y in the high word,
    // negative above it). One line's height from the first and the last line's tops.
    auto top = [&](LRESULT index) { return static_cast<int>(static_cast<short>(HIWORD(ask(EM_POSFROMCHAR, index)))); };
    int first = top(0);
    int last = top(static_cast<LRESULT>(length) - 1);
    int lastStart = top(ask(EM_LINEINDEX, static_cast<WPARAM>(lines - 1)));
    int lineHeight = (lastStart - first) / static_cast<int>(lines - 1);
    RECT client;
    GetClientRect(c, &client);
    say(std::to_string(lines) + " " + std::to_string(ask(EM_GETFIRSTVISIBLELINE, 0)) + " " +
        std::to_string(last + lineHeight) + " " + std::to_string(client.bottom));
    return "";
  }
  if (cmd == "contrast" && need(2)) {
    HWND c = child(parseHandle(f[1]), f[2]);
    if (c == nullptr) return "no such control";
    std::string error;
    std::string ratio = screenContrast(c, error);
    if (!error.empty()) return error;
    say(ratio);
    return "";
  }
  return "unknown command or missing fields: " + cmd;
}

}  // namespace

int wmain() {
  // MSAA hands out COM objects of the window's process.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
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
