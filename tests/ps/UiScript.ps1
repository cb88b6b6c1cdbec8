# Shared by the UI script's tests: loads the script's functions from its syntax tree (its start-up,
# which needs Windows Forms and the launcher's variables, never runs) and drives the native programs.
#
# Dot-source this file in BeforeAll, then dot-source the loaded functions in the same scope:
#   . $PSScriptRoot/UiScript.ps1
#   . (Get-UiFunctions)
#
# The loaded functions find the script's variables ($target, $game, $launcherLock, ...) by name up the
# call stack, so the tests set them with $script: and name nothing of their own the same way (test
# case keys included): a nearer variable of the same name, in any letter case, would shadow them.

$UiScriptPath = [System.IO.Path]::GetFullPath((Join-Path $PSScriptRoot '../../ui/native.ps1'))
$QnProduct = $env:QN_PRODUCT
$QnLockHolder = $env:QN_LOCK_HOLDER
$QnResponse = $env:QN_RESPONSE
$QnLauncherLock = 'Local\QUENLOR_Launcher_0_1'
$QnOperationLock = 'Local\QUENLOR_Launcher_Backend'
$AlreadyOpen = 'O launcher já está aberto. Feche a instância anterior.'

# The script's syntax tree, its tokens and its parse errors.
function Get-UiSyntax {
    param([string]$Path = $UiScriptPath)
    $tokens = $null
    $errors = $null
    $ast = [System.Management.Automation.Language.Parser]::ParseFile($Path, [ref]$tokens, [ref]$errors)
    [pscustomobject]@{ Ast = $ast; Tokens = $tokens; Errors = $errors }
}

# Every function the script defines outside other functions, wherever it stands (the main window's
# are inside an if-block), as one script block to dot-source.
function Get-UiFunctions {
    $syntax = Get-UiSyntax
    if ($syntax.Errors.Count -gt 0) { throw "native.ps1 does not parse: $($syntax.Errors[0])" }
    $definitions = $syntax.Ast.FindAll({
            param($node)
            if ($node -isnot [System.Management.Automation.Language.FunctionDefinitionAst]) { return $false }
            for ($up = $node.Parent; $null -ne $up; $up = $up.Parent) {
                if ($up -is [System.Management.Automation.Language.FunctionDefinitionAst]) { return $false }
            }
            return $true
        }, $true)
    [scriptblock]::Create((($definitions | ForEach-Object { $_.Extent.Text }) -join "`n`n"))
}

# A folder below the test drive that no other test uses.
function New-TestFolder {
    param([string]$Name = 'case')
    $path = Join-Path $TestDrive ($Name + '-' + [guid]::NewGuid().ToString('N').Substring(0, 8))
    [void](New-Item -ItemType Directory -Path $path)
    $path
}

# One user's paths below a fresh test folder, also set as the script's variables of the same names.
function New-TestProfile {
    $home_ = New-TestFolder 'João'
    $local = "$home_/AppData/Local/QUENLOR"
    $p = [pscustomobject]@{
        Home         = $home_
        Downloaded   = "$home_/Downloads/QUENLOR-Setup.exe"
        Root         = $local
        Dest         = "$local/Launcher"
        Target       = "$local/Launcher/QUENLOR-Launcher.exe"
        Backup       = "$local/Launcher/QUENLOR-Launcher.previous.exe"
        Log          = "$local/logs/launcher-0.1.4-123.log"
        Journal      = "$home_/AppData/Roaming/QUENLOR/launcher/installed.json"
        Menu         = "$home_/Start Menu/Programs/QUENLOR"
        MenuShortcut = "$home_/Start Menu/Programs/QUENLOR/QUENLOR Launcher.lnk"
        Shortcut     = "$home_/Desktop/QUENLOR Launcher.lnk"
    }
    $script:target = $p.Target
    $script:dest = $p.Dest
    $script:menu = $p.Menu
    $script:menuShortcut = $p.MenuShortcut
    $script:shortcut = $p.Shortcut
    $script:reg = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall\QUENLOR.Launcher'
    $p
}

# A shell script that stands in for the product as a child process.
function New-StandIn {
    param([string]$Folder, [string]$Name, [string]$Body)
    $path = Join-Path $Folder $Name
    [System.IO.File]::WriteAllText($path, "#!/bin/sh`n$Body`n")
    & chmod 755 $path
    $path
}

# Runs a native program with the given standard input; returns its standard output.
function Invoke-Native {
    param([string]$Program, [string[]]$Arguments, [byte[]]$InputBytes = @())
    $info = New-Object System.Diagnostics.ProcessStartInfo($Program)
    foreach ($a in $Arguments) { $info.ArgumentList.Add($a) }
    $info.UseShellExecute = $false
    $info.RedirectStandardInput = $true
    $info.RedirectStandardOutput = $true
    $info.StandardOutputEncoding = New-Object System.Text.UTF8Encoding($false)
    $process = [System.Diagnostics.Process]::Start($info)
    try {
        $read = $process.StandardOutput.ReadToEndAsync()
        try {
            $process.StandardInput.BaseStream.Write($InputBytes, 0, $InputBytes.Length)
            $process.StandardInput.Close()
        } catch [System.IO.IOException] {
            # a child that answers without reading
        }
        if (-not $process.WaitForExit(30000)) { $process.Kill(); throw "$Program did not end" }
        $read.GetAwaiter().GetResult()
    } finally {
        $process.Dispose()
    }
}

# Holds named locks through the native lock holder until Stop-LockHolder.
function Start-LockHolder {
    param([string[]]$Names)
    $info = New-Object System.Diagnostics.ProcessStartInfo($QnLockHolder)
    foreach ($n in $Names) { $info.ArgumentList.Add($n) }
    $info.UseShellExecute = $false
    $info.RedirectStandardInput = $true
    $info.RedirectStandardOutput = $true
    $process = [System.Diagnostics.Process]::Start($info)
    $line = $process.StandardOutput.ReadLine()
    if ($line -ne 'held') {
        $process.Kill()
        throw "qn-lock-holder did not take $($Names -join ', '): $line"
    }
    $process
}

function Stop-LockHolder {
    param($Holder)
    $Holder.StandardInput.Close()
    [void]$Holder.WaitForExit(10000)
    $Holder.Dispose()
}

# What the lock holder answers for one name right now: "held" (it was free) or "busy: <text>".
function Test-Lock {
    param([string]$Name)
    (Invoke-Native $QnLockHolder @($Name)).Trim()
}

# Stand-ins for the main window's controls and timer, enough for the functions that use them.
function New-FakeControl {
    param([string]$Text = '', [bool]$Checked = $false)
    [pscustomobject]@{ Text = $Text; Checked = $Checked; Enabled = $true; ReadOnly = $false; Visible = $true; MarqueeAnimationSpeed = 0 }
}

function New-FakeTimer {
    $timer = [pscustomobject]@{ Running = $false; Starts = 0 }
    $timer | Add-Member ScriptMethod Start { $this.Running = $true; $this.Starts++ }
    $timer | Add-Member ScriptMethod Stop { $this.Running = $false }
    $timer
}

# A stand-in for the WScript.Shell COM object: a "shortcut" is a JSON file of its four properties.
# With -NeverLoads it is Wine's: CreateShortcut reads nothing of an existing shortcut.
function New-FakeShell {
    param([switch]$NeverLoads)
    $shell = [pscustomobject]@{ NeverLoads = [bool]$NeverLoads }
    $shell | Add-Member ScriptMethod CreateShortcut {
        param([string]$Path)
        $link = [pscustomobject]@{ Path = $Path; TargetPath = ''; Arguments = ''; WorkingDirectory = ''; Description = '' }
        if ([System.IO.File]::Exists($Path) -and -not $this.NeverLoads) {
            $saved = Get-Content -Raw -LiteralPath $Path | ConvertFrom-Json
            foreach ($p in 'TargetPath', 'Arguments', 'WorkingDirectory', 'Description') { $link.$p = $saved.$p }
        }
        $link | Add-Member ScriptMethod Save {
            $this | Select-Object TargetPath, Arguments, WorkingDirectory, Description | ConvertTo-Json |
                Set-Content -LiteralPath $this.Path
        }
        $link
    }
    $shell
}

# A stand-in for the Shell.Application COM object over the fake shell's shortcuts: a folder's
# ParseName finds the file, IsLink is whether it holds a shortcut, GetLink.Path its target.
function New-FakeShellApplication {
    $app = [pscustomobject]@{}
    $app | Add-Member ScriptMethod NameSpace {
        param([string]$Folder)
        if (-not [System.IO.Directory]::Exists($Folder)) { return $null }
        $view = [pscustomobject]@{ Folder = $Folder }
        $view | Add-Member ScriptMethod ParseName {
            param([string]$Name)
            $path = [System.IO.Path]::Combine($this.Folder, $Name)
            if (-not [System.IO.File]::Exists($path)) { return $null }
            $saved = $null
            try { $saved = Get-Content -Raw -LiteralPath $path | ConvertFrom-Json } catch { }
            if ($null -eq $saved -or $null -eq $saved.PSObject.Properties['TargetPath']) {
                return [pscustomobject]@{ IsLink = $false }
            }
            [pscustomobject]@{ IsLink = $true; GetLink = [pscustomobject]@{ Path = [string]$saved.TargetPath } }
        }
        $view
    }
    $app
}

# Writes a shortcut as the fake shell stores it.
function Set-FakeShortcut {
    param([string]$Path, [string]$TargetPath)
    [void](New-Item -ItemType Directory -Force -Path (Split-Path $Path))
    [pscustomobject]@{ TargetPath = $TargetPath; Arguments = ''; WorkingDirectory = ''; Description = 'outro' } |
        ConvertTo-Json | Set-Content -LiteralPath $Path
}

function Get-FakeShortcut {
    param([string]$Path)
    Get-Content -Raw -LiteralPath $Path | ConvertFrom-Json
}
