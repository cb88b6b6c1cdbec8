#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/test_folder.h"
#include "platform/test_links.h"
#include "platform/text.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/internal.h"
#else
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace qn {
namespace {

// A path written with "/" in the platform's own spelling.
std::string native(std::string path) {
#ifdef _WIN32
  for (char& c : path)
    if (c == '/') c = '\\';
#endif
  return path;
}

// Writes a file whole; reports the failure to the running test.
bool put(const std::string& path, std::string_view bytes) {
  auto file = File::open(path, File::Mode::createTruncate);
  if (!file) {
    ADD_FAILURE() << file.error().text();
    return false;
  }
  auto written = file->write(bytes);
  auto closed = file->close();
  if (!written || !closed) {
    ADD_FAILURE() << (written ? closed.error().text() : written.error().text());
    return false;
  }
  return true;
}

std::string contentOf(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) return "<" + content.error().text() + ">";
  return *content;
}

bool exists(const std::string& path) { return describePath(path).has_value(); }

// Everything left to read in an open file.
std::string readAll(File& file) {
  std::string bytes;
  std::array<char, 7> buffer;
  for (;;) {
    auto n = file.read(buffer);
    if (!n) return "<" + n.error().text() + ">";
    if (*n == 0) return bytes;
    bytes.append(buffer.data(), *n);
  }
}

// Renames a file or folder as another program would, by its paths.
bool renameAside(const std::string& from, const std::string& to) {
#ifdef _WIN32
  return MoveFileExW(detail::wide(from).c_str(), detail::wide(to).c_str(), 0) != 0;
#else
  return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

// Marks a file read-only the platform's way: the attribute on Windows, the mode bits natively.
bool makeReadOnly(const std::string& path) {
#ifdef _WIN32
  return SetFileAttributesW(detail::wide(path).c_str(), FILE_ATTRIBUTE_READONLY) != 0;
#else
  return chmod(path.c_str(), 0444) == 0;
#endif
}

// Everything standardInput() gives, read through a small buffer, while standard input is a pipe
// holding bytes whose writer has closed, or while there is no standard input at all (nullopt).
std::string readFedStandardInput(const std::optional<std::string>& bytes) {
  std::string got;
  auto drain = [&] {
    std::array<char, 5> buffer;
    for (;;) {
      auto n = standardInput().read(buffer);
      if (!n) {
        got += "<" + n.error().text() + ">";
        return;
      }
      if (*n == 0) return;
      got.append(buffer.data(), *n);
    }
  };
#ifdef _WIN32
  HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE reader = nullptr, writer = nullptr;
  if (bytes) {
    if (!CreatePipe(&reader, &writer, nullptr, 0)) return "<CreatePipe>";
    DWORD written = 0;
    WriteFile(writer, bytes->data(), static_cast<DWORD>(bytes->size()), &written, nullptr);
    CloseHandle(writer);
  }
  SetStdHandle(STD_INPUT_HANDLE, reader);
  drain();
  SetStdHandle(STD_INPUT_HANDLE, saved);
  if (reader) CloseHandle(reader);
#else
  int saved = fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (bytes) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "<pipe2>";
    (void)!write(fds[1], bytes->data(), bytes->size());
    close(fds[1]);
    dup2(fds[0], 0);
    close(fds[0]);
  } else {
    close(0);
  }
  drain();
  dup2(saved, 0);
  close(saved);
#endif
  return got;
}

// What writeStandardOutput(bytes) puts on standard output, caught through a pipe.
std::string catchStandardOutput(std::string_view bytes) {
  std::string got;
#ifdef _WIN32
  HANDLE reader, writer;
  if (!CreatePipe(&reader, &writer, nullptr, 0)) return "<CreatePipe>";
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, writer);
  auto written = writeStandardOutput(bytes);
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(writer);
  char buffer[256];
  DWORD n;
  while (ReadFile(reader, buffer, sizeof buffer, &n, nullptr) && n > 0) got.append(buffer, n);
  CloseHandle(reader);
#else
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "<pipe2>";
  std::fflush(stdout);
  int saved = fcntl(1, F_DUPFD_CLOEXEC, 0);
  dup2(fds[1], 1);
  auto written = writeStandardOutput(bytes);
  dup2(saved, 1);
  close(saved);
  close(fds[1]);
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
#endif
  if (!written) got += "<" + written.error().text() + ">";
  return got;
}

// Every test works inside its own fresh folder, whose name carries accents so that every call is
// also exercised with non-ASCII UTF-8.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testFolder("quenlor-teste-João-");
    ASSERT_FALSE(root_.path().empty());
  }

  std::string at(const std::string& relative) const { return joinPath({root_.path(), native(relative)}); }

  TempFolder root_;
};

// ---------------------------------------------------------------------------------------------

using FilesOpen = FilesTest;

TEST_F(FilesOpen, ExclusiveCreateRefusesAnExistingFileAndLeavesItAlone) {
  const std::string path = at("Jogos Área.txt");
  auto first = File::open(path, File::Mode::createExclusive);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_TRUE(first->write("original"));
  ASSERT_TRUE(first->close());

  auto second = File::open(path, File::Mode::createExclusive);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), ErrorKind::alreadyExists);
  EXPECT_TRUE(second.error().text().starts_with("Não foi possível abrir " + path + ": ")) << second.error().text();
  EXPECT_EQ(contentOf(path), "original");
}

TEST_F(FilesOpen, CreateTruncateEmptiesAnExistingFile) {
  const std::string path = at("João.bin");
  ASSERT_TRUE(put(path, "uma linha bem mais longa que a segunda"));
  ASSERT_TRUE(put(path, "curta"));
  EXPECT_EQ(contentOf(path), "curta");
}

TEST_F(FilesOpen, RoundTripThroughASmallBufferKeepsEveryByte) {
  // Every byte value, including the ones text-mode streams would rewrite (CR, LF, ^Z, NUL).
  std::string bytes;
  for (int round = 0; round < 40; ++round)
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>((b + round) & 0xFF));
  const std::string path = at("dados.bin");
  {
    auto file = File::open(path, File::Mode::createExclusive);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    for (std::size_t i = 0; i < bytes.size(); i += 1000)
      ASSERT_TRUE(file->write(std::string_view(bytes).substr(i, 1000)));
    ASSERT_TRUE(file->flush());
  }  // closed by the destructor

  auto file = File::open(path, File::Mode::read);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_EQ(file->path(), path);
  std::string back;
  std::array<char, 7> buffer;  // a prime size, so no read lines up with the writes
  for (;;) {
    auto n = file->read(buffer);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    if (*n == 0) break;
    back.append(buffer.data(), *n);
  }
  EXPECT_EQ(back, bytes);
  EXPECT_TRUE(file->close());
  EXPECT_FALSE(file->isOpen());
  EXPECT_TRUE(file->close());  // a second close does nothing
}

TEST_F(FilesOpen, MoveAssignmentHandsOverTheFile) {
  ASSERT_TRUE(put(at("a"), "conteúdo de a"));
  ASSERT_TRUE(put(at("b"), "conteúdo de b"));
  auto a = File::open(at("a"), File::Mode::read);
  auto b = File::open(at("b"), File::Mode::read);
  ASSERT_TRUE(a && b);
  *b = std::move(*a);
  EXPECT_FALSE(a->isOpen());
  EXPECT_EQ(b->path(), at("a"));
  std::array<char, 64> buffer;
  auto n = b->read(buffer);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(std::string(buffer.data(), *n), "conteúdo de a");
}

TEST_F(FilesOpen, MissingFileOrFolderIsNotExist) {
  ASSERT_TRUE(createFolders(at("Jogos Área")));
  struct Case {
    std::string path;
    File::Mode mode;
  };
  const std::vector<Case> cases = {
      {at("Jogos Área/ausente.txt"), File::Mode::read},
      {at("sem pasta/ausente.txt"), File::Mode::read},
      {at("sem pasta/novo.txt"), File::Mode::createExclusive},
      {at("sem pasta/novo.txt"), File::Mode::createTruncate},
  };
  for (const auto& c : cases) {
    auto file = File::open(c.path, c.mode);
    ASSERT_FALSE(file.has_value()) << c.path;
    EXPECT_EQ(file.error().kind(), ErrorKind::notExist) << file.error().text();
    EXPECT_TRUE(file.error().text().starts_with("Não foi possível abrir " + c.path + ": ")) << file.error().text();
  }
  EXPECT_FALSE(exists(at("sem pasta")));  // creating a file never creates its folder
}

// The mod's archive is named by the user, also relative to the current folder and with ".." in
// it: a file opened for reading is found where Win32 would find it, and others may still write,
// rename and delete it meanwhile (a download finishing, a sync client), as it is only read.
TEST_F(FilesOpen, ReadingTakesRelativePathsFromTheCurrentFolderAndLocksNothing) {
  ASSERT_TRUE(createFolders(at("Downloads/sub")));
  ASSERT_TRUE(put(at("Downloads/mod 4.2.zip"), "zip"));
  auto fsPath = [](const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); };
  std::error_code error;
  const auto saved = std::filesystem::current_path(error);
  ASSERT_FALSE(error) << error.message();
  struct Restore {
    std::filesystem::path folder;
    ~Restore() {
      std::error_code ignored;
      std::filesystem::current_path(folder, ignored);
    }
  } restore{saved};
  std::filesystem::current_path(fsPath(at("Downloads/sub")), error);
  ASSERT_FALSE(error) << error.message();
  for (const std::string& relative : {native("../mod 4.2.zip"), native("./../sub/../mod 4.2.zip")}) {
    auto file = File::open(relative, File::Mode::read);
    ASSERT_TRUE(file.has_value()) << relative << ": " << file.error().text();
    EXPECT_EQ(file->path(), relative);
    EXPECT_EQ(readAll(*file), "zip") << relative;
  }
  auto absent = File::open("mod 4.2.zip", File::Mode::read);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), ErrorKind::notExist) << absent.error().text();

  auto held = File::open(at("Downloads/mod 4.2.zip"), File::Mode::read);
  ASSERT_TRUE(held.has_value()) << held.error().text();
  auto writer = File::open(at("Downloads/mod 4.2.zip"), File::Mode::createTruncate);
  ASSERT_TRUE(writer.has_value()) << writer.error().text();
  EXPECT_TRUE(writer->write("zip!").has_value());
  EXPECT_TRUE(writer->close().has_value());
  std::filesystem::rename(fsPath(at("Downloads/mod 4.2.zip")), fsPath(at("Downloads/outro.zip")), error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(readAll(*held), "zip!");
}

TEST_F(FilesOpen, ReadWholeFileStopsAtTheLimit) {
  // Larger than one internal read, so the limit is checked across several.
  const std::string content(100000, 'x');
  ASSERT_TRUE(put(at("grande"), content));
  auto whole = readWholeFile(at("grande"), content.size());
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  EXPECT_EQ(*whole, content);
  auto over = readWholeFile(at("grande"), content.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), ErrorKind::invalid);
  auto missing = readWholeFile(at("ausente"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::notExist);
}

// ---------------------------------------------------------------------------------------------

using FilesDescribe = FilesTest;

TEST_F(FilesDescribe, FilesFoldersAndMissingPaths) {
  ASSERT_TRUE(put(at("João.txt"), "12345"));
  ASSERT_TRUE(createFolders(at("Jogos Área")));

  auto file = describePath(at("João.txt"));
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_TRUE(file->regular);
  EXPECT_FALSE(file->directory);
  EXPECT_FALSE(file->symlink);
  EXPECT_EQ(file->size, 5);

  auto folder = describePath(at("Jogos Área"));
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  EXPECT_TRUE(folder->directory);
  EXPECT_FALSE(folder->regular);
  EXPECT_FALSE(folder->symlink);
#ifdef _WIN32
  ASSERT_TRUE(folder->attributes.has_value());
  EXPECT_TRUE(*folder->attributes & FILE_ATTRIBUTE_DIRECTORY);
#else
  EXPECT_FALSE(folder->attributes.has_value());
#endif

  for (const std::string& missing : {at("ausente"), at("ausente/dentro"), at("João.txt/dentro")}) {
    for (auto describe : {describePath, statPath}) {
      auto info = describe(missing);
      ASSERT_FALSE(info.has_value()) << missing;
      EXPECT_EQ(info.error().kind(), ErrorKind::notExist) << info.error().text();
    }
  }
}

TEST_F(FilesDescribe, LinkIsSeenAsALinkUnlessFollowed) {
  ASSERT_TRUE(createFolders(at("Jogos Área/alvo")));
  ASSERT_TRUE(put(at("Jogos Área/alvo/f"), "x"));
  if (auto refused = makeLink(root_.path(), "atalho", "Jogos Área/alvo", true)) GTEST_SKIP() << *refused;

  auto link = describePath(at("atalho"));
  ASSERT_TRUE(link.has_value()) << link.error().text();
  EXPECT_TRUE(link->symlink);
  EXPECT_FALSE(link->directory);
#ifdef _WIN32
  ASSERT_TRUE(link->attributes.has_value());
  EXPECT_TRUE(*link->attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#endif

  auto followed = statPath(at("atalho"));
  ASSERT_TRUE(followed.has_value()) << followed.error().text();
  EXPECT_FALSE(followed->symlink);
  EXPECT_TRUE(followed->directory);

  auto viaLink = resolveLinks(at("atalho/f"));
  auto direct = resolveLinks(at("Jogos Área/alvo/f"));
  ASSERT_TRUE(viaLink.has_value()) << viaLink.error().text();
  ASSERT_TRUE(direct.has_value()) << direct.error().text();
  EXPECT_EQ(*viaLink, *direct);
  EXPECT_EQ(baseName(*direct), "f");
  EXPECT_EQ(baseName(parentPath(*direct)), "alvo");

  // A link to a file: Wine shows no reparse point for these, only the target's name gives it away.
  ASSERT_FALSE(makeLink(root_.path(), "atalho.txt", "Jogos Área/alvo/f", false));
  auto fileLink = describePath(at("atalho.txt"));
  ASSERT_TRUE(fileLink.has_value()) << fileLink.error().text();
  EXPECT_TRUE(fileLink->symlink);
  EXPECT_FALSE(fileLink->regular);
  auto target = statPath(at("atalho.txt"));
  ASSERT_TRUE(target.has_value()) << target.error().text();
  EXPECT_TRUE(target->regular);
  EXPECT_EQ(target->size, 1);
  EXPECT_FALSE(describePath(at("Jogos Área/alvo/f")).value().symlink);
  if (underWine()) {
    removeUnixLink(root_.path(), "atalho");
    removeUnixLink(root_.path(), "atalho.txt");
  }
}

TEST_F(FilesDescribe, ResolvedAndAbsolutePathsAreStable) {
  ASSERT_TRUE(createFolders(at("Jogos Área")));
  auto resolved = resolveLinks(at("Jogos Área"));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().text();
  EXPECT_EQ(baseName(*resolved), "Jogos Área");
  EXPECT_FALSE(resolved->starts_with("\\\\?\\")) << *resolved;
  auto again = resolveLinks(*resolved);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, *resolved);
  auto missing = resolveLinks(at("ausente"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::notExist);

  // An absolute path comes back cleaned; a relative one is put under the current folder.
  auto absolute = absolutePath(at("Jogos Área") + native("/./x/../"));
  ASSERT_TRUE(absolute.has_value()) << absolute.error().text();
  EXPECT_EQ(*absolute, at("Jogos Área"));
  auto here = absolutePath(".");
  auto relative = absolutePath(native("João/../Área/"));
  ASSERT_TRUE(here && relative);
  EXPECT_EQ(*relative, joinPath({*here, "Área"}));
}

// ---------------------------------------------------------------------------------------------

using FilesFolders = FilesTest;

TEST_F(FilesFolders, ListFolderSortsNamesByTheirBytes) {
  // Uppercase before lowercase, and a name starting with a multi-byte letter after every ASCII one
  // (a comparison on signed chars would put "ébano" first).
  for (const char* name : {"zebra", "ébano", "b", "a.txt", "Z", "João", "Jogos Área"}) ASSERT_TRUE(put(at(name), ""));
  ASSERT_TRUE(createFolders(at("sub")));
  auto names = listFolder(root_.path());
  ASSERT_TRUE(names.has_value()) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"Jogos Área", "João", "Z", "a.txt", "b", "sub", "zebra", "ébano"}));

  auto empty = listFolder(at("sub"));
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  auto missing = listFolder(at("ausente"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::notExist);
  EXPECT_FALSE(listFolder(at("b")).has_value());  // a file is no folder
}

TEST_F(FilesFolders, CreateFoldersMakesParentsAndAcceptsExisting) {
  const std::string deep = at("Jogos Área/João/mods");
  ASSERT_TRUE(createFolders(deep));
  EXPECT_TRUE(describePath(deep).value().directory);
  EXPECT_TRUE(createFolders(deep));  // already there

  ASSERT_TRUE(put(at("arquivo"), ""));
  EXPECT_FALSE(createFolders(at("arquivo")));          // a file has the name
  EXPECT_FALSE(createFolders(at("arquivo/dentro")));   // a file in the way
}

TEST_F(FilesFolders, UniqueFoldersAndFilesNeverRepeat) {
  auto first = createUniqueFolder(root_.path(), "Área-");
  auto second = createUniqueFolder(root_.path(), "Área-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& path : {*first, *second}) {
    EXPECT_EQ(parentPath(path), root_.path());
    std::string name = baseName(path);
    ASSERT_TRUE(name.starts_with("Área-")) << name;
    std::string digits = name.substr(std::string("Área-").size());
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_TRUE(describePath(path).value().directory);
  }

  auto file = createUniqueFile(*first, "log-*.txt");
  auto other = createUniqueFile(*first, "log-*.txt");
  ASSERT_TRUE(file && other);
  EXPECT_NE(file->path(), other->path());
  std::string name = baseName(file->path());
  EXPECT_TRUE(name.starts_with("log-") && name.ends_with(".txt")) << name;
  ASSERT_TRUE(file->write("escrito"));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(contentOf(file->path()), "escrito");

  for (const char* bad : {"sem-estrela.txt", "duas-*-*.txt"}) {
    auto refused = createUniqueFile(*first, bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().kind(), ErrorKind::invalid);
  }
  auto noParent = createUniqueFolder(at("ausente"), "x");
  ASSERT_FALSE(noParent.has_value());
  EXPECT_EQ(noParent.error().kind(), ErrorKind::notExist);
}

TEST_F(FilesFolders, PathsLongerThanTheClassicWindowsLimitWork) {
  std::string deep = root_.path();
  for (int i = 0; i < 10; ++i) deep = joinPath({deep, "pasta de nome comprido nº " + std::to_string(i)});
  ASSERT_GT(deep.size(), 300u);
  ASSERT_TRUE(createFolders(deep));
  const std::string file = joinPath({deep, "João.txt"});
  ASSERT_TRUE(put(file, "fundo"));
  auto folder = Folder::open(deep);
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  auto opened = folder->openFile("João.txt", true);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  ASSERT_TRUE(folder->renameOpenOver(*opened, "João.txt", "Área.txt"));
  EXPECT_EQ(contentOf(joinPath({deep, "Área.txt"})), "fundo");
  EXPECT_EQ(listFolder(deep).value(), std::vector<std::string>{"Área.txt"});
  EXPECT_EQ(describePath(joinPath({deep, "Área.txt"})).value().size, 5);
  ASSERT_TRUE(folder->removeOpen(*opened, "Área.txt"));
  ASSERT_TRUE(opened->close());
  folder = Folder();  // closed: Windows removes a folder only once every handle on it is closed
  ASSERT_TRUE(put(file, "de novo"));
  auto removed = removeTree(joinPath({root_.path(), "pasta de nome comprido nº 0"}));
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_TRUE(listFolder(root_.path()).value().empty());
}

// ---------------------------------------------------------------------------------------------

using FilesChange = FilesTest;

TEST_F(FilesChange, RemoveTreeRemovesEverythingButWhatLinksPointTo) {
  ASSERT_TRUE(createFolders(at("fora/dentro")));
  ASSERT_TRUE(put(at("fora/precioso.txt"), "não apagar"));
  ASSERT_TRUE(put(at("fora/dentro/também.txt"), "nem isto"));
  ASSERT_TRUE(createFolders(at("Jogos Área/João/vazia")));
  ASSERT_TRUE(put(at("Jogos Área/a.txt"), "a"));
  ASSERT_TRUE(put(at("Jogos Área/João/b.txt"), "b"));
  ASSERT_TRUE(put(at("Jogos Área/João/só leitura.txt"), "c"));
  ASSERT_TRUE(makeReadOnly(at("Jogos Área/João/só leitura.txt")));
  const std::string inner = at("Jogos Área/João");
  auto folderLink = makeLink(inner, "pasta de fora", "../../fora", true);
  auto fileLink = makeLink(inner, "arquivo de fora", "../../fora/precioso.txt", false);

  auto removed = removeTree(at("Jogos Área"));
  EXPECT_EQ(contentOf(at("fora/precioso.txt")), "não apagar");
  EXPECT_EQ(contentOf(at("fora/dentro/também.txt")), "nem isto");
  if (underWine() && !folderLink && !fileLink) {
    // Wine deletes a Unix link's target rather than the link: the links must stay, and say so.
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind(), ErrorKind::link) << removed.error().text();
    EXPECT_TRUE(removed.error().text().starts_with("Link ou reparse point bloqueado: " + inner)) << removed.error().text();
    EXPECT_EQ(listFolder(inner).value(), (std::vector<std::string>{"arquivo de fora", "pasta de fora"}));
    removeUnixLink(inner, "pasta de fora");
    removeUnixLink(inner, "arquivo de fora");
    removed = removeTree(at("Jogos Área"));
  }
  ASSERT_TRUE(removed.has_value()) << removed.error().text();
  EXPECT_FALSE(exists(at("Jogos Área")));
  EXPECT_EQ(listFolder(root_.path()).value(), std::vector<std::string>{"fora"});
  EXPECT_TRUE(removeTree(at("Jogos Área")));  // already gone: nothing to do
  if (folderLink || fileLink) GTEST_SKIP() << "sem os links: " << (folderLink ? *folderLink : *fileLink);
}

TEST_F(FilesChange, RemoveTreeOfALinkRemovesOnlyTheLink) {
  ASSERT_TRUE(createFolders(at("fora")));
  ASSERT_TRUE(put(at("fora/precioso.txt"), "não apagar"));
  if (auto refused = makeLink(root_.path(), "atalho", "fora", true)) GTEST_SKIP() << *refused;
  auto removed = removeTree(at("atalho"));
  EXPECT_EQ(contentOf(at("fora/precioso.txt")), "não apagar");
  if (underWine()) {
    EXPECT_FALSE(removed.has_value());
    EXPECT_TRUE(exists(at("atalho")));
    removeUnixLink(root_.path(), "atalho");
  } else {
    EXPECT_TRUE(removed.has_value()) << removed.error().text();
    EXPECT_FALSE(exists(at("atalho")));
  }
}

TEST_F(FilesChange, TempFolderRemovesItsTreeWhenItDies) {
  std::string kept;
  std::string dropped;
  {
    auto a = createUniqueFolder(root_.path(), "a");
    auto b = createUniqueFolder(root_.path(), "b");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(createFolders(joinPath({*a, "sub"})));
    ASSERT_TRUE(put(joinPath({*a, "sub", "f"}), "x"));
    TempFolder first(*a);
    TempFolder second(*b);
    dropped = *b;
    second = std::move(first);  // b's folder goes now, a's passes to second
    EXPECT_FALSE(exists(*b));
    EXPECT_TRUE(exists(joinPath({*a, "sub", "f"})));
    EXPECT_TRUE(first.path().empty());
    kept = TempFolder(createUniqueFolder(root_.path(), "c").value()).release();
  }
  auto left = listFolder(root_.path());
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, std::vector<std::string>{baseName(kept)});
}

// A NUL ends the text at every system call, so each operation refuses a path that holds one
// instead of acting on the part before it, which here always names something real.
TEST_F(FilesChange, APathWithANulIsRefusedNotCut) {
  using namespace std::string_literals;
  ASSERT_TRUE(put(at("João.txt"), "do jogador"));
  ASSERT_TRUE(createFolders(at("pasta")));
  const std::string file = at("João.txt") + "\0zz"s;
  const std::string folder = at("pasta") + "\0zz"s;
  const std::string shown = at("João.txt") + "\\0zz";
  struct Case {
    const char* name;
    std::function<Expected<void>()> call;
    std::string shown;
  };
  auto done = [](auto result) -> Expected<void> {
    if (!result) return fail(result.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"open for reading", [&] { return done(File::open(file, File::Mode::read)); }, shown},
      {"create or truncate", [&] { return done(File::open(file, File::Mode::createTruncate)); }, shown},
      {"describe", [&] { return done(describePath(file)); }, shown},
      {"stat", [&] { return done(statPath(file)); }, shown},
      {"absolute", [&] { return done(absolutePath(file)); }, shown},
      {"resolve", [&] { return done(resolveLinks(file)); }, shown},
      {"read whole", [&] { return done(readWholeFile(file)); }, shown},
      {"list", [&] { return done(listFolder(folder)); }, at("pasta") + "\\0zz"},
      {"remove tree", [&] { return removeTree(folder); }, at("pasta") + "\\0zz"},
      {"create folders", [&] { return createFolders(at("nova") + "\0zz"s); }, at("nova") + "\\0zz"},
  };
  for (const auto& c : cases) {
    auto result = c.call();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::invalid) << c.name;
    EXPECT_EQ(result.error().text(), "Caminho inválido: " + c.shown) << c.name;
  }
  EXPECT_EQ(contentOf(at("João.txt")), "do jogador");
  EXPECT_TRUE(exists(at("pasta")));
  EXPECT_FALSE(exists(at("nova")));
}

// ---------------------------------------------------------------------------------------------

TEST(FilesPathText, AbsolutePathsStandOnTheirOwn) {
  struct Case {
    std::string path;
    bool absolute;
  };
#ifdef _WIN32
  const std::vector<Case> cases = {
      {"C:\\Windows", true},       {"c:/Windows", true},  {"C:\\", true},
      {"\\\\servidor\\pasta", true}, {"C:Windows", false}, {"C:", false},
      {"\\Windows", false},        {"Windows", false},    {".", false},
      {"System32\\x.exe", false},  {"", false},           {"\\\\servidor", false},
  };
#else
  const std::vector<Case> cases = {
      {"/usr", true}, {"/", true}, {"usr/bin", false}, {".", false}, {"./x", false}, {"", false},
  };
#endif
  for (const auto& c : cases) EXPECT_EQ(isAbsolutePath(c.path), c.absolute) << c.path;
}

TEST(FilesPathText, BaseNameAndParentPath) {
  struct Case {
    std::string path, base, parent;
  };
  const std::vector<Case> cases = {
      {"/jogos/Área/João.exe", "João.exe", "/jogos/Área"},
      {"/jogos/Área/", "Área", "/jogos"},
      {"/jogos//Área", "Área", "/jogos"},
      {"/jogos", "jogos", "/"},
      {"/", "/", "/"},
      {"João", "João", "."},
      {"a/b", "b", "a"},
      {"", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(native(c.path)), native(c.base)) << c.path;
    EXPECT_EQ(parentPath(native(c.path)), native(c.parent)) << c.path;
  }
#ifdef _WIN32
  // Either separator, drive letters and network shares.
  const std::vector<Case> windows = {
      {"C:\\Jogos/Área\\João.exe", "João.exe", "C:\\Jogos\\Área"},
      {"C:\\Jogos", "Jogos", "C:\\"},
      {"C:\\", "\\", "C:\\"},
      {"C:João", "João", "C:"},
      {"\\\\servidor\\pasta\\Jogos\\x", "x", "\\\\servidor\\pasta\\Jogos"},
      {"\\\\servidor\\pasta\\Jogos", "Jogos", "\\\\servidor\\pasta\\"},
  };
  for (const auto& c : windows) {
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
    EXPECT_EQ(parentPath(c.path), c.parent) << c.path;
  }
#endif
}

TEST(FilesPathText, JoinPathUsesThePlatformSeparatorAndCleans) {
  EXPECT_EQ(joinPath({"/jogos", "", "Área/", "João.exe"}), native("/jogos/Área/João.exe"));
  EXPECT_EQ(joinPath({"/jogos", "./x/..", "João"}), native("/jogos/João"));
  EXPECT_EQ(joinPath({"", ""}), "");
}

TEST(FilesStandardStreams, PassBytesUnchanged) {
  // Line ends, ^Z and NUL are where a text-mode stream would alter the bytes.
  using namespace std::string_literals;
  const std::string bytes = "{\"a\":\"João\"}\r\n\x1a\n\0fim"s;
  ASSERT_EQ(bytes.size(), 21u);
  EXPECT_EQ(readFedStandardInput(bytes), bytes);
  EXPECT_EQ(readFedStandardInput(std::string()), "");
  EXPECT_EQ(readFedStandardInput(std::nullopt), "");  // no standard input: nothing to read
  EXPECT_EQ(catchStandardOutput(bytes), bytes);
}

// ---------------------------------------------------------------------------------------------
// Folder: children reached through the folder's handle, never through a link.

class FilesFolder : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    ASSERT_TRUE(createFolders(at("jogo/bin")));
    ASSERT_TRUE(createFolders(at("fora")));
    ASSERT_TRUE(put(at("fora/segredo.txt"), "do jogador"));
    auto opened = Folder::open(at("jogo"));
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    game_ = std::move(*opened);
  }

  void TearDown() override {
    // Wine's removeTree leaves Unix links (it would delete their targets); they go by hand.
    for (const char* name : {"ligada", "arquivo", "bin"})
      if (underWine() && describePath(at(std::string("jogo/") + name)).value_or(PathInfo{}).symlink)
        removeUnixLink(at("jogo"), name);
  }

  // Makes jogo/name a link to the outside folder (or to its file); skips the test when links
  // cannot be made here.
  bool linkOutside(const std::string& name, bool toFolder) {
    auto refused = makeLink(at("jogo"), name, toFolder ? "../fora" : "../fora/segredo.txt", toFolder);
    if (refused) ADD_FAILURE() << "sem links: " << *refused;
    return !refused;
  }

  Folder game_;
};

// A folder the program made, opened as a handle (TempFolder::open): the folder itself opens and
// its files land in it; a link put in its place is refused, so nothing lands where the link leads.
TEST_F(FilesFolder, ATempFolderReplacedByALinkIsNotOpened) {
  TempFolder made(at("jogo/bin"));
  auto opened = made.open();
  (void)made.release();
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  ASSERT_TRUE(opened->createFile("novo.txt").has_value());
  EXPECT_TRUE(exists(at("jogo/bin/novo.txt")));
  if (!linkOutside("ligada", true)) return;
  TempFolder linked(at("jogo/ligada"));
  auto refused = linked.open();
  (void)linked.release();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::link) << refused.error().text();
  EXPECT_EQ(refused.error().text(), "Link ou reparse point bloqueado: " + at("jogo/ligada"));
}

// A work folder made kept in place (createNewFolder with keepInPlace): on Windows another program
// cannot rename it or delete it while the creation's handle is open, so a path into it keeps
// leading into it; files are still made in it, and once the handle is closed the folder can be
// renamed and removed again. POSIX has no such lock: natively the rename goes through, which the
// test states as well. A name that exists is never taken for a new folder.
TEST_F(FilesFolder, AWorkFolderKeptInPlaceCannotBeRenamedWhileItIsOpen) {
  auto parent = Folder::open(at(""));
  ASSERT_TRUE(parent.has_value()) << parent.error().text();
  TempFolder work(at("trabalho"));
  {
    auto kept = parent->createNewFolder("trabalho", 0700, /*keepInPlace=*/true);
    ASSERT_TRUE(kept.has_value()) << kept.error().text();
    auto again = parent->createNewFolder("trabalho");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), ErrorKind::alreadyExists) << again.error().text();
    ASSERT_TRUE(kept->createFile("native.ps1").has_value());
    auto plain = work.open();  // a second, ordinary handle beside it
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    const bool renamed = renameAside(at("trabalho"), at("trocada"));
#ifdef _WIN32
    EXPECT_FALSE(renamed) << "a program of the user renamed the work folder while it was kept in place";
    EXPECT_TRUE(exists(at("trabalho/native.ps1")));
#else
    EXPECT_TRUE(renamed);
    if (renamed) {
      ASSERT_TRUE(renameAside(at("trocada"), at("trabalho")));
    }
#endif
  }
  ASSERT_TRUE(renameAside(at("trabalho"), at("trocada"))) << "closed, the handle keeps nothing in place";
  ASSERT_TRUE(renameAside(at("trocada"), at("trabalho")));
  auto plain = work.open();
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_TRUE(renameAside(at("trabalho"), at("trocada"))) << "an ordinary handle shares deletion";
  ASSERT_TRUE(renameAside(at("trocada"), at("trabalho")));
}

// A folder opened through a link (a junction on the way to %TEMP%, say) names itself by its real
// path once resolved, so a program handed that path reaches it whatever the link points to later;
// the handle is still the same folder.
TEST_F(FilesFolder, AResolvedFolderNamesItsRealPathAndStaysTheSameFolder) {
  ASSERT_TRUE(createFolders(at("Área real/trabalho")));
  if (auto refused = makeLink(root_.path(), "atalho", "Área real", true)) GTEST_SKIP() << *refused;
  auto viaLink = Folder::open(at("atalho/trabalho"));
  ASSERT_TRUE(viaLink.has_value()) << viaLink.error().text();
  auto resolved = viaLink->resolved();
  ASSERT_TRUE(resolved.has_value()) << resolved.error().text();
  auto real = resolveLinks(at("Área real/trabalho"));
  ASSERT_TRUE(real.has_value()) << real.error().text();
  EXPECT_EQ(resolved->path(), *real);
  EXPECT_EQ(resolved->childPath("native.ps1"), joinPath({*real, "native.ps1"}));
  ASSERT_TRUE(resolved->createFile("native.ps1").has_value());
  EXPECT_TRUE(exists(at("Área real/trabalho/native.ps1")));
}

// A held file opened through a link on its way (a junction the user made in %LOCALAPPDATA%, say)
// names its real path, also after the link is pointed elsewhere: what starts by that name is the
// file held.
TEST_F(FilesFolder, AHeldFileNamesItsRealPathWhateverTheLinkPointsToLater) {
  ASSERT_TRUE(createFolders(at("Área real/Launcher")));
  ASSERT_TRUE(createFolders(at("outra/Launcher")));
  for (const char* folder : {"Área real/Launcher/QUENLOR-Launcher.exe", "outra/Launcher/QUENLOR-Launcher.exe"}) {
    auto file = File::open(at(folder), File::Mode::createExclusive);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    ASSERT_TRUE(file->write(folder).has_value());
    ASSERT_TRUE(file->close().has_value());
  }
  if (auto refused = makeLink(root_.path(), "QUENLOR", "Área real", true)) GTEST_SKIP() << *refused;
  auto held = File::open(at("QUENLOR/Launcher/QUENLOR-Launcher.exe"), File::Mode::readHeld);
  ASSERT_TRUE(held.has_value()) << held.error().text();
  auto real = resolveLinks(at("Área real/Launcher/QUENLOR-Launcher.exe"));
  ASSERT_TRUE(real.has_value()) << real.error().text();
  auto before = held->finalPath();
  ASSERT_TRUE(before.has_value()) << before.error().text();
  EXPECT_EQ(*before, *real);
  if (underWine()) {
    removeUnixLink(root_.path(), "QUENLOR");
  } else {
    auto parent = Folder::open(root_.path());
    ASSERT_TRUE(parent.has_value()) << parent.error().text();
    ASSERT_TRUE(parent->removeChild("QUENLOR").has_value());
  }
  if (auto refused = makeLink(root_.path(), "QUENLOR", "outra", true)) GTEST_SKIP() << *refused;
  auto after = held->finalPath();
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(*after, *real);
}

// A folder opened by its full path without a link anywhere on it: the folder itself, or one
// further up, being a link (a game folder renamed and replaced by one) is refused, whatever the
// link leads to; the same folder by its own path opens.
TEST_F(FilesFolder, OpenExactRefusesALinkAnywhereOnThePath) {
  ASSERT_TRUE(createFolders(at("fora/sub")));
  if (!linkOutside("ligada", true)) return;
  auto plain = Folder::openExact(at("jogo/bin"));
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  ASSERT_TRUE(plain->createFile("novo.txt").has_value());
  EXPECT_TRUE(exists(at("jogo/bin/novo.txt")));
  for (const std::string& path : {at("jogo/ligada"), at("jogo/ligada/sub")}) {
    auto opened = Folder::openExact(path);
    ASSERT_FALSE(opened.has_value()) << path;
    EXPECT_EQ(opened.error().kind(), ErrorKind::link) << opened.error().text();
    EXPECT_EQ(opened.error().text(), "Link ou reparse point bloqueado: " + path);
  }
  auto absent = Folder::openExact(at("jogo/ausente"));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), ErrorKind::notExist) << absent.error().text();
  ASSERT_TRUE(put(at("jogo/arquivo.txt"), "x"));
  auto file = Folder::openExact(at("jogo/arquivo.txt"));
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().kind(), ErrorKind::link) << file.error().text();
}

TEST_F(FilesFolder, LinksAreRefusedWhereverAChildIsReached) {
  if (!linkOutside("ligada", true) || !linkOutside("arquivo", false)) return;
  const std::string blocked = "Link ou reparse point bloqueado: ";
  struct Case {
    const char* what;
    std::function<Expected<void>()> call;
    std::string name;
  };
  auto drop = [](auto result) -> Expected<void> {
    if (!result) return fail(result.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"openFolder", [&] { return drop(game_.openFolder("ligada")); }, "ligada"},
      {"createFolder", [&] { return drop(game_.createFolder("ligada")); }, "ligada"},
      {"openFile", [&] { return drop(game_.openFile("arquivo")); }, "arquivo"},
      {"openFile for removal", [&] { return drop(game_.openFile("arquivo", true)); }, "arquivo"},
  };
  for (const auto& c : cases) {
    auto result = c.call();
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().kind(), ErrorKind::link) << c.what;
    EXPECT_EQ(result.error().text(), blocked + game_.childPath(c.name)) << c.what;
  }
  // Creating under a link's name never follows it, and describing shows the link itself.
  auto created = game_.createFile("arquivo");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), ErrorKind::alreadyExists) << created.error().text();
  auto info = game_.describeChild("ligada");
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_TRUE(info->symlink || (info->attributes && (*info->attributes & 0x400))) << "a link shows as one";
  // Removing a link takes the link away (or, under Wine, where that would delete the target,
  // refuses), never what it points to.
  auto removed = game_.removeChild("arquivo");
  if (underWine()) {
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind(), ErrorKind::link);
  } else {
    EXPECT_TRUE(removed.has_value()) << removed.error().text();
    EXPECT_FALSE(exists(at("jogo/arquivo")));
  }
  EXPECT_FALSE(game_.removeFolder("ligada").has_value());
  EXPECT_EQ(contentOf(at("fora/segredo.txt")), "do jogador");
  EXPECT_EQ(listFolder(at("fora")).value(), std::vector<std::string>{"segredo.txt"});
}

TEST_F(FilesFolder, AFolderSwappedForALinkAfterItWasOpenedIsNeverLeft) {
  auto bin = game_.openFolder("bin");
  ASSERT_TRUE(bin.has_value()) << bin.error().text();
  ASSERT_TRUE(put(at("jogo/bin/segredo.txt"), "do jogador"));
  auto held = bin->openFile("segredo.txt", true);
  ASSERT_TRUE(held.has_value()) << held.error().text();
  // The folder is renamed and a link to the outside folder put under its name.
  ASSERT_TRUE(renameAside(at("jogo/bin"), at("jogo/bin-movida")));
  if (!linkOutside("bin", true)) return;

  auto created = bin->createFile("novo.dll");
  ASSERT_TRUE(created.has_value()) << created.error().text();
  ASSERT_TRUE(created->write("novo"));
  auto renamed = bin->renameOpen(*created, "novo.dll", "final.dll");
  if (!renamed) (void)bin->removeOpen(*created, "novo.dll");
  ASSERT_TRUE(created->close());
  auto removed = bin->removeOpen(*held, "segredo.txt");
  ASSERT_TRUE(held->close());
  if (!underWine()) {
    ASSERT_TRUE(renamed.has_value()) << renamed.error().text();
    ASSERT_TRUE(removed.has_value()) << "the file opened is the one deleted: " << removed.error().text();
    EXPECT_EQ(bin->openFile("segredo.txt").error().kind(), ErrorKind::notExist);
    EXPECT_EQ(listFolder(at("jogo/bin-movida")).value(), std::vector<std::string>{"final.dll"});
    EXPECT_EQ(contentOf(at("jogo/bin-movida/final.dll")), "novo");
  }
  // Wine keeps each open file's Unix path and goes by it to rename or delete, so there the rename
  // may be refused and the deletion come to nothing once the path leads through the link; either
  // way, nothing outside is touched.
  EXPECT_EQ(listFolder(at("fora")).value(), std::vector<std::string>{"segredo.txt"});
  EXPECT_EQ(contentOf(at("fora/segredo.txt")), "do jogador");
  // Reached by name from the game folder again, the link is refused.
  EXPECT_EQ(game_.openFolder("bin").error().kind(), ErrorKind::link);
}

TEST_F(FilesFolder, RenameNeverReplacesAndACreatedFileIsDeletedThroughItsHandle) {
  auto bin = game_.openFolder("bin");
  ASSERT_TRUE(bin.has_value()) << bin.error().text();
  ASSERT_TRUE(put(at("jogo/bin/dinput8.dll"), "do jogador"));
  auto created = bin->createFile("dinput8.dll.parcial");
  ASSERT_TRUE(created.has_value()) << created.error().text();
  ASSERT_TRUE(created->write("do launcher"));
  ASSERT_TRUE(created->flush());
  auto renamed = bin->renameOpen(*created, "dinput8.dll.parcial", "dinput8.dll");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().kind(), ErrorKind::alreadyExists) << renamed.error().text();
  ASSERT_TRUE(bin->removeOpen(*created, "dinput8.dll.parcial"));
  ASSERT_TRUE(created->close());
  EXPECT_EQ(listFolder(at("jogo/bin")).value(), std::vector<std::string>{"dinput8.dll"});
  EXPECT_EQ(contentOf(at("jogo/bin/dinput8.dll")), "do jogador");
  // Exclusive: an existing name is never opened for writing.
  EXPECT_EQ(bin->createFile("dinput8.dll").error().kind(), ErrorKind::alreadyExists);
}

TEST_F(FilesFolder, ReadOnlyFilesAreDeletedAndOtherKindsOfChildAreTold) {
  ASSERT_TRUE(put(at("jogo/bin/só leitura.dll"), "x"));
  ASSERT_TRUE(makeReadOnly(at("jogo/bin/só leitura.dll")));
  ASSERT_TRUE(createFolders(at("jogo/bin/pasta")));
  auto bin = game_.createFolder("bin");  // already there: opened
  ASSERT_TRUE(bin.has_value()) << bin.error().text();
  auto file = bin->openFile("só leitura.dll", true);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_EQ(readAll(*file), "x");
  auto removed = bin->removeOpen(*file, "só leitura.dll");
  EXPECT_TRUE(removed.has_value()) << removed.error().text();
  ASSERT_TRUE(file->close());
  EXPECT_EQ(listFolder(at("jogo/bin")).value(), std::vector<std::string>{"pasta"});
  // The deletion put on disk through the folder: the read-only file's own handle could not be.
  auto flushed = bin->flushRemoval("só leitura.dll");
  EXPECT_TRUE(flushed.has_value()) << flushed.error().text();

  auto folderAsFile = bin->openFile("pasta");
  ASSERT_FALSE(folderAsFile.has_value());
  EXPECT_NE(folderAsFile.error().kind(), ErrorKind::notExist) << "a folder where a file should be is no absence";
  EXPECT_EQ(bin->openFile("ausente.dll").error().kind(), ErrorKind::notExist);
  EXPECT_EQ(bin->openFolder("ausente").error().kind(), ErrorKind::notExist);
  EXPECT_FALSE(bin->removeChild("pasta").has_value()) << "a real folder is no file to delete";
  EXPECT_TRUE(bin->describeChild("pasta").value_or(PathInfo{}).directory);
  auto made = bin->createFolder("nova");
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(made->path(), at("jogo/bin/nova"));
  EXPECT_EQ(bin->list().value(), (std::vector<std::string>{"nova", "pasta"}));
  made = Folder();  // Windows removes a folder only once its handles are closed
  EXPECT_TRUE(bin->removeFolder("nova"));
  EXPECT_EQ(bin->duplicate().value().list().value(), std::vector<std::string>{"pasta"});
}

// One table of situations, run against both sides of the seam (natively, and the Windows build
// under Wine), each expecting the same kind of error: callers decide by the kind alone.
TEST_F(FilesFolder, EachSituationGivesTheSameKindOfErrorOnBothSides) {
  using namespace std::string_literals;
  ASSERT_TRUE(put(at("jogo/bin/x64"), "um arquivo onde estava a pasta"));
  ASSERT_TRUE(createFolders(at("jogo/bin/pasta")));
  ASSERT_TRUE(put(at("jogo/bin/só leitura.dll"), "x"));
  ASSERT_TRUE(makeReadOnly(at("jogo/bin/só leitura.dll")));
  ASSERT_TRUE(put(at("jogo/bin/aberto.dll"), "em uso"));
  if (!linkOutside("ligada", true) || !linkOutside("arquivo", false)) return;
  auto opened = game_.openFolder("bin");
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  const Folder& bin = *opened;
  const std::string longName(300, 'a');

  auto drop = [](auto result) -> Expected<void> {
    if (!result) return fail(result.error());
    return {};
  };
  struct Case {
    const char* situation;
    std::function<Expected<void>()> call;
    ErrorKind kind;
  };
  std::vector<Case> cases = {
      {"absent file, by path", [&] { return drop(File::open(at("jogo/bin/nada.dll"), File::Mode::read)); }, ErrorKind::notExist},
      {"absent file, by handle", [&] { return drop(bin.openFile("nada.dll")); }, ErrorKind::notExist},
      {"absent file, described", [&] { return drop(describePath(at("jogo/bin/nada.dll"))); }, ErrorKind::notExist},
      {"absent folder on the way, by path", [&] { return drop(File::open(at("jogo/falta/a.dll"), File::Mode::read)); }, ErrorKind::notExist},
      {"absent folder on the way, by handle", [&] { return drop(game_.openFolder("falta")); }, ErrorKind::notExist},
      {"absent folder on the way, listed", [&] { return drop(listFolder(at("jogo/falta"))); }, ErrorKind::notExist},
      {"file on the way, by path", [&] { return drop(File::open(at("jogo/bin/x64/dinput8.dll"), File::Mode::read)); }, ErrorKind::notExist},
      {"file on the way, described", [&] { return drop(describePath(at("jogo/bin/x64/dinput8.dll"))); }, ErrorKind::notExist},
      {"file on the way, by handle", [&] { return drop(bin.openFolder("x64")); }, ErrorKind::notExist},
      {"file on the way, folder created", [&] { return drop(bin.createFolder("x64")); }, ErrorKind::notExist},
      {"file on the way, opened as the root", [&] { return drop(Folder::open(at("jogo/bin/x64"))); }, ErrorKind::notExist},
      {"folder where a file is expected, by path", [&] { return drop(File::open(at("jogo/bin/pasta"), File::Mode::read)); }, ErrorKind::isFolder},
      {"folder where a file is expected, written", [&] { return drop(File::open(at("jogo/bin/pasta"), File::Mode::createTruncate)); }, ErrorKind::isFolder},
      {"folder where a file is expected, by handle", [&] { return drop(bin.openFile("pasta")); }, ErrorKind::isFolder},
      {"folder where a file is expected, deleted", [&] { return bin.removeChild("pasta"); }, ErrorKind::isFolder},
      {"link on the way, folder", [&] { return drop(game_.openFolder("ligada")); }, ErrorKind::link},
      {"link on the way, file", [&] { return drop(game_.openFile("arquivo")); }, ErrorKind::link},
      // Wine checks no name length and answers "file not found" (seen with Wine 8).
      {"name too long, by path", [&] { return drop(File::open(at("jogo/bin/" + longName), File::Mode::read)); }, underWine() ? ErrorKind::notExist : ErrorKind::invalid},
      {"name too long, created", [&] { return drop(bin.createFile(longName)); }, underWine() ? ErrorKind::notExist : ErrorKind::invalid},
      {"invalid name, a NUL by path", [&] { return drop(File::open(at("jogo/bin/a\0b"s), File::Mode::read)); }, ErrorKind::invalid},
      {"invalid name, a NUL by handle", [&] { return drop(bin.openFile("pasta\0b"s)); }, ErrorKind::invalid},
      {"invalid name, a separator by handle", [&] { return drop(game_.openFile(native("bin/aberto.dll"))); }, ErrorKind::invalid},
      {"invalid name, a parent by handle", [&] { return drop(bin.openFolder("..")); }, ErrorKind::invalid},
  };
#ifdef _WIN32
  // Windows refuses wildcards in names; Linux takes any byte but "/" and NUL.
  cases.push_back({"invalid name, a wildcard", [&] { return drop(File::open(at("jogo/bin/a*b.dll"), File::Mode::createExclusive)); }, ErrorKind::invalid});
  // Only Windows has share modes: a file held for removal may not be written meanwhile.
  auto held = bin.openFile("aberto.dll", true);
  ASSERT_TRUE(held.has_value()) << held.error().text();
  cases.push_back({"file open by another program", [&] { return drop(File::open(at("jogo/bin/aberto.dll"), File::Mode::createTruncate)); }, ErrorKind::inUse});
  // Wine running as root writes a read-only file (its mark is the Unix mode, which root passes).
  if (!underWine())
    cases.push_back({"access denied, a read-only file written", [&] { return drop(File::open(at("jogo/bin/só leitura.dll"), File::Mode::createTruncate)); }, ErrorKind::accessDenied});
#else
  // The mode bits do not stop root, who runs these tests in containers: there the check runs with
  // an unprivileged file-system identity, as a user's program would.
  cases.push_back({"access denied, a read-only file written", [&]() -> Expected<void> {
                     const bool root = geteuid() == 0;
                     if (root) setfsuid(65534);
                     auto opened = File::open(at("jogo/bin/só leitura.dll"), File::Mode::createTruncate);
                     if (root) setfsuid(0);
                     return drop(std::move(opened));
                   }, ErrorKind::accessDenied});
#endif
  for (const auto& c : cases) {
    auto result = c.call();
    ASSERT_FALSE(result.has_value()) << c.situation;
    EXPECT_EQ(static_cast<int>(result.error().kind()), static_cast<int>(c.kind))
        << c.situation << ": " << result.error().text() << " (" << result.error().code() << ")";
  }
  EXPECT_EQ(contentOf(at("jogo/bin/aberto.dll")), "em uso");
  EXPECT_EQ(contentOf(at("jogo/bin/só leitura.dll")), "x");
}

#ifndef _WIN32
TEST_F(FilesFolder, RemoveOpenRefusesANameThatNowStandsForAnotherFile) {
  // POSIX deletes names: the name is checked to be the open file's right before.
  ASSERT_TRUE(put(at("jogo/bin/mod.dll"), "do launcher"));
  auto bin = game_.openFolder("bin");
  ASSERT_TRUE(bin.has_value());
  auto file = bin->openFile("mod.dll", true);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(renameAside(at("jogo/bin/mod.dll"), at("jogo/bin/antigo.dll")));
  ASSERT_TRUE(put(at("jogo/bin/mod.dll"), "do jogador"));
  EXPECT_FALSE(bin->removeOpen(*file, "mod.dll").has_value());
  EXPECT_EQ(contentOf(at("jogo/bin/mod.dll")), "do jogador");
  EXPECT_EQ(contentOf(at("jogo/bin/antigo.dll")), "do launcher");
}

TEST_F(FilesFolder, AFifoUnderAFileNameDoesNotHangTheOpen) {
  ASSERT_EQ(mkfifo(at("jogo/bin/cano").c_str(), 0600), 0);
  auto bin = game_.openFolder("bin");
  ASSERT_TRUE(bin.has_value());
  auto opened = bin->openFile("cano");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), ErrorKind::other);
}
#endif

#ifdef _WIN32
// The access list of a file or folder as pairs of well-known account and access mask, with
// whether it is protected (nothing inherited from above) and whether its entries were inherited.
struct AccessList {
  bool read = false, isProtected = false, inherited = false;
  std::vector<std::pair<std::string, DWORD>> entries;
};

AccessList accessListOf(const std::string& path) {
  AccessList list;
  std::wstring w = detail::wide(path);
  DWORD size = 0;
  GetFileSecurityW(w.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
  auto* sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(buffer.data());
  if (size == 0 || !GetFileSecurityW(w.c_str(), DACL_SECURITY_INFORMATION, sd, size, &size)) return list;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorControl(sd, &control, &revision) ||
      !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr)
    return list;
  list.read = true;
  list.isProtected = (control & SE_DACL_PROTECTED) != 0;
  auto nameOf = [](PSID sid) -> std::string {
    for (auto [kind, name] : {std::pair{WinBuiltinAdministratorsSid, "Administradores"}, std::pair{WinLocalSystemSid, "SYSTEM"}}) {
      BYTE known[SECURITY_MAX_SID_SIZE];
      DWORD n = sizeof known;
      if (CreateWellKnownSid(kind, nullptr, known, &n) && EqualSid(sid, known)) return name;
    }
    return "outra conta";
  };
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    if (ace->Header.AceFlags & INHERITED_ACE) list.inherited = true;
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      list.entries.emplace_back("outro tipo", ace->Mask);
      continue;
    }
    list.entries.emplace_back(nameOf(&ace->SidStart), ace->Mask);
  }
  return list;
}

// The folders an elevated run makes for its own work (staging, the UI's work folder and its
// script) are for administrators and the system only, from the moment they exist, and what is
// put inside inherits that; an unelevated run keeps the parent's rights.
TEST_F(FilesFolders, AnElevatedRunsOwnFoldersAreForAdministratorsAndTheSystemOnly) {
  const std::vector<std::pair<std::string, DWORD>> adminsAndSystem = {{"Administradores", FILE_ALL_ACCESS},
                                                                      {"SYSTEM", FILE_ALL_ACCESS}};
  ASSERT_TRUE(detail::createProtectedFolder(at("protegida")).has_value());
  AccessList folder = accessListOf(at("protegida"));
  if (underWine() && !folder.isProtected)
    GTEST_SKIP() << "Wine keeps no access list on this file system (it stores them in extended attributes)";
  ASSERT_TRUE(folder.read);
  EXPECT_TRUE(folder.isProtected);
  EXPECT_FALSE(folder.inherited);
  EXPECT_EQ(folder.entries, adminsAndSystem);
  // Wine checks only the Unix rights, so there an unelevated test writes inside as well.
  auto script = File::open(at("protegida/native.ps1"), File::Mode::createExclusive);
  if (runningElevated() || underWine()) {
    ASSERT_TRUE(script.has_value()) << script.error().text();
    ASSERT_TRUE(script->close().has_value());
    AccessList file = accessListOf(at("protegida/native.ps1"));
    EXPECT_TRUE(file.inherited) << "the script inside takes the folder's list";
    EXPECT_EQ(file.entries, adminsAndSystem);
  } else {
    ASSERT_FALSE(script.has_value()) << "an unelevated program cannot write there";
    EXPECT_EQ(script.error().kind(), ErrorKind::accessDenied) << script.error().text();
  }
  EXPECT_EQ(detail::createProtectedFolder(at("protegida")).error().kind(), ErrorKind::alreadyExists);

  // createUniqueFolder gives the list exactly when the run is elevated.
  auto made = createUniqueFolder(root_.path(), "quenlor-launcher-");
  ASSERT_TRUE(made.has_value()) << made.error().text();
  AccessList unique = accessListOf(*made);
  EXPECT_EQ(unique.isProtected, runningElevated()) << "elevated: " << runningElevated();
  if (runningElevated()) {
    EXPECT_EQ(unique.entries, adminsAndSystem);
  }
}

#endif

TEST(FilesTemporaryFolder, IsAnExistingFolderWithoutTrailingSeparator) {
  auto temp = temporaryFolder();
  ASSERT_TRUE(temp.has_value()) << temp.error().text();
  ASSERT_FALSE(temp->empty());
  EXPECT_NE(temp->back(), '/');
  EXPECT_NE(temp->back(), '\\');
  auto info = statPath(*temp);
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_TRUE(info->directory);
}

}  // namespace
}  // namespace qn
