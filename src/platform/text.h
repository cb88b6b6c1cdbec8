// Pure text rules shared by every subsystem: UTF-8/UTF-16, case folding, trimming, Windows path
// cleaning and command-line quoting. No platform calls, so the Windows rules are tested everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn {

// UTF-8 to UTF-16; each invalid byte sequence becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);
// UTF-16 to UTF-8; each unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// Unicode simple case folding (CaseFolding.txt statuses C and S) of one code point.
char32_t foldCase(char32_t c);
// The text with every code point simply case-folded; invalid bytes pass through unchanged.
std::string foldCase(std::string_view text);
// Whether two texts are equal under simple case folding (no normalisation, no full folding).
bool equalFold(std::string_view a, std::string_view b);

// Whether a code point has the Unicode White_Space property.
bool isUnicodeSpace(char32_t c);
// The text without Unicode white space at either end.
std::string_view trimSpace(std::string_view text);

// Cleans a Windows path lexically: keeps the volume (drive letter and colon, or \\host\share),
// turns "/" into "\", collapses separators, drops "." elements, folds ".." into its parent
// (dropped right after a root, kept at the start of a relative path), drops a trailing separator
// unless the path is a root, and turns an empty result into ".". Idempotent.
std::string cleanWindowsPath(std::string_view path);
// Joins elements with "\", skipping empty ones, then cleans the result; "" when all are empty.
std::string joinWindowsPath(const std::vector<std::string_view>& elements);
// The same cleaning with POSIX rules ("/" only, "/.." is "/"), for the native substitute.
std::string cleanPosixPath(std::string_view path);
// Joins with "/", skipping empty elements, then cleans; "" when all are empty.
std::string joinPosixPath(const std::vector<std::string_view>& elements);

// One argument quoted so that CommandLineToArgvW and the C runtime give it back unchanged.
std::string quoteWindowsArgument(std::string_view argument);
// A whole command line: the program and each argument quoted and joined with single spaces.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// Environment variables as name and value, in order.
using Variables = std::vector<std::pair<std::string, std::string>>;
// The environment an elevated run gives its children in place of its own, which the user can
// set (HKCU\Environment: COR_PROFILER_PATH, PSModulePath, DOTNET_ ... would load code into them):
// every variable of machine (values only an administrator can set: the system's registry
// environment, the program folders' and shared profile folders' registry values), then
// SystemRoot, windir, SystemDrive, ComSpec and PATH made from the Windows and system folders
// alone, then from own the profile's folders and names (USERPROFILE, APPDATA, LOCALAPPDATA, TEMP,
// TMP, USERNAME, USERDOMAIN, HOMEDRIVE, HOMEPATH, COMPUTERNAME) and every QN_ variable. Names are
// compared without regard to case; a later one replaces an earlier one. Each %NAME% in a value of
// machine is expanded from what was built, never from own.
Variables elevatedEnvironment(const Variables& own, const Variables& machine, const std::string& windowsFolder,
                              const std::string& systemFolder);

}  // namespace qn
