// The UI suites' hands and eyes: qn-ui.exe (tests/win32/ui_driver.cpp) running under Wine beside
// the window, driven line by line, and screenshots of what it reaches.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace qt {

// One child control of a window as the driver reports it.
struct Control {
  std::string cls;  // the window class (Windows Forms: "WindowsForms10.BUTTON.app...")
  unsigned style = 0;
  int x = 0, y = 0, w = 0, h = 0;  // bounds in the parent's client area
  bool visible = false, enabled = false;
  int fontPx = 0;  // the font's cell height in pixels, 0 when unknown
  std::string text;
  // The kind from class and style: button, checkbox, edit, label, progress, picture.
  std::string kind() const;
};

// A message box as read before it was answered.
struct Box {
  std::string icon;     // error, warning, information, none
  std::string buttons;  // "OK", "Sim,Não"
  std::string defaultButton;  // the button Enter presses, "none" when there is none
  std::string text;
};

// A rectangle on the screen.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// A top-level window: its handle and its client area on the screen.
struct Window {
  std::string handle;
  int x = 0, y = 0, w = 0, h = 0;
};

class Driver {
 public:
  Driver();
  ~Driver();

  // The visible window of that title, or nullopt after the limit.
  std::optional<Window> window(const std::string& title, std::chrono::milliseconds limit = 60s);
  std::vector<Control> controls(const Window& w);
  std::string text(const Window& w, int index);
  void setText(const Window& w, int index, const std::string& text);
  // Clicks through the control's own click path; fails the test when the control is disabled.
  void click(const Window& w, int index);
  // Waits until control index is enabled (or disabled); false after the limit.
  bool waitState(const Window& w, int index, bool enabled, std::chrono::milliseconds limit = 60s);
  void close(const Window& w);
  bool waitGone(const Window& w, std::chrono::milliseconds limit = 30s);
  // Reads the message box of that caption and presses button ("Sim", "Não", "OK", or "none"
  // to leave it); nullopt when none appeared within the limit.
  std::optional<Box> box(const std::string& caption, const std::string& button, std::chrono::milliseconds limit = 60s);
  // True when no box of that caption appears within the time given.
  bool noBox(const std::string& caption, std::chrono::milliseconds during);
  // Any other dialog of the window (a folder picker): its handle, or nullopt.
  std::optional<std::string> dialog(std::chrono::milliseconds limit = 30s);
  void setDialogText(const std::string& dialog, int id, const std::string& text);
  void dialogCommand(const std::string& dialog, int id);

  // The accessible name of control index, read through MSAA as a screen reader reads it.
  std::string accessibleName(const Window& w, int index);
  // The index of the control holding the keyboard focus, -1 when none does.
  int focus(const Window& w);
  // Presses "enter", "escape" or "tab" in the window, delivered to its focused control.
  void key(const Window& w, const std::string& key);
  // The working area of the window's monitor and the window's outer bounds, on the screen.
  std::pair<Rect, Rect> area(const Window& w);
  // Control index's text measured in Segoe UI of that pixel height: width and height, wrapped at
  // wrapAt pixels (0: on one line).
  std::pair<int, int> measure(const Window& w, int index, int pixels, int wrapAt);
  // What a multi-line text box shows: its line count, the first line in view, the bottom of its
  // last line and the height of its client area (pixels).
  struct TextView {
    int lines = 0, first = 0, bottom = 0, height = 0;
  };
  TextView textView(const Window& w, int index);
  // The contrast ratio of control index's text against its background on the screen.
  double contrast(const Window& w, int index);

  // Runs one command line; returns its answer lines, or nullopt with the error in lastError.
  std::optional<std::vector<std::string>> command(const std::string& line, std::chrono::milliseconds limit);
  std::string lastError;

 private:
  std::unique_ptr<Child> child_;
};

// Saves a PNG of the screen area of w (or the whole screen when w is nullopt) as
// <screenshots folder>/<name>.png; returns its path, empty when no picture could be taken.
std::string screenshot(const std::string& name, const std::optional<Window>& w = std::nullopt);
// The screenshots folder: QN_SCREENSHOTS, else <runner root>/screenshots.
std::string screenshotFolder();

}  // namespace qt
