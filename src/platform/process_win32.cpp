// Windows side of the processes: starting children with chosen streams and environment, waiting,
// ending them, and running console tools found in PATH.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <string>
#include <vector>

#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace qn {

using detail::narrow;
using detail::refuseProgram;
using detail::wide;

namespace {

// An owned kernel handle, closed on destruction. Both "no handle" spellings of the API (null and
// INVALID_HANDLE_VALUE) count as empty.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_ != nullptr) CloseHandle(std::exchange(h_, nullptr));
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// The NUL device, readable and writable, inheritable so it can stand for a child's streams.
Expected<Handle> openNul() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle h(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       OPEN_EXISTING, 0, nullptr));
  if (!h) return fail(detail::lastError("Não foi possível abrir o dispositivo NUL"));
  return h;
}

// A process attribute list naming the only handles a child may inherit. With bInheritHandles
// TRUE and no such list, CreateProcessW hands the child every inheritable handle of the process,
// including ones another thread made inheritable for its own child at that moment.
class InheritList {
 public:
  InheritList() = default;
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }

  Expected<void> init(std::vector<HANDLE> handles) {
    // The list must not name a handle twice (stdout and stderr are often the same file), and the
    // array must live as long as the list: the list keeps a pointer to it, not a copy.
    std::sort(handles.begin(), handles.end());
    handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
    handles_ = std::move(handles);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
      return fail(detail::lastError("Não foi possível preparar os atributos do processo"));
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return fail(detail::lastError("Não foi possível preparar os atributos do processo"));
    return {};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> storage_;
  std::vector<HANDLE> handles_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Environment blocks

// The name of an entry "name=value". Entries such as "=C:=C:\Jogos" (the current folder of each
// drive, kept by cmd.exe) begin with "=", so the separator is looked for after the first character.
std::wstring_view nameOf(std::wstring_view entry) {
  std::size_t eq = entry.find(L'=', 1);
  return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

// Windows compares variable names by ordinal upper-casing, not by the user's locale; this is the
// same comparison, so "Path" and "PATH" are one variable and the block sorts as the system expects.
int compareNames(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
}

std::vector<std::wstring> currentEnvironment() {
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring entry(p);
    p += entry.size() + 1;
    entries.push_back(std::move(entry));
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

// The REG_SZ and REG_EXPAND_SZ values of an HKLM key, each under the variable name names gives
// its value name (every value of the key under its own name when names is empty). Unexpanded.
Variables machineValues(const wchar_t* key, const std::vector<std::pair<std::wstring, std::string>>& names = {}) {
  Variables out;
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) return out;
  // Value names hold at most 16,383 characters; an environment value at most 32,767.
  std::vector<wchar_t> name(16384);
  std::vector<wchar_t> data(32768);
  for (DWORD index = 0;; ++index) {
    DWORD nameSize = static_cast<DWORD>(name.size());
    DWORD dataSize = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    DWORD type = 0;
    LONG r = RegEnumValueW(opened, index, name.data(), &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                           &dataSize);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
    std::wstring_view value(data.data(), dataSize / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.remove_suffix(1);
    std::wstring_view valueName(name.data(), nameSize);
    if (names.empty()) {
      if (!valueName.empty()) out.emplace_back(narrow(valueName), narrow(value));
      continue;
    }
    for (const auto& [wanted, variable] : names)
      if (CompareStringOrdinal(wanted.data(), static_cast<int>(wanted.size()), valueName.data(),
                               static_cast<int>(valueName.size()), TRUE) == CSTR_EQUAL)
        out.emplace_back(variable, narrow(value));
  }
  RegCloseKey(opened);
  return out;
}

// The entries an elevated run's children get (elevatedEnvironment): the machine's part read from
// HKLM, which only an administrator can change, the rest from this process.
std::vector<std::wstring> builtEnvironment() {
  Variables own;
  for (const auto& entry : currentEnvironment()) {
    std::wstring_view name = nameOf(entry);
    if (name.size() == entry.size() || name.empty() || name.front() == L'=') continue;
    own.emplace_back(narrow(name), narrow(std::wstring_view(entry).substr(name.size() + 1)));
  }
  Variables machine = machineValues(L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment");
  // Windows itself adds these when it makes an environment, from the program folders' settings and
  // the profile list.
  for (auto& v : machineValues(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                               {{L"ProgramFilesDir", "ProgramFiles"},
                                {L"ProgramFilesDir (x86)", "ProgramFiles(x86)"},
                                {L"ProgramW6432Dir", "ProgramW6432"},
                                {L"CommonFilesDir", "CommonProgramFiles"},
                                {L"CommonFilesDir (x86)", "CommonProgramFiles(x86)"},
                                {L"CommonW6432Dir", "CommonProgramW6432"}}))
    machine.push_back(std::move(v));
  for (auto& v : machineValues(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
                               {{L"ProgramData", "ProgramData"}, {L"ProgramData", "ALLUSERSPROFILE"}, {L"Public", "PUBLIC"}}))
    machine.push_back(std::move(v));
  wchar_t windows[MAX_PATH + 1];
  UINT n = GetSystemWindowsDirectoryW(windows, MAX_PATH + 1);
  std::string windowsFolder = n > 0 && n <= MAX_PATH ? narrow(std::wstring_view(windows, n)) : "C:\\Windows";
  std::string system = systemFolder().value_or(windowsFolder + "\\system32");
  Variables built = elevatedEnvironment(own, machine, windowsFolder, system);
#ifdef QN_FAULT_INJECTION
  // The test build's hooks reach its children as well.
  for (std::string_view name : {"QUENLOR_FAULT", "QUENLOR_PAUSE", "QUENLOR_PAUSE_UNTIL", "QUENLOR_FAULT_TRACE"})
    if (auto value = environment(std::string(name))) built.emplace_back(std::string(name), *value);
#endif
  std::vector<std::wstring> entries;
  for (const auto& [name, value] : built) entries.push_back(wide(name) + L"=" + wide(value));
  return entries;
}

Expected<void> checkVariableName(const std::string& name) {
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos)
    return fail(ErrorKind::invalid, "Nome de variável de ambiente inválido: " + name);
  return {};
}

// The whole current environment (in an elevated run the one built for its children instead) with
// the added variables applied in order, each replacing any variable of the same name in another
// case, as the UTF-16 block CreateProcessW takes: entries sorted by name without regard to case,
// each ended by a null, and one more null at the end.
Expected<std::wstring> environmentBlock(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::wstring> entries = runningElevated() ? builtEnvironment() : currentEnvironment();
  for (const auto& [name, value] : added) {
    if (auto ok = checkVariableName(name); !ok) return fail(ok.error());
    std::wstring wname = wide(name);
    std::erase_if(entries, [&](const std::wstring& e) { return compareNames(nameOf(e), wname) == CSTR_EQUAL; });
    entries.push_back(wname + L"=" + wide(value));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return compareNames(nameOf(a), nameOf(b)) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';  // an empty block is still two nulls
  block += L'\0';
  return block;
}

// ---------------------------------------------------------------------------------------------
// Creating processes

struct Streams {
  HANDLE input;
  HANDLE output;
  HANDLE error;
};

struct Started {
  Handle process;
  DWORD id = 0;
};

// CreateProcessW with the quoted command line and exactly the three stream handles inherited.
// environment is a block from environmentBlock, or null for the inherited one. With a job the child
// is put into it before its first instruction (started suspended, then resumed); where the system
// refuses the assignment it runs outside.
Expected<Started> create(const Command& command, const std::wstring* environment, Streams streams, DWORD flags,
                         bool hideWindow, std::string_view context, HANDLE job = nullptr) {
  if (auto refused = refuseProgram(command)) return fail(refused->wrapped(std::string(context) + ": "));
  InheritList inherit;
  if (auto ok = inherit.init({streams.input, streams.output, streams.error}); !ok)
    return fail(ok.error().wrapped(std::string(context) + ": "));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = streams.input;
  si.StartupInfo.hStdOutput = streams.output;
  si.StartupInfo.hStdError = streams.error;
  if (hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.lpAttributeList = inherit.get();

  std::wstring program = wide(command.program);
  // CreateProcessW may write into the command line, so it must be a private, writable copy.
  std::wstring line;
  // The application name is given in full, so the system never searches for it (no current
  // folder, no folder of this executable) and the first element of the line is only a name.
  PROCESS_INFORMATION pi{};
  BOOL ok = FALSE;
  // Wine answers ERROR_INTERNAL_ERROR when the new process died while its loader was still setting
  // it up, before any of its code ran (seen on a loaded machine); nothing was started, so the start
  // is tried again, twice at most. Any other failure is the answer.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) Sleep(100);
    line = wide(windowsCommandLine(command.program, command.args));
    ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                            (job != nullptr ? CREATE_SUSPENDED : 0),
                        environment ? const_cast<wchar_t*>(environment->c_str()) : nullptr, nullptr,
                        &si.StartupInfo, &pi);
    if (ok || GetLastError() != ERROR_INTERNAL_ERROR) break;
  }
  if (!ok) return fail(detail::lastError(context));
  if (job != nullptr) {
    (void)AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
  }
  CloseHandle(pi.hThread);
  return Started{Handle(pi.hProcess), pi.dwProcessId};
}

Error noProcess() { return Error(ErrorKind::invalid, "Nenhum processo foi iniciado."); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Process

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, kNone);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

// Closing the handle leaves the child running: a process object lives until its last handle and
// its own end, whichever comes later.
Process::~Process() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Expected<std::uint32_t> Process::wait() {
  if (handle_ == kNone) return fail(noProcess());
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (WaitForSingleObject(h, INFINITE) == WAIT_FAILED)
    return fail(detail::lastError("Não foi possível esperar o processo " + std::to_string(id_)));
  DWORD code = 0;
  if (!GetExitCodeProcess(h, &code))
    return fail(detail::lastError("Não foi possível obter o código de saída do processo " + std::to_string(id_)));
  return static_cast<std::uint32_t>(code);
}

Expected<bool> Process::ended() {
  if (handle_ == kNone) return fail(noProcess());
  DWORD state = WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0);
  if (state == WAIT_FAILED) return fail(detail::lastError("Não foi possível esperar o processo " + std::to_string(id_)));
  return state == WAIT_OBJECT_0;
}

Expected<void> Process::kill() {
  if (handle_ == kNone) return fail(noProcess());
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (TerminateProcess(h, 1)) return {};
  DWORD code = GetLastError();
  // A child that has already ended refuses with access denied; it is ended all the same.
  if (WaitForSingleObject(h, 0) == WAIT_OBJECT_0) return {};
  return fail(detail::systemError("Não foi possível encerrar o processo " + std::to_string(id_), code));
}

// ---------------------------------------------------------------------------------------------
// Starting

Expected<Process> startProcess(const Command& command, const File* output) {
  const std::string context = "Não foi possível iniciar " + command.program;
  auto nul = openNul();
  if (!nul) return fail(nul.error().wrapped(context + ": "));
  // An inheritable duplicate stands for the file during the call, so the caller's handle keeps
  // its own flags and no other child started meanwhile can inherit the file through it.
  Handle out;
  if (output != nullptr) {
    if (!output->isOpen()) return fail(ErrorKind::invalid, context + ": o arquivo de saída não está aberto.");
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(output->nativeHandle()), GetCurrentProcess(),
                         &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
      return fail(detail::lastError(context));
    out = Handle(dup);
  }
  auto environment = environmentBlock(command.addedEnvironment);
  if (!environment) return fail(environment.error().wrapped(context + ": "));
  HANDLE sink = out ? out.get() : nul->get();
  auto started = create(command, &*environment, {nul->get(), sink, sink}, CREATE_NO_WINDOW, false, context);
  if (!started) return fail(started.error());
  Process p;
  p.handle_ = reinterpret_cast<std::intptr_t>(started->process.release());
  p.id_ = started->id;
  return p;
}

Expected<void> startDetached(const Command& command) {
  const std::string context = "Não foi possível iniciar " + command.program;
  auto nul = openNul();
  if (!nul) return fail(nul.error().wrapped(context + ": "));
  // The child is the launcher's window: no console of ours (DETACHED_PROCESS; a GUI program gets
  // none anyway) and its streams on NUL rather than on whatever this process was given. Its own
  // window shows normally; only its process handle is dropped here.
  auto environment = environmentBlock(command.addedEnvironment);
  if (!environment) return fail(environment.error().wrapped(context + ": "));
  auto started =
      create(command, &*environment, {nul->get(), nul->get(), nul->get()}, DETACHED_PROCESS, false, context);
  if (!started) return fail(started.error());
  return {};
}

// ---------------------------------------------------------------------------------------------
// Tools in PATH

Expected<std::string> findInPath(const std::string& name) {
  if (name.empty() || name.find_first_of("\\/:") != std::string::npos)
    return fail(ErrorKind::invalid, "Nome de programa inválido: " + name);
  // Unlike SearchPathW and CreateProcessW's own search, never the current folder or the folder of
  // this executable: the setup runs from the Downloads folder, where anything may have been saved
  // under the name of a system tool.
  std::string path = environment("PATH").value_or("");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string entry = path.substr(start, end - start);
    start = end + 1;
    // Entries may be quoted ("C:\Program Files\Tool") so that they can hold a ";".
    if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') entry = entry.substr(1, entry.size() - 2);
    // Only a drive-rooted or UNC entry counts: "C:dir" is relative to the drive's current folder and
    // "\dir" to the current drive, so both depend on the current folder.
    if (!isAbsolutePath(entry)) continue;
    if (entry.back() != '\\' && entry.back() != '/') entry += '\\';
    std::string candidate = entry + name;
    DWORD attributes = GetFileAttributesW(wide(candidate).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
  }
  return fail(ErrorKind::notExist, name + " não foi encontrado em nenhuma pasta do PATH.", ERROR_FILE_NOT_FOUND);
}

Expected<std::string> runTool(const std::string& name, const std::vector<std::string>& args,
                              const std::optional<std::pair<std::string, std::string>>& variable,
                              std::chrono::milliseconds limit) {
  const std::string context = "Não foi possível executar " + name;
  auto program = findInPath(name);
  if (!program) return fail(program.error().wrapped(context + ": "));
  auto nul = openNul();
  if (!nul) return fail(nul.error().wrapped(context + ": "));

  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return fail(detail::lastError(context));
  Handle reader(readEnd);
  Handle writer(writeEnd);
  // Only the child's end is inheritable; if it kept the reading end, the pipe would never report
  // its end.
  if (!SetHandleInformation(writer.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    return fail(detail::lastError(context));

  std::vector<std::pair<std::string, std::string>> added;
  if (variable) added.push_back(*variable);
  auto environment = environmentBlock(added);
  if (!environment) return fail(environment.error().wrapped(context + ": "));

  // The tool and whatever it starts run in a job whose only handle is this process's: when this
  // process ends in any way (the window ends a backend that ran too long) they end with it, and at
  // the limit the whole job is ended. The backend itself is in no such job: a program it hands to
  // the shell (Steam, started by "Jogar pela Steam") must outlive it.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(detail::lastError(context));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return fail(detail::lastError(context));
  Command command{*program, args, {}};
  auto started = create(command, &*environment, {nul->get(), writer.get(), nul->get()}, CREATE_NO_WINDOW, true,
                        context, job.get());
  if (!started) return fail(started.error());
  // Our copy of the writing end must go, or the read below never sees the end of the output.
  writer.reset();

  // The whole run is bounded: a watcher ends the tool at the limit, which closes its end of the
  // pipe and so ends the read below as well. Once the tool itself has ended, whatever it started
  // and left running goes too: a child holding the tool's output open would keep the read waiting
  // for its own end. The watcher stops early once the read is done.
  HANDLE h = started->process.get();
  Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return fail(detail::lastError(context));
  std::atomic<bool> late = false;
  std::jthread watcher([&] {
    const HANDLE waits[] = {h, done.get()};
    const auto ms = std::clamp<std::int64_t>(limit.count(), 0, INFINITE - 1);
    const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(ms));
    if (woken == WAIT_TIMEOUT) {
      late = true;
      TerminateJobObject(job.get(), 1);
      TerminateProcess(h, 1);
    } else if (woken == WAIT_OBJECT_0) {
      TerminateJobObject(job.get(), 1);
    }
  });
  // Told to stop on every way out below, before the handles it waits on go.
  struct Stop {
    HANDLE event;
    std::jthread& thread;
    ~Stop() {
      SetEvent(event);
      if (thread.joinable()) thread.join();
    }
  } stop{done.get(), watcher};

  // Read to the end before waiting: a child that fills the pipe blocks until it is drained.
  std::string output;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(reader.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE) break;  // every writer has closed: the normal end
      return fail(detail::systemError("Não foi possível ler a saída de " + name, code));
    }
    if (got == 0) break;
    output.append(buffer.data(), got);
  }

  // Bounded by the watcher, which ends the tool at the limit.
  if (WaitForSingleObject(h, INFINITE) == WAIT_FAILED) return fail(detail::lastError(context));
  if (late) return fail(detail::toolTimedOut(name, limit));
  DWORD code = 0;
  if (!GetExitCodeProcess(h, &code)) return fail(detail::lastError(context));
  if (code != 0) return fail(ErrorKind::exitCode, name + " terminou com código " + std::to_string(code), code);
  return output;
}

}  // namespace qn
