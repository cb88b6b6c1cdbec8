# QUENLOR Launcher user interface: one Windows PowerShell 5.1 script with Windows Forms.
#
# The launcher writes this file (with a UTF-8 byte-order mark in front, so that Windows PowerShell
# reads it as UTF-8) into a fresh work folder beside brand.png and brand.ico, and runs it with the
# QN_ variables set. QN_MODE chooses what it shows: "setup" the installer window, "uninstall" only
# message boxes, anything else the main window, which runs every action as a backend child.
#
# The launcher waits for the window handle in QN_WINDOW_HANDLE and acts on the exit code: 0 nothing,
# 1 this script failed, 10 open the installed launcher, 11 reopen the launcher elevated.
#
# Everything that does not draw (the request, the result text, the guard reply, the checks, the
# install and uninstall steps) lives in functions that run without a window, so that the tests can
# load them from this file's syntax tree and call them. Diagnostic lines go straight to the
# process's standard output (never into a function's pipeline), which the launcher puts into the
# run log.

$ErrorActionPreference = 'Stop'

# Modules only from PowerShell's own folder. Windows PowerShell puts the user's
# Documents\WindowsPowerShell\Modules (and the user's PSModulePath) in front of its module path
# whatever environment it was started with, and loads a module by name the first time one of its
# commands is used: any program of the user could plant a "Microsoft.PowerShell.Utility" there that
# runs as administrator after "Executar como administrador". So nothing loads by name, and the two
# modules whose commands this script uses come from $PSHOME by their full paths, before any of them.
$PSModuleAutoLoadingPreference = 'None'
foreach ($module in 'Microsoft.PowerShell.Utility', 'Microsoft.PowerShell.Management') {
    Import-Module -Name ([System.IO.Path]::Combine($PSHOME, 'Modules', $module, $module + '.psd1'))
}

# One diagnostic line on standard output, written at once.
function Write-Log {
    param([string]$Line)
    [Console]::Out.WriteLine($Line)
}

# The run log is UTF-8 and guard replies carry accented sentences; the console's OEM code page would
# garble them. Input too: Windows PowerShell's Process writes a byte-order mark into a child's input
# when the console code page is UTF-8 with a BOM, which would spoil the request.
try {
    $utf8 = New-Object System.Text.UTF8Encoding($false)
    [Console]::OutputEncoding = $utf8
    [Console]::InputEncoding = $utf8
} catch {
    # No console to set: the defaults stay.
}

Write-Log ('UI: starting PowerShell / mode=' + $env:QN_MODE)

# Any error that nothing inside the script catches: its full text to standard error, exit code 1.
trap {
    [Console]::Error.WriteLine(($_ | Out-String).TrimEnd())
    exit 1
}

# The few user32 and shcore entry points Windows Forms does not reach on both runtimes, declared
# through a dynamic type rather than Add-Type: nothing is compiled and no file is written to the
# temporary folder. Each call that Windows lacks fails with EntryPointNotFoundException or
# DllNotFoundException, which the callers turn into a fall-back.
function New-NativeMethods {
    $name = New-Object System.Reflection.AssemblyName('QuenlorNative')
    $assembly = [System.Reflection.Emit.AssemblyBuilder]::DefineDynamicAssembly($name, [System.Reflection.Emit.AssemblyBuilderAccess]::Run)
    $module = $assembly.DefineDynamicModule('QuenlorNative')
    $type = $module.DefineType('QuenlorNative.Methods', [System.Reflection.TypeAttributes]'Public, Abstract, Sealed')
    $attributes = [System.Reflection.MethodAttributes]'Public, Static, PinvokeImpl, HideBySig'
    $uint = [System.UInt32]
    $declarations = @(
        @('user32.dll', 'SetProcessDpiAwarenessContext', [bool], @([System.IntPtr])),
        @('shcore.dll', 'SetProcessDpiAwareness', [int], @([int])),
        @('user32.dll', 'SetProcessDPIAware', [bool], @()),
        # POINT by value: two 32-bit integers, passed as one 64-bit value (x in the low half).
        @('user32.dll', 'MonitorFromPoint', [System.IntPtr], @([long], $uint)),
        @('shcore.dll', 'GetDpiForMonitor', [int], @([System.IntPtr], [int], $uint.MakeByRefType(), $uint.MakeByRefType())),
        @('user32.dll', 'GetDC', [System.IntPtr], @([System.IntPtr])),
        @('user32.dll', 'ReleaseDC', [int], @([System.IntPtr], [System.IntPtr])),
        @('gdi32.dll', 'GetDeviceCaps', [int], @([System.IntPtr], [int]))
    )
    foreach ($d in $declarations) {
        $method = $type.DefinePInvokeMethod($d[1], $d[0], $attributes, [System.Reflection.CallingConventions]::Standard,
            $d[2], [System.Type[]]$d[3], [System.Runtime.InteropServices.CallingConvention]::Winapi,
            [System.Runtime.InteropServices.CharSet]::Unicode)
        $method.SetImplementationFlags([System.Reflection.MethodImplAttributes]::PreserveSig)
    }
    return $type.CreateType()
}

# Makes the process DPI aware before any window exists, so that Windows draws its windows at the
# monitor's own resolution instead of stretching a 96-DPI bitmap (blurry text, and a window taller
# than the screen at 150 %): per monitor (v2) from Windows 10 1703, else per monitor through shcore
# (Windows 8.1), else system-wide (Vista). A process already made aware by its manifest refuses the
# call, which changes nothing.
function Enable-DpiAwareness {
    param($Native)
    try {
        if ($Native::SetProcessDpiAwarenessContext([System.IntPtr](-4))) { return 'per-monitor-v2' }
    } catch { }
    try {
        if ($Native::SetProcessDpiAwareness(2) -eq 0) { return 'per-monitor' }
    } catch { }
    try {
        if ($Native::SetProcessDPIAware()) { return 'system' }
    } catch { }
    return 'unchanged'
}

Add-Type -AssemblyName System.Windows.Forms
Add-Type -AssemblyName System.Drawing
$native = $null
$awareness = 'unchanged'
try {
    $native = New-NativeMethods
    $awareness = Enable-DpiAwareness $native
} catch {
    Write-Log ('UI: DPI awareness not set: ' + $_.Exception.Message)
}
[System.Windows.Forms.Application]::EnableVisualStyles()
[System.Windows.Forms.Application]::SetCompatibleTextRenderingDefault($false)
Write-Log 'UI: Windows Forms loaded'

# ---------------------------------------------------------------------------------------------
# Script-wide state, inputs and derived paths.

$exitCode = 0
$busy = $false
$worker = $null
$mutex = $null
$boxOwner = $null

$mode = [string]$env:QN_MODE
$exe = [string]$env:QN_EXE
$version = [string]$env:QN_VERSION
# The mod release of the embedded manifest, named wherever the window speaks of the archive.
$modVersion = [string]$env:QN_MOD_VERSION
$parentPid = [string]$env:QN_PARENT_PID
$handshake = [string]$env:QN_WINDOW_HANDLE
$here = $PSScriptRoot

$target = [string]$env:QN_INSTALL_EXE
if ($target -eq '') { throw 'Missing installed executable path.' }
$dest = [System.IO.Path]::GetDirectoryName($target)
if ([string]::IsNullOrEmpty($dest)) { throw ('Installed executable path has no folder: ' + $target) }
$reg = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall\QUENLOR.Launcher'
$desktop = [Environment]::GetFolderPath('DesktopDirectory')
$programs = [Environment]::GetFolderPath('Programs')
$menu = [System.IO.Path]::Combine($programs, 'QUENLOR')
$shortcut = [System.IO.Path]::Combine($desktop, 'QUENLOR Launcher.lnk')
$menuShortcut = [System.IO.Path]::Combine($menu, 'QUENLOR Launcher.lnk')

$launcherLock = 'Local\QUENLOR_Launcher_0_1'
$nexusUrl = 'https://www.nexusmods.com/witcher3/mods/11590'

$bg = [System.Drawing.ColorTranslator]::FromHtml('#171513')
$fg = [System.Drawing.ColorTranslator]::FromHtml('#F0E6D2')
$gold = [System.Drawing.ColorTranslator]::FromHtml('#C5A059')
$muted = [System.Drawing.ColorTranslator]::FromHtml('#B8AD9C')
$buttonFace = [System.Drawing.ColorTranslator]::FromHtml('#27221C')
$fieldFace = [System.Drawing.ColorTranslator]::FromHtml('#292520')
# Disabled buttons: text at 5.7:1 on the button face, a border that no longer looks pressable.
$disabledText = [System.Drawing.ColorTranslator]::FromHtml('#A39A8C')
$disabledBorder = [System.Drawing.ColorTranslator]::FromHtml('#5E5343')

# ---------------------------------------------------------------------------------------------
# Shared functions.

# A modal box with the caption QUENLOR and its answer. Owned by $boxOwner when there is one: uninstall
# mode has no window of its own, and a box without an owner can open behind whatever window is in
# front (Settings' list of apps, from which the player started the uninstaller).
function Show-Box {
    param([string]$Message, [System.Windows.Forms.MessageBoxButtons]$Buttons, [System.Windows.Forms.MessageBoxIcon]$Icon,
        [System.Windows.Forms.MessageBoxDefaultButton]$Default = [System.Windows.Forms.MessageBoxDefaultButton]::Button1)
    if ($null -ne $boxOwner) {
        return [System.Windows.Forms.MessageBox]::Show($boxOwner, $Message, 'QUENLOR', $Buttons, $Icon, $Default)
    }
    return [System.Windows.Forms.MessageBox]::Show($Message, 'QUENLOR', $Buttons, $Icon, $Default)
}

# A modal error box with the caption QUENLOR.
function Show-Error {
    param([string]$Message)
    [void](Show-Box $Message ([System.Windows.Forms.MessageBoxButtons]::OK) ([System.Windows.Forms.MessageBoxIcon]::Error))
}

# A modal box with the caption QUENLOR, an OK button and no icon.
function Show-Message {
    param([string]$Message)
    [void](Show-Box $Message ([System.Windows.Forms.MessageBoxButtons]::OK) ([System.Windows.Forms.MessageBoxIcon]::None))
}

# A modal Yes/No question with a warning icon; true only for Yes. Every question asks before
# something is removed or changed, so "Não" is the default: Enter leaves everything as it was.
function Ask {
    param([string]$Message)
    $answer = Show-Box $Message ([System.Windows.Forms.MessageBoxButtons]::YesNo) ([System.Windows.Forms.MessageBoxIcon]::Warning) `
        ([System.Windows.Forms.MessageBoxDefaultButton]::Button2)
    return ($answer -eq [System.Windows.Forms.DialogResult]::Yes)
}

# The owner of uninstall mode's boxes: a form never shown, kept on top, so that every box it owns
# opens in front of the other windows and takes the foreground.
function New-BoxOwner {
    $owner = New-Object System.Windows.Forms.Form
    $owner.TopMost = $true
    $owner.ShowInTaskbar = $false
    $owner.Text = 'QUENLOR'
    [void]$owner.Handle  # the native window, still hidden, that the boxes are owned by
    return $owner
}

# The text to show for a caught error: a .NET method's own message rather than PowerShell's
# "Exception calling ..." or a task's "One or more errors occurred." around it.
function Get-ErrorMessage {
    param($ErrorRecord)
    $exception = $ErrorRecord.Exception
    while (($exception -is [System.Management.Automation.MethodInvocationException] -or
            $exception -is [System.AggregateException]) -and $null -ne $exception.InnerException) {
        $exception = $exception.InnerException
    }
    return $exception.Message
}

# The attributes of whatever is at the path, not following a link (hidden and system entries, and
# links whose target is gone, included); null when nothing is there.
function Get-EntryAttributes {
    param([string]$Path)
    try {
        return [System.IO.File]::GetAttributes($Path)
    } catch [System.IO.FileNotFoundException], [System.IO.DirectoryNotFoundException] {
        return $null
    }
}

# Fails with the refusal followed by the path when something is at the path that is not a real
# folder (Folder) or not a real file: a junction or symbolic link is neither.
function Assert-Entry {
    param([string]$Path, [bool]$Folder, [string]$Refusal)
    $attributes = Get-EntryAttributes $Path
    if ($null -eq $attributes) { return }
    $isFolder = ($attributes -band [System.IO.FileAttributes]::Directory) -ne 0
    if ($isFolder -ne $Folder -or ($attributes -band [System.IO.FileAttributes]::ReparsePoint) -ne 0) {
        throw ($Refusal + $Path)
    }
}

# Fails with "Pasta insegura: <path>" when something other than a real folder is at the path.
function Check-Dir {
    param([string]$Path)
    Assert-Entry $Path $true 'Pasta insegura: '
}

# Fails with "Arquivo inseguro: <path>" when a folder, junction or link is at the path.
function Check-File {
    param([string]$Path)
    Assert-Entry $Path $false 'Arquivo inseguro: '
}

# A WScript.Shell COM object, for reading and writing shortcuts.
function New-Shell {
    return (New-Object -ComObject WScript.Shell)
}

# Gives a COM object back at once instead of at some later garbage collection; anything else is
# left alone.
function Close-ComObject {
    param($Object)
    if ($null -ne $Object -and [System.Runtime.InteropServices.Marshal]::IsComObject($Object)) {
        [void][System.Runtime.InteropServices.Marshal]::ReleaseComObject($Object)
    }
}

# A Shell.Application COM object, for reading a shortcut through the shell's folder view.
function New-ShellApplication {
    return (New-Object -ComObject Shell.Application)
}

# The program the shortcut at the path starts, as the shell reads it from the file; empty when it
# names none.
function Read-LinkTarget {
    param([string]$Path)
    $app = $null
    $folder = $null
    $item = $null
    $link = $null
    try {
        $app = New-ShellApplication
        $folder = $app.NameSpace([System.IO.Path]::GetDirectoryName($Path))
        if ($null -eq $folder) { return '' }
        $item = $folder.ParseName([System.IO.Path]::GetFileName($Path))
        if ($null -eq $item -or -not $item.IsLink) { return '' }
        $link = $item.GetLink
        return [string]$link.Path
    } finally {
        Close-ComObject $link
        Close-ComObject $item
        Close-ComObject $folder
        Close-ComObject $app
    }
}

# Whether the shortcut at the path, opened as Link through WScript.Shell, starts the installed
# executable (letter case aside). CreateShortcut loads an existing shortcut on Windows; Wine's
# never does, and its TargetPath then reads empty for every shortcut. An empty target is therefore
# read once more from the file through the shell's folder view; a shortcut whose target cannot be
# read either way is not ours.
function Test-OwnLink {
    param($Link, [string]$Path)
    $found = [string]$Link.TargetPath
    if ($found -eq '') { $found = Read-LinkTarget $Path }
    return [string]::Equals($found, $target, [System.StringComparison]::OrdinalIgnoreCase)
}

# Creates or updates the shortcut at the path so that it starts the installed executable; refuses a
# shortcut that starts another program.
function New-Link {
    param([string]$Path)
    Check-File $Path
    $shell = $null
    $link = $null
    try {
        $shell = New-Shell
        $link = $shell.CreateShortcut($Path)
        if ($null -ne (Get-EntryAttributes $Path) -and -not (Test-OwnLink $link $Path)) {
            throw ('Atalho existente não pertence ao QUENLOR: ' + $Path)
        }
        $link.TargetPath = $target
        $link.Arguments = '--launcher'
        $link.WorkingDirectory = $dest
        $link.Description = 'QUENLOR RP | TEV Engine'
        $link.Save()
    } finally {
        Close-ComObject $link
        Close-ComObject $shell
    }
}

# Deletes the shortcut at the path only when it starts the installed executable.
function Remove-Link {
    param([string]$Path)
    Check-File $Path
    if ($null -eq (Get-EntryAttributes $Path)) { return }
    $shell = $null
    $link = $null
    $ours = $false
    try {
        $shell = New-Shell
        $link = $shell.CreateShortcut($Path)
        $ours = Test-OwnLink $link $Path
    } finally {
        Close-ComObject $link
        Close-ComObject $shell
    }
    if ($ours) { Remove-Item -LiteralPath $Path -Force }
}

# ---------------------------------------------------------------------------------------------
# Backend child: request, start, result (the main window drives these).

# A JSON string literal: quotes, backslashes and control characters escaped, every other character
# as it is (so non-ASCII letters travel as UTF-8). Written here rather than with ConvertTo-Json,
# whose escaping differs between Windows PowerShell 5.1 and PowerShell 7.
function ConvertTo-JsonString {
    param([string]$Text)
    $out = New-Object System.Text.StringBuilder
    [void]$out.Append('"')
    foreach ($c in $Text.ToCharArray()) {
        $code = [int]$c
        if ($code -eq 34) {
            [void]$out.Append('\"')
        } elseif ($code -eq 92) {
            [void]$out.Append('\\')
        } elseif ($code -lt 32) {
            [void]$out.Append('\u').Append($code.ToString('x4'))
        } else {
            [void]$out.Append($c)
        }
    }
    [void]$out.Append('"')
    return $out.ToString()
}

# The request of every action: compact JSON with the four inputs, texts as they stand.
function New-BackendRequest {
    param([string]$Game, [string]$Archive, [string]$User, [bool]$Confirmed)
    $flag = 'false'
    if ($Confirmed) { $flag = 'true' }
    return ('{"game":' + (ConvertTo-JsonString $Game) + ',"archive":' + (ConvertTo-JsonString $Archive) +
        ',"user":' + (ConvertTo-JsonString $User) + ',"confirm":' + $flag + '}')
}

# Starts the process described by Info. A start refused for a moment is tried twice more, after half
# a second and after a second and a half: a scanner may hold a program it has just seen, and Wine's
# process creation fails now and then on a loaded machine ("Internal error"). A program or folder that
# is not there fails at once, since waiting cannot bring it back.
function Start-ChildProcess {
    param([System.Diagnostics.ProcessStartInfo]$Info)
    $pauses = @(500, 1500)
    for ($try = 0; ; $try++) {
        try {
            return [System.Diagnostics.Process]::Start($Info)
        } catch {
            $code = Get-SystemErrorCode $_
            if ($try -ge $pauses.Count -or $code -eq 2 -or $code -eq 3) { throw }
            Write-Log ('UI: start of ' + $Info.FileName + ' failed (' + $code + '); trying again')
            Start-Sleep -Milliseconds $pauses[$try]
        }
    }
}

# The Win32 error code behind a caught error, or 0 when it carries none.
function Get-SystemErrorCode {
    param($ErrorRecord)
    for ($exception = $ErrorRecord.Exception; $null -ne $exception; $exception = $exception.InnerException) {
        if ($exception -is [System.ComponentModel.Win32Exception]) { return $exception.NativeErrorCode }
    }
    return 0
}

# The text of a caught error that the player reads. The script's own sentences (its throw
# statements) stay as they are. An error of the system (a start, file, folder or registry operation
# refused) is given in the system's own words for its code, in the user's language: the .NET
# Framework's messages are English on a Brazilian Windows without its language pack, and some .NET
# versions wrap the system's words in an English sentence. Any other error keeps its message behind
# a Portuguese context, so that no sentence reaches the player in English alone.
function Get-PlayerErrorMessage {
    param($ErrorRecord)
    $code = Get-SystemErrorCode $ErrorRecord
    $exception = $ErrorRecord.Exception
    while (($exception -is [System.Management.Automation.MethodInvocationException] -or
            $exception -is [System.AggregateException] -or $exception -is [System.Management.Automation.ActionPreferenceStopException]) -and
        $null -ne $exception.InnerException) {
        $exception = $exception.InnerException
    }
    if ($exception -is [System.Management.Automation.RuntimeException] -and $exception.WasThrownFromThrowStatement) {
        return $exception.Message
    }
    # HRESULT_FROM_WIN32: the system's code in the low word of a 0x8007xxxx result.
    if ($code -eq 0 -and $null -ne $exception -and ($exception.HResult -band 0xFFFF0000) -eq 0x80070000) {
        $code = $exception.HResult -band 0xFFFF
    }
    if ($code -ne 0) { return (New-Object System.ComponentModel.Win32Exception ([int]$code)).Message }
    return ('Falha inesperada: ' + (Get-ErrorMessage $ErrorRecord))
}

# Starts "<exe> --backend <action>", drains its output and error in the background and hands it the
# request. Returns the child with the two pending reads.
function Start-BackendProcess {
    param([string]$Exe, [string]$Action, [string]$Request)
    $utf8 = New-Object System.Text.UTF8Encoding($false)
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = $Exe
    $info.Arguments = '--backend ' + $Action
    $info.UseShellExecute = $false
    $info.CreateNoWindow = $true
    $info.RedirectStandardInput = $true
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    $info.StandardOutputEncoding = $utf8
    $info.StandardErrorEncoding = $utf8
    [System.Diagnostics.Process]$process = Start-ChildProcess $info
    # Both streams are read to their end from now on, so the child never blocks on a full pipe.
    $child = [pscustomobject]@{
        Action  = $Action
        Process = $process
        Output  = $process.StandardOutput.ReadToEndAsync()
        Error   = $process.StandardError.ReadToEndAsync()
        Clock   = [System.Diagnostics.Stopwatch]::StartNew()
    }
    # Raw bytes, not a text writer: the console code page plays no part. A child that answers busy
    # ends without reading, so the write or the close may fail on a broken pipe; its answer is on its
    # output all the same, and the timer collects it like any other.
    $bytes = $utf8.GetBytes($Request)
    try {
        $stream = $process.StandardInput.BaseStream
        $stream.Write($bytes, 0, $bytes.Length)
        $stream.Flush()
    } catch {
        Write-Log ('UI: backend request not delivered: ' + (Get-ErrorMessage $_))
    }
    try {
        $process.StandardInput.Close()
    } catch {
        Write-Log ('UI: backend input not closed: ' + (Get-ErrorMessage $_))
    }
    return $child
}

# How long, in seconds, the window waits for a backend child that neither answers nor ends: far
# beyond any action on a slow disk, so that only a child stuck for good (a file held by another
# program, a network folder that went away) reaches it. The launcher passes its own constant in
# QN_BACKEND_LIMIT (test builds a shorter one); without a usable value it is ten minutes.
function Get-BackendLimit {
    $seconds = 0
    if ([int]::TryParse([string]$env:QN_BACKEND_LIMIT, [ref]$seconds) -and $seconds -gt 0) { return $seconds }
    return 600
}

# Whether the child has stayed silent (not ended, so no answer) for the limit or longer.
function Test-BackendSilent {
    param($Child, [int]$LimitSeconds)
    return ((-not $Child.Process.HasExited) -and $Child.Clock.Elapsed.TotalSeconds -ge $LimitSeconds)
}

# Ends a silent child and waits for its end, for ten seconds at most.
function Stop-BackendProcess {
    param($Child)
    try {
        $Child.Process.Kill()
    } catch {
        Write-Log ('UI: backend not killed: ' + (Get-ErrorMessage $_))
    }
    if (-not $Child.Process.WaitForExit(10000)) { Write-Log 'UI: backend still running after the kill' }
}

# What the player is told when a child was ended for its silence: what may have happened depends
# on the action that was ended, and so does the next step. Only install and rollback change files.
function Get-SilenceMessage {
    param([int]$LimitSeconds, [string]$Action)
    $span = [string]$LimitSeconds + ' segundos'
    if ($LimitSeconds -ge 60) {
        $minutes = [int][math]::Floor($LimitSeconds / 60)
        $span = [string]$minutes + ' minutos'
        if ($minutes -eq 1) { $span = '1 minuto' }
    }
    $next = switch ($Action) {
        'detect' { 'Nada foi alterado. Confira as pastas e use Detectar arquivos de novo.' }
        'verify' { 'Nada foi alterado. Use Verificar arquivos de novo.' }
        'play' { 'Nenhum arquivo foi alterado. Se o jogo não abriu, use Jogar pela Steam de novo.' }
        default { 'Use Verificar arquivos para conferir o cliente ou Reverter cliente para desfazer a instalação.' }
    }
    return ('A operação não respondeu em ' + $span + ' e foi encerrada. ' + $next)
}

# The backend child's answer, parsed; fails when it wrote nothing on its output, and with a sentence
# of its own when that is not JSON (the JSON reader's message is English and goes to the run log).
function Read-BackendResponse {
    param([string]$Output, [string]$ErrorText)
    if ([string]::IsNullOrWhiteSpace($Output)) { throw ('Falha no processo auxiliar. ' + $ErrorText) }
    try {
        return (ConvertFrom-Json -InputObject $Output)
    } catch {
        Write-Log ('UI: backend answer not JSON: ' + (Get-ErrorMessage $_))
        throw 'Resposta ilegível do processo auxiliar. Use Verificar arquivos para conferir o cliente.'
    }
}

# The player's words for the protocol's: a journal status word (Status), the text shown while an
# action runs (Wait) and the action's name in a sentence (Name). The response line, the journal and
# the run log keep the protocol's words; a word this table does not know is never shown raw.
function Get-PlayerWord {
    param([ValidateSet('Status', 'Wait', 'Name')][string]$Table, [string]$Word)
    # Ordinal keys: the protocol's words are compared byte for byte, as the backend does.
    $words = @{
        Status = @{
            'installed'        = 'instalado'
            'not-installed'    = 'não instalado'
            'installing'       = 'instalação incompleta'
            'rollback-partial' = 'reversão parcial'
        }
        Wait   = @{
            'detect'   = 'Detectando…'
            'inspect'  = 'Conferindo a pasta do jogo…'
            'install'  = 'Instalando o cliente…'
            'verify'   = 'Verificando arquivos…'
            'rollback' = 'Revertendo…'
            'play'     = 'Abrindo pela Steam…'
        }
        Name   = @{
            'detect'   = 'Detectar arquivos'
            'inspect'  = 'Conferir a pasta do jogo'
            'install'  = 'Instalar cliente'
            'verify'   = 'Verificar arquivos'
            'rollback' = 'Reverter cliente'
            'play'     = 'Jogar pela Steam'
        }
    }
    $fallback = @{ Status = 'não reconhecido'; Wait = 'Executando a operação…'; Name = 'operação' }
    $known = New-Object System.Collections.Hashtable ([System.StringComparer]::Ordinal)
    foreach ($entry in $words[$Table].GetEnumerator()) { $known[$entry.Key] = $entry.Value }
    if ($known.ContainsKey($Word)) { return [string]$known[$Word] }
    return [string]$fallback[$Table]
}

# What the main window shows for an answer: the fields to fill (null leaves a field as it is), the
# build label, the composed output text, and the error flag with its message.
function Get-BackendView {
    param($Response, [string]$Action = '')
    $crlf = "`r`n"
    $text = [string]$Response.message
    if (-not [string]::IsNullOrEmpty([string]$Response.status)) {
        $text += ' | Estado: ' + (Get-PlayerWord Status ([string]$Response.status))
    }
    $missingPaths = @($Response.missing | Where-Object { $null -ne $_ })
    if ($missingPaths.Count -gt 0) { $text += $crlf + 'Ausentes: ' + ($missingPaths -join ', ') }
    $changedPaths = @($Response.changed | Where-Object { $null -ne $_ })
    if ($changedPaths.Count -gt 0) { $text += $crlf + 'Alterados: ' + ($changedPaths -join ', ') }
    # A result that would leave the player at a dead end gets one line under it: what to do next.
    if ([string]$Response.status -eq 'rollback-partial') {
        $text += $crlf + 'Próximo passo: os arquivos preservados continuam na pasta do jogo (mudaram depois da ' +
            'instalação ou não puderam ser removidos). Restaure-os ou apague-os manualmente, guardando uma cópia ' +
            'do que for seu, e use Reverter cliente de novo.'
    }
    # A folder checked without a managed installation: "Verificar" has nothing more to say about it.
    if ([string]$Response.status -ceq 'not-installed' -and $Response.error -ne $true -and ($Action -eq 'verify' -or $Action -eq 'inspect')) {
        $text += $crlf + 'Próximo passo: nenhuma instalação registrada nesta pasta. Use Instalar cliente.'
    }
    if (-not [string]::IsNullOrEmpty([string]$Response.registered)) {
        $text += $crlf + 'Pasta registrada: ' + $Response.registered + '. Escolha-a em Pasta do The Witcher 3 ' +
            'para verificar ou reverter a instalação.'
    }
    $view = [pscustomobject]@{
        Game    = $null
        Archive = $null
        Build   = $null
        Text    = $text
        Error   = ($Response.error -eq $true)
        Message = [string]$Response.message
    }
    if (-not [string]::IsNullOrEmpty([string]$Response.game)) { $view.Game = [string]$Response.game }
    if (-not [string]::IsNullOrEmpty([string]$Response.archive)) { $view.Archive = [string]$Response.archive }
    if (-not [string]::IsNullOrEmpty([string]$Response.build)) { $view.Build = 'Build DX12: ' + $Response.build }
    return $view
}

# What is wrong with a test name as typed, naming the first character that is not allowed; empty
# when the install takes the name (1 to 24 ASCII letters, digits or _, as the backend checks it).
function Get-NameProblem {
    param([string]$Name)
    $rule = 'Nome: 1 a 24 letras ASCII, números ou _.'
    for ($i = 0; $i -lt $Name.Length; $i++) {
        $code = [int]$Name[$i]
        if (($code -ge 65 -and $code -le 90) -or ($code -ge 97 -and $code -le 122) -or ($code -ge 48 -and $code -le 57) -or $code -eq 95) {
            continue
        }
        if ([char]::IsWhiteSpace($Name[$i])) { return ('Nome: o espaço não é permitido. ' + $rule) }
        # A letter beyond the basic plane is two UTF-16 units; it is named whole.
        $length = 1
        if ([char]::IsHighSurrogate($Name[$i]) -and $i + 1 -lt $Name.Length) { $length = 2 }
        return ('Nome: o caractere "' + $Name.Substring($i, $length) + '" não é permitido. ' + $rule)
    }
    if ($Name.Length -gt 24) { return ('Nome: ' + $Name.Length + ' caracteres, mais que 24. ' + $rule) }
    if ($Name.Length -eq 0) { return $rule }
    return ''
}

# The text shortened in its middle, with "…" where characters were taken out, until Fits (given a
# text) says it fits; the whole text when it does. The start of a path (its drive and first folders)
# and its end (the folder itself) say most about it.
function Get-MiddleEllipsis {
    param([string]$Text, [scriptblock]$Fits)
    if (& $Fits $Text) { return $Text }
    for ($keep = $Text.Length - 1; $keep -gt 0; $keep--) {
        $head = [int][math]::Ceiling($keep / 2)
        $short = $Text.Substring(0, $head) + '…' + $Text.Substring($Text.Length - ($keep - $head))
        if (& $Fits $short) { return $short }
    }
    return '…'
}

# A wait's text with the whole seconds it has lasted, once it has lasted one ("Instalando... 12 s"),
# so that a long action is seen to go on.
function Get-BusyText {
    param([string]$Text, [double]$Seconds)
    $whole = [int][math]::Floor($Seconds)
    if ($whole -lt 1) { return $Text }
    return ($Text + ' ' + $whole + ' s')
}

# ---------------------------------------------------------------------------------------------
# Setup: the installed executable, its shortcuts and its uninstall key.

# Whatever is at the path, file or folder, not following links.
function Test-Entry {
    param([string]$Path)
    return ($null -ne (Get-EntryAttributes $Path))
}

# The SHA-256 digest of a file, as hexadecimal text. Fails when the file cannot be read, whatever
# the caller's error preference: Windows PowerShell's Get-FileHash only reports a read error and
# returns nothing, and two digests that are both nothing would compare equal.
function Get-Sha256 {
    param([string]$Path)
    $digest = (Get-FileHash -LiteralPath $Path -Algorithm SHA256 -ErrorAction Stop).Hash
    if ([string]::IsNullOrEmpty($digest)) { throw ('Falha ao calcular o SHA-256 de ' + $Path) }
    return $digest
}

# One value of the uninstall key, replacing a value of the same name.
function Set-UninstallValue {
    param([string]$Name, $Value, [string]$Type)
    [void](New-ItemProperty -LiteralPath $reg -Name $Name -Value $Value -PropertyType $Type -Force)
}

# Compares two launcher versions (dotted decimal numbers, "0.1.10" after "0.1.9"; a missing part
# counts as 0): -1, 0 or 1 as Left is older, the same or newer; null when either is not such a text.
function Compare-LauncherVersion {
    param([string]$Left, [string]$Right)
    $pattern = '^[0-9]{1,9}(\.[0-9]{1,9})*$'
    if ($Left -notmatch $pattern -or $Right -notmatch $pattern) { return $null }
    $leftParts = $Left.Split('.')
    $rightParts = $Right.Split('.')
    for ($i = 0; $i -lt [math]::Max($leftParts.Count, $rightParts.Count); $i++) {
        $l = 0
        $r = 0
        if ($i -lt $leftParts.Count) { $l = [int]$leftParts[$i] }
        if ($i -lt $rightParts.Count) { $r = [int]$rightParts[$i] }
        if ($l -lt $r) { return -1 }
        if ($l -gt $r) { return 1 }
    }
    return 0
}

# The product version in an executable's version resource, trimmed; empty when it has none or
# cannot be read (nothing to compare, so nothing is refused on its account).
function Get-LauncherVersion {
    param([string]$Path)
    try {
        return ([string][System.Diagnostics.FileVersionInfo]::GetVersionInfo($Path).ProductVersion).Trim()
    } catch {
        return ''
    }
}

# Refuses to replace an installed launcher that is newer than this one: an older launcher does not
# know the newer one's installs, and would take them for changed files and half remove them.
function Assert-NotDowngrade {
    if (-not (Test-Entry $target)) { return }
    $installed = Get-LauncherVersion $target
    if ((Compare-LauncherVersion $installed $version) -eq 1) {
        throw ('O launcher instalado (versão ' + $installed + ') é mais novo que este (versão ' + $version +
            '). Use o launcher instalado ou baixe a versão mais nova.')
    }
}

# Copies the running executable into the install folder (verified by SHA-256, keeping one backup:
# the copy it replaced last), then makes the shortcuts and the uninstall key.
function Install-Launcher {
    param([bool]$Desktop)
    Check-Dir ([System.IO.Path]::GetDirectoryName($dest))
    Check-Dir $dest
    Check-Dir $menu
    Check-File $target
    Assert-NotDowngrade
    [void][System.IO.Directory]::CreateDirectory($dest)
    $staged = [System.IO.Path]::Combine($dest, 'setup-' + [guid]::NewGuid().ToString('N') + '.tmp')
    $backup = [System.IO.Path]::Combine($dest, 'QUENLOR-Launcher.previous.exe')
    Check-File $backup

    $failed = $true
    try {
        [System.IO.File]::Copy($exe, $staged, $false)
        Wait-SetupPause 'copy'
        $digest = Get-Sha256 $exe
        if ((Get-Sha256 $staged) -cne $digest) { throw 'Falha na verificação do executável.' }
        if (Test-Entry $target) {
            if ((Get-Sha256 $target) -cne $digest) {
                # One file-system operation: the old copy takes the backup's name, replacing the
                # backup of the update before (the launcher's own older copy, no data of the player),
                # so every update succeeds and the latest older copy is always kept.
                [System.IO.File]::Replace($staged, $target, $backup)
            }
        } else {
            [System.IO.File]::Move($staged, $target)
        }
        $failed = $false
    } finally {
        if (Test-Entry $staged) {
            # A failed deletion must not hide the failure that got us here.
            try { Remove-Item -LiteralPath $staged -Force } catch { if (-not $failed) { throw } }
        }
    }

    [void][System.IO.Directory]::CreateDirectory($menu)
    New-Link $menuShortcut
    if ($Desktop) { New-Link $shortcut }

    if (-not (Test-Path -LiteralPath $reg)) { [void](New-Item -Path $reg -Force) }
    Set-UninstallValue 'DisplayName' 'QUENLOR Launcher' 'String'
    Set-UninstallValue 'DisplayVersion' $version 'String'
    Set-UninstallValue 'Publisher' 'TEV Engine' 'String'
    Set-UninstallValue 'InstallLocation' $dest 'String'
    Set-UninstallValue 'DisplayIcon' $target 'String'
    Set-UninstallValue 'UninstallString' ('"' + $target + '" --uninstall') 'String'
    Set-UninstallValue 'NoModify' 1 'DWord'
    Set-UninstallValue 'NoRepair' 1 'DWord'
}

# Tests only (no launcher sets it): QN_TEST_SETUP_PAUSE "ready:<ms>" holds the installation after
# the guard's "ready" and before the copy (a cancel ends the hold), "copy:<ms>" holds it inside the
# copy, so that the UI suites can watch the window answer while setup works. At most a minute.
function Wait-SetupPause {
    param([string]$Phase, $State)
    $pause = [string]$env:QN_TEST_SETUP_PAUSE
    if (-not $pause.StartsWith($Phase + ':')) { return }
    $ms = 0
    if (-not [int]::TryParse($pause.Substring($Phase.Length + 1), [ref]$ms)) { return }
    $clock = [System.Diagnostics.Stopwatch]::StartNew()
    while ($clock.ElapsedMilliseconds -lt [math]::Min($ms, 60000)) {
        if ($null -ne $State -and $State.Cancel) { return }
        Start-Sleep -Milliseconds 100
    }
}

# Fails with OperationCanceledException when the player has cancelled (State.Cancel); State is the
# hashtable the setup window shares with the installation's thread, or nothing.
function Assert-NotCancelled {
    param($State)
    if ($null -ne $State -and $State.Cancel) { throw (New-Object System.OperationCanceledException) }
}

# Runs Install-LauncherGuarded on a thread of its own, so that the setup window keeps painting and
# answering while the guard is awaited and the executable copied. State is a synchronised hashtable
# shared with the window: Cancel (set by the window) is honoured until the copy begins, Copying
# (set here) says it has begun. Returns the running pipeline, its runspace and its pending result;
# the result is one object whose Kind is done, cancelled or failed (with Message and Detail).
function Start-InstallThread {
    param([bool]$Desktop, $State)
    # Every function the installation calls, and those they call (a Pester test follows the calls).
    $names = @('Write-Log', 'Get-ErrorMessage', 'Get-PlayerErrorMessage', 'Get-EntryAttributes', 'Assert-Entry',
        'Check-Dir', 'Check-File', 'New-Shell', 'Close-ComObject', 'New-ShellApplication', 'Read-LinkTarget',
        'Test-OwnLink', 'New-Link', 'Start-ChildProcess', 'Get-SystemErrorCode', 'Test-Entry', 'Get-Sha256',
        'Set-UninstallValue', 'Get-LauncherVersion', 'Compare-LauncherVersion', 'Assert-NotDowngrade',
        'Install-Launcher', 'Wait-SetupPause', 'Assert-NotCancelled', 'Install-LauncherGuarded')
    # As in the script itself, nothing loads by name: the engine's own commands, and the two modules
    # from $PSHOME by their full paths.
    $session = [System.Management.Automation.Runspaces.InitialSessionState]::CreateDefault2()
    $session.ImportPSModule([string[]]@(foreach ($module in 'Microsoft.PowerShell.Utility', 'Microsoft.PowerShell.Management') {
                [System.IO.Path]::Combine($PSHOME, 'Modules', $module, $module + '.psd1')
            }))
    foreach ($name in $names) {
        $session.Commands.Add((New-Object System.Management.Automation.Runspaces.SessionStateFunctionEntry($name,
                    (Get-Item -LiteralPath ('function:' + $name)).Definition)))
    }
    $variables = @{
        exe = $exe; dest = $dest; target = $target; menu = $menu; shortcut = $shortcut; menuShortcut = $menuShortcut
        reg = $reg; version = $version; ErrorActionPreference = 'Stop'; PSModuleAutoLoadingPreference = 'None'
    }
    foreach ($name in $variables.Keys) {
        $session.Variables.Add((New-Object System.Management.Automation.Runspaces.SessionStateVariableEntry($name,
                    $variables[$name], '')))
    }
    $runspace = [System.Management.Automation.Runspaces.RunspaceFactory]::CreateRunspace($session)
    # The shortcuts are made through apartment-threaded COM objects.
    $runspace.ApartmentState = [System.Threading.ApartmentState]::STA
    $runspace.Open()
    $pipeline = [System.Management.Automation.PowerShell]::Create()
    $pipeline.Runspace = $runspace
    [void]$pipeline.AddScript({
            param([bool]$Desktop, $State)
            try {
                Install-LauncherGuarded -Desktop $Desktop -State $State
                [pscustomobject]@{ Kind = 'done' }
            } catch [System.OperationCanceledException] {
                [pscustomobject]@{ Kind = 'cancelled' }
            } catch {
                [pscustomobject]@{ Kind = 'failed'; Message = (Get-PlayerErrorMessage $_); Detail = ($_ | Out-String).TrimEnd() }
            }
        }).AddArgument($Desktop).AddArgument($State)
    return [pscustomobject]@{ Pipeline = $pipeline; Runspace = $runspace; Pending = $pipeline.BeginInvoke() }
}

# The outcome of a finished installation thread (its one result object), the thread given back.
function Complete-InstallThread {
    param($Thread)
    try {
        $results = @($Thread.Pipeline.EndInvoke($Thread.Pending))
        if ($results.Count -eq 0) { return [pscustomobject]@{ Kind = 'failed'; Message = 'Instalação interrompida.'; Detail = '' } }
        return $results[0]
    } finally {
        $Thread.Pipeline.Dispose()
        $Thread.Runspace.Dispose()
    }
}

# Runs Install-Launcher while an update-guard child holds the launcher and operation locks, so that
# no launcher window or backend action of any copy runs while the executable is replaced. With a
# State (the setup window's), a cancel is honoured until the copy begins.
function Install-LauncherGuarded {
    param([bool]$Desktop, $State = $null)
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = $exe
    $info.Arguments = '--update-guard'
    $info.UseShellExecute = $false
    $info.CreateNoWindow = $true
    $info.RedirectStandardInput = $true
    $info.RedirectStandardOutput = $true
    $info.StandardOutputEncoding = New-Object System.Text.UTF8Encoding($false)
    [System.Diagnostics.Process]$guard = Start-ChildProcess $info
    try {
        Write-Log ('UPDATE: guard process=' + $guard.Id)
        $read = $guard.StandardOutput.ReadLineAsync()
        # Awaited in steps, so that a cancel need not wait for the guard.
        $waited = 0
        while (-not $read.Wait(100)) {
            Assert-NotCancelled $State
            $waited += 100
            if ($waited -ge 8000) { throw 'Tempo excedido ao verificar as travas do QUENLOR.' }
        }
        $line = $read.Result
        if ([string]::IsNullOrEmpty($line)) { throw 'Processo de verificacao de travas encerrou sem resposta.' }
        Write-Log ('UPDATE: guard response=' + $line)
        $reply = ConvertFrom-Json -InputObject $line
        if (-not [string]::IsNullOrEmpty([string]$reply.error)) { throw ([string]$reply.error) }
        if ([string]$reply.status -cne 'ready' -or $guard.HasExited) {
            throw 'Nao foi possivel reservar as travas de atualizacao.'
        }
        Wait-SetupPause 'ready' $State
        # The last moment to cancel: from here on files are replaced and the window waits for the end.
        Assert-NotCancelled $State
        if ($null -ne $State) { $State.Copying = $true }
        Write-Log 'UPDATE: installing launcher'
        Install-Launcher -Desktop $Desktop
        Write-Log 'UPDATE: install complete'
    } finally {
        # The end of its input tells the guard to give the locks back; one that does not end is
        # killed, so the locks are free before the installed launcher starts.
        try { $guard.StandardInput.Close() } catch { }
        try {
            if (-not $guard.WaitForExit(5000)) {
                $guard.Kill()
                $guard.WaitForExit()
            }
        } catch { }
        $guard.Dispose()
    }
}

# ---------------------------------------------------------------------------------------------
# Uninstall: no window, only message boxes.

# Removes the shortcuts, the empty Programs-menu folder, the installed executable and the uninstall
# key, after asking; keeps the install folder, the backup, the logs, the journal and the mods.
function Uninstall-Launcher {
    if (-not (Ask 'Remover o aplicativo QUENLOR Launcher? Os mods instalados, o registro de rollback e os saves serão preservados. Para remover os mods, use Reverter cliente antes de desinstalar.')) {
        return
    }
    Check-Dir ([System.IO.Path]::GetDirectoryName($dest))
    Check-Dir $dest
    Check-Dir $menu
    Check-File $target
    Remove-Link $shortcut
    Remove-Link $menuShortcut
    if ([System.IO.Directory]::Exists($menu) -and @([System.IO.Directory]::GetFileSystemEntries($menu)).Count -eq 0) {
        [System.IO.Directory]::Delete($menu, $false)
    }
    if (Test-Entry $target) { Remove-Item -LiteralPath $target -Force }
    if (Test-Path -LiteralPath $reg) { Remove-Item -LiteralPath $reg -Recurse -Force }
    Show-Message 'Launcher removido. Dados, mods e possíveis backups anteriores foram preservados.'
}

# Waits up to 10 seconds for the launcher process that started this script to end.
function Wait-Launcher {
    param([string]$ProcessId)
    $id = 0
    if (-not [int]::TryParse($ProcessId, [ref]$id) -or $id -le 0) { return }
    $parent = $null
    try {
        $parent = [System.Diagnostics.Process]::GetProcessById($id)
    } catch [System.ArgumentException] {
        return  # not running
    }
    try {
        if (-not $parent.WaitForExit(10000)) { throw 'Feche o launcher e tente novamente.' }
    } finally {
        $parent.Dispose()
    }
}

# Deletes the UI work folder that holds this script. Only a folder the launcher made for it
# (quenlor-ui-<digits>) is deleted, so a script run from anywhere else never wipes its folder.
# Links inside are removed, never followed.
function Remove-WorkFolder {
    param([string]$Folder)
    if ([System.IO.Path]::GetFileName($Folder) -notmatch '^quenlor-ui-[0-9]+$') { return }
    try { [System.IO.Directory]::Delete($Folder, $true) } catch { }
}

# Tells the launcher that this script has been read, by writing this process's id into the
# handshake file: the launcher holds the work folder until then, so that nothing else can be put
# under its name before PowerShell has read the script from it, and only then ends.
function Send-StartMark {
    if ($handshake -eq '') { return }
    [System.IO.File]::WriteAllText($handshake, [string]$PID, [System.Text.Encoding]::ASCII)
}

# The whole uninstall mode but for the exit: tell the launcher the script has started, wait for it
# to end, hold the launcher lock, remove, report, give the lock back, delete the work folder.
function Invoke-UninstallMode {
    try {
        $script:boxOwner = New-BoxOwner
        Send-StartMark
        Wait-Launcher $parentPid
        $created = $false
        $script:mutex = New-Object System.Threading.Mutex($false, $launcherLock, [ref]$created)
        if (-not $created) { throw 'Feche o QUENLOR Launcher antes de desinstalar.' }
        Uninstall-Launcher
    } catch {
        Show-Error (Get-PlayerErrorMessage $_)
    } finally {
        if ($null -ne $script:mutex) {
            $script:mutex.Dispose()
            $script:mutex = $null
        }
        if ($null -ne $script:boxOwner) {
            $script:boxOwner.Dispose()
            $script:boxOwner = $null
        }
        Remove-WorkFolder $here
    }
}

if ($mode -eq 'uninstall') {
    Invoke-UninstallMode
    exit 0
}

# ---------------------------------------------------------------------------------------------
# Layout: every window is laid out in logical units (pixels at 96 DPI, 100 %) and drawn at the scale
# of the monitor it opens on.

# The DPI of the monitor at the point (physical pixels); the system DPI where Windows cannot tell
# (before Windows 8.1), 96 when neither answers. GDI+ is left alone here: a failure of its start-up
# must surface where the window is built, with its own message.
function Get-MonitorDpi {
    param($Native, [System.Drawing.Point]$Point)
    if ($null -eq $Native) { return 96 }
    try {
        $packed = ([long]$Point.Y -shl 32) -bor ([long]$Point.X -band 0xFFFFFFFFL)
        $monitor = $Native::MonitorFromPoint($packed, [uint32]2)  # MONITOR_DEFAULTTONEAREST
        $dpiX = [uint32]0
        $dpiY = [uint32]0
        if ($Native::GetDpiForMonitor($monitor, 0, [ref]$dpiX, [ref]$dpiY) -eq 0 -and $dpiY -gt 0) { return [int]$dpiY }
    } catch { }
    try {
        $screen = $Native::GetDC([System.IntPtr]::Zero)
        try {
            $dpi = $Native::GetDeviceCaps($screen, 90)  # LOGPIXELSY
            if ($dpi -gt 0) { return $dpi }
        } finally {
            [void]$Native::ReleaseDC([System.IntPtr]::Zero, $screen)
        }
    } catch { }
    return 96
}

# The scale and the layout of a window of Width x Height logical units on a working area of AreaWidth x
# AreaHeight pixels, its frame (border and caption) taking FrameWidth x FrameHeight pixels: the
# monitor's own Scale where the window fits. Where it does not, the header gives up HeaderCut units
# first (Cut: it turns compact), and only then is the scale lowered, so that the text keeps the size
# the player chose while the header can give room. What the compact header freed and the window
# does not need goes back to the main window's output box, up to Growth units (Grow). The output box
# itself never gives up height: the whole of a long result stays readable without scrolling. A
# window never reaches past the working area, so no button ends up behind the taskbar or off the
# screen.
function Get-WindowFit {
    param([double]$Scale, [int]$Width, [int]$Height, [int]$HeaderCut, [int]$Growth, [int]$FrameWidth,
        [int]$FrameHeight, [int]$AreaWidth, [int]$AreaHeight)
    $roomWidth = [math]::Max(1, $AreaWidth - $FrameWidth)
    $roomHeight = [math]::Max(1, $AreaHeight - $FrameHeight)
    $fit = [math]::Min($Scale, $roomWidth / $Width)
    $cut = 0
    $grow = 0
    if ([math]::Round($Height * $fit) -gt $roomHeight) {
        $cut = $HeaderCut
        if (($Height - $cut) * $fit -gt $roomHeight) {
            $fit = $roomHeight / ($Height - $cut)
        } else {
            # Half a pixel spare: the window's height is rounded to whole pixels.
            $spare = [int][math]::Floor(($roomHeight - 0.5) / $fit - ($Height - $cut))
            $grow = [math]::Max(0, [math]::Min($Growth, $spare))
        }
    }
    return [pscustomobject]@{ Scale = $fit; Cut = $cut; Grow = $grow }
}

# Where one control of the layout goes with the header Cut units shorter and the output box Grow
# units taller: its logical bounds and its font size in points (0: the window's). Header controls
# take their compact place once the header is cut; the rest move up with the header, the output box
# grows, and the row below it moves down as much.
function Get-LayoutBounds {
    param($Item, [int]$Cut, [int]$Grow)
    $b = $Item.Bounds
    $size = $Item.Size
    $x = $b[0]; $y = $b[1]; $w = $b[2]; $h = $b[3]
    switch ($Item.Band) {
        'header' {
            if ($Cut -gt 0 -and $null -ne $Item.Compact) {
                $x = $Item.Compact[0]; $y = $Item.Compact[1]; $w = $Item.Compact[2]; $h = $Item.Compact[3]
                if ($Item.Compact.Count -gt 4) { $size = $Item.Compact[4] }
            }
        }
        'body' { $y -= $Cut }
        'output' {
            $y -= $Cut
            $h += $Grow
        }
        'below' { $y += $Grow - $Cut }
    }
    return [pscustomobject]@{ X = $x; Y = $y; Width = $w; Height = $h; Size = $size }
}

# A logical length in pixels at the window's scale.
function ConvertTo-Pixels {
    param([double]$Logical)
    return [int][math]::Round($Logical * $layoutScale)
}

# Places a control at logical bounds. Its edges are rounded, not its size, so that controls that
# align or touch in the layout still do, and none reaches past an edge it stays inside of.
function Set-LogicalBounds {
    param($Control, [int]$X, [int]$Y, [int]$Width, [int]$Height)
    $left = ConvertTo-Pixels $X
    $top = ConvertTo-Pixels $Y
    $Control.SetBounds($left, $top, (ConvertTo-Pixels ($X + $Width)) - $left, (ConvertTo-Pixels ($Y + $Height)) - $top)
}

# Segoe UI of that size in points at the window's scale. Given in pixels, so that the text grows
# with the layout whatever DPI Windows reports to GDI+ for this process.
function New-UiFont {
    param([single]$Size)
    return (New-Object System.Drawing.Font('Segoe UI', [single]($Size * 96 / 72 * $layoutScale),
        [System.Drawing.GraphicsUnit]::Pixel))
}

# ---------------------------------------------------------------------------------------------
# The window frame and header, shared by the setup window and the main window.

# The logical size of the window with its full header; how many units the header gives up when it
# turns compact, and how many of them the main window's output box can take back.
$logicalWidth = 790
$logicalHeight = 720
$headerCut = 95
$growth = 95
if ($mode -eq 'setup') {
    $logicalHeight = 490
    $growth = 0
}

# Every control with its place in logical units (Add-Layout); the layout in force: the scale, the
# header's cut and the output box's growth, all chosen by Update-Layout for the window's monitor.
$layoutItems = New-Object System.Collections.ArrayList
# What must be worked out again once the controls have their size and font (texts fitted to them).
$afterLayout = New-Object System.Collections.ArrayList
$layoutBand = 'header'
$layoutScale = 1.0
$layoutCut = 0
$layoutGrow = 0

# Records a control's logical bounds and font size (points; 0 keeps the window's) in the band being
# built; Compact (x, y, width, height and optionally points) is its place in the compact header.
function Add-Layout {
    param($Control, [int]$X, [int]$Y, [int]$Width, [int]$Height, [single]$Size = 0, $Compact = $null)
    [void]$layoutItems.Add([pscustomobject]@{
            Control = $Control; Bounds = @($X, $Y, $Width, $Height); Size = $Size; Band = $layoutBand
            Compact = $Compact; Font = $null
        })
}

# Gives a header control its place in the compact header.
function Set-CompactPlace {
    param($Control, [int]$X, [int]$Y, [int]$Width, [int]$Height, [single]$Size = 0)
    foreach ($item in $layoutItems) {
        if ([object]::ReferenceEquals($item.Control, $Control)) {
            $item.Compact = @($X, $Y, $Width, $Height)
            if ($Size -gt 0) { $item.Compact += $Size }
        }
    }
}

# Lays the window out for a monitor of that DPI and working area: chooses the fit, then sets the
# window's font, every control's bounds and font, and the client size. Fonts it replaces are
# disposed. Runs once before the window shows and again whenever Windows moves it to a monitor of
# another scale (or the scale of its monitor changes).
function Update-Layout {
    param([int]$Dpi, [System.Drawing.Rectangle]$Area)
    # The frame measured around a small client area: Windows Forms caps a window's size at the
    # screen's, so around a client area taller than the screen the difference would come out negative.
    $form.ClientSize = New-Object System.Drawing.Size(200, 200)
    $fit = Get-WindowFit -Scale ($Dpi / 96.0) -Width $logicalWidth -Height $logicalHeight -HeaderCut $headerCut `
        -Growth $growth -FrameWidth ($form.Width - 200) -FrameHeight ($form.Height - 200) -AreaWidth $Area.Width `
        -AreaHeight $Area.Height
    $script:layoutScale = $fit.Scale
    $script:layoutCut = $fit.Cut
    $script:layoutGrow = $fit.Grow
    $form.SuspendLayout()
    try {
        $oldFont = $form.Font
        $form.Font = New-UiFont 10
        if ($null -ne $script:windowFont) { $oldFont.Dispose() }
        $script:windowFont = $form.Font
        foreach ($item in $layoutItems) {
            $b = Get-LayoutBounds $item $fit.Cut $fit.Grow
            Set-LogicalBounds $item.Control $b.X $b.Y $b.Width $b.Height
            if ($b.Size -gt 0) {
                $item.Control.Font = New-UiFont $b.Size
                if ($null -ne $item.Font) { $item.Font.Dispose() }
                $item.Font = $item.Control.Font
            }
        }
        $form.ClientSize = New-Object System.Drawing.Size((ConvertTo-Pixels $logicalWidth),
            (ConvertTo-Pixels ($logicalHeight - $fit.Cut + $fit.Grow)))
    } finally {
        $form.ResumeLayout()
    }
    foreach ($step in $afterLayout) { & $step }
    $header = 'full'
    if ($fit.Cut -gt 0) { $header = 'compact -' + $fit.Cut }
    Write-Log ('UI: display ' + $Dpi + ' DPI (' + $awareness + '), working area ' + $Area.Width + 'x' + $Area.Height +
        ', scale ' + $fit.Scale.ToString('0.###', [System.Globalization.CultureInfo]::InvariantCulture) + ', header ' +
        $header + ', output box +' + $fit.Grow)
}

# Puts the window inside the working area: centred, or as near the point as fits.
function Set-WindowPlace {
    param([System.Drawing.Rectangle]$Area, $Near = $null)
    $x = $Area.X + [math]::Max(0, [int](($Area.Width - $form.Width) / 2))
    $y = $Area.Y + [math]::Max(0, [int](($Area.Height - $form.Height) / 2))
    if ($null -ne $Near) {
        $x = [math]::Max($Area.X, [math]::Min($Near.X, $Area.Right - $form.Width))
        $y = [math]::Max($Area.Y, [math]::Min($Near.Y, $Area.Bottom - $form.Height))
    }
    $form.Location = New-Object System.Drawing.Point($x, $y)
}

$windowFont = $null
$form = New-Object System.Windows.Forms.Form
$form.Text = 'QUENLOR | TEV Engine'
# The layout below is scaled by the script itself; Windows Forms must not scale it again.
$form.AutoScaleMode = [System.Windows.Forms.AutoScaleMode]::None
$form.FormBorderStyle = [System.Windows.Forms.FormBorderStyle]::FixedDialog
$form.MaximizeBox = $false
$form.StartPosition = [System.Windows.Forms.FormStartPosition]::Manual
$form.BackColor = $bg
$form.ForeColor = $fg
$form.ShowInTaskbar = $true
$form.WindowState = [System.Windows.Forms.FormWindowState]::Normal
$form.Icon = New-Object System.Drawing.Icon([System.IO.Path]::Combine($here, 'brand.ico'))

# A label with its own font size in points; it keeps the window's background.
function Label {
    param([string]$Text, [int]$X, [int]$Y, [int]$Width, [int]$Height, [single]$Size = 10, $Color = $fg)
    $label = New-Object System.Windows.Forms.Label
    # Labels show paths and names as they are: "Tom & Jerry" keeps its "&".
    $label.UseMnemonic = $false
    $label.Text = $Text
    Add-Layout $label $X $Y $Width $Height $Size
    $label.ForeColor = $Color
    $form.Controls.Add($label)
    return $label
}

# Whether the text fits the label as Windows Forms draws it there: wrapped at word breaks, "&" as it
# is, measured with the label's font.
function Test-LabelFits {
    param($Control, [string]$Text)
    $flags = [System.Windows.Forms.TextFormatFlags]'WordBreak, NoPrefix, TextBoxControl'
    $size = [System.Windows.Forms.TextRenderer]::MeasureText($Text, $Control.Font, (New-Object System.Drawing.Size($Control.Width, 0)), $flags)
    return ($size.Width -le $Control.Width -and $size.Height -le $Control.Height)
}

# Draws a disabled button over again: Windows Forms draws a disabled flat button's text in a shade of
# its face (about 1.2:1 on the dark face), which nobody can read.
function Show-DisabledButton {
    param($Button, $Graphics)
    $bounds = New-Object System.Drawing.Rectangle(0, 0, $Button.Width, $Button.Height)
    $brush = New-Object System.Drawing.SolidBrush($buttonFace)
    $pen = New-Object System.Drawing.Pen($disabledBorder)
    try {
        $Graphics.FillRectangle($brush, $bounds)
        $Graphics.DrawRectangle($pen, 0, 0, $Button.Width - 1, $Button.Height - 1)
    } finally {
        $brush.Dispose()
        $pen.Dispose()
    }
    $flags = [System.Windows.Forms.TextFormatFlags]'HorizontalCenter, VerticalCenter, WordBreak'
    [System.Windows.Forms.TextRenderer]::DrawText($Graphics, $Button.Text, $Button.Font, $bounds, $disabledText, $flags)
}

# A flat button with a gold border; a primary one has a gold face. The "&" in its text marks its
# access key (Alt and the letter, underlined); its text without the mark is its accessible name.
function Button {
    param([string]$Text, [int]$X, [int]$Y, [int]$Width, [int]$Height, [bool]$Primary = $false)
    $button = New-Object System.Windows.Forms.Button
    $button.Text = $Text
    $button.AccessibleName = $Text.Replace('&', '')
    Add-Layout $button $X $Y $Width $Height
    $button.add_Paint({
        param($source, $paint)
        if (-not $source.Enabled) { Show-DisabledButton $source $paint.Graphics }
    })
    $button.FlatStyle = [System.Windows.Forms.FlatStyle]::Flat
    $button.FlatAppearance.BorderColor = $gold
    if ($Primary) {
        $button.BackColor = $gold
        $button.ForeColor = $bg
    } else {
        $button.BackColor = $buttonFace
        $button.ForeColor = $fg
    }
    $form.Controls.Add($button)
    return $button
}

# A single-line text box on the field face; Name is what a screen reader calls it.
function Textbox {
    param([string]$Name, [int]$X, [int]$Y, [int]$Width, [int]$Height)
    $box = New-Object System.Windows.Forms.TextBox
    $box.AccessibleName = $Name
    # A single-line box sizes its height to the font unless told not to; the layout's height holds.
    $box.AutoSize = $false
    Add-Layout $box $X $Y $Width $Height
    $box.BackColor = $fieldFace
    $box.ForeColor = $fg
    $box.BorderStyle = [System.Windows.Forms.BorderStyle]::FixedSingle
    $form.Controls.Add($box)
    return $box
}

# Draws a disabled check box over again: Windows draws a disabled check box's text in the system's
# grey text colour, about 1.1:1 on the window's dark background. The glyph as the system draws a
# disabled one, the text beside it in the disabled buttons' colour (6.4:1 on the background).
function Show-DisabledCheckbox {
    param($Box, $Graphics)
    $state = [System.Windows.Forms.VisualStyles.CheckBoxState]::UncheckedDisabled
    if ($Box.Checked) { $state = [System.Windows.Forms.VisualStyles.CheckBoxState]::CheckedDisabled }
    $brush = New-Object System.Drawing.SolidBrush($Box.BackColor)
    try {
        $Graphics.FillRectangle($brush, 0, 0, $Box.Width, $Box.Height)
    } finally {
        $brush.Dispose()
    }
    $glyph = [System.Windows.Forms.CheckBoxRenderer]::GetGlyphSize($Graphics, $state)
    $top = [int](($Box.Height - $glyph.Height) / 2)
    [System.Windows.Forms.CheckBoxRenderer]::DrawCheckBox($Graphics, (New-Object System.Drawing.Point(0, $top)), $state)
    $left = $glyph.Width + [int][math]::Ceiling(3 * $layoutScale)
    $bounds = New-Object System.Drawing.Rectangle($left, 0, [math]::Max(1, $Box.Width - $left), $Box.Height)
    $flags = [System.Windows.Forms.TextFormatFlags]'Left, VerticalCenter, WordBreak, NoPrefix'
    [System.Windows.Forms.TextRenderer]::DrawText($Graphics, $Box.Text, $Box.Font, $bounds, $disabledText, $flags)
}

# A check box with ordinary text, readable when disabled.
function Checkbox {
    param([string]$Text, [int]$X, [int]$Y, [int]$Width, [int]$Height, [bool]$Checked)
    $box = New-Object System.Windows.Forms.CheckBox
    $box.add_Paint({
        param($source, $paint)
        if (-not $source.Enabled) { Show-DisabledCheckbox $source $paint.Graphics }
    })
    $box.UseMnemonic = $false
    $box.Text = $Text
    $box.AccessibleName = $Text
    Add-Layout $box $X $Y $Width $Height
    $box.ForeColor = $fg
    $box.Checked = $Checked
    $form.Controls.Add($box)
    return $box
}

$picture = New-Object System.Windows.Forms.PictureBox
$picture.SizeMode = [System.Windows.Forms.PictureBoxSizeMode]::Zoom
$picture.AccessibleName = 'QUENLOR'
# The compact header (a small screen at a large scale) is one band of 58 units: the picture, the
# title beside it, and the two lines beside the title.
Add-Layout $picture 24 20 222 125 0 @(24, 6, 78, 52)
$picture.Image = [System.Drawing.Image]::FromFile([System.IO.Path]::Combine($here, 'brand.png'))
$form.Controls.Add($picture)
Set-CompactPlace (Label 'QUENLOR' 267 26 488 50 28 $gold) 118 8 220 46 22
Set-CompactPlace (Label 'TEV ENGINE  /  STAGING' 270 81 470 25 11 $muted) 350 10 415 22
Set-CompactPlace (Label ('Versão ' + $version + ' • Forje seu legado.') 270 111 470 26 10 $fg) 350 34 415 22
$layoutBand = 'body'

$timer = $null
$focusBack = $null
# The whole text of a path shown shortened, or scrolled in its field, on the mouse pointer.
$tips = New-Object System.Windows.Forms.ToolTip
$busyText = ''

if ($mode -eq 'setup') {
    # -----------------------------------------------------------------------------------------
    # Setup window.
    $form.Text = 'Instalação do QUENLOR Launcher'
    [void](Label 'Bem-vindo ao instalador' 25 167 730 42 20 $fg)
    [void](Label 'O assistente instala o launcher no seu usuário do Windows. Não altera o jogo nem a VPS. Os mods serão configurados na próxima janela.' 25 220 735 58 11 $muted)
    $destLabel = Label ('Destino: ' + $dest) 25 295 735 48 10 $fg
    # A long profile path is cut in its middle, never at its end where the folder's own name is; it is
    # measured once the label has its size and font, after every layout.
    [void]$afterLayout.Add({
            $destLabel.Text = 'Destino: ' + (Get-MiddleEllipsis $dest { param($shown) Test-LabelFits $destLabel ('Destino: ' + $shown) })
        })
    $tips.SetToolTip($destLabel, $dest)
    $desktopCheck = Checkbox 'Criar atalho na área de trabalho' 25 350 735 32 $true
    $status = Label '' 25 390 735 28 10 $gold
    $installBtn = Button '&Instalar e abrir' 570 437 190 36 $true
    $cancel = Button '&Cancelar' 425 437 130 36
    # Enter installs and Esc cancels wherever the focus is, as in any Windows installer.
    $form.AcceptButton = $installBtn
    $form.CancelButton = $cancel

    # The installation runs on a thread of its own (Start-InstallThread); a timer on the window's
    # thread shows the seconds and collects the outcome. Until the copy begins, "Cancelar", Esc and
    # the close box cancel it (the window closes once the guard has given the locks back); from
    # then on they are refused until it ends.
    $setupState = [hashtable]::Synchronized(@{ Cancel = $false; Copying = $false })
    $installThread = $null
    $installClock = $null
    $timer = New-Object System.Windows.Forms.Timer
    $timer.Interval = 150

    # The installation's end: exit code 10 and the window closed, the window closed after a
    # cancel, or the failure shown and the window ready for another try.
    function Complete-SetupInstall {
        $timer.Stop()
        $outcome = Complete-InstallThread $installThread
        $script:installThread = $null
        switch ($outcome.Kind) {
            'done' {
                $script:exitCode = 10
                $form.Close()
            }
            'cancelled' {
                Write-Log 'UPDATE: cancelled before the copy'
                $form.Close()
            }
            default {
                [Console]::Error.WriteLine('UPDATE ERROR: ' + $outcome.Detail)
                Show-Error $outcome.Message
                $status.Text = 'Instalação não concluída. Tente novamente.'
                $installBtn.Enabled = $true
                $cancel.Enabled = $true
            }
        }
    }

    $timer.add_Tick({
        if ($null -eq $installThread) { return }
        if ($installThread.Pending.IsCompleted) {
            Complete-SetupInstall
            return
        }
        if ($setupState.Copying -and $cancel.Enabled) { $cancel.Enabled = $false }
        $text = Get-BusyText 'Instalando...' $installClock.Elapsed.TotalSeconds
        if ($status.Text -cne $text) { $status.Text = $text }
    })

    $installBtn.add_Click({
        if ($null -ne $installThread) { return }
        $installBtn.Enabled = $false
        $status.Text = 'Instalando...'
        $setupState.Cancel = $false
        $setupState.Copying = $false
        try {
            $script:installClock = [System.Diagnostics.Stopwatch]::StartNew()
            $script:installThread = Start-InstallThread -Desktop $desktopCheck.Checked -State $setupState
            $timer.Start()
        } catch {
            [Console]::Error.WriteLine('UPDATE ERROR: ' + ($_ | Out-String).TrimEnd())
            Show-Error (Get-PlayerErrorMessage $_)
            $status.Text = 'Instalação não concluída. Tente novamente.'
            $installBtn.Enabled = $true
        }
    })
    $form.add_FormClosing({
        param($source, $closing)
        if ($null -eq $installThread) { return }
        $closing.Cancel = $true
        if (-not $setupState.Copying) {
            $setupState.Cancel = $true
            $status.Text = 'Cancelando...'
        }
    })
    $cancel.add_Click({ $form.Close() })
} else {
    # -----------------------------------------------------------------------------------------
    # Main window.
    [void](Label 'CLIENTE EXPERIMENTAL • Build 5.x ainda não homologada. Use um save de teste com backup.' 25 158 740 44 10 $gold)
    # The labels above the fields end where the fields do, clear of the "Selecionar" buttons.
    $gameLabel = Label 'Pasta do The Witcher 3' 25 208 584 24 10 $muted
    $game = Textbox $gameLabel.Text 25 234 584 28
    $pickGame = Button 'Selecionar &pasta' 621 230 145 33
    $build = Label 'Build: aguardando detecção' 25 267 740 25 9 $muted
    $zipLabel = Label ('ZIP original do Witcher Online ' + $modVersion).TrimEnd() 25 300 584 24 10 $muted
    $archive = Textbox $zipLabel.Text 25 326 584 28
    $pickZip = Button 'Selecionar &ZIP' 621 322 145 33
    $nexusBtn = Button 'Obter ZIP no &Nexus' 25 362 180 30
    $detectBtn = Button '&Detectar arquivos' 215 362 175 30
    $userLabel = Label 'Nome de teste (não autenticado)' 25 405 430 25 10 $muted
    $user = Textbox $userLabel.Text 25 432 220 28
    $user.Text = 'QuenlorDev'
    # Beside the name box, below its label.
    $confirm = Checkbox 'Confirmo que é um teste experimental com backup do save.' 263 431 503 30 $false
    $installClient = Button '&Instalar cliente' 25 480 165 36 $true
    $verifyBtn = Button '&Verificar arquivos' 200 480 175 36
    $rollbackBtn = Button '&Reverter cliente' 385 480 175 36
    $playBtn = Button '&Jogar pela Steam' 570 480 196 36
    $progress = New-Object System.Windows.Forms.ProgressBar
    # Shown, moving, only while an action runs: an idle marquee is a strip with a stuck block. It is
    # built visible, so that Windows Forms makes its native window with the others (a control hidden
    # at the first showing gets none until it shows); the first detect's end hides it.
    $progress.Style = [System.Windows.Forms.ProgressBarStyle]::Marquee
    $progress.MarqueeAnimationSpeed = 0
    $progress.AccessibleName = 'Andamento'
    Add-Layout $progress 25 530 741 7
    $form.Controls.Add($progress)
    # Tall enough for the longest result whole (a partial rollback with its kept file and its next
    # step, six lines); where the compact header frees room the box takes it, and the row below it
    # moves down as much.
    $layoutBand = 'output'
    $output = Textbox 'Resultado' 25 548 741 120
    $output.Multiline = $true
    $output.ReadOnly = $true
    $output.ScrollBars = [System.Windows.Forms.ScrollBars]::Vertical
    $layoutBand = 'below'
    $adminBtn = Button 'Executar como &administrador' 25 679 260 30
    $closeBtn = Button '&Fechar' 641 679 125 30
    # Esc closes the window as its "Fechar" does (refused while an action runs). Enter has no
    # window-wide meaning here: it presses the focused button.
    $form.CancelButton = $closeBtn

    # While an action runs the fields turn read-only rather than disabled: Windows draws a disabled
    # text box's text in the system's grey, unreadable on the field face, and the player may still
    # select and copy a path.
    $fields = @($game, $archive, $user)
    $controls = @($confirm, $pickGame, $pickZip, $nexusBtn, $detectBtn, $installClient, $verifyBtn, $rollbackBtn,
        $playBtn, $adminBtn, $closeBtn)
    $identity = [System.Security.Principal.WindowsIdentity]::GetCurrent()
    $isAdmin = (New-Object System.Security.Principal.WindowsPrincipal($identity)).IsInRole(
        [System.Security.Principal.WindowsBuiltInRole]::Administrator)
    $timer = New-Object System.Windows.Forms.Timer
    $timer.Interval = 150
    $backendLimit = Get-BackendLimit

    # Enters (true) or leaves (false) the busy state: the fields read-only, the other controls
    # disabled, the progress bar shown and moving. Disabling the controls may send the focus into the
    # output box; when the state ends it goes back to the control that started the action (the
    # button pressed), or to the first field when that control cannot take it.
    function Set-Busy {
        param([bool]$Value)
        $script:busy = $Value
        foreach ($field in $fields) { $field.ReadOnly = $Value }
        foreach ($control in $controls) { $control.Enabled = -not $Value }
        if ($isAdmin) { $adminBtn.Enabled = $false }
        $speed = 0
        if ($Value) { $speed = 30 }
        $progress.MarqueeAnimationSpeed = $speed
        $progress.Visible = $Value
        if (-not $Value -and $null -ne $focusBack) {
            $back = $focusBack
            if (-not $back.CanFocus) { $back = $game }
            [void]$back.Focus()
            # A text box given the focus selects its whole text, which the next keystroke would
            # replace: the caret goes to the end instead.
            if ($back -is [System.Windows.Forms.TextBox]) { $back.Select($back.TextLength, 0) }
            $script:focusBack = $null
        }
    }

    # Hands a result to a screen reader without moving the focus: a UI Automation notification
    # (Windows 10 1709 and later; older systems read the output box when the player reaches it).
    function Send-Announcement {
        param([string]$Text)
        try {
            [void]$output.AccessibilityObject.RaiseAutomationNotification(
                [System.Windows.Forms.Automation.AutomationNotificationKind]::ActionCompleted,
                [System.Windows.Forms.Automation.AutomationNotificationProcessing]::ImportantMostRecent, $Text)
        } catch {
            Write-Log ('UI: result not announced: ' + (Get-ErrorMessage $_))
        }
    }

    # Runs one backend child for the action, unless one runs already; the timer collects its answer.
    function Start-Backend {
        param([string]$Action)
        if ($busy) { return }
        try {
            $script:focusBack = $form.ActiveControl
            Set-Busy $true
            $output.Text = Get-PlayerWord Wait $Action
            # The timer adds the seconds to whatever the wait says.
            $script:busyText = $output.Text
            $request = New-BackendRequest -Game $game.Text -Archive $archive.Text -User $user.Text -Confirmed $confirm.Checked
            $script:worker = Start-BackendProcess -Exe $exe -Action $Action -Request $request
            $timer.Start()
        } catch {
            # No child ran, so nothing changed; the output box must not keep the wait text.
            $message = 'Não foi possível iniciar a operação (' + (Get-PlayerWord Name $Action) + '): ' + (Get-PlayerErrorMessage $_) +
                ' Nenhum arquivo foi alterado.'
            Write-Log ('UI: backend not started: ' + (Get-ErrorMessage $_))
            $output.Text = $message
            Set-Busy $false
            Show-Error $message
        }
    }

    # A child silent for the limit: ended, the player told what to do, the busy state left, so the
    # window can be used and closed again. Whatever the child had done is what verify and rollback
    # know how to put right.
    function Stop-SilentBackend {
        $timer.Stop()
        Write-Log ('UI: backend silent for ' + $backendLimit + ' s; ending it')
        $message = Get-SilenceMessage $backendLimit $worker.Action
        try {
            Stop-BackendProcess $worker
            $output.Text = $message
        } finally {
            $worker.Process.Dispose()
            $script:worker = $null
            Set-Busy $false
        }
        Show-Error $message
    }

    # The timer's tick: once the child has exited, shows its answer and leaves the busy state.
    function Complete-Backend {
        if ($null -eq $worker) { return }
        if (Test-BackendSilent $worker $backendLimit) {
            Stop-SilentBackend
            return
        }
        if (-not $worker.Process.HasExited) {
            $text = Get-BusyText $busyText $worker.Clock.Elapsed.TotalSeconds
            if ($output.Text -cne $text) { $output.Text = $text }
            return
        }
        $timer.Stop()
        try {
            $outText = $worker.Output.GetAwaiter().GetResult()
            $errText = $worker.Error.GetAwaiter().GetResult()
            $view = Get-BackendView (Read-BackendResponse -Output $outText -ErrorText $errText) $worker.Action
            if ($null -ne $view.Game) { $game.Text = $view.Game }
            if ($null -ne $view.Archive) { $archive.Text = $view.Archive }
            if ($null -ne $view.Build) { $build.Text = $view.Build }
            $output.Text = $view.Text
            Send-Announcement $view.Text
            if ($view.Error) { Show-Error $view.Message }
        } catch {
            $message = Get-PlayerErrorMessage $_
            $output.Text = $message
            Show-Error $message
        } finally {
            $worker.Process.Dispose()
            $script:worker = $null
            Set-Busy $false
        }
    }

    # The build label speaks of the folder in the field: emptied, it is back at its first text.
    function Reset-BuildLabel {
        if ([string]::IsNullOrWhiteSpace($game.Text)) { $build.Text = 'Build: aguardando detecção' }
    }

    # Says, as the name is typed, what the install would refuse in it; a name put right takes the
    # sentence away again. Results of an action are left alone.
    function Show-NameProblem {
        if ($busy) { return }
        $problem = Get-NameProblem $user.Text
        if ($problem -ne '') {
            $output.Text = $problem
        } elseif ([string]$output.Text -clike 'Nome: *') {
            $output.Text = ''
        }
    }

    $game.add_TextChanged({
        $tips.SetToolTip($game, $game.Text)
        Reset-BuildLabel
    })
    $archive.add_TextChanged({ $tips.SetToolTip($archive, $archive.Text) })
    $user.add_TextChanged({ Show-NameProblem })
    $timer.add_Tick({ Complete-Backend })
    $form.add_Shown({ Start-Backend 'detect' })
    $detectBtn.add_Click({ Start-Backend 'detect' })
    $installClient.add_Click({ Start-Backend 'install' })
    $verifyBtn.add_Click({ Start-Backend 'verify' })
    $playBtn.add_Click({ Start-Backend 'play' })
    $rollbackBtn.add_Click({
        if (Ask 'Reverter somente os arquivos gerenciados e inalterados do cliente?') { Start-Backend 'rollback' }
    })
    $adminBtn.add_Click({
        if (Ask 'Reabrir com elevação? Use a mesma conta do Windows para preservar o registro da instalação. Se possível, jogue sem privilégios administrativos.') {
            $script:exitCode = 11
            $form.Close()
        }
    })
    $closeBtn.add_Click({ $form.Close() })
    $pickGame.add_Click({
        try {
            $dialog = New-Object System.Windows.Forms.FolderBrowserDialog
            try {
                $dialog.Description = 'Selecione a pasta The Witcher 3'
                if ($game.Text -ne '' -and [System.IO.Directory]::Exists($game.Text)) { $dialog.SelectedPath = $game.Text }
                if ($dialog.ShowDialog($form) -eq [System.Windows.Forms.DialogResult]::OK) {
                    $game.Text = $dialog.SelectedPath
                    Start-Backend 'inspect'
                }
            } finally {
                $dialog.Dispose()
            }
        } catch {
            Show-Error ('Não foi possível abrir a seleção da pasta: ' + (Get-PlayerErrorMessage $_))
        }
    })
    $pickZip.add_Click({
        try {
            $dialog = New-Object System.Windows.Forms.OpenFileDialog
            try {
                $dialog.Filter = 'Arquivo ZIP (*.zip)|*.zip'
                $dialog.Title = ('Selecione o ZIP original Witcher Online ' + $modVersion).TrimEnd()
                $dialog.CheckFileExists = $true
                if ($dialog.ShowDialog($form) -eq [System.Windows.Forms.DialogResult]::OK) { $archive.Text = $dialog.FileName }
            } finally {
                $dialog.Dispose()
            }
        } catch {
            Show-Error ('Não foi possível abrir a seleção do ZIP: ' + (Get-PlayerErrorMessage $_))
        }
    })
    $nexusBtn.add_Click({
        try {
            $open = New-Object System.Diagnostics.ProcessStartInfo($nexusUrl)
            $open.UseShellExecute = $true
            $started = [System.Diagnostics.Process]::Start($open)
            if ($null -ne $started) { $started.Dispose() }
        } catch {
            Show-Error ('Não foi possível abrir a página do Nexus Mods: ' + (Get-PlayerErrorMessage $_))
        }
    })
    $form.add_FormClosing({
        param($source, $closing)
        if ($busy) {
            $closing.Cancel = $true
            Show-Message 'Aguarde a operação em andamento terminar antes de fechar.'
        }
    })
}

$form.add_Shown({
    Write-Log ('UI: Shown event, visible=' + $form.Visible)
    $form.Activate()
})

# The window opens on the monitor under the mouse pointer, as a centred window does, laid out at
# that monitor's scale (the multi-line output box's height is set here too: a single-line box had
# fixed it to one line).
$pointer = [System.Windows.Forms.Cursor]::Position
$area = [System.Windows.Forms.Screen]::FromPoint($pointer).WorkingArea
Update-Layout (Get-MonitorDpi $native $pointer) $area
Set-WindowPlace $area

# Dragged to a monitor of another scale, or its monitor's scale changed: Windows (per-monitor
# aware, Windows 10 1703 and later) sends WM_DPICHANGED with the new DPI and a suggested rectangle
# on the monitor the window now belongs to. The layout is made again for that monitor, instead of
# Windows Forms scaling the fonts alone; the window stays where Windows suggests, inside the new
# working area.
$form.add_DpiChanged({
    param($source, $change)
    $change.Cancel = $true
    $suggested = $change.SuggestedRectangle
    $newArea = [System.Windows.Forms.Screen]::FromRectangle($suggested).WorkingArea
    Update-Layout $change.DeviceDpiNew $newArea
    Set-WindowPlace $newArea $suggested.Location
})

# ---------------------------------------------------------------------------------------------
# Window handshake: the launcher proves with this handle that the window really shows. Asking for
# the handle creates the native window, still hidden; nothing is added to the window after this.

if ($handshake -eq '') { throw 'Missing window handshake path.' }
$handle = [System.BitConverter]::ToUInt64([System.BitConverter]::GetBytes($form.Handle.ToInt64()), 0)
[System.IO.File]::WriteAllText($handshake, $handle.ToString([System.Globalization.CultureInfo]::InvariantCulture),
    [System.Text.Encoding]::ASCII)

Write-Log 'UI: entering message loop'
try {
    [System.Windows.Forms.Application]::Run($form)
} finally {
    if ($null -ne $timer) { $timer.Dispose() }
    $tips.Dispose()
    if ($null -ne $picture.Image) { $picture.Image.Dispose() }
    if ($null -ne $form.Icon) { $form.Icon.Dispose() }
    $form.Dispose()
    Write-Log ('UI: closed, exit=' + $exitCode)
}
exit $exitCode
