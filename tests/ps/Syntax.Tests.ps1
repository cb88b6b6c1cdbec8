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

    # Commands, parameters, argument values and .NET members that only PowerShell 6+ or .NET Core
    # have; a sample of the ones that slip in most easily.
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
    $NewMembers = 'System.IO.Path::Join', 'System.IO.Path::GetRelativePath', 'System.IO.Path::TrimEndingDirectorySeparator',
    'System.IO.Path::EndsInDirectorySeparator', 'System.Convert::ToHexString', 'System.IO.File::ReadAllTextAsync',
    'System.IO.File::WriteAllTextAsync', 'System.IO.File::ReadAllBytesAsync', 'System.IO.File::SetUnixFileMode',
    'System.IO.Directory::CreateSymbolicLink', 'System.IO.File::CreateSymbolicLink', 'System.OperatingSystem::IsWindows'
    $NewTypes = '^System\.Text\.Json', '^System\.Buffers', '^System\.Formats\.', '^System\.Threading\.Channels'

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
        foreach ($call in $Syntax.Ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.MemberExpressionAst] -and $n.Static }, $true)) {
            $type = $call.Expression.TypeName.FullName -replace '^(System\.)?', 'System.'
            $member = "${type}::$($call.Member.Value)"
            if ($member -in $NewMembers) { $found.Add("$member at line $($call.Extent.StartLineNumber)") }
            # File.Move with an overwrite flag is .NET Core 3 and later.
            if ($member -eq 'System.IO.File::Move' -and @($call.Arguments).Count -gt 2) {
                $found.Add("$member with overwrite at line $($call.Extent.StartLineNumber)")
            }
        }
        foreach ($type in $Syntax.Ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.TypeExpressionAst] -or $n -is [System.Management.Automation.Language.TypeConstraintAst] }, $true)) {
            foreach ($pattern in $NewTypes) {
                if ($type.TypeName.FullName -match $pattern) { $found.Add("$($type.TypeName.FullName) at line $($type.Extent.StartLineNumber)") }
            }
        }
        foreach ($new in $Syntax.Ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.CommandAst] -and $n.GetCommandName() -eq 'New-Object' }, $true)) {
            foreach ($element in $new.CommandElements) {
                if ($element -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
                    foreach ($pattern in $NewTypes) {
                        if ($element.Value -match $pattern) { $found.Add("New-Object $($element.Value) at line $($new.Extent.StartLineNumber)") }
                    }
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

    It 'uses no command, parameter or .NET member that only PowerShell 6 or .NET Core have' {
        Find-NewApi $Ui | Should -BeNullOrEmpty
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
        @{ Api = 'a .NET Core member'; Code = '[System.IO.Path]::Join("a", "b")' }
        @{ Api = 'a .NET Core member under a short type name'; Code = '[IO.Path]::GetRelativePath("a", "b")' }
        @{ Api = 'File.Move with overwrite'; Code = '[System.IO.File]::Move("a", "b", $true)' }
        @{ Api = 'a .NET Core type'; Code = '[System.Text.Json.JsonSerializer]::Serialize($a)' }
    ) {
        Find-NewApi (ConvertTo-Syntax $Code) | Should -Not -BeNullOrEmpty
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
    }
}
