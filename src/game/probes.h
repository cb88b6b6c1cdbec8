// What the actions learn from outside the game folder's files: the game's build, whether the game
// is running, and the Windows shell's open. The first two run console tools of Windows (found
// through PATH, window hidden) and read their standard output.
#pragma once

#include <string>

#include "platform/error.h"

namespace qn {

// The text shown when the game's build cannot be read.
inline constexpr const char* kUnknownBuild = "não identificada";
// The build probe's PowerShell command: the product version of the file QUENLOR_GAME_EXE names,
// through .NET's FileVersionInfo, with module auto-loading off and no command that a module holds.
inline constexpr const char* kBuildScript =
    "$PSModuleAutoLoadingPreference='None'; [Console]::OutputEncoding=[Text.Encoding]::UTF8; "
    "[Console]::Out.Write([Diagnostics.FileVersionInfo]::GetVersionInfo($env:QUENLOR_GAME_EXE).ProductVersion)";

// The product version of <gameFolder>\bin\x64_dx12\witcher3.exe, read by powershell.exe and
// trimmed of white space; kUnknownBuild when PowerShell cannot be started or exits non-zero. An
// empty output gives an empty text. The executable's path travels only in the variable
// QUENLOR_GAME_EXE, never in the command text, so no character of it can change the script.
std::string gameBuild(const std::string& gameFolder);

// Succeeds only when tasklist.exe could be run and does not list witcher3.exe. Errors: "Feche The
// Witcher 3 antes de continuar." when it is running; the CSV error of its output unchanged; "Não
// foi possível verificar se o jogo está fechado: <run error>" when tasklist.exe cannot be run or
// exits non-zero (the run error's kind and code are kept).
Expected<void> requireClosed();

// Asks the shell to open a file, folder or link; in an elevated run the desktop's shell, which
// opens it as the user (shellOpenAsDesktopUser). Errors: a target holding a NUL (kind invalid),
// "Não foi possível abrir o destino (código N)." with the shell's result N when it is 32 or less,
// or, elevated, the desktop shell's error followed by the advice to open the launcher unelevated.
Expected<void> openExternal(const std::string& target);

}  // namespace qn
