# Check-Dir and Check-File refuse anything but a real folder or a real file (or nothing) at a path,
# symbolic links included, before setup or uninstall changes anything there.

BeforeAll {
    . $PSScriptRoot/UiScript.ps1
    . (Get-UiFunctions)

    # A user folder with accents and brackets (which PowerShell's -Path would read as a pattern).
    $Root = Join-Path $TestDrive 'Users/João [teste]'
    [void](New-Item -ItemType Directory -Path "$Root/pasta", "$Root/.pasta-oculta")
    Set-Content -LiteralPath "$Root/arquivo.exe" -Value 'x'
    Set-Content -LiteralPath "$Root/.arquivo-oculto" -Value 'x'
    [void](New-Item -ItemType SymbolicLink -Path "$Root/link-pasta" -Target "$Root/pasta")
    [void](New-Item -ItemType SymbolicLink -Path "$Root/link-arquivo" -Target "$Root/arquivo.exe")
    [void](New-Item -ItemType SymbolicLink -Path "$Root/link-quebrado" -Target "$Root/sumiu")

    # The message of the error the call throws, or nothing.
    function Get-Refusal {
        param([scriptblock]$Call)
        try { & $Call; $null } catch { $_.Exception.Message }
    }
}

Describe 'Check-Dir' {
    It 'lets <What> pass' -TestCases @(
        @{ What = 'a missing path'; Name = 'nada' }
        @{ What = 'a path below a missing folder'; Name = 'nada/QUENLOR' }
        @{ What = 'a folder'; Name = 'pasta' }
        @{ What = 'a hidden folder'; Name = '.pasta-oculta' }
    ) {
        Get-Refusal { Check-Dir "$Root/$Name" } | Should -BeNullOrEmpty
    }

    It 'refuses <What> with "Pasta insegura: " and the path' -TestCases @(
        @{ What = 'a file'; Name = 'arquivo.exe' }
        @{ What = 'a hidden file'; Name = '.arquivo-oculto' }
        @{ What = 'a link to a folder'; Name = 'link-pasta' }
        @{ What = 'a link to a file'; Name = 'link-arquivo' }
        @{ What = 'a link whose target is gone'; Name = 'link-quebrado' }
    ) {
        $path = "$Root/$Name"
        Get-Refusal { Check-Dir $path } | Should -BeExactly ('Pasta insegura: ' + $path)
    }
}

Describe 'Check-File' {
    It 'lets <What> pass' -TestCases @(
        @{ What = 'a missing path'; Name = 'QUENLOR-Launcher.exe' }
        @{ What = 'a path below a missing folder'; Name = 'nada/QUENLOR-Launcher.exe' }
        @{ What = 'a file'; Name = 'arquivo.exe' }
        @{ What = 'a hidden file'; Name = '.arquivo-oculto' }
    ) {
        Get-Refusal { Check-File "$Root/$Name" } | Should -BeNullOrEmpty
    }

    It 'refuses <What> with "Arquivo inseguro: " and the path' -TestCases @(
        @{ What = 'a folder'; Name = 'pasta' }
        @{ What = 'a hidden folder'; Name = '.pasta-oculta' }
        @{ What = 'a link to a file'; Name = 'link-arquivo' }
        @{ What = 'a link to a folder'; Name = 'link-pasta' }
        @{ What = 'a link whose target is gone'; Name = 'link-quebrado' }
    ) {
        $path = "$Root/$Name"
        Get-Refusal { Check-File $path } | Should -BeExactly ('Arquivo inseguro: ' + $path)
    }
}
