# Uninstall mode without message boxes: what Uninstall-Launcher removes, in which order, and what it
# keeps; and the mode around it (waiting for the launcher, the launcher lock, the work folder).

BeforeAll {
    . $PSScriptRoot/UiScript.ps1
    . (Get-UiFunctions)

    $Question = 'Remover o aplicativo QUENLOR Launcher? Os mods instalados, o registro de rollback e os saves serão preservados. Para remover os mods, use Reverter cliente antes de desinstalar.'
    $Done = 'Launcher removido. Dados, mods e possíveis backups anteriores foram preservados.'

    # A profile as setup leaves it, plus what uninstall must keep: the backup, the logs, the journal.
    function New-InstalledProfile {
        $p = New-TestProfile
        foreach ($file in $p.Target, $p.Backup, $p.Log, $p.Journal) {
            [void](New-Item -ItemType Directory -Force -Path (Split-Path $file))
            Set-Content -LiteralPath $file -Value 'x'
        }
        Set-FakeShortcut $p.MenuShortcut $p.Target
        Set-FakeShortcut $p.Shortcut $p.Target
        $p
    }
}

Describe 'Uninstall-Launcher' {
    BeforeEach {
        Mock New-Shell { New-FakeShell }
        Mock Ask { $true }
        Mock Show-Message {}
        $script:keyExists = $true
        $script:steps = [System.Collections.Generic.List[string]]::new()
        Mock Test-Path -ParameterFilter { $LiteralPath -eq $reg } -MockWith { $script:keyExists }
        Mock Remove-Item -ParameterFilter { $LiteralPath -eq $reg } -MockWith { $script:steps.Add('key') }
    }

    It 'removes both shortcuts, the emptied menu folder, the executable and the key, and keeps the rest' {
        $p = New-InstalledProfile

        Uninstall-Launcher

        Should -Invoke Ask -ParameterFilter { $Message -eq $Question } -Times 1 -Exactly
        Test-Path -LiteralPath $p.Shortcut | Should -BeFalse
        Test-Path -LiteralPath $p.Menu | Should -BeFalse
        Test-Path -LiteralPath $p.Target | Should -BeFalse
        $script:steps | Should -Be @('key')
        foreach ($kept in $p.Dest, $p.Backup, $p.Log, $p.Journal) { Test-Path -LiteralPath $kept | Should -BeTrue }
        Should -Invoke Show-Message -ParameterFilter { $Message -eq $Done } -Times 1 -Exactly
    }

    It 'removes nothing and says nothing more when the user answers No' {
        $p = New-InstalledProfile
        Mock Ask { $false }
        $before = @(Get-ChildItem -LiteralPath $p.Home -Recurse -Force | ForEach-Object FullName)

        Uninstall-Launcher

        @(Get-ChildItem -LiteralPath $p.Home -Recurse -Force | ForEach-Object FullName) | Should -Be $before
        $script:steps | Should -BeNullOrEmpty
        Should -Invoke Show-Message -Times 0 -Exactly
    }

    It 'leaves a desktop shortcut of another program and a menu folder with other entries in place' {
        $p = New-InstalledProfile
        Set-FakeShortcut $p.Shortcut 'C:\Outro\programa.exe'
        Set-Content -LiteralPath "$($p.Menu)/.oculto" -Value 'x'

        Uninstall-Launcher

        (Get-FakeShortcut $p.Shortcut).TargetPath | Should -BeExactly 'C:\Outro\programa.exe'
        Test-Path -LiteralPath $p.MenuShortcut | Should -BeFalse
        @(Get-ChildItem -LiteralPath $p.Menu -Force | ForEach-Object Name) | Should -Be @('.oculto')
        Test-Path -LiteralPath $p.Target | Should -BeFalse
        Should -Invoke Show-Message -ParameterFilter { $Message -eq $Done } -Times 1 -Exactly
    }

    It 'removes a shortcut of the installed executable written in other letters' {
        $p = New-InstalledProfile
        Set-FakeShortcut $p.Shortcut $p.Target.ToUpperInvariant()

        Uninstall-Launcher

        Test-Path -LiteralPath $p.Shortcut | Should -BeFalse
    }

    It 'skips <What> without a word and still reports the removal' -TestCases @(
        @{ What = 'a missing executable'; Gone = 'Target' }
        @{ What = 'a missing key'; Gone = 'Key' }
        @{ What = 'missing shortcuts and menu folder'; Gone = 'Menu' }
    ) {
        $p = New-InstalledProfile
        switch ($Gone) {
            'Target' { Remove-Item -LiteralPath $p.Target }
            'Key' { $script:keyExists = $false }
            'Menu' { Remove-Item -LiteralPath $p.Menu -Recurse; Remove-Item -LiteralPath $p.Shortcut }
        }

        Uninstall-Launcher

        Test-Path -LiteralPath $p.Target | Should -BeFalse
        Should -Invoke Show-Message -ParameterFilter { $Message -eq $Done } -Times 1 -Exactly
    }

    It 'stops at a menu shortcut path that is a folder, after the desktop shortcut and before the executable' {
        $p = New-InstalledProfile
        Remove-Item -LiteralPath $p.MenuShortcut
        [void](New-Item -ItemType Directory -Path $p.MenuShortcut)

        { Uninstall-Launcher } | Should -Throw -PassThru | ForEach-Object { $_.Exception.Message } |
            Should -BeExactly ('Arquivo inseguro: ' + $p.MenuShortcut)

        Test-Path -LiteralPath $p.Shortcut | Should -BeFalse
        Test-Path -LiteralPath $p.Target | Should -BeTrue
        $script:steps | Should -BeNullOrEmpty
        Should -Invoke Show-Message -Times 0 -Exactly
    }

    It 'stops at an executable that cannot be deleted, before the key' {
        $p = New-InstalledProfile
        Mock Remove-Item -ParameterFilter { $LiteralPath -eq $p.Target } -MockWith { throw 'O arquivo está em uso.' }

        { Uninstall-Launcher } | Should -Throw -PassThru | ForEach-Object { $_.Exception.Message } |
            Should -BeExactly 'O arquivo está em uso.'

        Test-Path -LiteralPath $p.Shortcut | Should -BeFalse
        Test-Path -LiteralPath $p.Menu | Should -BeFalse
        $script:steps | Should -BeNullOrEmpty
    }

    It 'refuses <What> before removing anything' -TestCases @(
        @{ What = 'an install folder that is a link'; Refused = 'Dest'; Start = 'Pasta insegura: ' }
        @{ What = 'an installed executable that is a link'; Refused = 'Target'; Start = 'Arquivo inseguro: ' }
    ) {
        $p = New-InstalledProfile
        $elsewhere = New-TestFolder 'outro'
        Move-Item -LiteralPath $p.$Refused -Destination "$elsewhere/movido"
        [void](New-Item -ItemType SymbolicLink -Path $p.$Refused -Target "$elsewhere/movido")
        $before = @(Get-ChildItem -LiteralPath $p.Home -Recurse -Force | ForEach-Object FullName)

        { Uninstall-Launcher } | Should -Throw -PassThru | ForEach-Object { $_.Exception.Message } |
            Should -BeExactly ($Start + $p.$Refused)

        @(Get-ChildItem -LiteralPath $p.Home -Recurse -Force | ForEach-Object FullName) | Should -Be $before
        Test-Path -LiteralPath "$elsewhere/movido" | Should -BeTrue
        $script:steps | Should -BeNullOrEmpty
    }
}

Describe 'Uninstall mode' {
    BeforeEach {
        # A lock name of this test alone: .NET's named mutexes are shared by every process of the
        # session on Linux, and other runs may be going on.
        $script:launcherLock = 'Local\QUENLOR_Test_' + [guid]::NewGuid().ToString('N')
        $script:parentPid = ''
        $script:handshake = ''
        $script:here = Join-Path (New-TestFolder) 'quenlor-ui-48213'
        [void](New-Item -ItemType Directory -Path $script:here)
        foreach ($name in 'native.ps1', 'brand.png', 'brand.ico') { Set-Content -LiteralPath "$script:here/$name" -Value 'x' }
        Mock Uninstall-Launcher {}
        Mock Show-Error {}
        # The owner form of the boxes: a stand-in that counts its disposal.
        $script:ownerForm = [pscustomobject]@{ Disposed = 0 }
        $script:ownerForm | Add-Member ScriptMethod Dispose { $this.Disposed++ }
        Mock New-BoxOwner { $script:ownerForm }
    }

    It 'asks and reports through boxes owned by the owner form, which is gone afterwards' {
        $script:ownerDuring = $null
        Mock Uninstall-Launcher { $script:ownerDuring = $boxOwner }
        Invoke-UninstallMode
        [object]::ReferenceEquals($script:ownerDuring, $script:ownerForm) | Should -BeTrue
        $script:ownerForm.Disposed | Should -Be 1
        $script:boxOwner | Should -BeNullOrEmpty
    }

    It 'uninstalls holding the launcher lock, gives it back and deletes its work folder' {
        $script:heldDuring = $null
        Mock Uninstall-Launcher {
            $created = $false
            $probe = New-Object System.Threading.Mutex($false, $script:launcherLock, [ref]$created)
            $probe.Dispose()
            $script:heldDuring = -not $created
        }

        Invoke-UninstallMode

        $script:heldDuring | Should -BeTrue
        Should -Invoke Show-Error -Times 0 -Exactly
        Test-Path -LiteralPath $script:here | Should -BeFalse
        $created = $false
        (New-Object System.Threading.Mutex($false, $script:launcherLock, [ref]$created)).Dispose()
        $created | Should -BeTrue
    }

    It 'refuses while a launcher holds the lock, and still deletes its work folder' {
        $created = $false
        $launcher = New-Object System.Threading.Mutex($false, $script:launcherLock, [ref]$created)
        try {
            Invoke-UninstallMode
        } finally {
            $launcher.Dispose()
        }
        Should -Invoke Show-Error -ParameterFilter { $Message -eq 'Feche o QUENLOR Launcher antes de desinstalar.' } -Times 1 -Exactly
        Should -Invoke Uninstall-Launcher -Times 0 -Exactly
        Test-Path -LiteralPath $script:here | Should -BeFalse
        # The handle it opened on the taken lock is closed too.
        $again = New-Object System.Threading.Mutex($false, $script:launcherLock, [ref]$created)
        $again.Dispose()
        $created | Should -BeTrue
    }

    It 'shows a failure of the uninstall and still deletes its work folder' {
        Mock Uninstall-Launcher { throw 'Pasta insegura: C:\Users\João\AppData\Local\QUENLOR' }

        Invoke-UninstallMode

        Should -Invoke Show-Error -ParameterFilter { $Message -eq 'Pasta insegura: C:\Users\João\AppData\Local\QUENLOR' } -Times 1 -Exactly
        Test-Path -LiteralPath $script:here | Should -BeFalse
    }

    It 'waits for its launcher process to end before it goes on' {
        $launcher = Start-Process -FilePath 'sleep' -ArgumentList '1.5' -PassThru
        $script:parentPid = [string]$launcher.Id
        $clock = [System.Diagnostics.Stopwatch]::StartNew()

        Invoke-UninstallMode

        $clock.Elapsed.TotalSeconds | Should -BeGreaterThan 1
        $launcher.HasExited | Should -BeTrue
        Should -Invoke Uninstall-Launcher -Times 1 -Exactly
    }

    # The launcher ends only once the script has written its own id into the handshake file; a
    # script that waited for the launcher first would wait its 10 seconds in vain.
    It 'tells its launcher it has started before it waits for it to end' {
        $script:handshake = Join-Path (New-TestFolder 'aperto') 'window.handle'
        $launcher = Start-Process -FilePath 'sh' -ArgumentList @('-c', '"while [ ! -s \"$1\" ]; do sleep 0.1; done"', 'sh', ('"' + $script:handshake + '"')) -PassThru
        try {
            $script:parentPid = [string]$launcher.Id
            $clock = [System.Diagnostics.Stopwatch]::StartNew()

            Invoke-UninstallMode

            $clock.Elapsed.TotalSeconds | Should -BeLessThan 8
        } finally {
            if (-not $launcher.HasExited) { $launcher.Kill() }
        }
        [System.IO.File]::ReadAllText($script:handshake) | Should -Be ([string]$PID)
        Should -Invoke Show-Error -Times 0 -Exactly
        Should -Invoke Uninstall-Launcher -Times 1 -Exactly
    }

    It 'does not wait for <What>' -TestCases @(
        @{ What = 'an id that runs no process'; Id = 'ended' }
        @{ What = 'no id'; Id = '' }
        @{ What = 'an id that is not a number'; Id = 'abc' }
    ) {
        if ($Id -eq 'ended') {
            $ended = Start-Process -FilePath 'true' -PassThru
            $ended.WaitForExit()
            $Id = [string]$ended.Id
        }
        $script:parentPid = $Id
        $clock = [System.Diagnostics.Stopwatch]::StartNew()

        Invoke-UninstallMode

        $clock.Elapsed.TotalSeconds | Should -BeLessThan 2
        Should -Invoke Uninstall-Launcher -Times 1 -Exactly
    }

    It 'gives up after 10 seconds on a launcher process that does not end' {
        $launcher = Start-Process -FilePath 'sleep' -ArgumentList '60' -PassThru
        try {
            $script:parentPid = [string]$launcher.Id
            $clock = [System.Diagnostics.Stopwatch]::StartNew()

            Invoke-UninstallMode

            $clock.Elapsed.TotalSeconds | Should -BeGreaterOrEqual 9.9
            $clock.Elapsed.TotalSeconds | Should -BeLessThan 15
        } finally {
            $launcher.Kill()
        }
        Should -Invoke Show-Error -ParameterFilter { $Message -eq 'Feche o launcher e tente novamente.' } -Times 1 -Exactly
        Should -Invoke Uninstall-Launcher -Times 0 -Exactly
        Test-Path -LiteralPath $script:here | Should -BeFalse
    }

    It 'leaves a folder alone that is not a UI work folder of the launcher' {
        $script:here = New-TestFolder 'repositorio'
        Set-Content -LiteralPath "$script:here/native.ps1" -Value 'x'

        Invoke-UninstallMode

        Test-Path -LiteralPath "$script:here/native.ps1" | Should -BeTrue
    }

    It 'deletes a link inside its work folder without touching what it points to' {
        $elsewhere = New-TestFolder 'alvo'
        Set-Content -LiteralPath "$elsewhere/importante.txt" -Value 'x'
        [void](New-Item -ItemType SymbolicLink -Path "$script:here/link" -Target $elsewhere)

        Invoke-UninstallMode

        Test-Path -LiteralPath $script:here | Should -BeFalse
        Test-Path -LiteralPath "$elsewhere/importante.txt" | Should -BeTrue
    }
}
