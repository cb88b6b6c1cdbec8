/*
 * Turns each call into one request line, its fields mostly split by tabs, written to a child
 * process, and turns the lines that come back into structs, numbers and text. Requests go through
 * command(), which gathers the answer up to its closing line, so calls run strictly one after
 * another on a Driver. A handle from window() or dialog() goes back unchanged in later requests.
 * Actions and plain reads throw when the driver reports an error, while calls that wait for
 * something return nullopt or false and leave the reason in lastError.
 */
#include "driver.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace qt {

namespace fs = std::filesystem;

namespace {

// Splits at tabs and keeps empty fields. getline yields nothing after a final tab, so "a\t" would
// give only "a"; the extra emplace_back supplies the empty second field. A control without text
// thus still has its tenth field in controls(). An empty line gives no fields.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream s(line);
  for (std::string f; std::getline(s, f, '\t');) out.push_back(f);
  if (!line.empty() && line.back() == '\t') out.emplace_back();
  return out;
}

// The driver's escapes back to the text.
std::string unescape(const std::string& s) {
  // One pass from left to right, so an escaped backslash followed by n comes out as a backslash
  // and an n, not as a line break. An unknown escape or a lone backslash at the end is kept as it
  // stands.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == 'r' || n == 'n' || n == 't' || n == '\\') {
        out += n == 'r' ? '\r' : n == 'n' ? '\n' : n == 't' ? '\t' : '\\';
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string ms(std::chrono::milliseconds limit) { return std::to_string(limit.count()); }

}  // namespace

std::string Control::kind() const {
  // Windows Forms spells the native class inside its own: "WindowsForms10.Static.app...".
  std::string upper = cls;
  // toupper is undefined for negative values, which a plain char above 127 can be, hence the cast
  // to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.find(".BUTTON.") != std::string::npos) {
    // The low four bits of a Win32 button's style hold its type: 2 and 3 are check boxes, 5 and 6
    // their three-state forms. A style of 0x50010003 gives 3, a checkbox; radio buttons (4 and 9)
    // count as "button".
    unsigned type = style & 0xF;
    return type == 2 || type == 3 || type == 5 || type == 6 ? "checkbox" : "button";
  }
  if (upper.find(".EDIT.") != std::string::npos) return "edit";
  if (upper.find(".STATIC.") != std::string::npos) return "label";
  if (upper.find("PROGRESS") != std::string::npos) return "progress";
  return "picture";
}

Driver::Driver() {
  const char* exe = std::getenv("QN_UI_DRIVER");
  // An empty variable counts as unset.
  if (exe == nullptr || *exe == '\0') throw std::runtime_error("QN_UI_DRIVER is not set");
  child_ = runner().start(Launch{exe, {}, {}, {}});
}

Driver::~Driver() {
  // The input is closed before the wait: end of input is how a process reading requests learns
  // that no more will come.
  child_->closeInput();
  child_->wait(10s);
}

// The newline ends a request, so line must not contain one. Success without answer lines is an
// empty vector, distinct from nullopt; callers that only need success test has_value(). lastError
// is written on failure only and keeps its old message after a success.
std::optional<std::vector<std::string>> Driver::command(const std::string& line, std::chrono::milliseconds limit) {
  child_->write(line + "\n");
  std::vector<std::string> answer;
  // The driver bounds its own waits by the limit it is given; this one only covers a driver that died.
  for (;;) {
    // The time applies to each line, not to the whole answer: with a limit of 10s, every read may
    // take up to 40s.
    auto l = child_->readLine(limit + 30s);
    if (!l) {
      lastError = "the driver did not answer: " + child_->errors();
      return std::nullopt;
    }
    if (*l == "ok") return answer;
    if (l->starts_with("error ")) {
      lastError = l->substr(6);
      return std::nullopt;
    }
    answer.push_back(*l);
  }
}

std::optional<Window> Driver::window(const std::string& title, std::chrono::milliseconds limit) {
  auto a = command("window\t" + title + "\t" + ms(limit), limit);
  if (!a || a->empty()) return std::nullopt;
  std::stringstream s(a->front());
  Window w;
  // Five values split by white space, in this order; the handle stays a string because it is only
  // ever sent back.
  s >> w.handle >> w.x >> w.y >> w.w >> w.h;
  return w;
}

std::vector<Control> Driver::controls(const Window& w) {
  std::vector<Control> out;
  auto a = command("controls\t" + w.handle, 10s);
  if (!a) throw std::runtime_error("controls: " + lastError);
  for (const auto& line : *a) {
    auto f = fields(line);
    // Ten fields are needed, as f[9] is read below; further ones are ignored.
    if (f.size() < 10) throw std::runtime_error("controls: odd line " + line);
    Control c;
    c.cls = f[0];
    // The style arrives in hexadecimal, unlike the decimal numbers around it.
    c.style = static_cast<unsigned>(std::stoul(f[1], nullptr, 16));
    c.x = std::stoi(f[2]);
    c.y = std::stoi(f[3]);
    c.w = std::stoi(f[4]);
    c.h = std::stoi(f[5]);
    c.visible = f[6] == "1";
    c.enabled = f[7] == "1";
    c.fontPx = std::stoi(f[8]);
    // Unescaped only after the split, so a tab inside the text, sent as an escape, cannot be taken
    // for a field separator.
    c.text = unescape(f[9]);
    out.push_back(c);
  }
  return out;
}

std::string Driver::text(const Window& w, int index) {
  auto a = command("text\t" + w.handle + "\t" + std::to_string(index), 10s);
  if (!a || a->empty()) throw std::runtime_error("text: " + lastError);
  return unescape(a->front());
}

void Driver::setText(const Window& w, int index, const std::string& text) {
  if (!command("settext\t" + w.handle + "\t" + std::to_string(index) + "\t" + text, 10s))
    throw std::runtime_error("settext: " + lastError);
}

void Driver::click(const Window& w, int index) {
  if (!command("click\t" + w.handle + "\t" + std::to_string(index), 10s))
    throw std::runtime_error("click " + std::to_string(index) + ": " + lastError);
}

// The limit is used twice: in the request it bounds the driver's own wait, and in command() it
// sets how long to listen for the answer. False also covers an error from the driver, told in
// lastError.
bool Driver::waitState(const Window& w, int index, bool enabled, std::chrono::milliseconds limit) {
  return command("state\t" + w.handle + "\t" + std::to_string(index) + "\t" + (enabled ? "enabled" : "disabled") + "\t" +
                     ms(limit),
                 limit)
      .has_value();
}

void Driver::close(const Window& w) {
  if (!command("close\t" + w.handle, 10s)) throw std::runtime_error("close: " + lastError);
}

bool Driver::waitGone(const Window& w, std::chrono::milliseconds limit) {
  return command("gone\t" + w.handle + "\t" + ms(limit), limit).has_value();
}

std::optional<Box> Driver::box(const std::string& caption, const std::string& button, std::chrono::milliseconds limit) {
  auto a = command("box\t" + caption + "\t" + ms(limit) + "\t" + button, limit);
  // The four lines come in a fixed order: icon, buttons, default button, text. The first three
  // carry prefixes of 5, 8 and 8 characters, cut off below; substr throws if a line is shorter
  // than its prefix.
  if (!a || a->size() < 4) return std::nullopt;
  Box b;
  b.icon = (*a)[0].substr(5);
  b.buttons = (*a)[1].substr(8);
  b.defaultButton = (*a)[2].substr(8);
  b.text = unescape((*a)[3]);
  return b;
}

std::string Driver::accessibleName(const Window& w, int index) {
  auto a = command("accname\t" + w.handle + "\t" + std::to_string(index), 10s);
  if (!a || a->empty()) throw std::runtime_error("accname " + std::to_string(index) + ": " + lastError);
  return unescape(a->front());
}

int Driver::focus(const Window& w) {
  auto a = command("focus\t" + w.handle, 10s);
  if (!a || a->empty()) throw std::runtime_error("focus: " + lastError);
  return std::stoi(a->front());
}

void Driver::key(const Window& w, const std::string& key) {
  if (!command("key\t" + w.handle + "\t" + key, 10s)) throw std::runtime_error("key " + key + ": " + lastError);
}

std::pair<Rect, Rect> Driver::area(const Window& w) {
  auto a = command("area\t" + w.handle, 10s);
  if (!a || a->empty()) throw std::runtime_error("area: " + lastError);
  std::stringstream s(a->front());
  Rect work, outer;
  // The working area's four numbers come first, then the window's outer bounds.
  s >> work.x >> work.y >> work.w >> work.h >> outer.x >> outer.y >> outer.w >> outer.h;
  return {work, outer};
}

std::pair<int, int> Driver::measure(const Window& w, int index, int pixels, int wrapAt) {
  auto a = command("measure\t" + w.handle + "\t" + std::to_string(index) + "\t" + std::to_string(pixels) + "\t" +
                       std::to_string(wrapAt),
                   10s);
  if (!a || a->empty()) throw std::runtime_error("measure: " + lastError);
  std::stringstream s(a->front());
  std::pair<int, int> size;
  s >> size.first >> size.second;
  return size;
}

Driver::TextView Driver::textView(const Window& w, int index) {
  auto a = command("textview\t" + w.handle + "\t" + std::to_string(index), 10s);
  if (!a || a->empty()) throw std::runtime_error("textview: " + lastError);
  std::stringstream s(a->front());
  TextView v;
  s >> v.lines >> v.first >> v.bottom >> v.height;
  return v;
}

double Driver::contrast(const Window& w, int index) {
  auto a = command("contrast\t" + w.handle + "\t" + std::to_string(index), 10s);
  if (!a || a->empty()) throw std::runtime_error("contrast: " + lastError);
  return std::stod(a->front());
}

// False means a box appeared or the request failed; lastError tells which.
bool Driver::noBox(const std::string& caption, std::chrono::milliseconds during) {
  return command("nobox\t" + caption + "\t" + ms(during), during).has_value();
}

std::optional<std::string> Driver::dialog(std::chrono::milliseconds limit) {
  auto a = command("dialog\t" + ms(limit), limit);
  if (!a || a->empty()) return std::nullopt;
  // Only the first field, the handle, is returned.
  return fields(a->front())[0];
}

// Takes the handle from dialog() and a control id, not an index as the window calls do.
void Driver::setDialogText(const std::string& dialog, int id, const std::string& text) {
  if (!command("setdlgtext\t" + dialog + "\t" + std::to_string(id) + "\t" + text, 10s))
    throw std::runtime_error("setdlgtext: " + lastError);
}

void Driver::dialogCommand(const std::string& dialog, int id) {
  if (!command("dlgcommand\t" + dialog + "\t" + std::to_string(id), 10s))
    throw std::runtime_error("dlgcommand: " + lastError);
}

std::string screenshotFolder() {
  const char* v = std::getenv("QN_SCREENSHOTS");
  std::string folder = v != nullptr && *v != '\0' ? v : runner().root + "/screenshots";
  // Does nothing when the folder already exists, so calling this for every picture is fine.
  fs::create_directories(folder);
  return folder;
}

std::string screenshot(const std::string& name, const std::optional<Window>& w) {
  // Outside the try below: a folder that cannot be created throws, whereas a failed capture only
  // returns an empty path.
  std::string file = screenshotFolder() + "/" + name + ".png";
  // ImageMagick reads the X server's root window: the Windows program under Wine draws there.
  std::vector<std::string> argv{"/usr/bin/import", "-window", "root"};
  if (w) {
    argv.push_back("-crop");
    // ImageMagick's geometry is WxH+X+Y: a 640 by 480 window at 100,50 gives "640x480+100+50".
    argv.push_back(std::to_string(w->w) + "x" + std::to_string(w->h) + "+" + std::to_string(w->x) + "+" +
                   std::to_string(w->y));
    // Drops the offset that a crop leaves in the image, so the PNG's canvas is just the cropped
    // area.
    argv.push_back("+repage");
  }
  argv.push_back(file);
  try {
    runHere(argv, 30s);
  } catch (const std::exception&) {
    return "";
  }
  return file;
}

}  // namespace qt
