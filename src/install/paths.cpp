#include "install/paths.h"

#include "platform/text.h"

namespace qn {

namespace {
constexpr std::uint32_t kReparsePoint = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT
}

bool unsafeLink(const PathInfo& info) {
  return info.symlink || (info.attributes && (*info.attributes & kReparsePoint) != 0);
}

Expected<std::string> safeTarget(const std::string& root, std::string_view relative) {
  const Error invalid(ErrorKind::invalid, "Caminho de arquivo inválido");
  if (relative.empty() || relative.find_first_of("\\:") != std::string_view::npos || relative.front() == '/')
    return fail(invalid);
  std::string current = root;
  // Each segment is checked when the walk reaches it, so a link met earlier is what gets reported.
  for (std::size_t start = 0;;) {
    std::size_t slash = relative.find('/', start);
    std::string_view segment = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return fail(invalid);
    current = joinPath({current, segment});
    auto info = describePath(current);
    if (!info) {
      if (info.error().kind() != ErrorKind::notExist) return fail(info.error());
    } else if (unsafeLink(*info)) {
      return fail(ErrorKind::invalid, "Link ou reparse point bloqueado: " + current);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return current;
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
