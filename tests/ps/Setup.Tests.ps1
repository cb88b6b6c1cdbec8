# Setup mode without a window: Install-Launcher's file steps in a folder tree of the test drive
# (the shortcut COM object and the registry stand in), and Install-LauncherGuarded against the real
# native update-guard child and against stand-ins for a guard that misbehaves.

BeforeAll {
    . $PSScriptRoot/UiScript.ps1
    . (Get-UiFunctions)
    if (-not $env:QN_VERSION) { throw 'QN_VERSION is not set: run the suite as ctest''s ui.pester, which gives the product''s version.' }

    # A fresh user profile with the downloaded executable, which setup installs.
    function New-Profile {
        param([string]$Executable = 'nova versão')
        $p = New-TestProfile
        [void](New-Item -ItemType Directory -Path (Split-Path $p.Downloaded), (Split-Path $p.Shortcut))
        Set-Content -LiteralPath $p.Downloaded -Value $Executable -NoNewline
        $script:exe = $p.Downloaded
        # The product's version (the suite's ctest environment), as the launcher passes it.
        $script:version = $env:QN_VERSION
        $p
    }

    # Files in the install folder, by name, with their content.
    function Get-InstallFolder {
        param($Profile_)
        if (-not (Test-Path -LiteralPath $Profile_.Dest)) { return @{} }
        $files = @{}
        Get-ChildItem -LiteralPath $Profile_.Dest -Force | ForEach-Object { $files[$_.Name] = (Get-Content -Raw -LiteralPath $_.FullName) }
        $files
    }
}

Describe 'Install-Launcher' {
    BeforeEach {
        Mock New-Shell { New-FakeShell }
        $script:keyExists = $false
        $script:registry = [System.Collections.Generic.List[object]]::new()
        Mock Test-Path -ParameterFilter { $LiteralPath -eq $reg } -MockWith { $script:keyExists }
        Mock New-Item -ParameterFilter { $Path -eq $reg } -MockWith { $script:keyExists = $true; $script:registry.Add('key') }
        Mock New-ItemProperty -MockWith {
            if (-not $script:keyExists) { throw 'no key' }
            $script:registry.Add(@(($LiteralPath -join ","), $Name, $Value, $PropertyType))
        }
    }

    It 'installs for the first time: folder, executable, both shortcuts and the key with its eight values' {
        $p = New-Profile

        Install-Launcher -Desktop $true

        $installed = Get-InstallFolder $p
        @($installed.Keys) | Should -Be @('QUENLOR-Launcher.exe')
        $installed['QUENLOR-Launcher.exe'] | Should -BeExactly 'nova versão'
        foreach ($link in $p.MenuShortcut, $p.Shortcut) {
            $saved = Get-FakeShortcut $link
            $saved.TargetPath | Should -BeExactly $p.Target
            $saved.Arguments | Should -BeExactly '--launcher'
            $saved.WorkingDirectory | Should -BeExactly $p.Dest
            $saved.Description | Should -BeExactly 'QUENLOR RP | TEV Engine'
        }
        $script:registry[0] | Should -Be 'key'
        $values = $script:registry | Select-Object -Skip 1 | ForEach-Object { $_ -join ' = ' }
        $values | Should -Be @(
            "$reg = DisplayName = QUENLOR Launcher = String"
            "$reg = DisplayVersion = $($script:version) = String"
            "$reg = Publisher = TEV Engine = String"
            "$reg = InstallLocation = $($p.Dest) = String"
            "$reg = DisplayIcon = $($p.Target) = String"
            "$reg = UninstallString = `"$($p.Target)`" --uninstall = String"
            "$reg = NoModify = 1 = DWord"
            "$reg = NoRepair = 1 = DWord"
        )
    }

    It 'leaves an identical installed executable untouched and writes shortcuts and values again' {
        $p = New-Profile
        Install-Launcher -Desktop $true
        $before = (Get-Item -LiteralPath $p.Target).LastWriteTimeUtc
        Set-FakeShortcut $p.MenuShortcut $p.Target.ToUpperInvariant()  # the same program in other letters
        $script:registry.Clear()
        Start-Sleep -Milliseconds 20

        Install-Launcher -Desktop $true

        (Get-Item -LiteralPath $p.Target).LastWriteTimeUtc | Should -Be $before
        @((Get-InstallFolder $p).Keys) | Should -Be @('QUENLOR-Launcher.exe')
        (Get-FakeShortcut $p.MenuShortcut).TargetPath | Should -BeExactly $p.Target
        (Get-FakeShortcut $p.MenuShortcut).Arguments | Should -BeExactly '--launcher'
        @($script:registry).Count | Should -Be 8  # the key exists: only the values
    }

    It 'keeps the replaced executable as the backup when none exists' {
        $p = New-Profile
        Install-Launcher -Desktop $false
        Set-Content -LiteralPath $p.Downloaded -Value 'versão seguinte' -NoNewline

        Install-Launcher -Desktop $false

        $installed = Get-InstallFolder $p
        @($installed.Keys | Sort-Object) | Should -Be @('QUENLOR-Launcher.exe', 'QUENLOR-Launcher.previous.exe')
        $installed['QUENLOR-Launcher.exe'] | Should -BeExactly 'versão seguinte'
        $installed['QUENLOR-Launcher.previous.exe'] | Should -BeExactly 'nova versão'
    }

    It 'updates again and again, the backup always the copy it replaced last, and leaves no staged copy' {
        $p = New-Profile
        Install-Launcher -Desktop $false
        foreach ($next in 'versão 2', 'versão 3', 'versão 4') {
            $current = (Get-InstallFolder $p)['QUENLOR-Launcher.exe']
            Set-Content -LiteralPath $p.Downloaded -Value $next -NoNewline

            Install-Launcher -Desktop $false

            $installed = Get-InstallFolder $p
            @($installed.Keys | Sort-Object) | Should -Be @('QUENLOR-Launcher.exe', 'QUENLOR-Launcher.previous.exe')
            $installed['QUENLOR-Launcher.exe'] | Should -BeExactly $next
            $installed['QUENLOR-Launcher.previous.exe'] | Should -BeExactly $current
        }
    }

    It 'does not refuse the same executable while a backup exists' {
        $p = New-Profile
        Install-Launcher -Desktop $false
        Set-Content -LiteralPath $p.Backup -Value 'backup antigo' -NoNewline

        Install-Launcher -Desktop $false

        (Get-InstallFolder $p)['QUENLOR-Launcher.previous.exe'] | Should -BeExactly 'backup antigo'
    }

    It 'removes the staged copy when its digest differs from the running executable''s' {
        $p = New-Profile
        Mock Get-Sha256 -ParameterFilter { $Path -like '*setup-*.tmp' } -MockWith { 'ABC' }

        { Install-Launcher -Desktop $true } | Should -Throw -PassThru | ForEach-Object { $_.Exception.Message } |
            Should -BeExactly 'Falha na verificação do executável.'

        Should -Invoke Get-Sha256 -ParameterFilter { $Path -like '*setup-*.tmp' } -Times 1 -Exactly
        Get-InstallFolder $p | ForEach-Object { @($_.Keys) } | Should -BeNullOrEmpty  # the folder stays, empty
        Test-Path -LiteralPath $p.Dest | Should -BeTrue
        Test-Path -LiteralPath $p.MenuShortcut | Should -BeFalse
    }

    It 'removes the staged copy when the replacement fails' {
        $p = New-Profile
        Install-Launcher -Desktop $false
        Set-Content -LiteralPath $p.Downloaded -Value 'versão seguinte' -NoNewline
        # The backup's name is taken by a folder created after the check: File.Replace fails.
        Mock Check-File -ParameterFilter { $Path -eq $p.Backup } -MockWith { [void](New-Item -ItemType Directory -Path $p.Backup) }

        { Install-Launcher -Desktop $false } | Should -Throw

        $names = @(Get-ChildItem -LiteralPath $p.Dest -Force | ForEach-Object Name | Sort-Object)
        $names | Should -Be @('QUENLOR-Launcher.exe', 'QUENLOR-Launcher.previous.exe')
        (Get-Content -Raw -LiteralPath $p.Target) | Should -BeExactly 'nova versão'
    }

    It 'makes no desktop shortcut without the tick, and leaves an existing one alone' {
        $p = New-Profile
        Set-FakeShortcut $p.Shortcut 'C:\Outro\programa.exe'

        Install-Launcher -Desktop $false

        (Get-FakeShortcut $p.Shortcut).TargetPath | Should -BeExactly 'C:\Outro\programa.exe'
        Test-Path -LiteralPath $p.MenuShortcut | Should -BeTrue
    }

    It 'stops at a desktop shortcut of another program, after the executable and the menu shortcut' {
        $p = New-Profile
        Set-FakeShortcut $p.Shortcut 'C:\Outro\programa.exe'
        Mock Close-ComObject {}

        { Install-Launcher -Desktop $true } | Should -Throw -PassThru | ForEach-Object { $_.Exception.Message } |
            Should -BeExactly ('Atalho existente não pertence ao QUENLOR: ' + $p.Shortcut)

        (Get-FakeShortcut $p.Shortcut).TargetPath | Should -BeExactly 'C:\Outro\programa.exe'
        (Get-FakeShortcut $p.Shortcut).Description | Should -BeExactly 'outro'
        Test-Path -LiteralPath $p.Target | Should -BeTrue
        (Get-FakeShortcut $p.MenuShortcut).TargetPath | Should -BeExactly $p.Target
        $script:registry | Should -BeNullOrEmpty
        # Both COM objects of the refused shortcut are given back, the shortcut and the shell.
        Should -Invoke Close-ComObject -Times 4 -Exactly
    }

    It 'refuses <What> before changing anything' -TestCases @(
        @{ What = 'an install folder that is a link'; Refused = 'Dest'; Message = 'Pasta insegura: ' }
        @{ What = 'a parent folder that is a file'; Refused = 'Root'; Message = 'Pasta insegura: ' }
        @{ What = 'an installed executable that is a folder'; Refused = 'Target'; Message = 'Arquivo inseguro: ' }
        @{ What = 'a Programs-menu folder that is a link'; Refused = 'Menu'; Message = 'Pasta insegura: ' }
    ) {
        $p = New-Profile
        $elsewhere = New-TestFolder 'outro'
        switch ($Refused) {
            'Dest' { [void](New-Item -ItemType Directory -Path $p.Root); [void](New-Item -ItemType SymbolicLink -Path $p.Dest -Target $elsewhere) }
            'Root' { [void](New-Item -ItemType Directory -Path (Split-Path $p.Root)); Set-Content -LiteralPath $p.Root -Value 'x' }
            'Target' { [void](New-Item -ItemType Directory -Path $p.Target) }
            'Menu' { [void](New-Item -ItemType Directory -Path (Split-Path $p.Menu)); [void](New-Item -ItemType SymbolicLink -Path $p.Menu -Target $elsewhere) }
        }
        $before = @(Get-ChildItem -LiteralPath $p.Home -Recurse -Force | ForEach-Object FullName)

        { Install-Launcher -Desktop $true } | Should -Throw -PassThru | ForEach-Object { $_.Exception.Message } |
            Should -BeExactly ($Message + $p.$Refused)

        @(Get-ChildItem -LiteralPath $p.Home -Recurse -Force | ForEach-Object FullName) | Should -Be $before
        @(Get-ChildItem -LiteralPath $elsewhere -Force) | Should -BeNullOrEmpty
        $script:registry | Should -BeNullOrEmpty
    }

    # The installed launcher's version as its version resource gives it (mocked: the native build
    # has none), against this one's QN_VERSION.
    It 'with launcher <Installed> installed, <Running> <Outcome>' -TestCases @(
        @{ Installed = '0.1.10'; Running = '0.1.9'; Outcome = 'refuses, naming both versions' }
        @{ Installed = '0.2'; Running = '0.1.4'; Outcome = 'refuses, naming both versions' }
        @{ Installed = '0.1.4'; Running = '0.1.4'; Outcome = 'replaces it' }
        @{ Installed = '0.1.9'; Running = '0.1.10'; Outcome = 'replaces it' }
        @{ Installed = ''; Running = '0.1.4'; Outcome = 'replaces it' }
    ) {
        $p = New-Profile
        Install-Launcher -Desktop $true
        Set-Content -LiteralPath $p.Downloaded -Value 'outra versão' -NoNewline
        $script:version = $Running
        $script:registry.Clear()
        Mock Get-LauncherVersion -ParameterFilter { $Path -eq $p.Target } -MockWith { $Installed }
        $before = @(Get-ChildItem -LiteralPath $p.Home -Recurse -Force | ForEach-Object { $_.FullName + ' ' + $_.LastWriteTimeUtc.Ticks })

        if ($Outcome -like 'refuses*') {
            { Install-Launcher -Desktop $true } | Should -Throw -PassThru | ForEach-Object { $_.Exception.Message } |
                Should -BeExactly ('O launcher instalado (versão ' + $Installed + ') é mais novo que este (versão ' + $Running +
                    '). Use o launcher instalado ou baixe a versão mais nova.')
            @(Get-ChildItem -LiteralPath $p.Home -Recurse -Force | ForEach-Object { $_.FullName + ' ' + $_.LastWriteTimeUtc.Ticks }) | Should -Be $before
            (Get-InstallFolder $p)['QUENLOR-Launcher.exe'] | Should -BeExactly 'nova versão'
            $script:registry | Should -BeNullOrEmpty
        } else {
            Install-Launcher -Desktop $true
            (Get-InstallFolder $p)['QUENLOR-Launcher.exe'] | Should -BeExactly 'outra versão'
            (Get-InstallFolder $p)['QUENLOR-Launcher.previous.exe'] | Should -BeExactly 'nova versão'
        }
        Should -Invoke Get-LauncherVersion -Times 1 -Exactly
    }
}

Describe 'Compare-LauncherVersion' {
    It '<Left> against <Right> is <Expected>' -TestCases @(
        @{ Left = '0.1.10'; Right = '0.1.9'; Expected = 1 }
        @{ Left = '0.1.9'; Right = '0.1.10'; Expected = -1 }
        @{ Left = '0.1.4'; Right = '0.1.4'; Expected = 0 }
        @{ Left = '1.0'; Right = '0.9.9'; Expected = 1 }
        @{ Left = '0.2'; Right = '0.2.0'; Expected = 0 }
        @{ Left = '0.2.0.1'; Right = '0.2'; Expected = 1 }
        @{ Left = '0.01.4'; Right = '0.1.4'; Expected = 0 }
    ) {
        Compare-LauncherVersion $Left $Right | Should -Be $Expected
    }

    It 'cannot compare <Left> with <Right>' -TestCases @(
        @{ Left = ''; Right = '0.1.4' }
        @{ Left = '0.1.4'; Right = '0.1.4-rc1' }
        @{ Left = '0.1.4 '; Right = '0.1.4' }
        @{ Left = '0..4'; Right = '0.1.4' }
        @{ Left = '99999999999.1'; Right = '0.1' }
    ) {
        Compare-LauncherVersion $Left $Right | Should -BeNullOrEmpty
    }
}

# Whose a shortcut is, as New-Link (setup) and Remove-Link (uninstall) decide it: the shell that
# loads the existing shortcut (Windows) and the one that never does (Wine), where the target is
# read from the file through the shell's folder view.
Describe 'Shortcut ownership' {
    It '<Shell>: a shortcut to <What> is <Verdict>' -TestCases @(
        @{ Shell = 'Windows'; What = 'the installed executable in other letters'; Stored = 'Upper'; Verdict = 'ours' }
        @{ Shell = 'Windows'; What = 'another program'; Stored = 'Other'; Verdict = 'not ours' }
        @{ Shell = 'Wine'; What = 'the installed executable'; Stored = 'Own'; Verdict = 'ours' }
        @{ Shell = 'Wine'; What = 'the installed executable in other letters'; Stored = 'Upper'; Verdict = 'ours' }
        @{ Shell = 'Wine'; What = 'another program'; Stored = 'Other'; Verdict = 'not ours' }
        @{ Shell = 'Wine'; What = 'nothing the shell can read'; Stored = 'Unreadable'; Verdict = 'not ours' }
        @{ Shell = 'Wine'; What = 'an empty target'; Stored = 'Empty'; Verdict = 'not ours' }
    ) {
        $p = New-TestProfile
        $script:neverLoads = $Shell -eq 'Wine'
        Mock New-Shell { New-FakeShell -NeverLoads:$script:neverLoads }
        Mock New-ShellApplication { New-FakeShellApplication }
        [void](New-Item -ItemType Directory -Path (Split-Path $p.Shortcut))
        switch ($Stored) {
            'Own' { Set-FakeShortcut $p.Shortcut $p.Target }
            'Upper' { Set-FakeShortcut $p.Shortcut $p.Target.ToUpperInvariant() }
            'Other' { Set-FakeShortcut $p.Shortcut 'C:\Outro\programa.exe' }
            'Unreadable' { Set-Content -LiteralPath $p.Shortcut -Value 'não é um atalho' }
            'Empty' { Set-FakeShortcut $p.Shortcut '' }
        }
        $before = Get-Content -Raw -LiteralPath $p.Shortcut

        if ($Verdict -eq 'ours') {
            New-Link $p.Shortcut
            $saved = Get-FakeShortcut $p.Shortcut
            $saved.TargetPath | Should -BeExactly $p.Target
            $saved.Arguments | Should -BeExactly '--launcher'
            Remove-Link $p.Shortcut
            Test-Path -LiteralPath $p.Shortcut | Should -BeFalse
        } else {
            { New-Link $p.Shortcut } | Should -Throw -ExpectedMessage ('Atalho existente não pertence ao QUENLOR: ' + $p.Shortcut)
            Remove-Link $p.Shortcut
            Get-Content -Raw -LiteralPath $p.Shortcut | Should -BeExactly $before
        }
        # The folder view is asked only when WScript.Shell read no target.
        $asked = 0
        if ($Shell -eq 'Wine') { $asked = 2 }
        Should -Invoke New-ShellApplication -Times $asked -Exactly
    }
}

# Windows PowerShell 5.1's Get-FileHash reports a read error and returns nothing unless the caller's
# error preference stops it; the tests run under "Continue" so that nothing but Get-Sha256 itself
# can make the failure stop.
Describe 'Get-Sha256' {
    It 'fails, with the caller''s preference Continue, for <What>' -TestCases @(
        @{ What = 'a folder'; Make = { param($Path) [void](New-Item -ItemType Directory -Path $Path) } }
        @{ What = 'a missing file'; Make = { param($Path) } }
        @{ What = 'a file held open without sharing'; Make = {
                param($Path)
                Set-Content -LiteralPath $Path -Value 'x' -NoNewline
                $script:held = [System.IO.File]::Open($Path, 'Open', 'ReadWrite', 'None')
            }
        }
    ) {
        $ErrorActionPreference = 'Continue'
        $path = Join-Path (New-TestFolder 'hash') 'QUENLOR-Launcher.exe'
        $script:held = $null
        try {
            & $Make $path
            { Get-Sha256 $path } | Should -Throw
        } finally {
            if ($null -ne $script:held) { $script:held.Dispose() }
        }
    }

    It 'fails when the hash comes back empty without an error' {
        $ErrorActionPreference = 'Continue'
        Mock Get-FileHash { }
        { Get-Sha256 (Join-Path $TestDrive 'x') } | Should -Throw -ExpectedMessage 'Falha ao calcular o SHA-256 de *'
    }

    It 'gives the digest of a readable file' {
        $path = Join-Path (New-TestFolder 'hash') 'João.bin'
        [System.IO.File]::WriteAllBytes($path, [byte[]](0x61, 0x62, 0x63))
        Get-Sha256 $path | Should -BeExactly 'BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD'
    }

    It 'stops the install when the staged copy cannot be read, with the caller''s preference Continue' {
        Mock New-Shell { New-FakeShell }
        Mock New-ItemProperty { }
        Mock New-Item -ParameterFilter { $Path -eq $reg } -MockWith { }
        $ErrorActionPreference = 'Continue'
        $p = New-Profile
        Mock Get-FileHash -ParameterFilter { $LiteralPath -like '*setup-*.tmp' } -MockWith { Write-Error 'leitura negada' }

        { Install-Launcher -Desktop $false } | Should -Throw -ExpectedMessage 'leitura negada'

        Get-InstallFolder $p | ForEach-Object { @($_.Keys) } | Should -BeNullOrEmpty
        Should -Invoke New-ItemProperty -Times 0 -Exactly
    }
}

Describe 'Install-LauncherGuarded' {
    BeforeEach {
        $script:exe = $QnProduct
        $script:log = [System.Collections.Generic.List[string]]::new()
        Mock Write-Log { $script:log.Add($Line) }
    }

    It 'installs while the real guard child holds the launcher and operation locks, and frees them after' {
        $script:during = @()
        Mock Install-Launcher { $script:during = @((Test-Lock $QnLauncherLock), (Test-Lock $QnOperationLock)) }

        Install-LauncherGuarded -Desktop $true

        Should -Invoke Install-Launcher -ParameterFilter { $Desktop -eq $true } -Times 1 -Exactly
        $script:during | Should -Be @("busy: $AlreadyOpen", "busy: $AlreadyOpen")
        Test-Lock $QnLauncherLock | Should -Be 'held'
        Test-Lock $QnOperationLock | Should -Be 'held'
        $script:log[0] | Should -Match '^UPDATE: guard process=[0-9]+$'
        $script:log[1..3] | Should -Be @('UPDATE: guard response={"status":"ready"}', 'UPDATE: installing launcher', 'UPDATE: install complete')
    }

    It 'fails with the guard''s own sentence, unchanged, when <What> is held elsewhere' -TestCases @(
        @{ What = 'the launcher lock'; Lock = 'Local\QUENLOR_Launcher_0_1'; Sentence = "Trava do launcher (Local\QUENLOR_Launcher_0_1): O launcher já está aberto. Feche a instância anterior." }
        @{ What = 'the operation lock'; Lock = 'Local\QUENLOR_Launcher_Backend'; Sentence = "Trava de operacao (Local\QUENLOR_Launcher_Backend): O launcher já está aberto. Feche a instância anterior." }
    ) {
        Mock Install-Launcher {}
        $holder = Start-LockHolder @($Lock)
        try {
            { Install-LauncherGuarded -Desktop $true } | Should -Throw -PassThru | ForEach-Object { $_.Exception.Message } |
                Should -BeExactly $Sentence
        } finally {
            Stop-LockHolder $holder
        }
        Should -Invoke Install-Launcher -Times 0 -Exactly
        # The guard gave back what it had taken.
        Test-Lock $QnLauncherLock | Should -Be 'held'
    }

    # The guard awaited answers after 2 s and ends once its input closes; the hold after the real
    # guard's ready would last 5 s. The cancel comes after half a second.
    It 'is cancelled <When>, nothing installed and the locks given back' -TestCases @(
        @{ When = 'while the guard is awaited'; Body = 'sleep 2; echo ''{"status":"ready"}''; cat > /dev/null'; Pause = ''
            Answered = 0; Limit = 4
        }
        @{ When = 'after the guard''s ready, before the copy'; Body = ''; Pause = 'ready:5000'; Answered = 1; Limit = 2 }
    ) {
        Mock Install-Launcher {}
        if ($Body -ne '') { $script:exe = New-StandIn (New-TestFolder) 'guard' $Body }
        $env:QN_TEST_SETUP_PAUSE = $Pause
        $state = [hashtable]::Synchronized(@{ Cancel = $false; Copying = $false })
        # The window's cancel, from another thread, a moment after the start.
        $canceller = [powershell]::Create().AddScript({ param($s) Start-Sleep -Milliseconds 500; $s.Cancel = $true }).AddArgument($state)
        $clock = [System.Diagnostics.Stopwatch]::StartNew()
        $pending = $canceller.BeginInvoke()
        try {
            { Install-LauncherGuarded -Desktop $true -State $state } | Should -Throw -ExceptionType ([System.OperationCanceledException])
        } finally {
            [void]$canceller.EndInvoke($pending)
            $canceller.Dispose()
            $env:QN_TEST_SETUP_PAUSE = $null
        }
        $clock.Elapsed.TotalSeconds | Should -BeLessThan $Limit -Because 'the cancel need not wait for the guard''s answer or the hold'
        @($script:log | Where-Object { $_ -like 'UPDATE: guard response=*' }).Count | Should -Be $Answered
        $script:log | Should -Not -Contain 'UPDATE: installing launcher'
        $state.Copying | Should -BeFalse
        Should -Invoke Install-Launcher -Times 0 -Exactly
        Test-Lock $QnLauncherLock | Should -Be 'held'
        Test-Lock $QnOperationLock | Should -Be 'held'
    }

    It 'says the copy has begun and no longer heeds a cancel once it has' {
        $state = [hashtable]::Synchronized(@{ Cancel = $false; Copying = $false })
        Mock Install-Launcher { $script:copying = $state.Copying; $state.Cancel = $true }

        Install-LauncherGuarded -Desktop $false -State $state

        $script:copying | Should -BeTrue
        $script:log | Should -Contain 'UPDATE: install complete'
    }

    It 'passes a failure of the installation on, after the guard has given the locks back' {
        Mock Install-Launcher { throw 'Falha na verificação do executável.' }

        { Install-LauncherGuarded -Desktop $false } | Should -Throw -PassThru | ForEach-Object { $_.Exception.Message } |
            Should -BeExactly 'Falha na verificação do executável.'

        Test-Lock $QnLauncherLock | Should -Be 'held'
        $script:log | Should -Not -Contain 'UPDATE: install complete'
    }

    It 'fails with "<Sentence>" when the guard <What>' -TestCases @(
        @{ What = 'ends without a line'; Body = 'exit 0'; Sentence = 'Processo de verificacao de travas encerrou sem resposta.' }
        @{ What = 'sends an empty line'; Body = 'echo; cat > /dev/null'; Sentence = 'Processo de verificacao de travas encerrou sem resposta.' }
        @{ What = 'does not answer ready'; Body = 'echo ''{"status":"READY"}''; cat > /dev/null'; Sentence = 'Nao foi possivel reservar as travas de atualizacao.' }
        @{ What = 'answers with an error'; Body = 'echo ''{"error":"Trava do launcher (X): não."}''; cat > /dev/null'; Sentence = 'Trava do launcher (X): não.' }
    ) {
        Mock Install-Launcher {}
        $script:exe = New-StandIn (New-TestFolder) 'guard' $Body

        { Install-LauncherGuarded -Desktop $true } | Should -Throw -PassThru | ForEach-Object { $_.Exception.Message } |
            Should -BeExactly $Sentence
        Should -Invoke Install-Launcher -Times 0 -Exactly
    }

    It 'fails with the reader''s message when the reply is not JSON' {
        Mock Install-Launcher {}
        $script:exe = New-StandIn (New-TestFolder) 'guard' 'echo pronto; cat > /dev/null'

        { Install-LauncherGuarded -Desktop $true } | Should -Throw
        Should -Invoke Install-Launcher -Times 0 -Exactly
    }

    It 'gives up after 8 seconds on a guard that never answers, and kills it 5 seconds after closing its input' {
        Mock Install-Launcher {}
        $folder = New-TestFolder
        # Ignores its input and never writes: only a kill ends it.
        $script:exe = New-StandIn $folder 'guard' "echo `$`$ > '$folder/pid'; exec sleep 600"
        $clock = [System.Diagnostics.Stopwatch]::StartNew()

        { Install-LauncherGuarded -Desktop $true } | Should -Throw -PassThru | ForEach-Object { $_.Exception.Message } |
            Should -BeExactly 'Tempo excedido ao verificar as travas do QUENLOR.'

        $clock.Stop()
        $clock.Elapsed.TotalSeconds | Should -BeGreaterOrEqual 12.9
        $clock.Elapsed.TotalSeconds | Should -BeLessThan 20
        $guardPid = [int](Get-Content -Raw "$folder/pid")
        Get-Process -Id $guardPid -ErrorAction SilentlyContinue | Should -BeNullOrEmpty
        Should -Invoke Install-Launcher -Times 0 -Exactly
    }
}

Describe 'Start-InstallThread' {
    # The installation runs in a runspace of its own, which has only the functions it is handed: one
    # the installation calls but the list lacks fails the install there, and only there.
    It 'hands its runspace every function the installation calls, and those they call' {
        $ast = (Get-UiSyntax).Ast
        $defined = @{}
        foreach ($f in $ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.FunctionDefinitionAst] }, $true)) {
            $defined[$f.Name] = $f
        }
        $thread = $defined['Start-InstallThread']
        $list = $thread.FindAll({ param($n) $n -is [System.Management.Automation.Language.AssignmentStatementAst] -and
                $n.Left.Extent.Text -eq '$names' }, $true) | Select-Object -First 1
        $handed = @($list.Right.FindAll({ param($n) $n -is [System.Management.Automation.Language.StringConstantExpressionAst] }, $true) |
            ForEach-Object Value)
        $handed | Should -Contain 'Install-LauncherGuarded'

        # What the runspace's script calls, followed through every function it reaches.
        $called = @{}
        $todo = New-Object System.Collections.Queue
        $body = $thread.FindAll({ param($n) $n -is [System.Management.Automation.Language.ScriptBlockExpressionAst] }, $true) |
            Where-Object { $_.Extent.Text -like '*Install-LauncherGuarded*' } | Select-Object -First 1
        $todo.Enqueue($body)
        while ($todo.Count -gt 0) {
            $node = $todo.Dequeue()
            foreach ($command in $node.FindAll({ param($n) $n -is [System.Management.Automation.Language.CommandAst] }, $true)) {
                $name = $command.GetCommandName()
                if ($name -and $defined.ContainsKey($name) -and -not $called.ContainsKey($name)) {
                    $called[$name] = $true
                    $todo.Enqueue($defined[$name])
                }
            }
        }
        $called.Count | Should -BeGreaterThan 5
        foreach ($name in $called.Keys) { $handed | Should -Contain $name -Because "the installation calls $name" }
    }
}
