# Elevated, the window and the backend's PowerShell run with administrator rights, while PowerShell
# searches the user's own module folder first and loads a module by name on the first use of one of
# its commands. These tests plant modules named like PowerShell's own in the user's module folder
# (on Linux $XDG_DATA_HOME/powershell/Modules, as Documents\PowerShell\Modules on Windows) and show
# that neither the script's start-up nor the build probe's command loads them.

BeforeAll {
    . $PSScriptRoot/UiScript.ps1
    $Language = 'System.Management.Automation.Language'
    # The program that runs these tests (run-pester names it: this process is the .NET tool's host).
    $Pwsh = $env:QN_PWSH
    $Planted = 'Microsoft.PowerShell.Utility', 'Microsoft.PowerShell.Management'

    # A user data folder whose module folder holds a module of each planted name that writes a
    # marker file (named after the module) when it loads. Like an attacker's, it offers every command
    # of the real one: PowerShell loads by name only a module that lists the command asked for.
    function New-PlantedModules {
        $data = New-TestFolder 'dados'
        $markers = New-TestFolder 'marcas'
        foreach ($name in $Planted) {
            $folder = Join-Path $data "powershell/Modules/$name"
            [void](New-Item -ItemType Directory -Path $folder)
            $lines = @("[System.IO.File]::WriteAllText('" + (Join-Path $markers $name) + "', 'carregado')")
            $lines += Get-Command -Module $name | ForEach-Object { 'function ' + $_.Name + ' { }' }
            Set-Content -LiteralPath (Join-Path $folder "$name.psm1") -Value $lines
        }
        [pscustomobject]@{ Data = $data; Markers = $markers }
    }

    # The names of the planted modules that left their marker.
    function Get-LoadedPlanted {
        param($Plant)
        @(Get-ChildItem -LiteralPath $Plant.Markers | ForEach-Object Name | Sort-Object)
    }

    # Runs pwsh with the arguments, its user data (and so its user module folder) in the planted
    # folder, and the extra variables; waits a minute at most. Returns exit code and output.
    function Invoke-Pwsh {
        param($Plant, [string[]]$Arguments, [hashtable]$Variables = @{})
        $info = New-Object System.Diagnostics.ProcessStartInfo
        $info.FileName = $Pwsh
        foreach ($argument in $Arguments) { $info.ArgumentList.Add($argument) }
        $info.UseShellExecute = $false
        $info.RedirectStandardOutput = $true
        $info.RedirectStandardError = $true
        $info.EnvironmentVariables['XDG_DATA_HOME'] = $Plant.Data
        $info.EnvironmentVariables['HOME'] = $Plant.Data
        # This PowerShell's own module path, which names its user's folder, is not the child's.
        $info.EnvironmentVariables.Remove('PSModulePath')
        foreach ($key in $Variables.Keys) { $info.EnvironmentVariables[$key] = $Variables[$key] }
        $process = [System.Diagnostics.Process]::Start($info)
        try {
            $output = $process.StandardOutput.ReadToEndAsync()
            $errors = $process.StandardError.ReadToEndAsync()
            if (-not $process.WaitForExit(60000)) {
                $process.Kill()
                throw ('pwsh ' + ($Arguments -join ' ') + ' did not end within 60 s')
            }
            [pscustomobject]@{ Code = $process.ExitCode; Output = $output.Result; Error = $errors.Result }
        } finally {
            $process.Dispose()
        }
    }

    # The build probe's command as the backend passes it: the pieces of kBuildScript in
    # src/game/probes.h, joined.
    function Get-BuildScript {
        $header = Get-Content -Raw -LiteralPath (Join-Path $PSScriptRoot '../../src/game/probes.h')
        if ($header -notmatch '(?s)kBuildScript\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;') { throw 'kBuildScript not found in probes.h' }
        (([regex]::Matches($Matches[1], '"((?:[^"\\]|\\.)*)"') | ForEach-Object { $_.Groups[1].Value }) -join '') -replace '\\(.)', '$1'
    }
}

Describe 'Modules come only from PowerShell''s own folder' {
    It 'a plain script does load the planted modules (the fixture works)' {
        $plant = New-PlantedModules
        [void](Invoke-Pwsh $plant @('-NoProfile', '-NonInteractive', '-Command',
            'New-Object System.Object | Out-Null; Get-ChildItem -LiteralPath / | Out-Null'))
        Get-LoadedPlanted $plant | Should -Be @($Planted | Sort-Object)
    }

    It 'native.ps1 turns auto-loading off and imports from $PSHOME, by full path, every module whose commands it uses, before its first one' {
        $ui = Get-UiSyntax
        $all = $ui.Ast.FindAll({ $true }, $true)
        $off = @($all | Where-Object {
                $_ -is [System.Management.Automation.Language.AssignmentStatementAst] -and
                $_.Left.Extent.Text -eq '$PSModuleAutoLoadingPreference' -and $_.Right.Extent.Text -eq "'None'" })
        $off.Count | Should -Be 1
        $imports = @($all | Where-Object { $_ -is [System.Management.Automation.Language.CommandAst] -and $_.GetCommandName() -eq 'Import-Module' })
        $imports.Count | Should -Be 1
        $loop = $imports[0].Parent
        while ($loop -isnot [System.Management.Automation.Language.ForEachStatementAst]) { $loop = $loop.Parent }
        $loop.Extent.Text | Should -Match ([regex]::Escape("[System.IO.Path]::Combine(`$PSHOME, 'Modules', `$module, `$module + '.psd1')"))
        $imported = @($loop.Condition.FindAll({ param($n) $n -is [System.Management.Automation.Language.StringConstantExpressionAst] }, $true) |
            ForEach-Object Value)
        foreach ($name in $imported) { Join-Path $PSHOME "Modules/$name/$name.psd1" | Should -Exist }

        $own = $all | Where-Object { $_ -is [System.Management.Automation.Language.FunctionDefinitionAst] } | ForEach-Object Name
        $needed = @{}
        foreach ($command in ($all | Where-Object { $_ -is [System.Management.Automation.Language.CommandAst] })) {
            $name = $command.GetCommandName()
            if ($null -eq $name -or $name -in $own -or $command -eq $imports[0]) { continue }
            # Every command runs after the imports: the first of them would otherwise load its module by name.
            $command.Extent.StartOffset | Should -BeGreaterThan $loop.Extent.EndOffset -Because "$name at line $($command.Extent.StartLineNumber)"
            $module = (Get-Command $name -ErrorAction Stop).ModuleName
            # The core commands live in PowerShell's engine itself, never in a module file.
            if ($module -ne 'Microsoft.PowerShell.Core') { $needed[$module] = $true }
        }
        $off[0].Extent.EndOffset | Should -BeLessThan $loop.Extent.StartOffset
        @($needed.Keys | Where-Object { $_ -notin $imported }) | Should -BeNullOrEmpty
    }

    It 'the window''s start-up loads none of the planted modules' {
        $plant = New-PlantedModules
        $work = New-TestFolder 'quenlor-ui'
        Copy-Item -LiteralPath $UiScriptPath -Destination (Join-Path $work 'native.ps1')
        $result = Invoke-Pwsh $plant @('-NoLogo', '-NoProfile', '-NonInteractive', '-File', (Join-Path $work 'native.ps1')) @{
            QN_MODE = 'uninstall'; QN_INSTALL_EXE = (Join-Path $work 'QUENLOR-Launcher.exe'); QN_WINDOW_HANDLE = (Join-Path $work 'h')
        }
        # Past the imports and the first commands of Microsoft.PowerShell.Utility (Windows Forms,
        # which Linux lacks, ends it later).
        $result.Output | Should -Match 'UI: starting PowerShell / mode=uninstall'
        $result.Error | Should -Not -Match 'Import-Module'
        Get-LoadedPlanted $plant | Should -BeNullOrEmpty
    }

    It 'the build probe''s command loads none of them and reads the version' {
        $plant = New-PlantedModules
        $game = Join-Path (New-TestFolder 'jogo') 'witcher3.exe'
        Set-Content -LiteralPath $game -Value 'not a program'
        $result = Invoke-Pwsh $plant @('-NoProfile', '-NonInteractive', '-Command', (Get-BuildScript)) @{ QUENLOR_GAME_EXE = $game }
        $result.Error | Should -BeNullOrEmpty
        $result.Code | Should -Be 0
        Get-LoadedPlanted $plant | Should -BeNullOrEmpty
        # A file that is not there: a failure the backend turns into "não identificada".
        $missing = Invoke-Pwsh $plant @('-NoProfile', '-NonInteractive', '-Command', (Get-BuildScript)) @{ QUENLOR_GAME_EXE = "$game.missing" }
        $missing.Code | Should -Not -Be 0
    }
}
