# The .NET surface a script names, checked against the .NET Framework 4.8 that Windows PowerShell 5.1
# runs on. PowerShell 7 runs the tests on .NET 10, where members such as TextBox.PlaceholderText or a
# three-argument File.Move exist; on a player's PC the same line fails while the window is built.
#
# The reference assemblies (tools/install-netfx-ref) are read with MetadataLoadContext: nothing of
# them is loaded into this process's own runtime. Dot-source this file, then:
#   $api = New-NetFxApi                       # the reference set, once (a few seconds)
#   Find-NetFxApiFault $api $ast              # "what at line N" for each name 4.8 lacks
#
# What is checked: every type the script names ([T], casts, parameter types, New-Object T), every
# static member ([T]::M, with its number of arguments and the types of the arguments the script
# makes plain), constructors ([T]::new(...), New-Object T(...)), and the members of variables and
# expressions whose type the script makes plain: "[T]$x = ", "$x = New-Object T", "$x = [T]::new()",
# "$x = [T]...", typed parameters, constants, and the declared type of members and return values
# reached from those. A variable assigned differently typed values in one scope, or a collection
# (which PowerShell unrolls on assignment), is not followed.

# The assemblies Windows PowerShell 5.1 has loaded before the script's first line; the script's own
# Add-Type -AssemblyName lines add to them.
$NetFxDefaultAssemblies = 'mscorlib', 'System', 'System.Core', 'System.Xml', 'System.Numerics', 'System.Management',
'System.DirectoryServices', 'System.Configuration', 'System.Data'

# Members PowerShell gives every object.
$NetFxIntrinsicMembers = 'Count', 'Length', 'ForEach', 'Where', 'PSObject', 'PSTypeNames', 'psbase', 'psextended',
'psadapted'

function New-NetFxApi {
    param([string]$Cache = $env:QN_NETFX_REF)
    if ([string]::IsNullOrEmpty($Cache)) { throw 'QN_NETFX_REF names no reference assembly folder (tools/install-netfx-ref)' }
    $mlcPath = Join-Path $Cache 'mlc/System.Reflection.MetadataLoadContext.dll'
    if (-not ('System.Reflection.MetadataLoadContext' -as [type])) { Add-Type -Path $mlcPath }
    $paths = [string[]]@(Get-ChildItem -LiteralPath (Join-Path $Cache 'net48') -Filter *.dll | ForEach-Object FullName)
    $resolver = [System.Reflection.PathAssemblyResolver]::new($paths)
    $context = [System.Reflection.MetadataLoadContext]::new($resolver, 'mscorlib')
    $api = [pscustomobject]@{
        Context  = $context
        Types    = [System.Collections.Generic.Dictionary[string, object]]::new([System.StringComparer]::OrdinalIgnoreCase)
        Loaded   = [System.Collections.Generic.HashSet[string]]::new([System.StringComparer]::OrdinalIgnoreCase)
        Visible  = [System.Collections.Generic.HashSet[string]]::new([System.StringComparer]::OrdinalIgnoreCase)
        Numeric  = $null
        Members  = @{}
    }
    foreach ($name in $NetFxDefaultAssemblies) { Add-NetFxAssembly $api $name }
    $api.Numeric = @('Byte', 'SByte', 'Int16', 'UInt16', 'Int32', 'UInt32', 'Int64', 'UInt64', 'Single', 'Double', 'Decimal') |
        ForEach-Object { $api.Types["System.$_"] }
    $api
}

# Makes the public types of one reference assembly known by their full names, to the script being
# checked (Visible) and to later checks (Loaded).
function Add-NetFxAssembly {
    param($Api, [string]$Name)
    [void]$Api.Visible.Add($Name)
    if (-not $Api.Loaded.Add($Name)) { return }
    $assembly = $Api.Context.LoadFromAssemblyName($Name)
    foreach ($type in $assembly.GetTypes()) {
        if ($type.IsPublic -or $type.IsNestedPublic) { $Api.Types[$type.FullName] = $type }
    }
}

# The reference type a PowerShell type name stands for: $null for names that are PowerShell's own
# (its accelerators for its own types, [void], [ref]), 'missing' when 4.8 has no such type.
function Resolve-NetFxType {
    param($Api, $TypeName)
    if ($TypeName -is [System.Management.Automation.Language.ArrayTypeName]) {
        $element = Resolve-NetFxType $Api $TypeName.ElementType
        if ($element -is [string] -or $null -eq $element) { return $element }
        return $element.MakeArrayType()
    }
    if ($TypeName -is [System.Management.Automation.Language.GenericTypeName]) {
        $arguments = @($TypeName.GenericArguments | ForEach-Object { Resolve-NetFxType $Api $_ })
        $open = Resolve-NetFxTypeName $Api ($TypeName.TypeName.FullName + '`' + $arguments.Count)
        if ($open -is [string] -or $null -eq $open) { return $open }
        if (@($arguments | Where-Object { $_ -is [string] }).Count -gt 0) { return 'missing' }
        if (@($arguments | Where-Object { $null -eq $_ }).Count -gt 0) { return $null }
        return $open.MakeGenericType([type[]]$arguments)
    }
    Resolve-NetFxTypeName $Api $TypeName.FullName
}

function Resolve-NetFxTypeName {
    param($Api, [string]$Name)
    if ($Name -in 'void', 'System.Void', 'ref') { return $null }
    $accelerators = [psobject].Assembly.GetType('System.Management.Automation.TypeAccelerators')::Get
    foreach ($key in $accelerators.Keys) {
        if ($key -eq $Name) {
            $full = $accelerators[$key].FullName
            if ($full -like 'System.Management.Automation.*' -or $full -like 'Microsoft.PowerShell.*') { return $null }
            $Name = $full
            break
        }
    }
    if ($Name -like 'System.Management.Automation.*' -or $Name -like 'Microsoft.PowerShell.*') { return $null }
    foreach ($candidate in $Name, "System.$Name") {
        if ($Api.Types.ContainsKey($candidate) -and $Api.Visible.Contains($Api.Types[$candidate].Assembly.GetName().Name)) {
            return $Api.Types[$candidate]
        }
    }
    'missing'
}

function Test-NetFxEnumerable {
    param($Api, $Type)
    $Type.FullName -ne 'System.String' -and
    ($Type.IsArray -or $null -ne $Type.GetInterface('System.Collections.IEnumerable'))
}

# Whether PowerShell can pass a value of the argument type (null: not known) to the parameter
# without leaning on a conversion the script does not spell out.
function Test-NetFxArgument {
    param($Api, $Parameter, $Argument)
    if ($null -eq $Argument) { return $true }
    $type = $Parameter.ParameterType
    if ($type.IsByRef) { return $true }
    if ($type.FullName -eq 'System.Object' -or $type.IsAssignableFrom($Argument)) { return $true }
    $numericArgument = $Api.Numeric -contains $Argument
    if ($numericArgument -and $Api.Numeric -contains $type) { return $true }
    if ($type.IsEnum -and ($numericArgument -or $Argument.FullName -eq 'System.String')) { return $true }
    if ($type.FullName -eq 'System.Char' -and $Argument.FullName -eq 'System.String') { return $true }
    $false
}

# The methods (or constructors) among the candidates that take these arguments.
function Select-NetFxOverload {
    param($Api, $Candidates, [object[]]$ArgumentTypes)
    $count = $ArgumentTypes.Count
    foreach ($method in $Candidates) {
        $parameters = @($method.GetParameters())
        $params = $parameters.Count -gt 0 -and
        @($parameters[-1].GetCustomAttributesData() | Where-Object { $_.AttributeType.FullName -eq 'System.ParamArrayAttribute' }).Count -gt 0
        $required = @($parameters | Where-Object { -not $_.IsOptional }).Count
        if ($params) { $required = [Math]::Min($required, $parameters.Count - 1) }
        if ($count -lt $required -or ($count -gt $parameters.Count -and -not $params)) { continue }
        $fits = $true
        for ($i = 0; $i -lt $count -and $fits; $i++) {
            if ($i -ge $parameters.Count - 1 -and $params -and
                -not ($count -eq $parameters.Count -and (Test-NetFxArgument $Api $parameters[-1] $ArgumentTypes[$i]))) {
                $element = [pscustomobject]@{ ParameterType = $parameters[-1].ParameterType.GetElementType() }
                $fits = Test-NetFxArgument $Api $element $ArgumentTypes[$i]
            } else {
                $fits = Test-NetFxArgument $Api $parameters[$i] $ArgumentTypes[$i]
            }
        }
        if ($fits) { $method }
    }
}

# The public members of a type (inherited ones included) with this name, static or instance: the
# methods, or the properties, fields and events. Looked up once per type and name.
function Get-NetFxMembers {
    param($Api, $Type, [string]$Name, [bool]$Static, [bool]$Methods)
    $key = '{0}|{1}|{2}|{3}' -f $Type.AssemblyQualifiedName, $Name, $Static, $Methods
    if (-not $Api.Members.ContainsKey($key)) {
        $flags = [System.Reflection.BindingFlags]'Public, FlattenHierarchy'
        $flags = $flags -bor ([System.Reflection.BindingFlags]$(if ($Static) { 'Static' } else { 'Instance' }))
        $types = @($Type)
        if (-not $Static -and $Type.IsInterface) { $types += $Type.GetInterfaces() }
        $found = foreach ($t in $types) {
            foreach ($member in $t.GetMember($Name, $flags)) {
                if ($Methods) {
                    if ($member.MemberType -eq 'Method') { $member }
                } elseif ($member.MemberType -in 'Property', 'Field', 'Event') {
                    $member
                }
            }
        }
        $Api.Members[$key] = [object[]]@($found)
    }
    , $Api.Members[$key]
}

# The scope a variable use belongs to: the nearest enclosing script block (a function's body, an
# event handler's block or the script), named by its place in the file.
function Get-NetFxScope {
    param($Node)
    for ($up = $Node.Parent; $null -ne $up; $up = $up.Parent) {
        if ($up -is [System.Management.Automation.Language.ScriptBlockAst]) { return $up }
    }
    $null
}

function Get-NetFxScopeKey {
    param($Scope)
    '{0}-{1}' -f $Scope.Extent.StartOffset, $Scope.Extent.EndOffset
}

# A variable's name without its scope prefix; script: and global: variables live in the file's scope.
function Get-NetFxVariable {
    param($Variable, $Root)
    $path = $Variable.VariablePath
    $scope = if ($path.IsScript -or $path.IsGlobal) { $Root } else { Get-NetFxScope $Variable }
    $name = $path.UserPath -replace '^(script|global|local|private):', ''
    [pscustomobject]@{ Name = $name; Scope = $scope }
}

function Get-NetFxTypeText {
    param($Type)
    if ($null -eq $Type) { return '?' }
    $Type.FullName
}

function Find-NetFxApiFault {
    param($Api, $Ast)
    $Language = 'System.Management.Automation.Language'
    $state = [pscustomobject]@{
        Api       = $Api
        Root      = $Ast
        Variables = @{}   # "scope|name" -> type, or 'unknown'
        Findings  = [System.Collections.Generic.List[string]]::new()
        Checked   = 0
    }

    # What PowerShell has loaded at start, and what the script's Add-Type -AssemblyName lines add,
    # wherever they stand.
    $Api.Visible.Clear()
    foreach ($name in $NetFxDefaultAssemblies) { Add-NetFxAssembly $Api $name }
    foreach ($command in $Ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.CommandAst] -and $n.GetCommandName() -eq 'Add-Type' }, $true)) {
        $elements = $command.CommandElements
        for ($i = 1; $i -lt $elements.Count - 1; $i++) {
            if ($elements[$i] -is [System.Management.Automation.Language.CommandParameterAst] -and $elements[$i].ParameterName -eq 'AssemblyName' -and
                $elements[$i + 1] -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
                Add-NetFxAssembly $Api $elements[$i + 1].Value
            }
        }
    }

    # The types the script compiles itself (Add-Type -TypeDefinition with C# source): their names
    # are its own, and what they hold is checked by the C# compiler, not here.
    $own = [System.Collections.Generic.HashSet[string]]::new([System.StringComparer]::OrdinalIgnoreCase)
    foreach ($command in $Ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.CommandAst] -and $n.GetCommandName() -eq 'Add-Type' }, $true)) {
        foreach ($source in $command.CommandElements | Where-Object { $_ -is [System.Management.Automation.Language.StringConstantExpressionAst] }) {
            foreach ($name in Get-NetFxDeclaredTypes $source.Value) { [void]$own.Add($name) }
        }
    }

    # Variable types, from typed parameters and assignments; two passes so that a variable assigned
    # from another one typed later in the file is known.
    foreach ($pass in 1, 2) {
        $state.Variables = @{}
        foreach ($parameter in $Ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.ParameterAst] }, $true)) {
            $constraint = $parameter.Attributes | Where-Object { $_ -is [System.Management.Automation.Language.TypeConstraintAst] } | Select-Object -First 1
            $scope = Get-NetFxScope $parameter
            if ($parameter.Parent -is [System.Management.Automation.Language.FunctionDefinitionAst]) { $scope = $parameter.Parent.Body }
            $type = if ($constraint) { Resolve-NetFxType $Api $constraint.TypeName } else { $null }
            Set-NetFxVariable $state $scope $parameter.Name.VariablePath.UserPath $type
        }
        foreach ($assignment in $Ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.AssignmentStatementAst] }, $true)) {
            $left = $assignment.Left
            $declared = $null
            if ($left -is [System.Management.Automation.Language.ConvertExpressionAst]) {
                $declared = Resolve-NetFxType $Api $left.Type.TypeName
                $left = $left.Child
            }
            if ($left -isnot [System.Management.Automation.Language.VariableExpressionAst]) { continue }
            $variable = Get-NetFxVariable $left $Ast
            if ($assignment.Operator -ne 'Equals') { Set-NetFxVariable $state $variable.Scope $variable.Name $null; continue }
            if ($null -ne $declared -and $declared -isnot [string]) {
                Set-NetFxVariable $state $variable.Scope $variable.Name $declared
                continue
            }
            $right = $assignment.Right
            if ($right -is [System.Management.Automation.Language.CommandExpressionAst] -and
                $right.Expression -is [System.Management.Automation.Language.VariableExpressionAst] -and
                $right.Expression.VariablePath.UserPath -eq 'null') { continue }  # clearing keeps the type
            $type = Get-NetFxStatementType $state $right
            if ($null -ne $type -and (Test-NetFxEnumerable $Api $type)) { $type = $null }  # unrolled
            Set-NetFxVariable $state $variable.Scope $variable.Name $type
        }
    }

    # Every type named.
    foreach ($node in $Ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.TypeExpressionAst] -or $n -is [System.Management.Automation.Language.TypeConstraintAst] }, $true)) {
        $state.Checked++
        if ($own.Contains($node.TypeName.FullName)) { continue }
        if ((Resolve-NetFxType $Api $node.TypeName) -eq 'missing') {
            $state.Findings.Add("type $($node.TypeName.FullName) at line $($node.Extent.StartLineNumber)")
        }
    }
    foreach ($command in $Ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.CommandAst] -and $n.GetCommandName() -eq 'New-Object' }, $true)) {
        [void](Get-NetFxNewObjectType $state $command $true)
    }
    # Every member reached: static ones always, instance ones where the type is plain. Invoked
    # members are checked with their arguments, the others as properties, fields or events (an
    # assignment's target must be writable).
    foreach ($member in $Ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.MemberExpressionAst] }, $true)) {
        [void](Get-NetFxExpressionType $state $member $true)
    }
    $state
}

# The full names of the classes, structs, enums and interfaces a C# source declares at its top
# level or in a namespace block (nested types are reached through these).
function Get-NetFxDeclaredTypes {
    param([string]$Source)
    $namespace = ''
    $depth = 0
    $namespaceDepth = -1
    $pattern = '\bnamespace\s+([A-Za-z_][\w.]*)|\b(?:class|struct|enum|interface)\s+([A-Za-z_]\w*)|[{}]'
    foreach ($token in [regex]::Matches($Source, $pattern)) {
        if ($token.Value -eq '{') { $depth++; continue }
        if ($token.Value -eq '}') {
            $depth--
            if ($depth -eq $namespaceDepth) { $namespace = ''; $namespaceDepth = -1 }
            continue
        }
        if ($token.Groups[1].Success) { $namespace = $token.Groups[1].Value; $namespaceDepth = $depth; continue }
        $inside = if ($namespace) { $namespaceDepth + 1 } else { 0 }
        if ($depth -ne $inside) { continue }
        if ($namespace) { $namespace + '.' + $token.Groups[2].Value } else { $token.Groups[2].Value }
    }
}

function Set-NetFxVariable {
    param($State, $Scope, [string]$Name, $Type)
    if ($Type -is [string]) { $Type = $null }
    $key = (Get-NetFxScopeKey $Scope) + '|' + $Name.ToLowerInvariant()
    if (-not $State.Variables.ContainsKey($key)) {
        $State.Variables[$key] = if ($null -eq $Type) { 'unknown' } else { $Type }
    } elseif (-not [object]::ReferenceEquals($State.Variables[$key], $Type)) {
        # By reference: -ne would turn a type from the metadata context into a string to compare
        # it with 'unknown', which such a type refuses.
        $State.Variables[$key] = 'unknown'
    }
}

function Get-NetFxVariableType {
    param($State, $Variable)
    $path = $Variable.VariablePath.UserPath
    if ($path -eq 'true' -or $path -eq 'false') { return $State.Api.Types['System.Boolean'] }
    $found = Get-NetFxVariable $Variable $State.Root
    for ($scope = $found.Scope; $null -ne $scope; $scope = Get-NetFxScope $scope) {
        $key = (Get-NetFxScopeKey $scope) + '|' + $found.Name.ToLowerInvariant()
        if ($State.Variables.ContainsKey($key)) {
            $type = $State.Variables[$key]
            if ($type -is [string]) { return $null }
            return $type
        }
    }
    $null
}

# The type of a statement's value: an expression, or a pipeline of one New-Object.
function Get-NetFxStatementType {
    param($State, $Statement)
    if ($Statement -is [System.Management.Automation.Language.CommandExpressionAst]) {
        return Get-NetFxExpressionType $State $Statement.Expression $false
    }
    if ($Statement -is [System.Management.Automation.Language.PipelineAst] -and $Statement.PipelineElements.Count -eq 1) {
        return Get-NetFxStatementType $State $Statement.PipelineElements[0]
    }
    if ($Statement -is [System.Management.Automation.Language.CommandAst] -and $Statement.GetCommandName() -eq 'New-Object') {
        return Get-NetFxNewObjectType $State $Statement $false
    }
    $null
}

# The type New-Object makes; with Report, a missing type or constructor is a finding.
function Get-NetFxNewObjectType {
    param($State, $Command, [bool]$Report)
    $elements = @($Command.CommandElements | Select-Object -Skip 1)
    $typeName = $null
    $arguments = $null
    for ($i = 0; $i -lt $elements.Count; $i++) {
        $element = $elements[$i]
        if ($element -is [System.Management.Automation.Language.CommandParameterAst]) {
            switch -Regex ($element.ParameterName) {
                '^Com' { return $null }
                '^(Type|TypeName)$' { $i++; $typeName = $elements[$i].Value }
                '^(ArgumentList|Args)$' { $i++; $arguments = $elements[$i] }
                default { return $null }
            }
        } elseif ($null -eq $typeName -and $element -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $typeName = $element.Value
        } elseif ($null -eq $arguments) {
            $arguments = $element
        }
    }
    if ($null -eq $typeName) { return $null }
    # The name as PowerShell reads a type name ("List[string]" included).
    $tokens = $null
    $errors = $null
    $parsed = [System.Management.Automation.Language.Parser]::ParseInput("[$typeName]", [ref]$tokens, [ref]$errors)
    $expression = $parsed.Find({ param($n) $n -is [System.Management.Automation.Language.TypeExpressionAst] }, $true)
    $type = if ($errors.Count -eq 0 -and $null -ne $expression) { Resolve-NetFxType $State.Api $expression.TypeName } else { 'missing' }
    $line = $Command.Extent.StartLineNumber
    if ($type -eq 'missing') {
        if ($Report) { $State.Findings.Add("New-Object $typeName at line $line") }
        return $null
    }
    if ($null -eq $type) { return $null }
    $argumentAsts = @()
    if ($null -ne $arguments) {
        $inner = $arguments
        if ($inner -is [System.Management.Automation.Language.ParenExpressionAst] -and
            $inner.Pipeline -is [System.Management.Automation.Language.PipelineAst] -and $inner.Pipeline.PipelineElements.Count -eq 1 -and
            $inner.Pipeline.PipelineElements[0] -is [System.Management.Automation.Language.CommandExpressionAst]) {
            $inner = $inner.Pipeline.PipelineElements[0].Expression
        }
        $argumentAsts = if ($inner -is [System.Management.Automation.Language.ArrayLiteralAst]) { @($inner.Elements) } else { @($inner) }
    }
    if ($Report) {
        $State.Checked++
        Test-NetFxCall $State $type '.ctor' @($type.GetConstructors()) $argumentAsts $line ($argumentAsts.Count -eq 0 -and $type.IsValueType)
    }
    $type
}

# Adds a finding when no candidate takes the arguments.
function Test-NetFxCall {
    param($State, $Type, [string]$Name, $Candidates, $ArgumentAsts, [int]$Line, [bool]$Implicit = $false)
    if ($Implicit) { return }
    $argumentTypes = [object[]]@($ArgumentAsts | ForEach-Object { Get-NetFxExpressionType $State $_ $false })
    if ($ArgumentAsts.Count -eq 0) { $argumentTypes = [object[]]@() }
    $fitting = @(Select-NetFxOverload $State.Api $Candidates $argumentTypes)
    if ($fitting.Count -gt 0) { return }
    $what = if ($Name -eq '.ctor') { "$($Type.FullName) constructor" } else { "$($Type.FullName).$Name" }
    $shown = ($argumentTypes | ForEach-Object { Get-NetFxTypeText $_ }) -join ', '
    if ($Candidates.Count -eq 0) {
        $State.Findings.Add("$what at line $Line")
    } else {
        $State.Findings.Add("$what($shown) at line $Line")
    }
}

# The reference type of an expression's value, or $null when the script does not make it plain.
# With Report, the members it reaches are checked and what 4.8 lacks becomes a finding.
function Get-NetFxExpressionType {
    param($State, $Expression, [bool]$Report)
    $api = $State.Api
    switch ($Expression.GetType().Name) {
        'StringConstantExpressionAst' { return $api.Types['System.String'] }
        'ExpandableStringExpressionAst' { return $api.Types['System.String'] }
        'ConstantExpressionAst' {
            if ($null -eq $Expression.Value) { return $null }
            return $api.Types[$Expression.Value.GetType().FullName]
        }
        'VariableExpressionAst' { return Get-NetFxVariableType $State $Expression }
        'ParenExpressionAst' {
            $pipeline = $Expression.Pipeline
            if ($pipeline -is [System.Management.Automation.Language.PipelineAst] -and $pipeline.PipelineElements.Count -eq 1) {
                return Get-NetFxStatementType $State $pipeline.PipelineElements[0]
            }
            return $null
        }
        'ConvertExpressionAst' {
            $type = Resolve-NetFxType $api $Expression.Type.TypeName
            if ($type -is [string]) { return $null }
            return $type
        }
        { $_ -in 'MemberExpressionAst', 'InvokeMemberExpressionAst' } {
            return Get-NetFxMemberType $State $Expression $Report
        }
    }
    $null
}

function Get-NetFxMemberType {
    param($State, $Member, [bool]$Report)
    $api = $State.Api
    if ($Member.Member -isnot [System.Management.Automation.Language.StringConstantExpressionAst]) { return $null }
    $name = $Member.Member.Value
    $line = $Member.Extent.StartLineNumber
    $invoked = $Member -is [System.Management.Automation.Language.InvokeMemberExpressionAst]
    if ($Member.Static) {
        if ($Member.Expression -isnot [System.Management.Automation.Language.TypeExpressionAst]) { return $null }
        $type = Resolve-NetFxType $api $Member.Expression.TypeName
    } else {
        $type = Get-NetFxExpressionType $State $Member.Expression $false
    }
    if ($null -eq $type -or $type -is [string]) { return $null }
    $static = [bool]$Member.Static
    if ($Report) { $State.Checked++ }

    if ($invoked) {
        $arguments = @($Member.Arguments | Where-Object { $null -ne $_ })
        if ($static -and $name -eq 'new') {
            if ($Report) { Test-NetFxCall $State $type '.ctor' @($type.GetConstructors()) $arguments $line ($arguments.Count -eq 0 -and $type.IsValueType) }
            return $type
        }
        $candidates = Get-NetFxMembers $api $type $name $static $true
        if ($candidates.Count -eq 0 -and -not $static -and ($name -in $NetFxIntrinsicMembers -or (Test-NetFxEnumerable $api $type))) {
            return $null  # PowerShell's own member, or member enumeration over the items
        }
        if ($Report) { Test-NetFxCall $State $type $name $candidates $arguments $line }
        $argumentTypes = [object[]]@($arguments | ForEach-Object { Get-NetFxExpressionType $State $_ $false })
        if ($arguments.Count -eq 0) { $argumentTypes = [object[]]@() }
        $returns = @(Select-NetFxOverload $api $candidates $argumentTypes | ForEach-Object { $_.ReturnType } | Select-Object -Unique)
        if ($returns.Count -eq 1 -and $returns[0].FullName -ne 'System.Void') { return $returns[0] }
        return $null
    }

    $values = Get-NetFxMembers $api $type $name $static $false
    $value = if ($values.Count -gt 0) { $values[0] } else { $null }
    if ($null -eq $value) {
        if ($static -and (Get-NetFxMembers $api $type $name $true $true).Count -gt 0) { return $null }  # a method group
        if (-not $static -and ($name -in $NetFxIntrinsicMembers -or (Test-NetFxEnumerable $api $type) -or
                (Get-NetFxMembers $api $type $name $false $true).Count -gt 0)) { return $null }
        if ($Report) {
            $kind = if ($static) { '::' } else { '.' }
            $State.Findings.Add("$($type.FullName)$kind$name at line $line")
        }
        return $null
    }
    if ($Report -and $value.MemberType -eq 'Property' -and $Member.Parent -is [System.Management.Automation.Language.AssignmentStatementAst] -and
        $Member.Parent.Left -eq $Member -and ($null -eq $value.SetMethod -or -not $value.SetMethod.IsPublic)) {
        $State.Findings.Add("$($type.FullName).$name is read-only at line $line")
    }
    switch ($value.MemberType) {
        'Property' { return $value.PropertyType }
        'Field' { return $value.FieldType }
    }
    $null
}
