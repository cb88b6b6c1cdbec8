# The UI script runs on Windows PowerShell 5.1 (powershell.exe), while these tests run on
# PowerShell 7: the script must parse and must use nothing that only PowerShell 6 and later have.

BeforeAll {
    . $PSScriptRoot/UiScript.ps1
    $Language = 'System.Management.Automation.Language'

    # Syntax that Windows PowerShell 5.1 does not know, as "what at line N" findings.
    function Find-NewSyntax {
        param($Syntax)
        $found = [System.Collections.Generic.List[string]]::new()
        $nodes = $Syntax.Ast.FindAll({ $true }, $true)
        foreach ($node in $nodes) {
            $what = $null
            switch ($node.GetType().Name) {
                'TernaryExpressionAst' { $what = 'ternary operator' }
                'PipelineChainAst' { $what = '&& or || pipeline chain' }
                'BinaryExpressionAst' {
                    if ($node.Operator -eq 'QuestionQuestion') { $what = '?? operator' }
                    elseif ($node.Operator -in 'Ireplace', 'Creplace' -and
                        @($node.Right.FindAll({ param($n) $n -is [System.Management.Automation.Language.ScriptBlockExpressionAst] }, $false)).Count -gt 0) {
                        $what = '-replace with a script block'
                    }
                }
                'AssignmentStatementAst' { if ($node.Operator -eq 'QuestionQuestionEquals') { $what = '??= operator' } }
                'MemberExpressionAst' { if ($node.NullConditional) { $what = '?. member access' } }
                'InvokeMemberExpressionAst' { if ($node.NullConditional) { $what = '?. method call' } }
                'IndexExpressionAst' { if ($node.NullConditional) { $what = '?[] index' } }
                'ScriptBlockAst' { if ($null -ne $node.CleanBlock) { $what = 'clean block' } }
            }
            if ($what) { $found.Add("$what at line $($node.Extent.StartLineNumber)") }
        }
        # Escapes that 5.1 leaves as plain letters in double-quoted strings.
        foreach ($token in $Syntax.Tokens) {
            if ($token.Kind -in 'StringExpandable', 'HereStringExpandable' -and $token.Text -match '`u\{|`e') {
                $found.Add('`u{} or `e escape at line ' + $token.Extent.StartLineNumber)
            }
        }
        , $found
    }

    # Commands, parameters and argument values that only PowerShell 6 and later have; a sample of the
    # ones that slip in most easily. The .NET members are checked against the reference assemblies.
    $NewCommands = 'Test-Json', 'Get-Error', 'Join-String', 'ConvertFrom-Markdown', 'Show-Markdown', 'Get-Uptime',
    'Remove-Alias', 'Clear-RecycleBin'
    $NewParameters = @{
        'ConvertFrom-Json' = 'AsHashtable', 'Depth', 'NoEnumerate'
        'ConvertTo-Json'   = 'AsArray', 'EscapeHandling', 'EnumsAsStrings'
        'Get-Content'      = 'AsByteStream'
        'Set-Content'      = 'AsByteStream'
        'Add-Content'      = 'AsByteStream'
        'Join-Path'        = 'AdditionalChildPath'
        'ForEach-Object'   = 'Parallel', 'ThrottleLimit', 'AsJob'
        'Split-Path'       = 'Extension', 'LeafBase'
        'Start-Process'    = 'Environment'
        'Get-ChildItem'    = 'FollowSymlink'
    }
    $NewArguments = 'utf8NoBOM', 'utf8BOM'

    function Find-NewApi {
        param($Syntax)
        $found = [System.Collections.Generic.List[string]]::new()
        foreach ($command in $Syntax.Ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.CommandAst] }, $true)) {
            $name = $command.GetCommandName()
            $line = $command.Extent.StartLineNumber
            if ($name -in $NewCommands) { $found.Add("$name at line $line") }
            foreach ($element in $command.CommandElements) {
                if ($element -is [System.Management.Automation.Language.CommandParameterAst] -and $name -and
                    $NewParameters.ContainsKey($name) -and $element.ParameterName -in $NewParameters[$name]) {
                    $found.Add("$name -$($element.ParameterName) at line $line")
                }
                if ($element -is [System.Management.Automation.Language.StringConstantExpressionAst] -and $element.Value -in $NewArguments) {
                    $found.Add("argument $($element.Value) at line $line")
                }
            }
        }
        , $found
    }

    function ConvertTo-Syntax {
        param([string]$Code)
        $tokens = $null
        $errors = $null
        $ast = [System.Management.Automation.Language.Parser]::ParseInput($Code, [ref]$tokens, [ref]$errors)
        [pscustomobject]@{ Ast = $ast; Tokens = $tokens; Errors = $errors }
    }

    $Ui = Get-UiSyntax

    . $PSScriptRoot/NetFxApi.ps1
    $NetFx = New-NetFxApi
    function Find-NetFxFault {
        param($Syntax)
        , (Find-NetFxApiFault $NetFx $Syntax.Ast).Findings
    }
}

Describe 'native.ps1 as Windows PowerShell 5.1 reads it' {
    It 'is UTF-8 without a byte-order mark (the launcher adds the mark)' {
        $bytes = [System.IO.File]::ReadAllBytes($UiScriptPath)
        $bytes.Length | Should -BeGreaterThan 3
        ($bytes[0] -eq 0xEF -and $bytes[1] -eq 0xBB -and $bytes[2] -eq 0xBF) | Should -BeFalse
        $strict = New-Object System.Text.UTF8Encoding($false, $true)
        { $strict.GetString($bytes) } | Should -Not -Throw
        $strict.GetString($bytes) | Should -Match 'Versão'
    }

    It 'parses without errors' {
        $Ui.Errors | ForEach-Object { "$($_.Extent.StartLineNumber): $($_.Message)" } | Should -BeNullOrEmpty
    }

    It 'uses no syntax that Windows PowerShell 5.1 lacks' {
        Find-NewSyntax $Ui | Should -BeNullOrEmpty
    }

    It 'uses no command, parameter or argument that only PowerShell 6 and later have' {
        Find-NewApi $Ui | Should -BeNullOrEmpty
    }

    It 'names only types and members that the .NET Framework 4.8 has, with arguments it takes' {
        $result = Find-NetFxApiFault $NetFx $Ui.Ast
        $result.Findings | Should -BeNullOrEmpty
        Write-Host "checked $($result.Checked) type and member uses against the .NET Framework 4.8"
    }

    It 'has a check kit whose verificar.ps1 5.1 reads the same way' {
        $kit = Get-UiSyntax ([System.IO.Path]::GetFullPath((Join-Path $PSScriptRoot '../../tools/kit/verificar.ps1')))
        $kit.Errors | ForEach-Object { "$($_.Extent.StartLineNumber): $($_.Message)" } | Should -BeNullOrEmpty
        Find-NewSyntax $kit | Should -BeNullOrEmpty
        Find-NewApi $kit | Should -BeNullOrEmpty
        Find-NetFxFault $kit | Should -BeNullOrEmpty
    }

    It 'calls only commands that exist: its own functions or PowerShell''s' {
        $own = $Ui.Ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.FunctionDefinitionAst] }, $true) |
            ForEach-Object Name
        $unknown = foreach ($command in $Ui.Ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.CommandAst] }, $true)) {
            $name = $command.GetCommandName()
            if ($null -eq $name -or $name -in $own) { continue }
            # New-Object -ComObject is Windows-only, but New-Object itself exists everywhere.
            if ($null -eq (Get-Command $name -ErrorAction SilentlyContinue)) { "$name at line $($command.Extent.StartLineNumber)" }
        }
        $unknown | Should -BeNullOrEmpty
    }
}

Describe 'The 5.1 checks themselves' {
    It 'find <Form>' -TestCases @(
        @{ Form = 'the ternary operator'; Code = '$a = $b ? 1 : 2' }
        @{ Form = 'an && chain'; Code = 'Get-Item x && Get-Item y' }
        @{ Form = 'an || chain'; Code = 'Get-Item x || Get-Item y' }
        @{ Form = 'the ?? operator'; Code = '$a = $b ?? 3' }
        @{ Form = 'the ??= operator'; Code = '$a ??= 3' }
        @{ Form = 'a ?. member'; Code = '${a}?.Length' }
        @{ Form = 'a ?. method call'; Code = '${a}?.ToString()' }
        @{ Form = 'a ?[] index'; Code = '${a}?[0]' }
        @{ Form = 'a clean block'; Code = 'function f { process { 1 } clean { 2 } }' }
        @{ Form = 'a -replace script block'; Code = '$a -replace "x", { $_.Value }' }
        @{ Form = 'a `u{} escape'; Code = '$a = "`u{2022}"' }
    ) {
        $syntax = ConvertTo-Syntax $Code
        $syntax.Errors | Should -BeNullOrEmpty
        Find-NewSyntax $syntax | Should -Not -BeNullOrEmpty
    }

    It 'find <Api>' -TestCases @(
        @{ Api = 'a new command'; Code = 'Test-Json -Json $a' }
        @{ Api = 'a new parameter'; Code = 'ConvertFrom-Json -InputObject $a -AsHashtable' }
        @{ Api = 'a new encoding name'; Code = 'Set-Content -Path a -Value b -Encoding utf8NoBOM' }
    ) {
        Find-NewApi (ConvertTo-Syntax $Code) | Should -Not -BeNullOrEmpty
    }

    It 'flag <Api> against the .NET Framework 4.8' -TestCases @(
        @{ Api = 'TextBox.PlaceholderText'; Code = 'Add-Type -AssemblyName System.Windows.Forms; $box = New-Object System.Windows.Forms.TextBox; $box.PlaceholderText = "x"' }
        @{ Api = 'FolderBrowserDialog.UseDescriptionForTitle'; Code = 'Add-Type -AssemblyName System.Windows.Forms; $d = [System.Windows.Forms.FolderBrowserDialog]::new(); $d.UseDescriptionForTitle = $true' }
        @{ Api = 'String.Contains(char)'; Code = 'param([string]$Text) $Text.Contains([char]"a")' }
        @{ Api = 'ProcessStartInfo.StandardInputEncoding'; Code = '[System.Diagnostics.ProcessStartInfo]$info = $null; $info.StandardInputEncoding = $utf8' }
        @{ Api = 'File.Move with three arguments'; Code = '[System.IO.File]::Move("a", "b", $true)' }
        @{ Api = 'Application.SetHighDpiMode'; Code = 'Add-Type -AssemblyName System.Windows.Forms; [System.Windows.Forms.Application]::SetHighDpiMode(1)' }
        @{ Api = 'Path.Join'; Code = '[System.IO.Path]::Join("a", "b")' }
        @{ Api = 'a .NET Core member under a short type name'; Code = '[IO.Path]::GetRelativePath("a", "b")' }
        @{ Api = 'a .NET Core type'; Code = '[System.Text.Json.JsonSerializer]::Serialize($a)' }
        @{ Api = 'a .NET Core type made by New-Object'; Code = '$o = New-Object System.Text.Json.JsonDocumentOptions' }
        @{ Api = 'a constructor that takes other arguments'; Code = 'Add-Type -AssemblyName System.Drawing; $f = New-Object System.Drawing.Font("Segoe UI")' }
        @{ Api = 'a member of a return value'; Code = '$p = [System.Diagnostics.Process]::GetCurrentProcess(); $p.StartInfo.StandardInputEncoding = $null' }
        @{ Api = 'a member of a type not loaded without Add-Type'; Code = '[System.Windows.Forms.Application]::EnableVisualStyles()' }
        @{ Api = 'a generic type made by New-Object'; Code = '$l = New-Object System.Collections.Generic.List[System.Text.Json.JsonDocument]' }
        @{ Api = 'a read-only property set'; Code = '$s = [System.Text.StringBuilder]::new(); $s.MaxCapacity = 3' }
        @{ Api = 'a type the script''s own C# does not declare'; Code = "Add-Type -TypeDefinition 'namespace Kit { public static class A { } }'; [Kit.B]::Read()" }
        @{ Api = 'a nested type under its namespace''s name'; Code = "Add-Type -TypeDefinition 'namespace Kit { public static class A { struct Inner { } } }'; [Kit.Inner]" }
    ) {
        $syntax = ConvertTo-Syntax $Code
        $syntax.Errors | Should -BeNullOrEmpty
        Find-NetFxFault $syntax | Should -Not -BeNullOrEmpty
    }

    # The real script with one member swapped for one that 4.8 lacks: the check follows the script's
    # own variables, parameters and chains.
    It 'flag <Swapped> in native.ps1' -TestCases @(
        @{ Swapped = 'StandardOutputEncoding for StandardInputEncoding'; From = '$info.StandardErrorEncoding = $utf8'; To = '$info.StandardInputEncoding = $utf8' }
        @{ Swapped = 'a text box''s AutoSize for PlaceholderText'; From = '$box.AutoSize = $false'; To = '$box.PlaceholderText = ""' }
        @{ Swapped = 'the folder picker''s Description for UseDescriptionForTitle'; From = '$dialog.Description = '; To = '$dialog.UseDescriptionForTitle = ' }
        @{ Swapped = 'a task''s Wait(ms) for WaitAsync'; From = '$read.Wait(100)'; To = '$read.WaitAsync(100)' }
        @{ Swapped = 'File.Move with an overwrite flag'; From = '[System.IO.File]::Move($staged, $target)'; To = '[System.IO.File]::Move($staged, $target, $true)' }
        @{ Swapped = 'a string parameter''s Contains(char)'; From = 'foreach ($c in $Text.ToCharArray())'; To = '[void]$Text.Contains([char]34); foreach ($c in $Text.ToCharArray())' }
    ) {
        $code = [System.IO.File]::ReadAllText($UiScriptPath)
        $code.Contains($From) | Should -BeTrue
        $syntax = ConvertTo-Syntax ($code.Replace($From, $To))
        $syntax.Errors | Should -BeNullOrEmpty
        Find-NetFxFault $syntax | Should -Not -BeNullOrEmpty
    }

    It 'let through what 5.1 has' {
        $code = @'
$a = if ($b) { 1 } else { 2 }
$c = $a.Length; $d = $a[0]; $e = $a -replace 'x', 'y'
Get-Item x; if ($?) { Get-Item y }
[System.IO.File]::Move('a', 'b'); ConvertFrom-Json -InputObject $a
$f = "tab`there"
'@
        $syntax = ConvertTo-Syntax $code
        Find-NewSyntax $syntax | Should -BeNullOrEmpty
        Find-NewApi $syntax | Should -BeNullOrEmpty
        $net = @'
[string]$s = 'a'; [void]$s.Contains('b'); $s.Split([char]','); [System.IO.File]::Move('a', 'b')
$t = New-Object System.Text.UTF8Encoding($false, $true); $b = [System.Text.StringBuilder]::new(); [void]$b.Append('x').Append(1)
Add-Type -AssemblyName System.Drawing; $f = New-Object System.Drawing.Font('Segoe UI', 10); $z = New-Object System.Drawing.SizeF(96, 96)
$p = [System.Diagnostics.Process]::GetCurrentProcess(); $p.StartInfo.StandardOutputEncoding = $null; $n = $p.Id
Add-Type -TypeDefinition "using System;`nnamespace Kit.Leitura {`npublic static class Ambiente { struct B { } }`n}`npublic enum Solto { A }"
[Kit.Leitura.Ambiente]::Read(1); [Solto]::A
'@
        Find-NetFxFault (ConvertTo-Syntax $net) | Should -BeNullOrEmpty
    }
}
