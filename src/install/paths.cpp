#include "install/paths.h"

#include <algorithm>
#include <vector>

#include "platform/reparse.h"
#include "platform/text.h"

namespace qn {

namespace {
constexpr std::uint32_t kReparsePoint = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT
}

bool unsafeLink(const PathInfo& info) {
  if (info.symlink) return true;
  if (!info.attributes || (*info.attributes & kReparsePoint) == 0) return false;
  // A reparse point whose tag could not be read is taken for a link.
  return !info.reparseTag || reparseTagIsLink(*info.reparseTag);
}

namespace {

Error invalidPath() { return Error(ErrorKind::invalid, "Caminho de arquivo inválido"); }

// The segments of a relative path split at every "/", or the refusal of a path that could only
// lead elsewhere as a whole (empty, rooted, with a backslash or a colon). Each segment is checked
// by the walk when it reaches it, so a link met earlier is what gets reported.
Expected<std::vector<std::string_view>> segments(std::string_view relative) {
  // A NUL would cut the name short at the first C-string call, so it is as invalid as a colon.
  constexpr std::string_view kForbidden("\\:\0", 3);
  if (relative.empty() || relative.find_first_of(kForbidden) != std::string_view::npos || relative.front() == '/')
    return fail(invalidPath());
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    std::size_t slash = relative.find('/', start);
    out.push_back(relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Whether a name is one of the devices Windows finds in every folder (CON, PRN, AUX, NUL, COM1 to
// COM9, LPT1 to LPT9, CONIN$, CONOUT$), in any case, also with an extension ("nul.txt") or with
// spaces before it: opening such a name opens the device, not a file of the game.
bool deviceName(std::string_view segment) {
  std::string stem(segment.substr(0, segment.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
    return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// A segment no file of the game can have: empty, "." or "..", longer than a file system takes
// (255 UTF-16 units), ending in a dot or a space (Win32 strips them, so the name checked would not
// be the name opened), or a device name.
bool badSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return true;
  if (segment.back() == '.' || segment.back() == ' ') return true;
  if (segment.size() > 255 && utf8ToUtf16(segment).size() > 255) return true;
  return deviceName(segment);
}

}  // namespace

bool validRelativePath(std::string_view relative) {
  auto parts = segments(relative);
  return parts && std::none_of(parts->begin(), parts->end(), badSegment);
}

std::string partialName(std::string_view name) { return std::string(name) + ".quenlor-parcial"; }

Expected<Place> reachTarget(const Folder& root, std::string_view relative, bool create) {
  auto parts = segments(relative);
  if (!parts) return fail(parts.error());
  // A walk that makes folders checks the whole path's form first, so that a malformed path
  // ("a/../b") makes nothing before it is refused.
  if (create && std::any_of(parts->begin(), parts->end(), badSegment)) return fail(invalidPath());
  Folder current;
  const Folder* at = &root;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    std::string_view segment = (*parts)[i];
    if (badSegment(segment)) return fail(invalidPath());
    auto next = create ? at->createFolder(segment, 0755) : at->openFolder(segment);
    if (!next) {
      // An absent folder: the rest of the path is still checked for form.
      if (next.error().kind() == ErrorKind::notExist) {
        for (std::size_t j = i + 1; j < parts->size(); ++j)
          if (badSegment((*parts)[j])) return fail(invalidPath());
      }
      return fail(next.error());
    }
    current = std::move(*next);
    at = &current;
  }
  if (badSegment(parts->back())) return fail(invalidPath());
  if (at == &root) {
    // A file right in the game folder: its place is the game folder's own handle, copied.
    auto again = root.duplicate();
    if (!again) return fail(again.error());
    current = std::move(*again);
  }
  return Place{std::move(current), std::string(parts->back())};
}

bool sameWindowsPath(std::string_view a, std::string_view b) {
  return equalFold(cleanWindowsPath(a), cleanWindowsPath(b));
}

bool samePath(std::string_view a, std::string_view b) {
#ifdef _WIN32
  return sameWindowsPath(a, b);
#else
  return equalFold(cleanPosixPath(a), cleanPosixPath(b));
#endif
}

}  // namespace qn
