#include "platform/text.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace qn {
namespace {

#include "platform/unicode_tables.inc"

// Both lookups below binary-search the generated tables; a mis-sorted table would silently give
// wrong answers, so refuse to compile instead.
template <typename T, std::size_t N, typename Key>
constexpr bool strictlyIncreasing(const T (&table)[N], Key key) {
  for (std::size_t i = 1; i < N; ++i)
    if (!(key(table[i - 1]) < key(table[i]))) return false;
  return true;
}
static_assert(strictlyIncreasing(kCaseFold, [](const CaseFoldPair& p) { return p.from; }));
static_assert(strictlyIncreasing(kWhiteSpace, [](const CodePointRange& r) { return r.first; }));

constexpr char32_t kReplacement = 0xFFFD;

// One step of UTF-8 decoding. An invalid sequence yields U+FFFD and the length of its maximal
// subpart: the longest prefix that could still begin a well-formed sequence. That is how many bytes
// one U+FFFD stands for, so "\xE2\x82A" gives U+FFFD then "A" rather than swallowing the "A".
struct Decoded {
  char32_t cp;
  std::size_t length;
  bool valid;
};

Decoded decodeUtf8(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  int more;
  char32_t cp;
  // The allowed range of the second byte is narrower after some lead bytes: that is what rejects
  // overlong forms (E0, F0), UTF-16 surrogates (ED) and values past U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    more = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    more = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    more = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};  // a continuation byte, C0/C1, or F5..FF
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < more; ++k, ++i) {
    if (i >= s.size()) return {kReplacement, i - pos, false};
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return {kReplacement, i - pos, false};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, i - pos, true};
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decodeUtf8(text, pos);
    pos += d.length;
    if (d.cp < 0x10000) {
      out += static_cast<char16_t>(d.cp);
    } else {
      const char32_t v = d.cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (isHighSurrogate(u) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      appendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
      // Windows file names are arbitrary UTF-16 and may hold lone surrogates; they cannot be
      // written as UTF-8, so such a name can be shown but not opened again from our text.
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

char32_t foldCase(char32_t c) {
  const auto* end = std::end(kCaseFold);
  const auto* it = std::lower_bound(std::begin(kCaseFold), end, c,
                                    [](const CaseFoldPair& p, char32_t key) { return p.from < key; });
  return it != end && it->from == c ? it->to : c;
}

std::string foldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decodeUtf8(text, pos);
    if (d.valid)
      appendUtf8(out, foldCase(d.cp));
    else
      out.append(text.substr(pos, d.length));
    pos += d.length;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Decoded x = decodeUtf8(a, i);
    const Decoded y = decodeUtf8(b, j);
    // Invalid bytes only match the very same bytes, never a U+FFFD written out in the other text,
    // so two distinct undecodable names are never taken for one file.
    if (x.valid != y.valid) return false;
    if (x.valid ? foldCase(x.cp) != foldCase(y.cp) : a.substr(i, x.length) != b.substr(j, y.length))
      return false;
    i += x.length;
    j += y.length;
  }
  return i == a.size() && j == b.size();
}

bool isUnicodeSpace(char32_t c) {
  const auto* end = std::end(kWhiteSpace);
  // The first range that ends at or after c is the only one that can hold it.
  const auto* it = std::lower_bound(std::begin(kWhiteSpace), end, c,
                                    [](const CodePointRange& r, char32_t key) { return r.last < key; });
  return it != end && it->first <= c;
}

std::string_view trimSpace(std::string_view text) {
  // Walk forwards only: stepping backwards through UTF-8 would need its own maximal-subpart rules
  // to agree with the decoder about where an invalid tail begins.
  std::size_t first = text.size(), last = text.size();
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decodeUtf8(text, pos);
    if (!d.valid || !isUnicodeSpace(d.cp)) {
      if (first == text.size()) first = pos;
      last = pos + d.length;
    }
    pos += d.length;
  }
  if (first == text.size()) return text.substr(text.size());
  return text.substr(first, last - first);
}

// ---- Paths ----

namespace {

bool isWindowsSeparator(char c) { return c == '\\' || c == '/'; }

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
           return lower(x) == lower(y);
         });
}

// Reads "host<sep>share" starting at pos: both parts non-empty, exactly one separator between.
// Returns the end of the share name, or npos when the text does not have that form.
std::size_t hostShareEnd(std::string_view p, std::size_t pos) {
  std::size_t i = pos;
  while (i < p.size() && !isWindowsSeparator(p[i])) ++i;
  if (i == pos || i == p.size()) return std::string_view::npos;
  const std::size_t share = ++i;
  while (i < p.size() && !isWindowsSeparator(p[i])) ++i;
  if (i == share) return std::string_view::npos;
  return i;
}

// Length of the volume at the start of a Windows path: 2 for "C:", the whole "\\host\share" for a
// UNC path, 0 for none. npos when the path opens with two separators but names no host and share
// ("\\", "\\host", "\\host\", "\\\x", "\\host\\share"): no lexical rule can tell what such a path
// meant, and reading it as rooted would move it from the network to the current drive.
//
// Device paths "\\?\C:\x" and "\\.\pipe\x" have the UNC shape with "?" or "." as host, so their
// first component stays in the volume and ".." never climbs above "\\?\C:\". "\\?\UNC\host\share"
// keeps the real host and share in the volume too. Cleaning a "\\?\" path is safe even though
// Windows would not normalise it: ".", "..", "/" and empty names are all invalid on NTFS, so the
// rules can only change paths that could never have opened anything.
std::size_t windowsVolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && isAsciiLetter(p[0])) return 2;
  if (p.size() < 2 || !isWindowsSeparator(p[0]) || !isWindowsSeparator(p[1])) return 0;
  const std::size_t end = hostShareEnd(p, 2);
  if (end == std::string_view::npos) return end;
  const std::string_view host = p.substr(2, p.find_first_of("\\/", 2) - 2);
  const std::string_view share = p.substr(2 + host.size() + 1, end - (2 + host.size() + 1));
  if ((host == "?" || host == ".") && equalsAsciiNoCase(share, "UNC")) {
    if (end == p.size()) return std::string_view::npos;
    return hostShareEnd(p, end + 1);
  }
  return end;
}

// The part of cleaning shared by both path styles, applied to the path after its volume: drops
// empty and "." elements and folds each ".." into the element before it.
std::string cleanElements(std::string_view rest, bool (*isSeparator)(char), char separator) {
  const bool rooted = !rest.empty() && isSeparator(rest.front());
  std::vector<std::string_view> kept;
  for (std::size_t pos = 0; pos < rest.size();) {
    while (pos < rest.size() && isSeparator(rest[pos])) ++pos;
    std::size_t end = pos;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    const std::string_view element = rest.substr(pos, end - pos);
    pos = end;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!rooted)
        kept.push_back(element);  // a relative path may climb above its start; a root has no parent
      continue;
    }
    kept.push_back(element);
  }
  std::string out;
  if (rooted) out += separator;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += separator;
    out += kept[i];
  }
  return out;
}

std::string backslashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace

// The volume is kept as written (apart from "/" becoming "\"), so a drive-relative "C:" stays
// "C:" rather than becoming "C:." and "C:..\a" keeps its "..": it means the current folder of
// drive C, which this process cannot see. A UNC share root keeps the form it was given:
// "\\host\share" stays, "\\host\share\" and "\\host\share\a\.." both give "\\host\share\".
std::string cleanWindowsPath(std::string_view path) {
  const std::size_t volume = windowsVolumeLength(path);
  if (volume == std::string_view::npos) return backslashes(path);
  std::string out = backslashes(path.substr(0, volume));
  out += cleanElements(path.substr(volume), isWindowsSeparator, '\\');
  if (out.empty()) return ".";
  return out;
}

// Elements are joined with "\", except that no separator is added after an element that already
// ends in one and the next element's leading separators are then dropped. Without that,
// {"\", "host", "share"} would become "\\host\share", a network path made out of a local one.
// A lone drive "C:" is joined like any element: {"C:", "Games"} gives "C:\Games", the folder
// callers mean, not the drive-relative "C:Games".
std::string joinWindowsPath(const std::vector<std::string_view>& elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (joined.empty()) {
      joined = e;
      continue;
    }
    if (isWindowsSeparator(joined.back())) {
      while (!e.empty() && isWindowsSeparator(e.front())) e.remove_prefix(1);
    } else if (!e.empty()) {
      joined += '\\';
    }
    joined += e;
  }
  if (joined.empty()) return "";
  return cleanWindowsPath(joined);
}

std::string cleanPosixPath(std::string_view path) {
  std::string out = cleanElements(path, [](char c) { return c == '/'; }, '/');
  if (out.empty()) return ".";
  return out;
}

std::string joinPosixPath(const std::vector<std::string_view>& elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return "";
  return cleanPosixPath(joined);
}

namespace {

// Variable names are ASCII in practice; Windows compares them without regard to case.
void setVariable(Variables& variables, const std::string& name, std::string value) {
  std::erase_if(variables, [&](const auto& v) { return equalFold(v.first, name); });
  variables.emplace_back(name, std::move(value));
}

const std::string* findVariable(const Variables& variables, std::string_view name) {
  for (const auto& v : variables)
    if (equalFold(v.first, name)) return &v.second;
  return nullptr;
}

// %NAME% replaced by NAME's value in variables; an unknown name, or a lone %, stays as written.
std::string expandFrom(const Variables& variables, std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    std::size_t close = value[i] == '%' ? value.find('%', i + 1) : std::string_view::npos;
    const std::string* found = close == std::string_view::npos ? nullptr : findVariable(variables, value.substr(i + 1, close - i - 1));
    if (found == nullptr) {
      out += value[i++];
      continue;
    }
    out += *found;
    i = close + 1;
  }
  return out;
}

}  // namespace

Variables elevatedEnvironment(const Variables& own, const Variables& machine, const std::string& windowsFolder,
                              const std::string& systemFolder) {
  Variables built;
  for (const auto& [name, value] : machine) setVariable(built, name, value);
  // Windows' own folders, and a program search path of them alone: a folder the user can write to
  // in PATH would let a program of the user's stand in for a system tool.
  setVariable(built, "SystemRoot", windowsFolder);
  setVariable(built, "windir", windowsFolder);
  setVariable(built, "SystemDrive", windowsFolder.substr(0, windowsFolder.find(':') == 1 ? 2 : 0));
  setVariable(built, "ComSpec", systemFolder + "\\cmd.exe");
  setVariable(built, "PATH", systemFolder + ";" + windowsFolder + ";" + systemFolder + "\\Wbem;" + systemFolder +
                                 "\\WindowsPowerShell\\v1.0");
  // Expanded before the user's values join, so a machine value never takes one of them in.
  for (auto& variable : built) variable.second = expandFrom(built, variable.second);
  // The player's own folders and names: the launcher and the UI act in them on purpose, and none of
  // them makes a program load code.
  for (std::string_view name : {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "TMP", "USERNAME", "USERDOMAIN",
                                "HOMEDRIVE", "HOMEPATH", "COMPUTERNAME"})
    if (const std::string* value = findVariable(own, name)) setVariable(built, std::string(name), *value);
  for (const auto& [name, value] : own)
    if (name.size() > 3 && equalFold(name.substr(0, 3), "QN_")) setVariable(built, name, value);
  return built;
}

}  // namespace qn
