# QUENLOR: the check a maintainer runs on a Windows 10 or 11 PC before publishing a release.
#
#   powershell -ExecutionPolicy Bypass -File verificar.ps1 [-Saida PASTA]
#
# Windows PowerShell 5.1, no administrator rights, no network. Everything happens in a throw-away
# folder under %TEMP% whose USERPROFILE, APPDATA, LOCALAPPDATA and TEMP point inside it, so nothing
# of the PC's own profile is touched (the setup window's uninstall entry is written to the user's
# registry and removed again). The folder beside this script, or -Saida, receives
# relatorio-windows.txt and the screenshots. Exit code 0 only when every check that could run passed.
#
# Beside this script: QUENLOR-Launcher-test.exe (built with the tiny test archive's manifest and the
# test hooks), the published executable (named in kit.json), the tiny archive and its manifest,
# qn-ui.exe (the Win32 driver of the UI tests), and ui\ (native.ps1, brand.png, brand.ico), the UI
# script of the source tree the kit was written from: in a release's kit, made from its own export,
# the script both executables embed.
param([string]$Saida = '')

$ErrorActionPreference = 'Stop'
try { [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false) } catch { }
$started = [System.Diagnostics.Stopwatch]::StartNew()
$kit = $PSScriptRoot
$kitInfo = ConvertFrom-Json -InputObject ([System.IO.File]::ReadAllText([System.IO.Path]::Combine($kit, 'kit.json')))
$testExe = [System.IO.Path]::Combine($kit, 'QUENLOR-Launcher-test.exe')
$publishedExe = [System.IO.Path]::Combine($kit, [string]$kitInfo.published)
$archive = [System.IO.Path]::Combine($kit, [string]$kitInfo.archive)
$manifest = ConvertFrom-Json -InputObject ([System.IO.File]::ReadAllText([System.IO.Path]::Combine($kit, [string]$kitInfo.manifest)))
$driverExe = [System.IO.Path]::Combine($kit, 'qn-ui.exe')
$fileCount = @($manifest.files).Count
$underWine = Test-Path -LiteralPath 'HKLM:\Software\Wine'
$utf8 = New-Object System.Text.UTF8Encoding($false)

if ($Saida -eq '') {
    $Saida = [System.IO.Path]::Combine($kit, 'resultado-' + [DateTime]::Now.ToString('yyyyMMdd-HHmmss'))
}
[void][System.IO.Directory]::CreateDirectory($Saida)

# ---------------------------------------------------------------------------------------------
# Results: each check ends as "ok", "falhou" or "não disponível", with its evidence.

$results = New-Object System.Collections.Generic.List[object]
$unavailable = 'não disponível'

# Thrown by a check that this system cannot make.
function Skip-Check {
    param([string]$Why)
    throw (New-Object System.NotSupportedException($Why))
}

function Invoke-Check {
    param([string]$Name, [scriptblock]$Body)
    $watch = [System.Diagnostics.Stopwatch]::StartNew()
    $outcome = 'ok'
    $evidence = ''
    try {
        $evidence = [string](& $Body)
    } catch [System.NotSupportedException] {
        $outcome = $unavailable
        $evidence = $_.Exception.Message
    } catch {
        $outcome = 'falhou'
        $evidence = ($_ | Out-String).Trim()
    }
    $seconds = [Math]::Round($watch.Elapsed.TotalSeconds, 1)
    $results.Add([pscustomobject]@{ Name = $Name; Outcome = $outcome; Evidence = $evidence; Seconds = $seconds })
    [Console]::Out.WriteLine(('[{0}] {1} ({2} s)' -f $outcome, $Name, $seconds))
    if ($outcome -ne 'ok') { [Console]::Out.WriteLine('    ' + ($evidence -replace "`n", "`n    ")) }
}

function Assert-Equal {
    param($Expected, $Actual, [string]$What)
    if ([string]$Expected -cne [string]$Actual) { throw ($What + ': esperado "' + $Expected + '", obtido "' + $Actual + '"') }
}

# ---------------------------------------------------------------------------------------------
# The sandbox: a folder under %TEMP% and the profile variables pointing inside it.

$sandbox = [System.IO.Path]::Combine([System.IO.Path]::GetTempPath(), 'quenlor-verificacao-' + [guid]::NewGuid().ToString('N').Substring(0, 8))
$profileVariables = 'USERPROFILE', 'APPDATA', 'LOCALAPPDATA', 'TEMP', 'TMP'
$savedVariables = @{}
foreach ($name in $profileVariables) { $savedVariables[$name] = [Environment]::GetEnvironmentVariable($name, 'Process') }

# A player's profile named João inside the sandbox: its folders, for this process and its children.
function New-PlayerProfile {
    param([string]$Name)
    $home_ = [System.IO.Path]::Combine($sandbox, $Name, 'Users', 'João')
    $p = [pscustomobject]@{
        Home      = $home_
        AppData   = [System.IO.Path]::Combine($home_, 'AppData', 'Roaming')
        Local     = [System.IO.Path]::Combine($home_, 'AppData', 'Local')
        Temp      = [System.IO.Path]::Combine($home_, 'AppData', 'Local', 'Temp')
        Downloads = [System.IO.Path]::Combine($home_, 'Downloads')
    }
    foreach ($folder in $p.AppData, $p.Temp, $p.Downloads) { [void][System.IO.Directory]::CreateDirectory($folder) }
    $p
}

function Use-PlayerProfile {
    param($Player)
    [Environment]::SetEnvironmentVariable('USERPROFILE', $Player.Home, 'Process')
    [Environment]::SetEnvironmentVariable('APPDATA', $Player.AppData, 'Process')
    [Environment]::SetEnvironmentVariable('LOCALAPPDATA', $Player.Local, 'Process')
    [Environment]::SetEnvironmentVariable('TEMP', $Player.Temp, 'Process')
    [Environment]::SetEnvironmentVariable('TMP', $Player.Temp, 'Process')
}

# A stand-in game in a library whose path has spaces and accents, with a file of the player's own.
function New-Game {
    param([string]$Name)
    $game = [System.IO.Path]::Combine($sandbox, 'Biblioteca Steam Ação', $Name, 'steamapps', 'common', 'The Witcher 3')
    $bin = [System.IO.Path]::Combine($game, 'bin', 'x64_dx12')
    [void][System.IO.Directory]::CreateDirectory($bin)
    [System.IO.File]::WriteAllText([System.IO.Path]::Combine($bin, 'witcher3.exe'), 'MZ stand-in for the game')
    [System.IO.File]::WriteAllText([System.IO.Path]::Combine($bin, 'user.settings'), "[Gameplay]`nDifficulty=3`n")
    $game
}

# Every file below a folder, relative path -> SHA-256.
function Get-Tree {
    param([string]$Folder)
    $tree = @{}
    if (-not [System.IO.Directory]::Exists($Folder)) { return $tree }
    foreach ($file in [System.IO.Directory]::GetFiles($Folder, '*', [System.IO.SearchOption]::AllDirectories)) {
        $digest = (Get-FileHash -LiteralPath $file -Algorithm SHA256 -ErrorAction Stop).Hash
        $tree[$file.Substring($Folder.Length + 1)] = $digest
    }
    $tree
}

function Compare-Tree {
    param($Before, $After, [string]$What)
    $changes = @()
    foreach ($key in $Before.Keys) {
        if (-not $After.ContainsKey($key)) { $changes += "sumiu $key" } elseif ($After[$key] -ne $Before[$key]) { $changes += "mudou $key" }
    }
    foreach ($key in $After.Keys) { if (-not $Before.ContainsKey($key)) { $changes += "surgiu $key" } }
    if ($changes.Count -gt 0) { throw ($What + ': ' + ($changes -join '; ')) }
}

# ---------------------------------------------------------------------------------------------
# The backend child of the test product, as the main window runs it.

function ConvertTo-JsonText {
    param([string]$Text)
    $out = New-Object System.Text.StringBuilder
    [void]$out.Append('"')
    foreach ($c in $Text.ToCharArray()) {
        $code = [int]$c
        if ($code -eq 34) { [void]$out.Append('\"') }
        elseif ($code -eq 92) { [void]$out.Append('\\') }
        elseif ($code -lt 32) { [void]$out.Append('\u').Append($code.ToString('x4')) }
        else { [void]$out.Append($c) }
    }
    [void]$out.Append('"')
    $out.ToString()
}

function New-Request {
    param([string]$Game, [string]$User = 'Joao_42')
    '{"game":' + (ConvertTo-JsonText $Game) + ',"archive":' + (ConvertTo-JsonText $archive) + ',"user":' +
    (ConvertTo-JsonText $User) + ',"confirm":true}'
}

# Starts "<test product> --backend ACTION" (or another copy of it) with the request on its input;
# returns the child and its pending output.
function Start-Backend {
    param([string]$Action, [string]$Request, [string]$Program = $testExe)
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = $Program
    $info.Arguments = '--backend ' + $Action
    $info.UseShellExecute = $false
    $info.CreateNoWindow = $true
    $info.RedirectStandardInput = $true
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    $info.StandardOutputEncoding = $utf8
    $info.StandardErrorEncoding = $utf8
    $process = [System.Diagnostics.Process]::Start($info)
    $child = [pscustomobject]@{ Process = $process; Output = $process.StandardOutput.ReadToEndAsync(); Error = $process.StandardError.ReadToEndAsync() }
    $bytes = $utf8.GetBytes($Request)
    $process.StandardInput.BaseStream.Write($bytes, 0, $bytes.Length)
    $process.StandardInput.Close()
    $child
}

# Waits (bounded) for the child's answer and parses it.
function Complete-Backend {
    param($Child, [string]$Action)
    if (-not $Child.Process.WaitForExit(180000)) {
        $Child.Process.Kill()
        throw ($Action + ': o processo auxiliar não terminou em 180 s')
    }
    # Its output ends with it, unless something it left behind holds the pipe: bounded too.
    if (-not $Child.Output.Wait(30000) -or -not $Child.Error.Wait(30000)) {
        throw ($Action + ': a saída do processo auxiliar não terminou 30 s depois dele')
    }
    $out = $Child.Output.Result
    if ([string]::IsNullOrWhiteSpace($out)) { throw ($Action + ': sem resposta; erro: ' + $Child.Error.Result) }
    $answer = ConvertFrom-Json -InputObject $out
    $Child.Process.Dispose()
    [Console]::Out.WriteLine('    ' + $Action + ' -> ' + $out.Trim())
    $answer
}

function Invoke-Backend {
    param([string]$Action, [string]$Request)
    Complete-Backend (Start-Backend $Action $Request) $Action
}

# Asks for ACTION and checks the answer's message (and error flag).
function Assert-Backend {
    param([string]$Action, [string]$Request, [string]$Message, [bool]$IsError = $false)
    $answer = Invoke-Backend $Action $Request
    Assert-Equal $Message $answer.message ($Action + ': mensagem')
    Assert-Equal $IsError ($answer.error -eq $true) ($Action + ': erro')
    $answer
}

$installed = ([string]$fileCount + ' arquivos instalados. Cliente experimental, não homologado.')
$clean = ([string]$fileCount + ' arquivos registrados; 0 ausentes, 0 alterados.')
$rolledBack = ('Rollback concluído: ' + $fileCount + ' arquivos removidos. Pastas vazias podem permanecer.')

function Get-InstalledPath {
    param([string]$Game, [int]$Index)
    [System.IO.Path]::Combine($Game, ([string]@($manifest.files)[$Index].path).Replace('/', '\'))
}

# ---------------------------------------------------------------------------------------------
# The checks.

function Test-Journey {
    $player = New-PlayerProfile 'jornada'
    Use-PlayerProfile $player
    $game = New-Game 'jornada'
    $before = Get-Tree $game
    $request = New-Request $game
    $detect = Invoke-Backend 'detect' '{}'
    Assert-Equal $false ($detect.error -eq $true) 'detect: erro'
    [void](Assert-Backend 'install' $request $installed)
    [void](Assert-Backend 'verify' $request $clean)
    $edited = Get-InstalledPath $game 0
    $bytes = [System.IO.File]::ReadAllBytes($edited)
    $bytes[0] = $bytes[0] -bxor 0xFF
    [System.IO.File]::WriteAllBytes($edited, $bytes)
    $changed = Assert-Backend 'verify' $request ([string]$fileCount + ' arquivos registrados; 0 ausentes, 1 alterados.')
    Assert-Equal ([string]@($manifest.files)[0].path) (@($changed.changed) -join ',') 'verify: alterados'
    $partial = ([string]($fileCount - 1) + ' removidos; 1 arquivos alterados/inacessíveis preservados.')
    [void](Assert-Backend 'rollback' $request $partial)
    [void](Assert-Backend 'rollback' $request '0 removidos; 1 arquivos alterados/inacessíveis preservados.')
    $after = Get-Tree $game
    $rel = $edited.Substring($game.Length + 1)
    if ($after[$rel] -ne (Get-FileHash -LiteralPath $edited -Algorithm SHA256).Hash) { throw 'o arquivo editado mudou' }
    $after.Remove($rel)
    Compare-Tree $before $after 'pasta do jogo depois do rollback'
    'detect, install, verify, verify (1 alterado), rollback, rollback em ' + $game
}

function Test-Junction {
    $player = New-PlayerProfile 'juncao'
    Use-PlayerProfile $player
    $game = New-Game 'juncao'
    $outside = [System.IO.Path]::Combine($sandbox, 'fora', 'bin')
    [void][System.IO.Directory]::CreateDirectory([System.IO.Path]::Combine($outside, 'x64_dx12'))
    [System.IO.File]::WriteAllText([System.IO.Path]::Combine($outside, 'x64_dx12', 'witcher3.exe'), 'MZ stand-in for the game')
    [System.IO.File]::WriteAllText([System.IO.Path]::Combine($outside, 'fora.txt'), 'não tocar')
    $link = [System.IO.Path]::Combine($game, 'bin')
    [System.IO.Directory]::Delete($link, $true)
    $cmd = [System.IO.Path]::Combine([Environment]::GetFolderPath('System'), 'cmd.exe')
    $made = & $cmd /d /c mklink /J "$link" "$outside" 2>&1
    if ($LASTEXITCODE -ne 0 -or -not [System.IO.Directory]::Exists($link)) { Skip-Check ('mklink /J falhou: ' + ($made | Out-String).Trim()) }
    $attributes = [System.IO.File]::GetAttributes($link)
    if (($attributes -band [System.IO.FileAttributes]::ReparsePoint) -eq 0) { Skip-Check ('mklink /J não fez um reparse point: ' + $attributes) }
    $before = Get-Tree ([System.IO.Path]::Combine($sandbox, 'fora'))
    $answer = Invoke-Backend 'install' (New-Request $game)
    Assert-Equal $true ($answer.error -eq $true) 'install através da junção: erro'
    if ([string]$answer.message -notlike 'Link ou reparse point bloqueado: *') { throw ('mensagem: ' + $answer.message) }
    Compare-Tree $before (Get-Tree ([System.IO.Path]::Combine($sandbox, 'fora'))) 'pasta fora do jogo'
    $journal = [System.IO.Path]::Combine($player.AppData, 'QUENLOR', 'launcher', 'installed.json')
    if ([System.IO.File]::Exists($journal)) { throw 'um registro de instalação foi escrito' }
    [System.IO.Directory]::Delete($link)
    'recusado: ' + $answer.message
}

function Test-HeldFile {
    $player = New-PlayerProfile 'preso'
    Use-PlayerProfile $player
    $game = New-Game 'preso'
    $before = Get-Tree $game
    $request = New-Request $game
    [void](Assert-Backend 'install' $request $installed)
    $held = Get-InstalledPath $game 1
    $rel = ([string]@($manifest.files)[1].path)
    # Held by this process, without sharing, through the whole rollback: kept and listed.
    $stream = [System.IO.File]::Open($held, 'Open', 'Read', 'None')
    try {
        $answer = Assert-Backend 'rollback' $request ([string]($fileCount - 1) + ' removidos; 1 arquivos alterados/inacessíveis preservados.')
        Assert-Equal $rel (@($answer.changed) -join ',') 'rollback: preservados'
    } finally {
        $stream.Dispose()
    }
    [void](Assert-Backend 'rollback' $request 'Rollback concluído: 1 arquivos removidos. Pastas vazias podem permanecer.')
    # Held for one second while the rollback starts, as an antivirus scanner does: removed all the same.
    [void](Assert-Backend 'install' $request $installed)
    $stream = [System.IO.File]::Open($held, 'Open', 'Read', 'None')
    try {
        $child = Start-Backend 'rollback' $request
        Start-Sleep -Milliseconds 1000
    } finally {
        $stream.Dispose()
    }
    $answer = Complete-Backend $child 'rollback'
    Assert-Equal $rolledBack $answer.message 'rollback com o arquivo preso por 1 s'
    Compare-Tree $before (Get-Tree $game) 'pasta do jogo depois do rollback'
    'preso durante o rollback: preservado e listado; preso por 1 s: removido'
}

function Test-ReadOnly {
    $player = New-PlayerProfile 'somente-leitura'
    Use-PlayerProfile $player
    $game = New-Game 'somente-leitura'
    $before = Get-Tree $game
    $request = New-Request $game
    [void](Assert-Backend 'install' $request $installed)
    $file = Get-InstalledPath $game 2
    [System.IO.File]::SetAttributes($file, [System.IO.FileAttributes]::ReadOnly)
    [void](Assert-Backend 'verify' $request $clean)
    [void](Assert-Backend 'rollback' $request $rolledBack)
    Compare-Tree $before (Get-Tree $game) 'pasta do jogo depois do rollback'
    'arquivo somente leitura verificado e removido: ' + $file
}

function Test-Compressed {
    $compact = [System.IO.Path]::Combine([Environment]::GetFolderPath('System'), 'compact.exe')
    if (-not [System.IO.File]::Exists($compact)) { Skip-Check 'compact.exe não existe neste sistema' }
    $player = New-PlayerProfile 'comprimido'
    Use-PlayerProfile $player
    $game = New-Game 'comprimido'
    $before = Get-Tree $game
    $request = New-Request $game
    [void](Assert-Backend 'install' $request $installed)
    $file = Get-InstalledPath $game 3
    $said = & $compact /c /exe:xpress4k "$file" 2>&1
    if ($LASTEXITCODE -ne 0) { Skip-Check ('compact /exe falhou: ' + ($said | Out-String).Trim()) }
    $attributes = [System.IO.File]::GetAttributes($file)
    try {
        [void](Assert-Backend 'verify' $request $clean)
    } finally {
        [void](Invoke-Backend 'rollback' $request)
    }
    Compare-Tree $before (Get-Tree $game) 'pasta do jogo depois do rollback'
    'verify limpo com ' + $file + ' comprimido (atributos: ' + $attributes + ')'
}

# A journal entry whose name ends in a dot: Win32 would take it for the file without the dot, so
# the entry is refused (kept and listed, never acted on) and that file stays.
function Test-TrailingDot {
    $player = New-PlayerProfile 'ponto-final'
    Use-PlayerProfile $player
    $game = New-Game 'ponto-final'
    $before = Get-Tree $game
    $request = New-Request $game
    [void](Assert-Backend 'install' $request $installed)
    $journal = [System.IO.Path]::Combine($player.AppData, 'QUENLOR', 'launcher', 'installed.json')
    $original = [System.IO.File]::ReadAllText($journal)
    $path = [string]@($manifest.files)[4].path
    $quoted = '"path": "' + $path + '"'
    if (-not $original.Contains($quoted)) { throw ('o registro não lista ' + $path) }
    [System.IO.File]::WriteAllText($journal, $original.Replace($quoted, '"path": "' + $path + '."'), $utf8)
    $answer = Assert-Backend 'rollback' $request ([string]($fileCount - 1) + ' removidos; 1 arquivos alterados/inacessíveis preservados.')
    Assert-Equal ($path + '.') (@($answer.changed) -join ',') 'rollback: preservados'
    $kept = Get-InstalledPath $game 4
    if (-not [System.IO.File]::Exists($kept)) { throw ('o arquivo sem o ponto foi apagado: ' + $kept) }
    # The entry put right again, the next rollback removes the file.
    $left = [System.IO.File]::ReadAllText($journal)
    [System.IO.File]::WriteAllText($journal, $left.Replace('"path": "' + $path + '."', $quoted), $utf8)
    [void](Assert-Backend 'rollback' $request 'Rollback concluído: 1 arquivos removidos. Pastas vazias podem permanecer.')
    Compare-Tree $before (Get-Tree $game) 'pasta do jogo depois do rollback'
    'entrada recusada e listada: ' + $path + '.; o arquivo ' + $path + ' ficou até a entrada ser corrigida'
}

# ---------------------------------------------------------------------------------------------
# The test product in launcher mode, stopped at a file operation (QUENLOR_PAUSE, "folder:1" right
# after the UI's work folder exists) until the gate file is gone: the process and the path the pause
# names. The caller ends the process before the gate goes, so no window is ever started.
function Start-PausedLauncher {
    param([string]$Gate, [string]$Pause = 'folder:1', [hashtable]$Extra = @{})
    [System.IO.File]::WriteAllText($Gate, 'pausa')
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = $testExe
    $info.Arguments = '--launcher'
    $info.UseShellExecute = $false
    $info.CreateNoWindow = $true
    $info.RedirectStandardError = $true
    $info.StandardErrorEncoding = $utf8
    $info.EnvironmentVariables['QUENLOR_PAUSE'] = $Pause
    $info.EnvironmentVariables['QUENLOR_PAUSE_UNTIL'] = $Gate
    foreach ($key in $Extra.Keys) { $info.EnvironmentVariables[$key] = [string]$Extra[$key] }
    $process = [System.Diagnostics.Process]::Start($info)
    $line = $process.StandardError.ReadLineAsync()
    if (-not $line.Wait(60000)) {
        $process.Kill()
        throw ('o launcher não parou em 60 s (' + $Pause + ')')
    }
    $text = [string]$line.Result
    $tag = 'QUENLOR_PAUSE ' + $Pause.Split(':')[0] + ' '
    if ($null -eq $line.Result -or -not $text.StartsWith($tag)) {
        $process.Kill()
        throw ('o launcher não parou em ' + $Pause + ': ' + $text)
    }
    [pscustomobject]@{ Process = $process; Path = $text.Substring($tag.Length) }
}

function Stop-PausedLauncher {
    param($Paused)
    try { $Paused.Process.Kill() } catch { }
    [void]$Paused.Process.WaitForExit(30000)
    $Paused.Process.Dispose()
}

# The UI's work folder is held from the instant it is made: another program of the user cannot
# rename it away and put a folder with another script under its name.
function Test-HeldWorkFolder {
    Use-PlayerProfile (New-PlayerProfile 'trabalho')
    $paused = Start-PausedLauncher ([System.IO.Path]::Combine($sandbox, 'trabalho-pausa'))
    try {
        $why = ''
        try {
            [System.IO.Directory]::Move($paused.Path, $paused.Path + '-movida')
        } catch {
            $why = $_.Exception.Message.Trim()
        }
        if ($why -eq '') { throw ('a pasta de trabalho recém-criada foi renomeada: ' + $paused.Path) }
        'renomear a pasta de trabalho logo após criada: recusado (' + $why + ')'
    } finally {
        Stop-PausedLauncher $paused
    }
}

# The checks of an elevated launcher need this console opened with "Executar como administrador".
function Assert-Elevated {
    $principal = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())
    if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
        Skip-Check 'só num PowerShell aberto com "Executar como administrador"'
    }
}

# Run elevated, the launcher gives its work folder, from its creation, an access list of its own:
# protected (nothing inherited) and only Administrators and SYSTEM, with full control.
function Test-ElevatedWorkFolderAccess {
    Assert-Elevated
    if ($underWine) { Skip-Check 'o Wine não aplica listas de acesso' }
    Use-PlayerProfile (New-PlayerProfile 'elevado')
    $paused = Start-PausedLauncher ([System.IO.Path]::Combine($sandbox, 'elevado-pausa'))
    try {
        $acl = Get-Acl -LiteralPath $paused.Path
        $rules = @($acl.GetAccessRules($true, $true, [Security.Principal.SecurityIdentifier]))
        $seen = @($rules | ForEach-Object { $_.IdentityReference.Value + ':' + $_.FileSystemRights + ':' + $_.IsInherited } | Sort-Object -Unique)
        Assert-Equal $true $acl.AreAccessRulesProtected 'lista protegida'
        Assert-Equal 'S-1-5-18:FullControl:False,S-1-5-32-544:FullControl:False' ($seen -join ',') 'entradas da lista'
        'lista de acesso lida de volta: protegida; ' + ($seen -join ', ')
    } finally {
        Stop-PausedLauncher $paused
    }
}

# Run elevated, the launcher starts the window and every backend child from a copy of itself in
# its work folder, checked and held from before the window starts: nobody can rename, delete or
# write the copy, nor rename the folder above the work folder (NTFS refuses to rename a folder
# while a file below it is open), so its path names those bytes until the window ends; starting it
# still works. Stopped at the run log's creation, the fifth file it makes (the script, the two
# pictures, the copy, the log), so no window starts.
function Test-ElevatedHeldCopy {
    Assert-Elevated
    $player = New-PlayerProfile 'copia-presa'
    Use-PlayerProfile $player
    $paused = Start-PausedLauncher ([System.IO.Path]::Combine($sandbox, 'copia-pausa')) 'create:5'
    try {
        if (-not $paused.Path.EndsWith('.log')) { throw ('parou em ' + $paused.Path + ', não na criação do registro da execução') }
        $work = @([System.IO.Directory]::GetDirectories($player.Temp, 'quenlor-ui-*'))
        if ($work.Count -ne 1) { throw ('pastas de trabalho em ' + $player.Temp + ': ' + ($work -join ', ')) }
        $copy = [System.IO.Path]::Combine($work[0], 'QUENLOR-Launcher.exe')
        Assert-Equal (Get-FileHash -LiteralPath $testExe -Algorithm SHA256).Hash (Get-FileHash -LiteralPath $copy -Algorithm SHA256).Hash 'SHA-256 da cópia'
        $attempts = [ordered]@{
            'renomear a cópia'             = { [System.IO.File]::Move($copy, $copy + '.movida') }
            'apagar a cópia'               = { [System.IO.File]::Delete($copy) }
            'abrir a cópia para escrita'   = { [System.IO.File]::Open($copy, 'Open', 'Write', 'ReadWrite').Dispose() }
            'renomear a pasta TEMP acima'  = { [System.IO.Directory]::Move($player.Temp, $player.Temp + '-movida') }
        }
        $seen = @()
        foreach ($what in $attempts.Keys) {
            $why = ''
            try { & $attempts[$what] } catch { $why = $_.Exception.InnerException.Message; if (-not $why) { $why = $_.Exception.Message } }
            if ($why -eq '' -and $underWine -and $what -eq 'renomear a pasta TEMP acima') {
                # Wine lets a folder be renamed with files open below it; only Windows shows the rule.
                [System.IO.Directory]::Move($player.Temp + '-movida', $player.Temp)
                $seen += ($what + ': ' + $unavailable + ' (o Wine permite; só o Windows recusa)')
                continue
            }
            if ($why -eq '') { throw ($what + ' enquanto o launcher a segura: permitido') }
            $seen += ($what + ': recusado (' + $why.Trim() + ')')
        }
        $detect = Complete-Backend (Start-Backend 'detect' '{}' $copy) 'detect pela cópia presa'
        Assert-Equal $false ($detect.error -eq $true) 'detect pela cópia presa: erro'
        ($seen -join "`n") + "`niniciar a cópia presa (detect): ok"
    } finally {
        Stop-PausedLauncher $paused
    }
}

# The reader of another 64-bit process's environment block, compiled once. Compiling takes seconds
# on a loaded machine, so it happens before the process to read is started: the test product ends a
# window that has not shown within seconds, and its block goes with it.
function Add-ProcessEnvironmentType {
    if (-not ('QnKit.ProcessEnvironment' -as [type])) {
        Add-Type -TypeDefinition @'
using System;
using System.Collections.Generic;
using System.ComponentModel;
using System.Runtime.InteropServices;
using System.Text;
namespace QnKit {
public static class ProcessEnvironment {
    [StructLayout(LayoutKind.Sequential)]
    struct BasicInformation {
        public IntPtr ExitStatus; public IntPtr PebBaseAddress; public IntPtr AffinityMask;
        public IntPtr BasePriority; public IntPtr UniqueProcessId; public IntPtr InheritedFromUniqueProcessId;
    }
    [DllImport("ntdll.dll")]
    static extern int NtQueryInformationProcess(IntPtr process, int infoClass, ref BasicInformation info, int size, out int returned);
    [DllImport("kernel32.dll", SetLastError = true)]
    static extern bool ReadProcessMemory(IntPtr process, IntPtr address, byte[] buffer, IntPtr size, out IntPtr read);

    static byte[] ReadAt(IntPtr process, long address, int size) {
        byte[] buffer = new byte[size];
        IntPtr read;
        if (!ReadProcessMemory(process, new IntPtr(address), buffer, new IntPtr(size), out read) || read.ToInt64() != size)
            throw new Win32Exception(Marshal.GetLastWin32Error());
        return buffer;
    }

    public static string[] Read(IntPtr process) {
        BasicInformation info = new BasicInformation();
        int returned;
        int status = NtQueryInformationProcess(process, 0, ref info, Marshal.SizeOf(info), out returned);
        if (status != 0) throw new InvalidOperationException("NtQueryInformationProcess: 0x" + status.ToString("X8"));
        // PEB.ProcessParameters at 0x20, RTL_USER_PROCESS_PARAMETERS.Environment at 0x80 (x64).
        long parameters = BitConverter.ToInt64(ReadAt(process, info.PebBaseAddress.ToInt64() + 0x20, 8), 0);
        long at = BitConverter.ToInt64(ReadAt(process, parameters + 0x80, 8), 0);
        List<byte> bytes = new List<byte>();
        // Page by page, so no read runs past the block's last page; the block ends with an empty
        // string, two NULs in a row.
        while (bytes.Count < (1 << 20)) {
            int chunk = (int)(0x1000 - (at & 0xFFF));
            bytes.AddRange(ReadAt(process, at, chunk));
            at += chunk;
            string text = Encoding.Unicode.GetString(bytes.ToArray());
            int end = text.IndexOf("\0\0", StringComparison.Ordinal);
            if (end >= 0) return text.Substring(0, end).Split('\0');
        }
        throw new InvalidOperationException("bloco de ambiente sem fim em 1 MiB");
    }
}
}
'@
    }
}

# The environment block of another 64-bit process, read from its process parameters (at most
# 1 MiB): what the process was started with, whatever it was told about it. A process that cannot be
# opened or read yet is tried again for up to 10 s; one that has ended, or that stays unreadable,
# fails with what was seen (its exit code, the last error) and the run log's text.
function Get-ProcessEnvironment {
    param([System.Diagnostics.Process]$Process, [string]$Log)
    Add-ProcessEnvironmentType
    $watch = [System.Diagnostics.Stopwatch]::StartNew()
    $last = ''
    for (;;) {
        try {
            # The getter as a method: PowerShell turns an exception of a property getter into null.
            return [QnKit.ProcessEnvironment]::Read($Process.get_Handle())
        } catch {
            $last = (Get-InnerMessage $_)
        }
        $ended = $false
        try { $ended = $Process.HasExited } catch { $last += '; HasExited: ' + (Get-InnerMessage $_) }
        if ($ended -or $watch.Elapsed.TotalSeconds -ge 10) {
            $seen = 'processo ' + $Process.Id
            if ($ended) { try { $seen += ' terminado com código ' + $Process.ExitCode } catch { $seen += ' terminado' } }
            else { $seen += ' ilegível por ' + [int]$watch.Elapsed.TotalSeconds + ' s' }
            throw ('ambiente da janela não lido: ' + $seen + ' (' + $last + '); registro da execução: ' + (Read-SharedText $Log))
        }
        Start-Sleep -Milliseconds 100
    }
}

# The message of a caught error, the .NET one inside PowerShell's wrapping.
function Get-InnerMessage {
    param($ErrorRecord)
    $exception = $ErrorRecord.Exception
    while ($null -ne $exception.InnerException) { $exception = $exception.InnerException }
    $exception.Message.Trim()
}

# The whole text of a file that another process still writes (a run log); empty when it is not there.
function Read-SharedText {
    param([string]$Path)
    if ([string]::IsNullOrEmpty($Path) -or -not [System.IO.File]::Exists($Path)) { return '' }
    $stream = [System.IO.File]::Open($Path, 'Open', 'Read', 'ReadWrite, Delete')
    try { (New-Object System.IO.StreamReader($stream, $utf8)).ReadToEnd() } finally { $stream.Dispose() }
}

# Run elevated, the window's PowerShell gets an environment the launcher built, never the one the
# user sets through HKCU\Environment: no .NET profiler, no module folder and no PATH entry of the
# user's reach it; the profile's folders and the QN_ variables do. Read from the window's process
# itself, right after it starts; the window is then ended.
function Test-ElevatedEnvironment {
    Assert-Elevated
    if (-not [Environment]::Is64BitProcess) { Skip-Check 'só num PowerShell de 64 bits' }
    $player = New-PlayerProfile 'ambiente'
    Use-PlayerProfile $player
    $own = [System.IO.Path]::Combine($sandbox, 'ambiente', 'do usuário')
    $planted = [ordered]@{
        COR_ENABLE_PROFILING = '1'
        COR_PROFILER         = '{6C3B1E9A-0D2B-4F55-9C1E-5A1D2F3B4C5D}'
        COR_PROFILER_PATH    = [System.IO.Path]::Combine($own, 'perfil.dll')
        PSModulePath         = [System.IO.Path]::Combine($own, 'Módulos')
        DOTNET_gcServer      = '1'
        PATH                 = [System.IO.Path]::Combine($own, 'bin') + ';' + $env:PATH
        QN_KIT_MARCA         = 'passa'
    }
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = $testExe
    $info.Arguments = '--launcher'
    $info.UseShellExecute = $false
    $info.CreateNoWindow = $true
    foreach ($key in $planted.Keys) { $info.EnvironmentVariables[$key] = [string]$planted[$key] }
    Add-ProcessEnvironmentType
    $launcher = [System.Diagnostics.Process]::Start($info)
    $ui = $null
    $runLog = ''
    try {
        # The run log names the window's process as soon as it started.
        $logs = [System.IO.Path]::Combine($player.Local, 'QUENLOR', 'logs')
        $watch = [System.Diagnostics.Stopwatch]::StartNew()
        while ($null -eq $ui) {
            if ($watch.Elapsed.TotalSeconds -gt 60) { throw ('a janela não começou em 60 s; registros em ' + $logs) }
            if ($launcher.HasExited) { throw ('o launcher terminou com código ' + $launcher.ExitCode + ' antes da janela; registro: ' + (Read-SharedText $runLog)) }
            Start-Sleep -Milliseconds 100
            if (-not [System.IO.Directory]::Exists($logs)) { continue }
            foreach ($log in [System.IO.Directory]::GetFiles($logs, 'launcher-*.log')) {
                $runLog = $log
                if ((Read-SharedText $log) -notmatch 'UI process=(\d+)') { continue }
                try {
                    $ui = [System.Diagnostics.Process]::GetProcessById([int]$Matches[1])
                } catch {
                    throw ('o processo da janela (' + $Matches[1] + ') não existe mais: ' + (Get-InnerMessage $_) + '; registro: ' + (Read-SharedText $log))
                }
            }
        }
        $vars = @{}
        foreach ($entry in (Get-ProcessEnvironment $ui $runLog)) {
            $at = $entry.IndexOf('=', 1)
            if ($at -gt 0) { $vars[$entry.Substring(0, $at)] = $entry.Substring($at + 1) }
        }
        $problems = @()
        foreach ($name in 'COR_ENABLE_PROFILING', 'COR_PROFILER', 'COR_PROFILER_PATH', 'DOTNET_gcServer') {
            if ($vars.ContainsKey($name)) { $problems += ($name + '=' + $vars[$name]) }
        }
        foreach ($name in 'PSModulePath', 'PATH') {
            if ([string]$vars[$name] -like ('*' + $own + '*')) { $problems += ($name + '=' + $vars[$name]) }
        }
        if ($problems.Count -gt 0) { throw ('variáveis do usuário na janela elevada: ' + ($problems -join '; ')) }
        Assert-Equal $player.Temp $vars['TEMP'] 'TEMP da janela'
        Assert-Equal $player.Local $vars['LOCALAPPDATA'] 'LOCALAPPDATA da janela'
        Assert-Equal 'passa' $vars['QN_KIT_MARCA'] 'QN_KIT_MARCA da janela'
        # The copy in the work folder, named by the folder's final name (TEMP may be spelt with
        # short names, the final name never is).
        $exe = [string]$vars['QN_EXE']
        $workName = [System.IO.Path]::GetFileName([System.IO.Path]::GetDirectoryName($exe))
        if ([System.IO.Path]::GetFileName($exe) -ne 'QUENLOR-Launcher.exe' -or $workName -notlike 'quenlor-ui-*' -or
            -not [System.IO.File]::Exists([System.IO.Path]::Combine($player.Temp, $workName, 'QUENLOR-Launcher.exe'))) {
            throw ('QN_EXE da janela: ' + $exe)
        }
        'janela (processo ' + $ui.Id + '): sem COR_*, DOTNET_gcServer; PATH=' + $vars['PATH'] + '; PSModulePath=' + $vars['PSModulePath'] + '; QN_EXE=' + $vars['QN_EXE']
    } finally {
        foreach ($process in $launcher, $ui) {
            if ($null -eq $process) { continue }
            try { if (-not $process.HasExited) { $process.Kill() } } catch { }
            [void]$process.WaitForExit(30000)
            $process.Dispose()
        }
    }
}

# ---------------------------------------------------------------------------------------------
# The real windows, driven by qn-ui.exe.

Add-Type -AssemblyName System.Windows.Forms
Add-Type -AssemblyName System.Drawing

# One driver process for a window check: a command line in, its lines up to "ok" or "error" out.
function Start-Driver {
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = $driverExe
    $info.UseShellExecute = $false
    $info.CreateNoWindow = $true
    $info.RedirectStandardInput = $true
    $info.RedirectStandardOutput = $true
    $info.StandardOutputEncoding = $utf8
    $process = [System.Diagnostics.Process]::Start($info)
    [pscustomobject]@{ Process = $process; Input = $process.StandardInput.BaseStream }
}

function Invoke-Driver {
    param($Driver, [string[]]$Fields, [int]$TimeoutMs = 90000)
    $bytes = $utf8.GetBytes(($Fields -join "`t") + "`n")
    $Driver.Input.Write($bytes, 0, $bytes.Length)
    $Driver.Input.Flush()
    $lines = New-Object System.Collections.Generic.List[string]
    for (;;) {
        $read = $Driver.Process.StandardOutput.ReadLineAsync()
        if (-not $read.Wait($TimeoutMs)) { throw ('qn-ui não respondeu a ' + $Fields[0]) }
        $line = $read.Result
        if ($null -eq $line) { throw ('qn-ui terminou durante ' + $Fields[0]) }
        if ($line -eq 'ok') { return , $lines.ToArray() }
        if ($line.StartsWith('error')) { throw ('qn-ui ' + ($Fields -join ' ') + ': ' + $line) }
        $lines.Add($line)
    }
}

function Stop-Driver {
    param($Driver)
    if ($null -eq $Driver) { return }
    try { $Driver.Input.Close() } catch { }
    if (-not $Driver.Process.WaitForExit(5000)) { $Driver.Process.Kill() }
    $Driver.Process.Dispose()
}

# A picture of a screen rectangle into the report folder.
function Save-Screenshot {
    param([string]$Name, [int]$X, [int]$Y, [int]$Width, [int]$Height)
    $bitmap = New-Object System.Drawing.Bitmap($Width, $Height)
    try {
        $graphics = [System.Drawing.Graphics]::FromImage($bitmap)
        try {
            $graphics.CopyFromScreen($X, $Y, 0, 0, (New-Object System.Drawing.Size($Width, $Height)))
        } finally {
            $graphics.Dispose()
        }
        $bitmap.Save([System.IO.Path]::Combine($Saida, $Name + '.png'), [System.Drawing.Imaging.ImageFormat]::Png)
    } finally {
        $bitmap.Dispose()
    }
}

function Get-Window {
    param($Driver, [string]$Title)
    $fields = (Invoke-Driver $Driver @('window', $Title, '90000') 100000)[0] -split ' '
    [pscustomobject]@{ Handle = $fields[0]; X = [int]$fields[1]; Y = [int]$fields[2]; W = [int]$fields[3]; H = [int]$fields[4] }
}

function Get-Controls {
    param($Driver, $Window)
    foreach ($line in (Invoke-Driver $Driver @('controls', $Window.Handle))) {
        $f = $line -split "`t", 10
        [pscustomobject]@{ Class = $f[0]; X = [int]$f[2]; Y = [int]$f[3]; W = [int]$f[4]; H = [int]$f[5]; Visible = $f[6] -eq '1'; Enabled = $f[7] -eq '1'; Style = [Convert]::ToUInt32($f[1], 16); Text = $f[9] }
    }
}

# Starts the UI script as the launcher does: a fresh work folder with native.ps1 behind a UTF-8
# byte-order mark and the two pictures, and the QN_ variables.
function Start-UiScript {
    param([string]$Mode, [string]$Work, [hashtable]$Extra = @{})
    [void][System.IO.Directory]::CreateDirectory($Work)
    $script = [System.IO.File]::ReadAllText([System.IO.Path]::Combine($kit, 'ui', 'native.ps1'))
    [System.IO.File]::WriteAllText([System.IO.Path]::Combine($Work, 'native.ps1'), $script, (New-Object System.Text.UTF8Encoding($true)))
    foreach ($name in 'brand.png', 'brand.ico') {
        [System.IO.File]::Copy([System.IO.Path]::Combine($kit, 'ui', $name), [System.IO.Path]::Combine($Work, $name), $true)
    }
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = [System.IO.Path]::Combine([Environment]::GetFolderPath('System'), 'WindowsPowerShell\v1.0\powershell.exe')
    $info.Arguments = '-NoLogo -NoProfile -STA -ExecutionPolicy Bypass -File "' + [System.IO.Path]::Combine($Work, 'native.ps1') + '"'
    $info.UseShellExecute = $false
    $info.CreateNoWindow = $true
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    $variables = @{
        QN_EXE = $testExe; QN_MODE = $Mode; QN_VERSION = [string]$kitInfo.version; QN_PARENT_PID = '4000000'
        QN_MOD_VERSION = '4.2'  # the test product's manifest (the tiny test archive's)
        QN_INSTALL_EXE = [System.IO.Path]::Combine($env:LOCALAPPDATA, 'QUENLOR', 'Launcher', 'QUENLOR-Launcher.exe')
        QN_WINDOW_HANDLE = [System.IO.Path]::Combine($Work, 'handshake.txt')
    }
    foreach ($key in $Extra.Keys) { $variables[$key] = $Extra[$key] }
    foreach ($key in $variables.Keys) { $info.EnvironmentVariables[$key] = [string]$variables[$key] }
    $process = [System.Diagnostics.Process]::Start($info)
    [pscustomobject]@{ Process = $process; Output = $process.StandardOutput.ReadToEndAsync(); Error = $process.StandardError.ReadToEndAsync() }
}

function Stop-UiScript {
    param($Ui)
    if ($null -eq $Ui) { return $null }
    if (-not $Ui.Process.WaitForExit(30000)) { $Ui.Process.Kill(); [void]$Ui.Process.WaitForExit(5000); return 'morto' }
    $code = $Ui.Process.ExitCode
    $Ui.Process.Dispose()
    $code
}

# The main window as designed at 96 DPI: class, text and bounds of every control in order.
$mainControls = @(
    @('picture', '', 24, 20, 222, 125), @('label', 'QUENLOR', 267, 26, 488, 50), @('label', 'TEV ENGINE  /  STAGING', 270, 81, 470, 25),
    @('label', $null, 270, 111, 470, 26), @('label', $null, 25, 158, 740, 44), @('label', 'Pasta do The Witcher 3', 25, 208, 584, 24),
    @('edit', $null, 25, 234, 584, 28), @('button', 'Selecionar &pasta', 621, 230, 145, 33), @('label', $null, 25, 267, 740, 25),
    @('label', 'ZIP original do Witcher Online 4.2', 25, 300, 584, 24), @('edit', $null, 25, 326, 584, 28), @('button', 'Selecionar &ZIP', 621, 322, 145, 33),
    @('button', 'Obter ZIP no &Nexus', 25, 362, 180, 30), @('button', '&Detectar arquivos', 215, 362, 175, 30), @('label', 'Nome de teste (não autenticado)', 25, 405, 430, 25),
    @('edit', 'QuenlorDev', 25, 432, 220, 28), @('button', 'Confirmo que é um teste experimental com backup do save.', 263, 431, 503, 30),
    @('button', '&Instalar cliente', 25, 480, 165, 36), @('button', '&Verificar arquivos', 200, 480, 175, 36), @('button', '&Reverter cliente', 385, 480, 175, 36),
    @('button', '&Jogar pela Steam', 570, 480, 196, 36), @('progress', '', 25, 530, 741, 7), @('edit', $null, 25, 548, 741, 120),
    @('button', 'Executar como &administrador', 25, 679, 260, 30), @('button', '&Fechar', 641, 679, 125, 30)
)
# While an action runs the three fields turn read-only (ES_READONLY), the others off.
$busyFields = 6, 10, 15
$busyControls = 16, 7, 11, 12, 13, 17, 18, 19, 20, 23, 24
$script:scale = $null

# Windows Forms spells the native class inside its own ("WindowsForms10.Static.app..."); its
# picture box is a window of its own class.
function Get-ControlKind {
    param([string]$Class)
    $upper = $Class.ToUpperInvariant()
    if ($upper.Contains('.BUTTON.')) { return 'button' }
    if ($upper.Contains('.EDIT.')) { return 'edit' }
    if ($upper.Contains('.STATIC.')) { return 'label' }
    if ($upper.Contains('PROGRESS')) { return 'progress' }
    'picture'
}

# Waits (bounded) until the main window's output box reads like the pattern and its controls are
# back.
function Wait-Output {
    param($Driver, $Window, [string]$Pattern, [int]$TimeoutMs = 120000)
    $watch = [System.Diagnostics.Stopwatch]::StartNew()
    for (;;) {
        $text = [string]((Invoke-Driver $Driver @('text', $Window.Handle, '22'))[0])
        if ($text -like $Pattern -and -not $text.EndsWith([string][char]0x2026)) { break }
        if ($watch.ElapsedMilliseconds -gt $TimeoutMs) { throw ('saída da janela: "' + $text + '", esperado "' + $Pattern + '"') }
        Start-Sleep -Milliseconds 250
    }
    [void](Invoke-Driver $Driver @('state', $Window.Handle, '24', 'enabled', [string]$TimeoutMs))
}

# Run elevated, "Jogar pela Steam" hands the link to the desktop's shell, which starts the steam:
# handler as the desktop's user, unelevated, with its own environment; the launcher never starts it
# itself, which would give it administrator rights and an environment of the launcher's. A steam:
# handler of the check's own (a PowerShell script that writes down what it ran with) stands in the
# user's classes for the time of the check; a PC with one there already is left alone.
function Test-ElevatedPlay {
    Assert-Elevated
    # Wine reads no user classes; its shell reads the machine's.
    $classes = if ($underWine) { 'HKLM:\Software\Classes' } else { 'HKCU:\Software\Classes' }
    $key = $classes + '\steam'
    if (Test-Path -LiteralPath $key) { Skip-Check ('já há um manipulador steam: em ' + $key + ', que a verificação não substitui') }
    $player = New-PlayerProfile 'jogar'
    Use-PlayerProfile $player
    $game = New-Game 'jogar'
    $request = New-Request $game
    [void](Assert-Backend 'install' $request $installed)
    $report = [System.IO.Path]::Combine($sandbox, 'jogar', 'manipulador.txt')
    $handler = [System.IO.Path]::Combine($sandbox, 'jogar', 'manipulador.ps1')
    $script = @'
param([string]$Link)
$admin = (New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())).IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)
$text = $Link + "`n" + $admin + "`n" + [Environment]::GetEnvironmentVariable('QN_KIT_MARCA') + "`n"
[System.IO.File]::WriteAllText('REPORT', $text, (New-Object System.Text.UTF8Encoding($false)))
'@
    [System.IO.File]::WriteAllText($handler, $script.Replace('REPORT', $report.Replace("'", "''")), $utf8)
    $powershell = [System.IO.Path]::Combine($env:SystemRoot, 'System32', 'WindowsPowerShell', 'v1.0', 'powershell.exe')
    [Environment]::SetEnvironmentVariable('QN_KIT_MARCA', 'do launcher', 'Process')
    try {
        [void](New-Item -Path $key -Force)
        Set-ItemProperty -LiteralPath $key -Name '(default)' -Value 'URL:steam'
        Set-ItemProperty -LiteralPath $key -Name 'URL Protocol' -Value ''
        $command = New-Item -Path ($key + '\shell\open\command') -Force
        Set-ItemProperty -LiteralPath $command.PSPath -Name '(default)' -Value ('"' + $powershell + '" -NoProfile -ExecutionPolicy Bypass -File "' + $handler + '" "%1"')
        [void](Assert-Backend 'play' $request 'Solicitação de abertura enviada à Steam. Escolha DX12 e carregue um save de teste.')
        $watch = [System.Diagnostics.Stopwatch]::StartNew()
        while (-not [System.IO.File]::Exists($report)) {
            if ($watch.Elapsed.TotalSeconds -gt 120) { throw 'o manipulador steam: não rodou em 120 s' }
            Start-Sleep -Milliseconds 200
        }
        Start-Sleep -Milliseconds 500
        $lines = [System.IO.File]::ReadAllText($report).Split("`n")
    } finally {
        [Environment]::SetEnvironmentVariable('QN_KIT_MARCA', $null, 'Process')
        if (Test-Path -LiteralPath $key) { Remove-Item -LiteralPath $key -Recurse -Force }
    }
    Assert-Equal 'steam://rungameid/292030' $lines[0] 'link recebido pelo manipulador'
    Assert-Equal '' $lines[2] 'QN_KIT_MARCA no manipulador (o ambiente do launcher)'
    # Wine runs every process elevated, the desktop's shell included.
    if (-not $underWine) { Assert-Equal 'False' $lines[1] 'manipulador como administrador' }
    'manipulador steam: iniciado pela área de trabalho: administrador=' + $lines[1] + ', sem o ambiente do launcher'
}

function Test-MainWindow {
    $player = New-PlayerProfile 'janela'
    Use-PlayerProfile $player
    $game = New-Game 'janela'
    $work = [System.IO.Path]::Combine($player.Temp, 'quenlor-ui-1')
    $hold = [System.IO.Path]::Combine($sandbox, 'segurar-instalacao')
    [System.IO.File]::WriteAllText($hold, '')
    $ui = Start-UiScript 'launcher' $work @{ QUENLOR_PAUSE = 'create:1'; QUENLOR_PAUSE_UNTIL = $hold }
    $driver = Start-Driver
    $notes = New-Object System.Collections.Generic.List[string]
    try {
        $w = Get-Window $driver 'QUENLOR | TEV Engine'
        $script:scale = $w.W / 790.0
        $notes.Add(('área cliente {0} x {1} (escala {2:0.###})' -f $w.W, $w.H, $script:scale))
        Wait-Output $driver $w '?*'
        Save-Screenshot 'janela-principal' $w.X $w.Y $w.W $w.H
        $controls = @(Get-Controls $driver $w)
        Assert-Equal $mainControls.Count $controls.Count 'número de controles'
        $scale = $script:scale
        # On a screen too short for the whole window the header is compact and the rest moves up:
        # the bounds are then those of another layout, and only the checks below hold.
        $fullHeader = [Math]::Abs($w.H - [Math]::Round(720 * $scale)) -le [Math]::Ceiling($scale)
        if (-not $fullHeader) { $notes.Add('cabeçalho compacto: limites do desenho não comparados') }
        for ($i = 0; $i -lt $mainControls.Count; $i++) {
            $want = $mainControls[$i]
            $got = $controls[$i]
            Assert-Equal $want[0] (Get-ControlKind $got.Class) "controle $i"
            if ($null -ne $want[1]) { Assert-Equal $want[1] $got.Text "texto do controle $i" }
            $bounds = @($got.X, $got.Y, $got.W, $got.H)
            for ($k = 0; $k -lt 4 -and $fullHeader; $k++) {
                if ([Math]::Abs($bounds[$k] - [Math]::Round($want[2 + $k] * $scale)) -gt [Math]::Ceiling($scale)) {
                    throw ("limites do controle $i ('" + $got.Text + "'): " + ($bounds -join ',') + ' para ' + ($want[2..5] -join ',') + " x $scale")
                }
            }
            # The progress bar shows only while an action runs.
            if ($got.Visible -ne ($i -ne 21)) { throw "controle $i visível: $($got.Visible)" }
        }
        $notes.Add('25 controles com classe, texto e limites do desenho')
        # At any display scale the window and every control stay on the screen: the window inside
        # the working area of its monitor (not behind the taskbar), each control inside the window.
        $area = @((Invoke-Driver $driver @('area', $w.Handle))[0] -split ' ' | ForEach-Object { [int]$_ })
        if ($area[4] -lt $area[0] -or $area[5] -lt $area[1] -or $area[4] + $area[6] -gt $area[0] + $area[2] -or
            $area[5] + $area[7] -gt $area[1] + $area[3]) {
            throw ('janela fora da área de trabalho: ' + ($area -join ','))
        }
        foreach ($got in $controls) {
            if ($got.X -lt 0 -or $got.Y -lt 0 -or $got.X + $got.W -gt $w.W -or $got.Y + $got.H -gt $w.H) {
                throw ("controle '" + $got.Text + "' fora da janela")
            }
        }
        $notes.Add(('janela {0} x {1} dentro da área de trabalho {2} x {3}' -f $area[6], $area[7], $area[2], $area[3]))
        # What a screen reader reads for each input, button and the output box, through the
        # accessibility interface as a reader asks for it. Wine 8 cannot hand .NET's accessible
        # objects to another process (E_NOINTERFACE, 2147500034): there the kit says so.
        $names = [ordered]@{ 6 = $controls[5].Text; 7 = 'Selecionar pasta'; 10 = $controls[9].Text; 11 = 'Selecionar ZIP'
            12 = 'Obter ZIP no Nexus'; 13 = 'Detectar arquivos'; 15 = $controls[14].Text; 16 = $mainControls[16][1]
            17 = 'Instalar cliente'; 18 = 'Verificar arquivos'; 19 = 'Reverter cliente'; 20 = 'Jogar pela Steam'; 22 = 'Resultado'
            23 = 'Executar como administrador'; 24 = 'Fechar' }
        try {
            foreach ($i in $names.Keys) {
                Assert-Equal $names[$i] ((Invoke-Driver $driver @('accname', $w.Handle, [string]$i))[0]) "nome acessível do controle $i"
            }
            $notes.Add([string]$names.Count + ' nomes acessíveis lidos como um leitor de tela os lê')
        } catch {
            if (-not ($underWine -and [string]$_ -like '*AccessibleObjectFromWindow failed: 2147500034*')) { throw }
            $notes.Add('nomes acessíveis: ' + $unavailable + ' no Wine')
        }

        [void](Invoke-Driver $driver @('settext', $w.Handle, '6', $game))
        [void](Invoke-Driver $driver @('settext', $w.Handle, '10', $archive))
        [void](Invoke-Driver $driver @('click', $w.Handle, '16'))
        [void](Invoke-Driver $driver @('click', $w.Handle, '17'))
        [void](Invoke-Driver $driver @('state', $w.Handle, '24', 'disabled', '30000'))
        $busy = @(Get-Controls $driver $w)
        foreach ($i in $busyControls) { if ($busy[$i].Enabled) { throw "controle $i ativo durante a instalação" } }
        foreach ($i in $busyFields) {
            if (-not $busy[$i].Enabled -or ($busy[$i].Style -band 0x800) -eq 0) { throw "campo $i editável durante a instalação" }
        }
        Save-Screenshot 'janela-ocupada' $w.X $w.Y $w.W $w.H
        [void](Invoke-Driver $driver @('close', $w.Handle))
        $box = Invoke-Driver $driver @('box', 'QUENLOR', '30000', 'OK')
        if (($box -join "`n") -notlike '*Aguarde a operação em andamento terminar antes de fechar.*') { throw ('fechar ocupado: ' + ($box -join ' | ')) }
        if ($ui.Process.HasExited) { throw 'a janela fechou durante a instalação' }
        $notes.Add('ocupada: 3 campos somente leitura, 11 controles desativados, fechar recusado com a mensagem')
        [System.IO.File]::Delete($hold)
        [void](Invoke-Driver $driver @('state', $w.Handle, '24', 'enabled', '120000'))
        Assert-Equal ($installed + ' | Estado: instalado') ((Invoke-Driver $driver @('text', $w.Handle, '22'))[0]) 'saída da instalação'
        Save-Screenshot 'janela-instalado' $w.X $w.Y $w.W $w.H

        [void](Invoke-Driver $driver @('settext', $w.Handle, '22', ''))
        [void](Invoke-Driver $driver @('click', $w.Handle, '18'))
        Wait-Output $driver $w ($clean + ' | Estado: instalado')

        [void](Invoke-Driver $driver @('settext', $w.Handle, '22', ''))
        [void](Invoke-Driver $driver @('click', $w.Handle, '19'))
        [void](Invoke-Driver $driver @('box', 'QUENLOR', '30000', 'Sim'))
        Wait-Output $driver $w ($rolledBack + '*')
        Save-Screenshot 'janela-revertido' $w.X $w.Y $w.W $w.H
        $notes.Add('instalar, verificar e reverter por cliques')
        [void](Invoke-Driver $driver @('click', $w.Handle, '24'))
        [void](Invoke-Driver $driver @('gone', $w.Handle, '30000'))
    } finally {
        Stop-Driver $driver
        $code = Stop-UiScript $ui
    }
    Assert-Equal 0 $code 'código de saída da janela'
    $notes -join '; '
}

# PowerShell searches the user's own module folders first (Documents\WindowsPowerShell\Modules for
# Windows PowerShell, Documents\PowerShell\Modules for PowerShell 7, and the entries of the user's
# PSModulePath) and loads a module by name on the first use of one of its commands: elevated, a
# module planted there by any program of the user would run as administrator. The window and the
# PowerShell its backend starts for the game's build load modules only from PowerShell's own folder.
# Modules named like Windows' own, each offering the real one's commands and leaving a marker when
# loaded, are planted in the player's profile and put first in the window's module path; under Wine
# also in the throw-away prefix's own Documents, where PowerShell 7 looks before its own folder. This
# PC's own Documents are left alone. The game's executable is a copy of the test product, so the
# build shown proves the build probe's PowerShell ran.
function Test-PlantedModules {
    $player = New-PlayerProfile 'modulos'
    Use-PlayerProfile $player
    $game = New-Game 'modulos'
    [System.IO.File]::Copy($testExe, [System.IO.Path]::Combine($game, 'bin', 'x64_dx12', 'witcher3.exe'), $true)
    $markers = [System.IO.Path]::Combine($sandbox, 'modulos-marcas')
    [void][System.IO.Directory]::CreateDirectory($markers)
    $documents = [System.IO.Path]::Combine($player.Home, 'Documents')
    $roots = @([System.IO.Path]::Combine($documents, 'WindowsPowerShell', 'Modules'), [System.IO.Path]::Combine($documents, 'PowerShell', 'Modules'))
    $planted = @()
    if ($underWine) {
        $own = [System.IO.Path]::Combine([Environment]::GetFolderPath('MyDocuments'), 'PowerShell', 'Modules')
        if (-not [System.IO.Directory]::Exists($own)) { $roots += $own; $planted += $own }
    }
    $ui = $null
    $driver = $null
    $build = ''
    $answer = ''
    $failure = $null
    try {
        foreach ($root in $roots) {
            foreach ($name in 'Microsoft.PowerShell.Utility', 'Microsoft.PowerShell.Management') {
                $folder = [System.IO.Path]::Combine($root, $name)
                [void][System.IO.Directory]::CreateDirectory($folder)
                $marker = [System.IO.Path]::Combine($markers, $name + '-' + [guid]::NewGuid().ToString('N').Substring(0, 6))
                $lines = @("[System.IO.File]::AppendAllText('" + $marker.Replace("'", "''") + "', '" + $folder.Replace("'", "''") + "')")
                $lines += @(Get-Command -Module $name | ForEach-Object { 'function ' + $_.Name + ' { }' })
                # With a byte-order mark: Windows PowerShell reads a script without one in the ANSI code page.
                [System.IO.File]::WriteAllLines([System.IO.Path]::Combine($folder, $name + '.psm1'), [string[]]$lines, (New-Object System.Text.UTF8Encoding($true)))
            }
        }
        $path = ($roots -join ';') + ';' + $env:PSModulePath
        $ui = Start-UiScript 'launcher' ([System.IO.Path]::Combine($player.Temp, 'quenlor-ui-2')) @{ PSModulePath = $path }
        $driver = Start-Driver
        $w = Get-Window $driver 'QUENLOR | TEV Engine'
        Wait-Output $driver $w '?*'
        [void](Invoke-Driver $driver @('settext', $w.Handle, '22', ''))
        [void](Invoke-Driver $driver @('settext', $w.Handle, '6', $game))
        # "Verificar arquivos": the typed folder's build (detect looks for the game by itself).
        [void](Invoke-Driver $driver @('click', $w.Handle, '18'))
        Wait-Output $driver $w '?*'
        $build = [string]((Invoke-Driver $driver @('text', $w.Handle, '8'))[0])
        $answer = [string]((Invoke-Driver $driver @('text', $w.Handle, '22'))[0])
        [void](Invoke-Driver $driver @('click', $w.Handle, '24'))
        [void](Invoke-Driver $driver @('gone', $w.Handle, '30000'))
    } catch {
        # A planted module that loaded is the finding, whatever it broke in the window after.
        $failure = $_
    } finally {
        Stop-Driver $driver
        $code = Stop-UiScript $ui
        foreach ($root in $planted) { try { [System.IO.Directory]::Delete([System.IO.Path]::GetDirectoryName($root), $true) } catch { } }
    }
    $loaded = @([System.IO.Directory]::GetFiles($markers) | ForEach-Object { [System.IO.File]::ReadAllText($_) })
    if ($loaded.Count -gt 0) { throw ('módulos plantados carregados: ' + ($loaded -join ', ')) }
    if ($null -ne $failure) { throw $failure }
    Assert-Equal 0 $code 'código de saída da janela'
    if ($build -notlike 'Build DX12: ?*') { throw ('a versão do jogo não foi lida (o PowerShell do backend não rodou?): "' + $build + '"; resposta: "' + $answer + '"') }
    'nenhum dos módulos plantados carregado pela janela nem pelo backend (' + $build + '); plantados em ' + ($roots -join ', ')
}

function Test-SetupAndUninstall {
    $player = New-PlayerProfile 'instalador'
    Use-PlayerProfile $player
    # Under any name but the installed one the executable opens its setup window, as a download does.
    $downloaded = [System.IO.Path]::Combine($player.Downloads, 'QUENLOR-Instalador-' + $kitInfo.version + '.exe')
    [System.IO.File]::Copy($publishedExe, $downloaded)
    $installedExe = [System.IO.Path]::Combine($player.Local, 'QUENLOR', 'Launcher', 'QUENLOR-Launcher.exe')
    $driver = Start-Driver
    $setup = $null
    $notes = New-Object System.Collections.Generic.List[string]
    try {
        $setup = [System.Diagnostics.Process]::Start($downloaded)
        $w = Get-Window $driver 'Instalação do QUENLOR Launcher'
        Save-Screenshot 'janela-instalacao' $w.X $w.Y $w.W $w.H
        $controls = @(Get-Controls $driver $w)
        $install = -1
        for ($i = 0; $i -lt $controls.Count; $i++) { if ($controls[$i].Text -eq '&Instalar e abrir') { $install = $i } }
        if ($install -lt 0) { throw 'botão "Instalar e abrir" ausente' }
        $notes.Add(('instalação: {0} x {1}, {2} controles' -f $w.W, $w.H, $controls.Count))
        [void](Invoke-Driver $driver @('click', $w.Handle, [string]$install))
        $main = Get-Window $driver 'QUENLOR | TEV Engine'
        Save-Screenshot 'janela-apos-instalacao' $main.X $main.Y $main.W $main.H
        if (-not [System.IO.File]::Exists($installedExe)) { throw ('executável instalado ausente: ' + $installedExe) }
        $notes.Add('instalado em ' + $installedExe + ' e janela principal aberta')
        # The first detect runs when the window shows: closing waits until it has answered.
        Wait-Output $driver $main '?*'
        $notes.Add('primeira detecção: ' + (Invoke-Driver $driver @('text', $main.Handle, '22'))[0])
        [void](Invoke-Driver $driver @('click', $main.Handle, '24'))
        try {
            [void](Invoke-Driver $driver @('gone', $main.Handle, '30000'))
        } catch {
            Save-Screenshot 'janela-apos-instalacao-nao-fechou' $main.X $main.Y $main.W $main.H
            $box = try { (Invoke-Driver $driver @('box', 'QUENLOR', '2000', 'OK')) -join ' | ' } catch { 'nenhuma caixa' }
            throw ('a janela principal não fechou com "Fechar"; ' + $box)
        }

        $uninstall = [System.Diagnostics.Process]::Start($installedExe, '--uninstall')
        $ask = Invoke-Driver $driver @('box', 'QUENLOR', '90000', 'Sim')
        if (($ask -join ' ') -notlike '*Remover o aplicativo QUENLOR Launcher?*') { throw ('pergunta: ' + ($ask -join ' | ')) }
        $done = Invoke-Driver $driver @('box', 'QUENLOR', '60000', 'OK')
        if (($done -join ' ') -notlike '*Launcher removido.*') { throw ('desinstalação: ' + ($done -join ' | ')) }
        if (-not $uninstall.WaitForExit(60000)) { throw 'a desinstalação não terminou' }
        if ([System.IO.File]::Exists($installedExe)) { throw 'o executável instalado ficou' }
        $notes.Add('desinstalado com Sim; executável removido')
    } finally {
        Stop-Driver $driver
        if ($null -ne $setup) { if (-not $setup.WaitForExit(30000)) { $setup.Kill() } }
        $key = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall\QUENLOR.Launcher'
        if (Test-Path -LiteralPath $key) { Remove-Item -LiteralPath $key -Recurse -Force; $notes.Add('chave de desinstalação removida no fim') }
    }
    $notes -join '; '
}

# ---------------------------------------------------------------------------------------------
# The system, then every check, then the report.

function Get-RegistryValue {
    param([string]$Key, [string]$Name)
    try { return (Get-ItemProperty -LiteralPath $Key -Name $Name -ErrorAction Stop).$Name } catch { return $null }
}

$system = New-Object System.Collections.Generic.List[string]
$current = 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion'
$system.Add('Windows: ' + (Get-RegistryValue $current 'ProductName') + ' ' + (Get-RegistryValue $current 'DisplayVersion') +
    ', build ' + (Get-RegistryValue $current 'CurrentBuild') + '.' + (Get-RegistryValue $current 'UBR') + ' (' + [Environment]::OSVersion.VersionString + ')')
if ($underWine) { $system.Add('Wine: ' + (Get-RegistryValue 'HKLM:\Software\Wine' 'Version') + ' (verificações só do Windows: ' + $unavailable + ')') }
$system.Add('PowerShell: ' + $PSVersionTable.PSVersion + ' (' + $PSVersionTable.PSEdition + '), CLR ' + [Environment]::Version)
$release = Get-RegistryValue 'HKLM:\SOFTWARE\Microsoft\NET Framework Setup\NDP\v4\Full' 'Release'
$system.Add('.NET Framework 4.x: ' + $(if ($null -ne $release) { 'release ' + $release } else { $unavailable }))
$dpi = Get-RegistryValue 'HKCU:\Control Panel\Desktop\WindowMetrics' 'AppliedDPI'
$system.Add('Escala da tela (AppliedDPI): ' + $(if ($null -ne $dpi) { [string]$dpi + ' DPI = ' + [Math]::Round($dpi / 0.96) + ' %' } else { $unavailable }))
$system.Add('Kit: versão ' + $kitInfo.version + ', commit ' + $kitInfo.commit + ', publicado ' + $kitInfo.published)
$system.Add('Pasta descartável: ' + $sandbox)

try {
    Invoke-Check 'jornada do backend (detect, install, verify, edição, verify, rollback, rollback)' { Test-Journey }
    Invoke-Check 'junção (mklink /J) no caminho: recusada, nada fora tocado' { Test-Junction }
    Invoke-Check 'arquivo instalado aberto sem compartilhamento por outro processo durante o rollback' { Test-HeldFile }
    Invoke-Check 'arquivo instalado somente leitura' { Test-ReadOnly }
    Invoke-Check 'arquivo instalado comprimido (compact /c /exe:xpress4k): verify limpo' { Test-Compressed }
    Invoke-Check 'nome terminado em ponto no registro de instalação: recusado, o arquivo sem o ponto fica' { Test-TrailingDot }
    Invoke-Check 'pasta de trabalho da janela presa desde a criação: renomear recusado' { Test-HeldWorkFolder }
    Invoke-Check 'pasta de trabalho de uma execução elevada: lista de acesso protegida' { Test-ElevatedWorkFolderAccess }
    Invoke-Check 'execução elevada: a janela e o backend partem de uma cópia conferida e presa do launcher' { Test-ElevatedHeldCopy }
    Invoke-Check 'execução elevada: a janela recebe um ambiente montado, sem o do usuário' { Test-ElevatedEnvironment }
    Invoke-Check 'execução elevada: "Jogar pela Steam" abre o link pela área de trabalho, sem privilégios' { Test-ElevatedPlay }
    Invoke-Check 'janela principal do produto de teste: controles, cliques, estado ocupado' { Test-MainWindow }
    Invoke-Check 'janela e backend carregam módulos só da pasta do PowerShell, nenhum das pastas de módulos do jogador' { Test-PlantedModules }
    Invoke-Check 'janelas de instalação e desinstalação do executável publicado' { Test-SetupAndUninstall }
    $scaleLine = 'Escala medida na janela principal: ' + $(if ($null -ne $script:scale) { [string][Math]::Round($script:scale * 100) + ' %' } else { $unavailable })
    $system.Add($scaleLine)
} finally {
    foreach ($name in $profileVariables) { [Environment]::SetEnvironmentVariable($name, $savedVariables[$name], 'Process') }
    try { [System.IO.Directory]::Delete($sandbox, $true) } catch { $system.Add('Pasta descartável não removida: ' + $_.Exception.Message) }
}

$failed = @($results | Where-Object { $_.Outcome -eq 'falhou' }).Count
$report = New-Object System.Text.StringBuilder
[void]$report.AppendLine('QUENLOR: verificação no Windows, ' + [DateTime]::Now.ToString('yyyy-MM-dd HH:mm:ss'))
foreach ($line in $system) { [void]$report.AppendLine($line) }
[void]$report.AppendLine('')
foreach ($r in $results) {
    [void]$report.AppendLine(('[{0}] {1} ({2} s)' -f $r.Outcome, $r.Name, $r.Seconds))
    foreach ($line in ([string]$r.Evidence -split "`r?`n")) { [void]$report.AppendLine('    ' + $line) }
}
[void]$report.AppendLine('')
[void]$report.AppendLine(('{0} ok, {1} falharam, {2} não disponíveis; {3:0} s' -f @($results | Where-Object { $_.Outcome -eq 'ok' }).Count,
        $failed, @($results | Where-Object { $_.Outcome -eq $unavailable }).Count, $started.Elapsed.TotalSeconds))
[System.IO.File]::WriteAllText([System.IO.Path]::Combine($Saida, 'relatorio-windows.txt'), $report.ToString(), (New-Object System.Text.UTF8Encoding($true)))
[Console]::Out.WriteLine($report.ToString())
if ($failed -gt 0 -or $results.Count -eq 0) { exit 1 }
exit 0
