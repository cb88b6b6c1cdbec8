// The setup window and the main window at the display scales a player's PC has (Wine's LogPixels
// at 96, 120, 144 and 192 DPI): each window inside the working area of its screen, every control
// inside its window, no label over a control, every label's and button's text inside its control
// as measured with the font it is drawn with, the disabled text readable, a long install showing
// its bar and its seconds, and the whole result of a partial rollback, its next step included, in
// view in the output box without scrolling. These
// cases run in suites of their own on a virtual screen of the size they are meant for with a
// 40-pixel taskbar's working area (tests/ui/with-taskbar; ui.wine.scaling on 1920 x 1080,
// ui.wine.small on 1366 x 768; QN_UI_WORK_AREA says which), not in ui.wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "ui_case.h"

namespace qt {
namespace {

namespace fs = std::filesystem;

// The size in points of each control's font that differs from the window's 10 points.
const std::map<int, double> kMainFonts = {{kTitle, 28}, {kSubtitle, 11}, {kBuild, 9}};
const std::map<int, double> kSetupFonts = {{kTitle, 28}, {kSubtitle, 11}, {kWelcome, 20}, {kIntro, 11}};
// The compact header's title, on a screen too short for the full header.
constexpr double kCompactTitle = 22;

bool overlap(const Control& a, const Control& b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

class Scaling : public UiCase, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    UiCase::SetUp();
    setDpi(GetParam());
  }
  void TearDown() override {
    UiCase::TearDown();
    // The prefix serves the whole run: the next case starts at 100 % again.
    setDpi(96);
  }

  // Wine reads the display's DPI from here when a process starts.
  static void setDpi(int dpi) {
    ASSERT_TRUE(reg({"add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels", "/t", "REG_DWORD", "/d",
                     std::to_string(dpi), "/f"}));
  }

  // The script's display line for its last window: "... scale S, header full|compact -N, ...".
  bool compactHeader() const {
    const std::string out = scriptOutput();
    auto line = out.rfind("UI: display ");
    return line != std::string::npos && out.compare(out.find(", header ", line), 17, ", header compact ") == 0;
  }

  // Every check of one window drawn from a layout of logicalWidth logical units across.
  void checkWindow(const Window& w, std::map<int, double> fonts, int logicalWidth) {
    auto [work, outer] = driver.area(w);
    if (const char* area = std::getenv("QN_UI_WORK_AREA"); area != nullptr && *area != '\0') {
      EXPECT_EQ(std::to_string(work.w) + "x" + std::to_string(work.h), area) << "the suite's working area";
    }
    const bool compact = compactHeader();
    if (compact) fonts[kTitle] = kCompactTitle;
    SCOPED_TRACE("working area " + std::to_string(work.w) + "x" + std::to_string(work.h) + ", window " +
                 std::to_string(outer.x) + "," + std::to_string(outer.y) + " " + std::to_string(outer.w) + "x" +
                 std::to_string(outer.h));
    EXPECT_GE(outer.x, work.x);
    EXPECT_GE(outer.y, work.y);
    EXPECT_LE(outer.x + outer.w, work.x + work.w);
    EXPECT_LE(outer.y + outer.h, work.y + work.h);

    // The monitor's scale, or less only where the window would not fit at it.
    const double scale = w.w / static_cast<double>(logicalWidth);
    const double wanted = GetParam() / 96.0;
    if (std::abs(scale - wanted) > 0.01) {
      EXPECT_LT(scale, wanted);
      // Scaled down only to fit: the window then fills the working area's height or its width (the
      // width to within the 16 pixels of a Windows 10 frame, which the script allows for before
      // the window exists and Wine's own frame does not take).
      EXPECT_TRUE(outer.h >= work.h - 3 || outer.w >= work.w - 16) << "scaled down although the window fits";
      // The header gives its room before the text is made smaller, unless the screen is too narrow.
      if (outer.w < work.w - 16) {
        EXPECT_TRUE(compact) << "scaled down with the header whole";
      }
    }

    auto controls = driver.controls(w);
    for (std::size_t i = 0; i < controls.size(); ++i) {
      const auto& c = controls[i];
      SCOPED_TRACE("control " + std::to_string(i) + " \"" + c.text + "\"");
      // The main window's progress bar shows only while an action runs.
      const bool progress = controls.size() == static_cast<std::size_t>(kMainControls) && i == kProgress;
      EXPECT_TRUE(c.visible || progress) << "hidden";
      EXPECT_GE(c.x, 0);
      EXPECT_GE(c.y, 0);
      EXPECT_LE(c.x + c.w, w.w);
      EXPECT_LE(c.y + c.h, w.h);
      if (c.kind() == "label") {
        for (const auto& other : controls)
          if (other.kind() != "label") {
            EXPECT_FALSE(overlap(c, other)) << "over \"" << other.text << "\"";
          }
      }
      std::string kind = c.kind();
      if (c.text.empty() || (kind != "label" && kind != "button" && kind != "checkbox")) continue;
      auto font = fonts.find(static_cast<int>(i));
      const double points = font == fonts.end() ? 10 : font->second;
      const int pixels = static_cast<int>(std::lround(points * 96 / 72 * scale));
      // Windows Forms draws text with a margin of a sixth of the font's height on either side;
      // a check box's glyph takes about 16 logical units before its text.
      const int margins = 2 * ((pixels + 5) / 6);
      if (kind == "label") {
        auto [tw, th] = driver.measure(w, static_cast<int>(i), pixels, c.w - margins);
        EXPECT_LE(tw, c.w - margins) << pixels << " px";
        EXPECT_LE(th, c.h) << pixels << " px";
      } else {
        const int glyph = kind == "checkbox" ? static_cast<int>(std::lround(16 * scale)) : 2;
        auto [tw, th] = driver.measure(w, static_cast<int>(i), pixels, 0);
        EXPECT_LE(tw + margins + glyph, c.w) << pixels << " px";
        EXPECT_LE(th, c.h) << pixels << " px";
      }
    }
  }
};

// A picture's state named with the suite's working area, so that the two suites keep theirs apart.
std::string onArea(const std::string& state) {
  const char* area = std::getenv("QN_UI_WORK_AREA");
  return (area != nullptr && *area != '\0' ? std::string(area) + "-" : std::string()) + state;
}

TEST_P(Scaling, SetupAndMainWindowFitTheScreenAndTheirTexts) {
  auto setup = open("setup");
  ASSERT_TRUE(setup);
  // Visible comes before painted.
  std::this_thread::sleep_for(1s);
  shot(onArea("setup"));
  EXPECT_NE(scriptOutput().find("UI: display " + std::to_string(GetParam()) + " DPI"), std::string::npos)
      << scriptOutput();
  {
    SCOPED_TRACE("setup");
    checkWindow(*setup, kSetupFonts, 790);
  }
  driver.click(*setup, kCancel);
  ASSERT_EQ(scriptEnd(), std::optional<int>(0));

  // The main window after its first detect, then a long install (held at its first file until the
  // hold file goes: the window counting its seconds), then the longest result it shows: a
  // rollback that keeps a file the player edited.
  std::string hold = freshFolder("hold") + "/hold";
  ASSERT_TRUE(open("launcher", {{"QUENLOR_PAUSE", "create:1"}, {"QUENLOR_PAUSE_UNTIL", seen(hold)}}));
  waitIdle();
  shot(onArea("main"));
  {
    SCOPED_TRACE("main window");
    checkWindow(win, kMainFonts, 790);
  }
  // Wine's user is an administrator: "Executar como administrador" stays disabled, and readable.
  EXPECT_FALSE(driver.controls(win)[kAdmin].enabled);
  EXPECT_GE(driver.contrast(win, kAdmin), 4.5);

  std::ofstream(hold) << "";
  driver.click(win, kConfirm);
  driver.click(win, kInstall);
  std::string waiting;
  for (int i = 0; i < 100 && !waiting.ends_with(" 2 s"); ++i) {
    std::this_thread::sleep_for(200ms);
    waiting = driver.text(win, kOutput);
  }
  EXPECT_TRUE(waiting.ends_with(" 2 s")) << waiting;
  shot(onArea("installing"));
  EXPECT_TRUE(driver.controls(win)[kProgress].visible);
  EXPECT_GE(driver.contrast(win, kConfirm), 4.5) << "the disabled tick";
  fs::remove(hold);
  waitIdle();
  ASSERT_EQ(driver.text(win, kOutput).rfind("76 arquivos instalados.", 0), 0u) << driver.text(win, kOutput);
  std::string edited = testEntries()[0].at("path");
  std::replace(edited.begin(), edited.end(), '\\', '/');
  std::ofstream(game + "/" + edited, std::ios::binary | std::ios::app) << "edited";

  driver.click(win, kRollback);
  ASSERT_TRUE(driver.box("QUENLOR", "Sim"));
  driver.waitState(win, kClose, false, 3s);
  waitIdle();
  shot(onArea("partial-rollback"));
  std::string result = driver.text(win, kOutput);
  ASSERT_NE(result.find("Reverter cliente de novo."), std::string::npos) << result;
  // Every line of it in view: the first line at the top, the last one's bottom inside the box.
  auto view = driver.textView(win, kOutput);
  EXPECT_GE(view.lines, 4) << result;
  EXPECT_EQ(view.first, 0);
  EXPECT_LE(view.bottom, view.height) << view.lines << " lines";
  driver.click(win, kClose);
  EXPECT_EQ(scriptEnd(), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(Dpi, Scaling, ::testing::Values(96, 120, 144, 192),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

}  // namespace
}  // namespace qt
