// The platform seam: every operating-system call the program makes goes through here.
// platform_win32.cpp and friends implement it on Windows; the *_posix.cpp files are a substitute
// that lets the same logic build, run and be tested on Linux.
//
// Paths are UTF-8 text in the platform's own form ("\" on Windows, "/" natively). Errors carry a
// short Portuguese context in front of the system's own text ("Não foi possível abrir <path>: ...").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace qn {

// ---------------------------------------------------------------------------------------------
// Named locks

// A held named mutex; closing it (or the process ending in any way) frees the name.
class NamedMutex {
 public:
  NamedMutex() = default;
  NamedMutex(NamedMutex&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex() { close(); }

  // Gives the name back; safe to call more than once.
  void close();
  bool held() const { return handle_ != kNone; }

 private:
  friend Expected<NamedMutex> createNamedMutex(const std::string& name);
  static constexpr std::intptr_t kNone = -1;
  explicit NamedMutex(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNone;
};

// Creates or opens the named mutex of the logon session, never waiting. When the object already
// existed the handle is closed again and the error's kind is alreadyOpen; any other failure is the
// system's error. Natively the name is a lock file under the per-user runtime folder held with flock.
Expected<NamedMutex> createNamedMutex(const std::string& name);

// ---------------------------------------------------------------------------------------------
// Message box, shell, windows

// Shows text in a box with no owner, caption "QUENLOR Launcher", OK button and error icon; returns
// when it is closed. Natively writes "QUENLOR Launcher: <text>" and a line feed to standard error.
void messageBox(std::string_view text);

// ShellExecuteW with no window, the verb ("open" or "runas"), file, parameters (may be empty), no
// folder and show command 1. Returns the shell's result: above 32 means started.
std::intptr_t shellExecute(const std::string& verb, const std::string& file, const std::string& parameters);

// The "open" of target done by the desktop's shell (Explorer) in its own process, with the rights
// and environment of the user it runs for, never this process's: for an elevated run, whose own
// shellExecute would look the handler up in the user's classes (HKCU, which any program of the
// user can change) and start it with administrator rights. Returns as shellExecute does: 33 when
// the shell took the request, 31 when no program is registered for the link's scheme. Fails when
// no desktop shell answers within a bounded time, or when it refuses. Natively as shellExecute.
Expected<std::intptr_t> shellOpenAsDesktopUser(const std::string& target);

// The id of the process that owns a window, 0 when there is no such window.
std::uint32_t windowOwner(std::uint64_t window);
// Whether a window is visible.
bool windowVisible(std::uint64_t window);
// Asks, without waiting, that a window be shown (SW_SHOW, SW_RESTORE when minimised) and brought
// to the foreground.
void showWindow(std::uint64_t window);

// ---------------------------------------------------------------------------------------------
// Streams and files

// What a path is, learnt without following links.
struct PathInfo {
  bool symlink = false;
  bool directory = false;
  bool regular = false;
  std::int64_t size = 0;
  // Windows file-attribute word; absent where the platform has none.
  std::optional<std::uint32_t> attributes;
  // The reparse tag, when the attribute word says a reparse point and the tag could be read
  // (Folder::describeChild; describePath reads none).
  std::optional<std::uint32_t> reparseTag;
};

// Something bytes are read from, a buffer at a time.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buffer.size() bytes; 0 means the end of the stream.
  virtual Expected<std::size_t> read(std::span<char> buffer) = 0;
};

// An open file; move-only, closed on destruction (errors on that path are ignored).
class File : public Reader {
 public:
  enum class Mode {
    read,            // existing file, read only
    createExclusive, // new file, fails with alreadyExists when the name exists
    createTruncate,  // new or emptied file
    // New file, fails with alreadyExists when the name exists; every write lands at the end, also
    // through a copy handed to a child process, so both append without overwriting each other.
    createAppend,
    // Existing file, read only; on Windows nobody may write, rename or delete it while this handle
    // is open, while others may still read it and start it as a program. Natively as read.
    readHeld,
  };

  File() = default;
  File(File&& other) noexcept
      : handle_(std::exchange(other.handle_, kNone)), path_(std::move(other.path_)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  // Opens path in the given mode; new files get the POSIX mode (0600, 0644: ordinary files on Windows).
  // By path: the mod's archive, which the user names and which is only read (and the files of
  // readWholeFile and createUniqueFile), and the executables an elevated run holds (readHeld, which
  // a Folder's opens do not give) before checkOwnImage reads them; in the folders the program acts
  // in, a Folder's are used.
  static Expected<File> open(const std::string& path, Mode mode, unsigned posixMode = 0644);

  Expected<std::size_t> read(std::span<char> buffer) override;
  // Reads up to buffer.size() bytes at an absolute offset, leaving the sequential position as it
  // was; 0 means the offset is at or past the end.
  Expected<std::size_t> readAt(std::uint64_t offset, std::span<char> buffer);
  // What the open file is (regular file, folder, device or pipe) and its size.
  Expected<PathInfo> describe();
  // The name the system gives the open file now, every link and junction on the way resolved: for
  // a held file handed to a program that opens it by name, since the folders of that name cannot
  // be renamed while the file is open, where a junction on the way could be pointed elsewhere.
  Expected<std::string> finalPath() const;
  // Writes every byte or fails.
  Expected<void> write(std::string_view bytes);
  // Pushes the written bytes to stable storage.
  Expected<void> flush();
  // Closes the file and reports the close's error; the object is empty afterwards.
  Expected<void> close();

  bool isOpen() const { return handle_ != kNone; }
  const std::string& path() const { return path_; }
  // The raw handle (HANDLE or descriptor), for handing the file to a child process.
  std::intptr_t nativeHandle() const { return handle_; }

 private:
  friend class Folder;
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
  std::string path_;
};

// An open folder from which files are reached one name at a time, never through a link or reparse
// point: every open is made relative to this handle, so a folder renamed, or replaced by a link,
// after it was opened cannot send a later create, read or delete anywhere else. Move-only.
// Names are single path elements (no separator, not "." or ".."). Every error names the child's
// full path; a link or reparse point where a child is reached gives kind link and the text
// "Link ou reparse point bloqueado: <path>".
class Folder {
 public:
  Folder() = default;
  Folder(Folder&& other) noexcept
      : handle_(std::exchange(other.handle_, kNone)), path_(std::move(other.path_)), final_(std::move(other.final_)) {}
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // Opens a folder by its full path; the path is trusted, links in it are followed. For the
  // system's folders only (the temporary folder, the roaming folder), which the program does not own.
  static Expected<Folder> open(const std::string& path);
  // Opens a folder by its full path, which must name it without a link anywhere: natively every
  // element is opened below the one before it and none may be a link; on Windows the folder is
  // opened as itself (a link or junction under its own name is not followed) and the name the
  // system gives the open folder must be the path itself, so a link on the way, or a folder
  // renamed and replaced since the path was checked, shows as another name. Such a path fails
  // with kind link and "Link ou reparse point bloqueado: <path>".
  static Expected<Folder> openExact(const std::string& path);

  // A second handle on the same folder (not reopened by name).
  Expected<Folder> duplicate() const;
  // As duplicate, but its path is the name the system gives the open folder now, every link and
  // junction on the way resolved: for paths handed to another program, which opens them by name.
  Expected<Folder> resolved() const;
  // Opens the child folder; notExist when absent.
  Expected<Folder> openFolder(std::string_view name) const;
  // Creates the child folder when absent (an existing one is fine), then opens it as openFolder.
  Expected<Folder> createFolder(std::string_view name, unsigned posixMode = 0755) const;
  // Creates the child folder, which must not exist (alreadyExists otherwise), and returns it open:
  // on Windows the handle is the creation's own, so it is the folder made here whatever is done to
  // the name afterwards, and in an elevated run it gets the protected ACL at creation
  // (runningElevated). With keepInPlace nobody, this program included, can rename or delete the
  // folder while the handle is open (on Windows; POSIX has no such lock).
  Expected<Folder> createNewFolder(std::string_view name, unsigned posixMode = 0700, bool keepInPlace = false) const;
  // Opens the child regular file for reading (anything else fails, a folder with kind other); with
  // forRemoval the handle may also delete it (removeOpen) and others may not write it meanwhile.
  Expected<File> openFile(std::string_view name, bool forRemoval = false) const;
  // Creates the child file exclusively (alreadyExists when the name exists, a link included), open
  // for reading and writing, deletable through removeOpen and renamable through renameOpen.
  Expected<File> createFile(std::string_view name, unsigned posixMode = 0644) const;
  // Describes the child without following a link (notExist when absent).
  Expected<PathInfo> describeChild(std::string_view name) const;
  // Renames the open child file from to to in this folder, never replacing: alreadyExists when to
  // exists. file must be open on from (createFile).
  Expected<void> renameOpen(File& file, std::string_view from, std::string_view to) const;
  // As renameOpen, but a file standing under to is replaced (a link there is replaced itself, never
  // its target); a folder is not.
  Expected<void> renameOpenOver(File& file, std::string_view from, std::string_view to) const;
  // Puts a rename of file in this folder, now named to, on stable storage, so that a power cut
  // after it returns cannot bring the old name back: natively the folder itself is synced; on
  // Windows the file's handle is flushed, which must be open for writing (createFile).
  Expected<void> flushRename(File& file, std::string_view to) const;
  // Puts the deletion of the child name (removeOpen, its file's handle closed since) on stable
  // storage, so that a power cut after it returns cannot bring the file back: natively the folder
  // itself is synced; on Windows a second handle on this folder, opened with the right to add a
  // file (which a folder's flush asks for), is flushed.
  Expected<void> flushRemoval(std::string_view name) const;
  // Deletes the child name, which file (openFile forRemoval or createFile) must be open on; fails
  // without deleting when name now stands for another file. A read-only file is deleted too.
  Expected<void> removeOpen(File& file, std::string_view name) const;
  // Deletes the child name when it is anything but a real folder: a link itself, never its target.
  Expected<void> removeChild(std::string_view name) const;
  // Removes the empty child folder (not a link).
  Expected<void> removeFolder(std::string_view name) const;
  // The names in the folder (no "." or ".."), sorted by their bytes.
  Expected<std::vector<std::string>> list() const;

  const std::string& path() const { return path_; }
  // The full path of a child, for messages.
  std::string childPath(std::string_view name) const;

 private:
  Expected<void> renameHandle(File& file, std::string_view from, std::string_view to, bool replace) const;

  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
  std::string path_;
  // Under Wine, the folder's final name: Wine follows Unix links in every open, so a child is
  // known to be no link only when its own final name is this one and its name.
  std::wstring final_;
};

// The process's standard input as a reader (binary).
Reader& standardInput();
// Writes bytes to standard output unchanged (binary mode, no line-end translation).
Expected<void> writeStandardOutput(std::string_view bytes);

// The operations by path. Inside the folders the program acts in (the game folder, the staging and
// UI work folders, the journal's folder) files are reached through a Folder alone; the last line
// of each operation here says why a path serves where it is used.

// Describes a path without following links; the error's kind is notExist when it is absent
// (on Windows: file not found, path not found, bad network path). On Windows every reparse point
// counts as a link here.
// By path: only looks, at a file a test names (the fault hooks' pause), never in the program's folders.
Expected<PathInfo> describePath(const std::string& path);
// Describes a path, following links.
// By path: only looks, at the archive and at the game folder being validated, before any handle.
Expected<PathInfo> statPath(const std::string& path);
// The path made absolute against the current folder, cleaned lexically.
// By path: text alone, no file is opened.
Expected<std::string> absolutePath(const std::string& path);
// The path with every link resolved and every element spelled as the file system stores it.
// By path: names the game folder the user chose, which is then opened by this name (openExact).
Expected<std::string> resolveLinks(const std::string& path);
// The names in a folder (no "." or ".."), sorted by their bytes.
// By path: only reads the user's own folders (Downloads, Desktop) searched for the archive.
Expected<std::vector<std::string>> listFolder(const std::string& path);
// The whole content of a small file; fails when it holds more than maxBytes.
// By path: only reads Steam's files (the library list), which are Steam's, not the program's.
Expected<std::string> readWholeFile(const std::string& path, std::size_t maxBytes = 16 << 20);
// The rest of an open file's content, as readWholeFile.
Expected<std::string> readWholeFile(File& file, std::size_t maxBytes = 16 << 20);
// Creates a folder and its missing parents (POSIX mode natively); an existing folder is fine.
// By path: creates the folder chain a handle is then opened on (the journal's, the logs').
Expected<void> createFolders(const std::string& path, unsigned posixMode = 0755);
// Removes a folder and everything in it, never following links out of it.
// By path: only the folder above is taken by its path (the temporary folder); below it, handles.
Expected<void> removeTree(const std::string& path);
// Creates a new folder in parent named prefix followed by random decimal digits; never reuses one.
// In an elevated run on Windows the folder is made with the protected ACL (runningElevated).
// By path: makes the staging folder, then reached through TempFolder::open alone.
Expected<std::string> createUniqueFolder(const std::string& parent, const std::string& prefix,
                                         unsigned posixMode = 0700);
// The same through an open parent: the new folder is made as its child (createNewFolder) and
// returned open, kept in place from its creation when asked, so nothing is ever written into a
// folder that another program put under the name meanwhile.
Expected<Folder> createUniqueFolder(const Folder& parent, const std::string& prefix, unsigned posixMode = 0700,
                                    bool keepInPlace = false);
// Creates a new file in folder whose name is pattern with its one "*" replaced by random digits,
// opened in mode (createExclusive or createAppend).
// By path: the run log, which the UI child appends to as well (createAppend), a Folder's files cannot.
Expected<File> createUniqueFile(const std::string& folder, const std::string& pattern,
                                unsigned posixMode = 0600, File::Mode mode = File::Mode::createExclusive);
// The same through an open folder: the new file is created exclusively as its child (createFile),
// so it lands in that folder whatever its path leads to by now.
Expected<File> createUniqueFile(const Folder& folder, const std::string& pattern, unsigned posixMode = 0600);

// Whether a path stands on its own, independent of any current folder: on Windows a drive and a
// separator ("C:\") or a UNC path ("\\host\share"), never "C:x" or "\x"; natively a leading "/".
bool isAbsolutePath(std::string_view path);
// Joins path elements with the platform's separator, skipping empty ones, and cleans the result.
std::string joinPath(std::initializer_list<std::string_view> elements);
// The last element of a path.
std::string baseName(std::string_view path);
// The path without its last element.
std::string parentPath(std::string_view path);

// A temporary folder removed with its content when the object dies.
class TempFolder {
 public:
  TempFolder() = default;
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::string& path() const { return path_; }
  // The folder as a handle: the folder above it is taken as its path names it (the temporary
  // folder), the folder itself is reached from there without following a link, so a link put in
  // its place since it was made is refused.
  Expected<Folder> open() const;
  // Keeps the folder: it is not removed on destruction.
  std::string release() { return std::exchange(path_, {}); }

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------------------------
// Processes

struct Command {
  // Full path of the executable: a relative path, or any text with a NUL, is refused before
  // anything starts, so no program is ever looked up in the current folder.
  std::string program;
  std::vector<std::string> args;   // quoted by the Windows rules on Windows
  // Added to the inherited environment, in order; an added name replaces an inherited one
  // (compared without regard to case on Windows). In an elevated run on Windows every child gets,
  // in place of the inherited environment, the one elevatedEnvironment builds (text.h): the user's
  // own variables could load code into it.
  std::vector<std::pair<std::string, std::string>> addedEnvironment;
};

// A started child process; move-only. Dropping it does not end the child.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept
      : handle_(std::exchange(other.handle_, kNone)), id_(std::exchange(other.id_, 0)) {}
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  std::uint32_t id() const { return id_; }
  // Waits for the end; the exit code as an unsigned 32-bit number.
  Expected<std::uint32_t> wait();
  // Whether the child has ended, without waiting; wait still gives its code afterwards.
  Expected<bool> ended();
  // Ends the child at once.
  Expected<void> kill();

 private:
  friend Expected<Process> startProcess(const Command&, const File*);
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
  std::uint32_t id_ = 0;
};

// Starts a child with no console window (CREATE_NO_WINDOW), empty standard input, and standard
// output and error going to output (empty when null).
Expected<Process> startProcess(const Command& command, const File* output);
// Starts a child with the inherited environment (as Command says) and empty streams, never waited for.
Expected<void> startDetached(const Command& command);
// How long a console tool may run: tasklist and reg answer well within a second, and the build
// probe's PowerShell starts within seconds even on a slow disk behind a scanner.
inline constexpr std::chrono::seconds kToolLimit{60};
// Runs a console tool (tasklist.exe, reg.exe, powershell.exe) found in the absolute entries of PATH,
// window hidden, with an optional added variable; returns all it wrote to standard output.
// Fails when it cannot start, when it exits non-zero (kind exitCode, code() the exit code), or when
// it has not ended within limit: it is then ended and the text is "<name> não terminou em <n>
// segundos e foi encerrado.".
Expected<std::string> runTool(const std::string& name, const std::vector<std::string>& args,
                              const std::optional<std::pair<std::string, std::string>>& variable = {},
                              std::chrono::milliseconds limit = kToolLimit);
// Finds name in the absolute entries of PATH (never the current folder or the executable's folder).
Expected<std::string> findInPath(const std::string& name);

// ---------------------------------------------------------------------------------------------
// Process and environment facts

// An environment variable's value; nullopt when unset.
std::optional<std::string> environment(const std::string& name);
// Sets (or, with nullopt, removes) a variable of this process; children started later inherit it.
void setEnvironment(const std::string& name, const std::optional<std::string>& value);
// The running executable's full path.
Expected<std::string> ownExecutablePath();
// Whether file holds the image this process runs: on Windows every part of the executable that
// neither the loader nor this program changes once loaded is compared with the loaded image itself;
// natively the file is compared with /proc/self/exe. Kind mismatch when it does not.
Expected<void> checkOwnImage(File& file);
// Opens path as readHeld and returns it once checkOwnImage passed on it, so that the bytes checked
// are the bytes that later start.
Expected<File> openOwnImage(const std::string& path);
// Writes the running executable's bytes as folder's new child name, executable, and returns it
// open as openOwnImage gives it. The bytes come from the file that the executable's path names on
// Windows (which another program may have replaced since the start: the check refuses that, kind
// mismatch) and from /proc/self/exe natively.
Expected<File> copyOwnImage(const Folder& folder, std::string_view name);
// The running process's id.
std::uint32_t ownProcessId();
// The user's temporary folder.
Expected<std::string> temporaryFolder();
// The system folder, where Windows' own programs live: GetSystemDirectoryW on Windows, never the
// environment (an empty or relative SystemRoot would make every program path below it relative to
// the current folder, the Downloads folder for the setup copy). Natively <SystemRoot>/System32,
// refused unless SystemRoot is an absolute path.
Expected<std::string> systemFolder();
// Restricts DLL loading to System32 (Windows); nothing natively.
void hardenDllSearch();
// Whether this process runs with administrator rights: on Windows the token's elevation (after
// "Executar como administrador", or with UAC off for an administrator), natively an effective user
// id of 0. On Windows an elevated run makes its own folders (createUniqueFolder) with an explicit
// protected ACL: Administrators and SYSTEM full control, nothing inherited, so the user's
// unelevated programs cannot change what it puts there.
bool runningElevated();
// The code page in which console tools write redirected output: on Windows the system's active OEM
// code page (not this process's, which the manifest makes UTF-8; 65001 when Windows' "Use Unicode
// UTF-8 for worldwide language support" is on), natively UTF-8 (65001).
unsigned consoleCodePage();

}  // namespace qn
