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

    # The message of the error the check throws for the entry, or nothing.
    function Get-Refusal {
        param([string]$Check, [string]$Entry)
        try { & $Check "$Root/$Entry"; $null } catch { $_.Exception.Message }
    }
}

Describe 'Check-Dir and Check-File' {
    It '<Check> lets <What> pass' -TestCases @(
        @{ Check = 'Check-Dir'; What = 'a missing path'; Entry = 'nada' }
        @{ Check = 'Check-Dir'; What = 'a path below a missing folder'; Entry = 'nada/QUENLOR' }
        @{ Check = 'Check-Dir'; What = 'a folder'; Entry = 'pasta' }
        @{ Check = 'Check-Dir'; What = 'a hidden folder'; Entry = '.pasta-oculta' }
        @{ Check = 'Check-File'; What = 'a missing path'; Entry = 'QUENLOR-Launcher.exe' }
        @{ Check = 'Check-File'; What = 'a path below a missing folder'; Entry = 'nada/QUENLOR-Launcher.exe' }
        @{ Check = 'Check-File'; What = 'a file'; Entry = 'arquivo.exe' }
        @{ Check = 'Check-File'; What = 'a hidden file'; Entry = '.arquivo-oculto' }
    ) {
        Get-Refusal $Check $Entry | Should -BeNullOrEmpty
    }

    It '<Check> refuses <What> with "<Refusal>" and the path' -TestCases @(
        @{ Check = 'Check-Dir'; What = 'a file'; Entry = 'arquivo.exe'; Refusal = 'Pasta insegura: ' }
        @{ Check = 'Check-Dir'; What = 'a hidden file'; Entry = '.arquivo-oculto'; Refusal = 'Pasta insegura: ' }
        @{ Check = 'Check-Dir'; What = 'a link to a folder'; Entry = 'link-pasta'; Refusal = 'Pasta insegura: ' }
        @{ Check = 'Check-Dir'; What = 'a link to a file'; Entry = 'link-arquivo'; Refusal = 'Pasta insegura: ' }
        @{ Check = 'Check-Dir'; What = 'a link whose target is gone'; Entry = 'link-quebrado'; Refusal = 'Pasta insegura: ' }
        @{ Check = 'Check-File'; What = 'a folder'; Entry = 'pasta'; Refusal = 'Arquivo inseguro: ' }
        @{ Check = 'Check-File'; What = 'a hidden folder'; Entry = '.pasta-oculta'; Refusal = 'Arquivo inseguro: ' }
        @{ Check = 'Check-File'; What = 'a link to a file'; Entry = 'link-arquivo'; Refusal = 'Arquivo inseguro: ' }
        @{ Check = 'Check-File'; What = 'a link to a folder'; Entry = 'link-pasta'; Refusal = 'Arquivo inseguro: ' }
        @{ Check = 'Check-File'; What = 'a link whose target is gone'; Entry = 'link-quebrado'; Refusal = 'Arquivo inseguro: ' }
    ) {
        Get-Refusal $Check $Entry | Should -BeExactly ($Refusal + "$Root/$Entry")
    }
}
