// The file operations that are the same on both sides of the seam: path elements, whole-file reads,
// unique names and the temporary folder object. Only the separator rules differ by platform.
#include <algorithm>
#include <array>
#include <cstdio>
#include <random>

#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace qn {

// The handle-independent halves of the move-only wrappers; each platform file closes its own kind
// of handle.

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, kNone);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)close(); }

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    Folder dropped(std::move(*this));
    handle_ = std::exchange(other.handle_, kNone);
    path_ = std::move(other.path_);
    final_ = std::move(other.final_);
  }
  return *this;
}

std::string Folder::childPath(std::string_view name) const { return joinPath({path_, name}); }

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

namespace detail {
// Creates one folder whose parent exists; an existing name fails with kind alreadyExists.
// Defined by each platform's files_*.cpp.
Expected<void> createOneFolder(const std::string& path, unsigned posixMode);
}  // namespace detail

namespace {

#ifdef _WIN32
// Windows accepts both separators in every API, so a path built by hand or received from a tool
// may carry either; both split elements.
constexpr bool isSeparator(char c) { return c == '\\' || c == '/'; }
constexpr char kSeparator = '\\';

// The length of the volume at the start: "C:" or "\\host\share" (either separator); 0 when none.
std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return 2;
  if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    // \\host\share: the host, one separator, then the share up to the next separator.
    std::size_t i = 2;
    while (i < path.size() && !isSeparator(path[i])) ++i;
    if (i >= path.size()) return 0;  // a host alone is no volume
    ++i;
    if (i >= path.size() || isSeparator(path[i])) return 0;  // no share: not a volume
    while (i < path.size() && !isSeparator(path[i])) ++i;
    return i;
  }
  return 0;
}

std::string cleanPath(std::string_view path) { return cleanWindowsPath(path); }
#else
constexpr bool isSeparator(char c) { return c == '/'; }
constexpr char kSeparator = '/';
std::size_t volumeLength(std::string_view) { return 0; }
std::string cleanPath(std::string_view path) { return cleanPosixPath(path); }
#endif

// The path without the separators that end it, never eating into the volume or a lone root.
std::string_view withoutTrailingSeparators(std::string_view path) {
  std::size_t volume = volumeLength(path);
  while (path.size() > volume + 1 && isSeparator(path.back())) path.remove_suffix(1);
  return path;
}

}  // namespace

bool isAbsolutePath(std::string_view path) {
#ifdef _WIN32
  if (path.size() >= 3 && volumeLength(path) == 2 && isSeparator(path[2])) return true;
  return volumeLength(path) > 2;  // \\host\share
#else
  return !path.empty() && path.front() == '/';
#endif
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::vector<std::string_view> list(elements);
#ifdef _WIN32
  return joinWindowsPath(list);
#else
  return joinPosixPath(list);
#endif
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  path = withoutTrailingSeparators(path);
  path.remove_prefix(volumeLength(path));
  if (path.empty()) return ".";
  if (path.size() == 1 && isSeparator(path[0])) return std::string(1, kSeparator);
  std::size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1])) --i;
  return std::string(path.substr(i));
}

std::string parentPath(std::string_view path) {
  path = withoutTrailingSeparators(path);
  std::size_t volume = volumeLength(path);
  std::size_t i = path.size();
  while (i > volume && !isSeparator(path[i - 1])) --i;
  if (i == volume) {
    // No separator after the volume: "name" lives in ".", "C:name" in the current folder of C:.
    return volume == 0 ? std::string(".") : std::string(path.substr(0, volume));
  }
  return cleanPath(path.substr(0, i));
}

Expected<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
  auto file = File::open(path, File::Mode::read);
  if (!file) return fail(file.error());
  return readWholeFile(*file, maxBytes);
}

Expected<std::string> readWholeFile(File& file, std::size_t maxBytes) {
  const std::string& path = file.path();
  std::string content;
  // Sized once from the file's length, so a file near the limit costs its size in memory rather
  // than the one and a half to two times that growing by doubling would.
  if (auto info = file.describe(); info && info->size > 0)
    content.reserve(static_cast<std::size_t>(std::min<std::int64_t>(info->size, static_cast<std::int64_t>(maxBytes))));
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto n = file.read(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (*n > maxBytes - content.size())
      return fail(ErrorKind::invalid, detail::cannot("ler", path) + ": o arquivo passa de " +
                                          std::to_string(maxBytes) + " bytes");
    content.append(buffer.data(), *n);
  }
  return content;
}

Expected<File> copyOwnImage(const Folder& folder, std::string_view name) {
  auto sourcePath = detail::ownImageSource();
  if (!sourcePath) return fail(sourcePath.error());
  auto source = File::open(*sourcePath, File::Mode::read);
  if (!source) return fail(source.error());
  {
    auto copy = folder.createFile(name, 0700);
    if (!copy) return fail(copy.error());
    // Far above any build of the program: a file put under its name that is larger is not it, and
    // must not fill the disk before the check says so.
    constexpr std::uint64_t kMaxBytes = 1ULL << 30;
    std::uint64_t total = 0;
    std::array<char, 64 * 1024> buffer;
    for (;;) {
      auto n = source->read(buffer);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      total += *n;
      if (total > kMaxBytes) return fail(detail::imageMismatch(*sourcePath, "tamanho"));
      if (auto ok = copy->write(std::string_view(buffer.data(), *n)); !ok) return fail(ok.error());
    }
    if (auto ok = copy->close(); !ok) return fail(ok.error());
  }
  return openOwnImage(folder.childPath(name));
}

Expected<File> openOwnImage(const std::string& path) {
  auto held = File::open(path, File::Mode::readHeld);
  if (!held) return fail(held.error());
  if (auto ok = checkOwnImage(*held); !ok) return fail(ok.error());
  return held;
}

namespace {

// Ten random decimal digits. A fresh random_device draw each time: names must not repeat across
// processes started in the same instant, which a clock-seeded generator would do.
std::string randomDigits() {
  std::random_device device;
  std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  char text[16];
  std::snprintf(text, sizeof text, "%010llu", static_cast<unsigned long long>(value % 10000000000ULL));
  return text;
}

// How many names are tried before giving up; a clash is one in ten billion per try, so running
// out means the folder refuses every name (full, read-only) rather than bad luck.
constexpr int kUniqueTries = 100;

}  // namespace

Expected<std::string> createUniqueFolder(const std::string& parent, const std::string& prefix,
                                         unsigned posixMode) {
  Error last(detail::cannot("criar uma pasta em", parent));
  for (int attempt = 0; attempt < kUniqueTries; ++attempt) {
    std::string path = joinPath({parent, prefix + randomDigits()});
    auto made = detail::createOneFolder(path, posixMode);
    if (made) return path;
    if (made.error().kind() != ErrorKind::alreadyExists) return fail(made.error());
    last = made.error();
  }
  return fail(last);
}

Expected<Folder> createUniqueFolder(const Folder& parent, const std::string& prefix, unsigned posixMode,
                                    bool keepInPlace) {
  Error last(detail::cannot("criar uma pasta em", parent.path()));
  for (int attempt = 0; attempt < kUniqueTries; ++attempt) {
    auto made = parent.createNewFolder(prefix + randomDigits(), posixMode, keepInPlace);
    if (made) return made;
    if (made.error().kind() != ErrorKind::alreadyExists) return fail(made.error());
    last = made.error();
  }
  return fail(last);
}

namespace {

// Creates a file named by pattern, its one "*" replaced by random digits, through create(name),
// trying fresh digits while the name exists.
template <class Create>
Expected<File> createUniqueName(const std::string& folder, const std::string& pattern, Create create) {
  std::size_t star = pattern.find('*');
  if (star == std::string::npos || pattern.find('*', star + 1) != std::string::npos)
    return fail(ErrorKind::invalid, "Padrão de nome de arquivo inválido (precisa de um só \"*\"): " + pattern);
  Error last(detail::cannot("criar um arquivo em", folder));
  for (int attempt = 0; attempt < kUniqueTries; ++attempt) {
    auto file = create(pattern.substr(0, star) + randomDigits() + pattern.substr(star + 1));
    if (file) return file;
    if (file.error().kind() != ErrorKind::alreadyExists) return fail(file.error());
    last = file.error();
  }
  return fail(last);
}

}  // namespace

Expected<File> createUniqueFile(const std::string& folder, const std::string& pattern, unsigned posixMode,
                                File::Mode mode) {
  return createUniqueName(folder, pattern,
                          [&](const std::string& name) { return File::open(joinPath({folder, name}), mode, posixMode); });
}

Expected<File> createUniqueFile(const Folder& folder, const std::string& pattern, unsigned posixMode) {
  return createUniqueName(folder.path(), pattern,
                          [&](const std::string& name) { return folder.createFile(name, posixMode); });
}

namespace {

Expected<void> removeContents(const Folder& folder);

// Removes the child name of folder: a real folder with everything in it, anything else (a link
// included) itself. Every step goes through the folder's handle, never a path, and each child is
// looked at when its turn comes: a folder replaced by a link while the walk runs is never entered,
// only the link itself is removed (or, where that would harm its target, left and reported).
// Goes on past failures and reports the first.
Expected<void> removeChildTree(const Folder& folder, std::string_view name) {
  auto info = folder.describeChild(name);
  if (!info) {
    if (info.error().kind() == ErrorKind::notExist) return {};
    return fail(info.error());
  }
  if (!info->directory) {
    auto removed = folder.removeChild(name);
    if (!removed && removed.error().kind() != ErrorKind::notExist) return removed;
    return {};
  }
  Expected<void> result;
  {
    auto child = folder.openFolder(name);
    if (!child) {
      if (child.error().kind() == ErrorKind::notExist) return {};
      return fail(child.error());
    }
    result = removeContents(*child);
  }  // closed first: Windows removes a folder only once every handle on it is closed
  auto removed = folder.removeFolder(name);
  if (!removed && removed.error().kind() != ErrorKind::notExist && result) result = removed;
  return result;
}

Expected<void> removeContents(const Folder& folder) {
  auto names = folder.list();
  if (!names) return fail(names.error());
  Expected<void> result;
  for (const auto& name : *names) {
    auto removed = removeChildTree(folder, name);
    if (!removed && result) result = removed;
  }
  return result;
}

}  // namespace

Expected<void> removeTree(const std::string& path) {
  QN_REFUSE_NUL(path);
  // The folder above is trusted as its path names it (the temporary folder); from there on only
  // handles are followed.
  auto parent = Folder::open(parentPath(path));
  if (!parent) {
    if (parent.error().kind() == ErrorKind::notExist) return {};
    return fail(parent.error());
  }
  return removeChildTree(*parent, baseName(path));
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) (void)removeTree(path_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

Expected<Folder> TempFolder::open() const {
  auto parent = Folder::open(parentPath(path_));
  if (!parent) return fail(parent.error());
  return parent->openFolder(baseName(path_));
}

TempFolder::~TempFolder() {
  // Cleaning up is best effort: a file still open elsewhere (an antivirus scan, a viewer) must not
  // turn the end of an operation into a failure.
  if (!path_.empty()) (void)removeTree(path_);
}

}  // namespace qn
