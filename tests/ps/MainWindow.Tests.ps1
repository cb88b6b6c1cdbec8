# The main window's logic without a window: the request each backend child receives, the busy
# state, and what the window shows for the child's answer, against the real native backend child,
# response lines in the backend's own format, and stand-in children for what the product never does.

BeforeAll {
    . $PSScriptRoot/UiScript.ps1
    . (Get-UiFunctions)

    # The main window as the functions see it, idle and as built.
    function Reset-MainWindow {
        $script:game = New-FakeControl
        $script:archive = New-FakeControl
        $script:user = New-FakeControl 'QuenlorDev'
        $script:confirm = New-FakeControl
        $script:build = New-FakeControl 'Build: aguardando detecção'
        $script:output = New-FakeControl
        $script:progress = New-FakeControl
        $script:adminBtn = New-FakeControl
        $others = 1..9 | ForEach-Object { New-FakeControl }
        $script:fields = @($script:game, $script:archive, $script:user)
        $script:controls = @($script:confirm) + $others + @($script:adminBtn)
        $script:busyText = ''
        $script:isAdmin = $false
        $script:timer = New-FakeTimer
        $script:busy = $false
        $script:worker = $null
        $script:exe = $QnProduct
        $script:backendLimit = 600
    }

    # What the user typed and ticked.
    function Set-Inputs {
        param([string]$GameText, [string]$ArchiveText, [string]$UserText, [bool]$Confirmed)
        $script:game.Text = $GameText
        $script:archive.Text = $ArchiveText
        $script:user.Text = $UserText
        $script:confirm.Checked = $Confirmed
    }

    # What the timer does every 150 ms, until the answer has been shown.
    function Wait-Backend {
        $deadline = [DateTime]::UtcNow.AddSeconds(30)
        while ($null -ne $script:worker) {
            if ([DateTime]::UtcNow -gt $deadline) { throw 'the backend child did not end' }
            Start-Sleep -Milliseconds 50
            Complete-Backend
        }
    }

    # A response line written by the backend's own response format.
    function Get-ResponseLine {
        param([string[]]$Arguments)
        Invoke-Native $QnResponse $Arguments
    }

    # A stand-in child that keeps its input in request.bin and its arguments in args.txt, then
    # answers with the given line.
    function New-EchoChild {
        param([string]$Folder, [string]$Answer = '{"message":"ok","error":false}')
        New-StandIn $Folder 'echo-child' @"
printf '%s\n' "`$*" > '$Folder/args.txt'
cat > '$Folder/request.bin'
printf '%s\n' '$Answer'
"@
    }

    $Strict = New-Object System.Text.UTF8Encoding($false, $true)
}

Describe 'The request of every action' {
    BeforeEach {
        Reset-MainWindow
        Mock Show-Error {}
        Mock Write-Log {}
    }

    It 'reaches the child as compact UTF-8 JSON with the four inputs as typed (<Case>)' -TestCases @(
        @{ Case = 'accented paths and blanks around them'; GameText = ' C:\Users\João\Jogos\The Witcher 3 '
            ArchiveText = 'C:\Users\João\Downloads\Witcher Online 4.2.zip'; UserText = 'QuenlorDev'; Confirmed = $true
        }
        @{ Case = 'quotes, backslashes and control characters'; GameText = 'a"b\c\\d'; ArchiveText = "tab`tand`r`nline"
            UserText = "bell`a"; Confirmed = $false
        }
        @{ Case = 'empty texts and a letter beyond the basic plane'; GameText = ''; ArchiveText = ''; UserText = "Ñandú `u{1F43A}"; Confirmed = $false }
    ) {
        # (Test case names must not be those of the window's controls, which the functions look up.)
        $folder = New-TestFolder
        $script:exe = New-EchoChild $folder
        Set-Inputs $GameText $ArchiveText $UserText $Confirmed

        Start-Backend 'verify'
        Wait-Backend

        (Get-Content -Raw "$folder/args.txt").Trim() | Should -BeExactly '--backend verify'
        $bytes = [System.IO.File]::ReadAllBytes("$folder/request.bin")
        ($bytes.Length -ge 3 -and $bytes[0] -eq 0xEF -and $bytes[1] -eq 0xBB -and $bytes[2] -eq 0xBF) | Should -BeFalse
        $text = $Strict.GetString($bytes)  # throws on anything but UTF-8
        ($text -replace '"(?:\\.|[^"\\])*"', '""') | Should -Not -Match '\s'
        $text | Should -Not -Match '[\x00-\x1F]'  # JSON allows no raw control characters, even in strings
        $request = ConvertFrom-Json -InputObject $text
        @($request.PSObject.Properties.Name | Sort-Object) | Should -Be @('archive', 'confirm', 'game', 'user')
        $request.game | Should -BeExactly $GameText
        $request.archive | Should -BeExactly $ArchiveText
        $request.user | Should -BeExactly $UserText
        $request.confirm | Should -BeOfType [bool]
        $request.confirm | Should -Be $Confirmed
        $script:output.Text | Should -BeExactly 'ok'
    }

    It 'is decoded by the real backend child (<Case>)' -TestCases @(
        @{ Case = 'accented paths and blanks around them'; GameText = ' C:\Users\João\Jogos\The Witcher 3 '; UserText = 'QuenlorDev'; Confirmed = $true }
        @{ Case = 'quotes, backslashes and control characters'; GameText = "a`"b\c`r`n"; UserText = "bell`a"; Confirmed = $false }
        @{ Case = 'a letter beyond the basic plane'; GameText = ''; UserText = "Ñandú `u{1F43A}"; Confirmed = $false }
    ) {
        # An action word the child does not know: it still reads and decodes the whole request
        # first, and answers "Operação desconhecida" only when that succeeded.
        Set-Inputs $GameText $GameText $UserText $Confirmed

        Start-Backend 'acao-de-teste'
        Wait-Backend

        $script:output.Text | Should -BeExactly 'Operação desconhecida'
    }

    It 'tells a well-formed request from a malformed one, so the decoding test above can fail' {
        $cases = @(
            @{ Request = '{"game":"C:\\Jogos","archive":"","user":"João","confirm":true}'; Answer = 'Operação desconhecida' }
            @{ Request = '{"game":"C:\Jogos","archive":"","user":"João","confirm":true}'; Answer = 'Pedido inválido*' }
            @{ Request = '{"game":"","archive":"","user":"","confirm":"true"}'; Answer = 'Pedido inválido*' }
            @{ Request = "{`"game`":`"a`tb`"}"; Answer = 'Pedido inválido*' }
        )
        foreach ($case in $cases) {
            $child = Start-BackendProcess -Exe $QnProduct -Action 'acao-de-teste' -Request $case.Request
            $child.Process.WaitForExit()
            $answer = ConvertFrom-Json -InputObject $child.Output.GetAwaiter().GetResult()
            $answer.message | Should -BeLike $case.Answer -Because $case.Request
        }
        # Bytes that are not UTF-8 (João in the ANSI code page) are refused too.
        $latin1 = [System.Text.Encoding]::Latin1.GetBytes('{"user":"João"}')
        (ConvertFrom-Json (Invoke-Native $QnProduct @('--backend', 'acao-de-teste') $latin1)).message | Should -BeLike 'Pedido inválido*'
    }
}

Describe 'Start-Backend and the timer''s tick' {
    BeforeEach {
        Reset-MainWindow
        Mock Show-Error {}
        Mock Write-Log {}
    }

    It 'shows a busy child''s answer although the request could not be written to it' {
        $holder = Start-LockHolder @($QnOperationLock)
        try {
            # More than any pipe holds: a child that never reads makes the write fail for certain.
            $script:user.Text = 'x' * 300000
            Start-Backend 'detect'
            $script:busy | Should -BeTrue
            $script:timer.Running | Should -BeTrue
            Wait-Backend
        } finally {
            Stop-LockHolder $holder
        }
        Should -Invoke Write-Log -ParameterFilter { $Line -like 'UI: backend request not delivered: *' } -Times 1 -Exactly
        $script:output.Text | Should -BeExactly 'Outra operação está em execução.'
        Should -Invoke Show-Error -ParameterFilter { $Message -eq 'Outra operação está em execução.' } -Times 1 -Exactly
        $script:busy | Should -BeFalse
        $script:timer.Running | Should -BeFalse
    }

    It 'shows the decoder''s answer when the child stopped reading a request past 16 KiB' {
        $script:game.Text = 'C:\' + ('é' * 100000)
        Start-Backend 'detect'
        Wait-Backend
        $script:output.Text | Should -BeLike 'Pedido inválido*'
        Should -Invoke Show-Error -Times 1 -Exactly
    }

    It 'does nothing while a child runs' {
        $script:busy = $true
        $script:output.Text = 'Instalando o cliente…'
        Start-Backend 'detect'
        $script:worker | Should -BeNullOrEmpty
        $script:timer.Starts | Should -Be 0
        $script:output.Text | Should -BeExactly 'Instalando o cliente…'
    }

    It 'says in the output box that nothing started, after <Pauses> pauses, when <Case>' -TestCases @(
        @{ Case = 'the program is not there'; Setup = 'missing'; Pauses = 0; Code = 2 }
        @{ Case = 'the program stays refused'; Setup = 'refused'; Pauses = 2; Code = 13 }
    ) {
        # A program without the right to run stands in for one a scanner holds: the start is refused
        # with an error that waiting may clear, unlike a program that is not there.
        $folder = New-TestFolder
        $script:exe = Join-Path $folder 'QUENLOR-Launcher'
        if ($Setup -eq 'refused') {
            [System.IO.File]::WriteAllText($script:exe, "#!/bin/sh`n")
            & chmod 644 $script:exe
        }
        Mock Start-Sleep {} -ParameterFilter { $Milliseconds -ge 500 }

        Start-Backend 'detect'

        $system = (New-Object System.ComponentModel.Win32Exception ([int]$Code)).Message
        $expected = 'Não foi possível iniciar a operação (Detectar arquivos): ' + $system + ' Nenhum arquivo foi alterado.'
        $script:output.Text | Should -BeExactly $expected
        Should -Invoke Show-Error -Times 1 -Exactly -ParameterFilter { $Message -eq $expected }
        Should -Invoke Start-Sleep -Times $Pauses -Exactly -ParameterFilter { $Milliseconds -ge 500 }
        $script:timer.Starts | Should -Be 0
        $script:busy | Should -BeFalse
        $script:worker | Should -BeNullOrEmpty
        $script:controls | ForEach-Object { $_.Enabled | Should -BeTrue }
    }

    It 'starts the child on a later try once the refusal has passed, and shows its answer' {
        $line = Get-ResponseLine @('--message', 'Instalação encontrada.', '--status', 'installed')
        $script:exe = New-EchoChild (New-TestFolder) $line.Trim()
        & chmod 644 $script:exe
        # The first pause is where the scanner lets go of the program.
        Mock Start-Sleep { & chmod 755 $script:exe } -ParameterFilter { $Milliseconds -ge 500 }

        Start-Backend 'detect'
        Wait-Backend

        Should -Invoke Start-Sleep -Times 1 -Exactly -ParameterFilter { $Milliseconds -eq 500 }
        Should -Invoke Write-Log -Times 1 -Exactly -ParameterFilter { $Line -like 'UI: start of * failed (13); trying again' }
        $script:output.Text | Should -BeExactly 'Instalação encontrada. | Estado: instalado'
        Should -Invoke Show-Error -Times 0 -Exactly
    }

    It 'fills game, archive and build from the answer' {
        $line = Get-ResponseLine @('--message', 'Instalação encontrada.', '--game', 'D:\Jogos\The Witcher 3',
            '--archive', 'C:\Users\João\Downloads\Witcher Online 4.2.zip', '--build', '4.04', '--status', 'installed')
        $script:exe = New-EchoChild (New-TestFolder) $line.Trim()
        Start-Backend 'detect'
        Wait-Backend
        $script:game.Text | Should -BeExactly 'D:\Jogos\The Witcher 3'
        $script:archive.Text | Should -BeExactly 'C:\Users\João\Downloads\Witcher Online 4.2.zip'
        $script:build.Text | Should -BeExactly 'Build DX12: 4.04'
        $script:output.Text | Should -BeExactly 'Instalação encontrada. | Estado: instalado'
        Should -Invoke Show-Error -Times 0 -Exactly
    }

    It 'keeps what the user typed and the build label when the answer leaves them out' {
        $script:game.Text = 'E:\Steam\The Witcher 3'
        $script:archive.Text = 'E:\wo.zip'
        $script:build.Text = 'Build DX12: 4.04'
        $line = Get-ResponseLine @('--message', 'Jogo não encontrado.', '--error')
        $script:exe = New-EchoChild (New-TestFolder) $line.Trim()
        Start-Backend 'inspect'
        Wait-Backend
        $script:game.Text | Should -BeExactly 'E:\Steam\The Witcher 3'
        $script:archive.Text | Should -BeExactly 'E:\wo.zip'
        $script:build.Text | Should -BeExactly 'Build DX12: 4.04'
        Should -Invoke Show-Error -ParameterFilter { $Message -eq 'Jogo não encontrado.' } -Times 1 -Exactly
    }

    It 'reports a child that wrote nothing with its error text' {
        $folder = New-TestFolder
        $script:exe = New-StandIn $folder 'silent-child' "cat > /dev/null; printf 'sem manifesto: João\n' >&2"
        Start-Backend 'detect'
        Wait-Backend
        $expected = "Falha no processo auxiliar. sem manifesto: João`n"
        $script:output.Text | Should -BeExactly $expected
        Should -Invoke Show-Error -ParameterFilter { $Message -eq $expected } -Times 1 -Exactly
        $script:busy | Should -BeFalse
    }

    It 'reports an answer that is not JSON with the JSON reader''s message' {
        $script:exe = New-EchoChild (New-TestFolder) 'isto não é JSON'
        Start-Backend 'detect'
        Wait-Backend
        # The JSON reader's English message goes to the run log, never to the player.
        $script:output.Text | Should -BeExactly 'Resposta ilegível do processo auxiliar. Use Verificar arquivos para conferir o cliente.'
        Should -Invoke Show-Error -ParameterFilter { $Message -eq $script:output.Text } -Times 1 -Exactly
        Should -Invoke Write-Log -ParameterFilter { $Line -like 'UI: backend answer not JSON: ?*' } -Times 1 -Exactly
        $script:busy | Should -BeFalse
    }
}

Describe 'A backend child that never answers' {
    BeforeEach {
        Reset-MainWindow
        Mock Show-Error {}
        Mock Write-Log {}
    }

    It 'is ended after the limit, the player is told what puts things right, and the window is free again' {
        $folder = New-TestFolder
        $script:exe = New-StandIn $folder 'stuck-child' "cat > /dev/null; exec sleep 600"
        $script:backendLimit = 2
        Start-Backend 'install'
        $id = $script:worker.Process.Id
        Complete-Backend
        $script:worker | Should -Not -BeNullOrEmpty -Because 'the limit has not passed yet'
        $script:busy | Should -BeTrue
        Wait-Backend
        $expected = 'A operação não respondeu em 2 segundos e foi encerrada. Use Verificar arquivos para conferir o ' +
            'cliente ou Reverter cliente para desfazer a instalação.'
        $script:output.Text | Should -BeExactly $expected
        Should -Invoke Show-Error -ParameterFilter { $Message -eq $expected } -Times 1 -Exactly
        Should -Invoke Write-Log -ParameterFilter { $Line -eq 'UI: backend silent for 2 s; ending it' } -Times 1 -Exactly
        $script:busy | Should -BeFalse
        $script:timer.Running | Should -BeFalse
        $script:controls | ForEach-Object { $_.Enabled | Should -BeTrue }
        Get-Process -Id $id -ErrorAction SilentlyContinue | Should -BeNullOrEmpty
    }

    It 'is told in minutes for the real limit: <Seconds> s' -TestCases @(
        @{ Seconds = 600; Span = '10 minutos' }
        @{ Seconds = 60; Span = '1 minuto' }
        @{ Seconds = 45; Span = '45 segundos' }
    ) {
        Get-SilenceMessage $Seconds 'install' | Should -BeLike ('A operação não respondeu em ' + $Span + ' e foi encerrada. *')
    }

    # Only install and rollback change files: the others are not told to undo an installation.
    It 'names the next step that fits the ended <Action>' -TestCases @(
        @{ Action = 'install'; Next = 'Use Verificar arquivos para conferir o cliente ou Reverter cliente para desfazer a instalação.' }
        @{ Action = 'rollback'; Next = 'Use Verificar arquivos para conferir o cliente ou Reverter cliente para desfazer a instalação.' }
        @{ Action = 'detect'; Next = 'Nada foi alterado. Confira as pastas e use Detectar arquivos de novo.' }
        @{ Action = 'verify'; Next = 'Nada foi alterado. Use Verificar arquivos de novo.' }
        @{ Action = 'play'; Next = 'Nenhum arquivo foi alterado. Se o jogo não abriu, use Jogar pela Steam de novo.' }
    ) {
        Get-SilenceMessage 600 $Action | Should -BeExactly ('A operação não respondeu em 10 minutos e foi encerrada. ' + $Next)
    }

    It 'takes the limit from QN_BACKEND_LIMIT only when it is a positive number (<Value>)' -TestCases @(
        @{ Value = $null; Limit = 600 }
        @{ Value = '45'; Limit = 45 }
        @{ Value = '0'; Limit = 600 }
        @{ Value = '-5'; Limit = 600 }
        @{ Value = 'dez'; Limit = 600 }
    ) {
        $saved = $env:QN_BACKEND_LIMIT
        try {
            $env:QN_BACKEND_LIMIT = $Value
            Get-BackendLimit | Should -Be $Limit
        } finally {
            $env:QN_BACKEND_LIMIT = $saved
        }
    }
}

Describe 'What the window shows for an answer' {
    It 'shows the busy answer of a real child' {
        $holder = Start-LockHolder @($QnOperationLock)
        try {
            $line = Invoke-Native $QnProduct @('--backend', 'detect')
        } finally {
            Stop-LockHolder $holder
        }
        $view = Get-BackendView (Read-BackendResponse -Output $line -ErrorText '')
        $view.Text | Should -BeExactly 'Outra operação está em execução.'
        $view.Message | Should -BeExactly 'Outra operação está em execução.'
        $view.Error | Should -BeTrue
        $view.Game | Should -BeNullOrEmpty
        $view.Archive | Should -BeNullOrEmpty
        $view.Build | Should -BeNullOrEmpty
    }

    It 'shows the real child''s error for <Case>' -TestCases @(
        @{ Case = 'an empty request'; Action = 'detect'; Request = ''; Message = 'Pedido inválido*' }
        @{ Case = 'a request that is not JSON'; Action = 'detect'; Request = '{"game":'; Message = 'Pedido inválido*' }
        @{ Case = 'an unknown action'; Action = 'Detect'; Request = '{}'; Message = 'Operação desconhecida' }
    ) {
        $line = Invoke-Native $QnProduct @('--backend', $Action) ([System.Text.Encoding]::UTF8.GetBytes($Request))
        $view = Get-BackendView (Read-BackendResponse -Output $line -ErrorText '')
        $view.Text | Should -BeLike $Message
        $view.Text | Should -BeExactly $view.Message
        $view.Error | Should -BeTrue
    }

    It 'composes <Case>' -TestCases @(
        @{ Case = 'status and missing files'
            Arguments = @('--message', 'Verificação concluída.', '--status', 'installed', '--count', '76', '--missing', 'bin/a.dll', '--missing', 'bin/b.dll')
            Text = "Verificação concluída. | Estado: instalado`r`nAusentes: bin/a.dll, bin/b.dll"; IsError = $false
        }
        @{ Case = 'missing and changed files'
            Arguments = @('--message', 'Arquivos alterados.', '--status', 'installed', '--missing', 'x', '--changed', 'bin/c.xml', '--changed', 'ç.txt')
            Text = "Arquivos alterados. | Estado: instalado`r`nAusentes: x`r`nAlterados: bin/c.xml, ç.txt"; IsError = $false
        }
        @{ Case = 'changed files alone'
            Arguments = @('--message', 'Reversão parcial.', '--changed', 'bin/c.xml')
            Text = "Reversão parcial.`r`nAlterados: bin/c.xml"; IsError = $false
        }
        @{ Case = 'an error with status and lists'
            Arguments = @('--message', 'Instalação interrompida.', '--status', 'installing', '--changed', 'bin/c.xml', '--error')
            Text = "Instalação interrompida. | Estado: instalação incompleta`r`nAlterados: bin/c.xml"; IsError = $true
        }
        @{ Case = 'a count, which is not shown'
            Arguments = @('--message', 'Cliente instalado.', '--count', '76')
            Text = 'Cliente instalado.'; IsError = $false
        }
        @{ Case = 'a partial rollback, with the next step under the kept files'
            Arguments = @('--message', '70 removidos; 1 arquivos alterados/inacessíveis preservados.', '--status', 'rollback-partial', '--changed', 'bin/c.xml')
            Text = "70 removidos; 1 arquivos alterados/inacessíveis preservados. | Estado: reversão parcial`r`nAlterados: bin/c.xml`r`n" +
                'Próximo passo: os arquivos preservados continuam na pasta do jogo (mudaram depois da instalação ou não ' +
                'puderam ser removidos). Restaure-os ou apague-os manualmente, guardando uma cópia do que for seu, e use ' +
                'Reverter cliente de novo.'
            IsError = $false
        }
        @{ Case = 'another folder than the registered one, which is named'
            Arguments = @('--message', 'Pasta diferente da instalação registrada.', '--registered', 'D:\Jogos & Cia\The Witcher 3', '--error')
            Text = "Pasta diferente da instalação registrada.`r`nPasta registrada: D:\Jogos & Cia\The Witcher 3. " +
                'Escolha-a em Pasta do The Witcher 3 para verificar ou reverter a instalação.'
            IsError = $true
        }
    ) {
        $line = Get-ResponseLine $Arguments
        $view = Get-BackendView (Read-BackendResponse -Output $line -ErrorText '')
        $view.Text | Should -BeExactly $Text
        $view.Error | Should -Be $IsError
        $view.Message | Should -BeExactly $Arguments[1]
    }

    It 'fails with "Falha no processo auxiliar. " and the error text for <Case>' -TestCases @(
        @{ Case = 'no output'; Output = '' }
        @{ Case = 'a bare line end'; Output = "`n" }
    ) {
        { Read-BackendResponse -Output $Output -ErrorText 'erro: João' } | Should -Throw -PassThru |
            ForEach-Object { $_.Exception.Message } | Should -BeExactly 'Falha no processo auxiliar. erro: João'
    }
}

Describe 'The next step after a dead end' {
    It 'sends <Action> of a folder without an installation to "Instalar cliente" only when it has nothing more to say (<Case>)' -TestCases @(
        @{ Case = 'verify'; Action = 'verify'; Arguments = @('--message', 'Pasta do jogo localizada.', '--status', 'not-installed'); Next = $true }
        @{ Case = 'a folder chosen'; Action = 'inspect'; Arguments = @('--message', 'Pasta do jogo localizada.', '--status', 'not-installed'); Next = $true }
        @{ Case = 'the first detect'; Action = 'detect'; Arguments = @('--message', 'Pasta do jogo localizada.', '--status', 'not-installed'); Next = $false }
        @{ Case = 'an installation'; Action = 'verify'; Arguments = @('--message', '76 arquivos registrados; 0 ausentes, 0 alterados.', '--status', 'installed'); Next = $false }
        @{ Case = 'another folder registered'; Action = 'verify'; Arguments = @('--message', 'Há uma instalação gerenciada em outra pasta.', '--status', 'not-installed', '--registered', 'D:\J', '--error'); Next = $false }
    ) {
        $view = Get-BackendView (Read-BackendResponse -Output (Get-ResponseLine $Arguments) -ErrorText '') $Action
        $line = 'Próximo passo: nenhuma instalação registrada nesta pasta. Use Instalar cliente.'
        (@($view.Text -split "`r`n") -contains $line) | Should -Be $Next
    }
}

Describe 'The player''s words for the protocol''s' {
    BeforeEach {
        Reset-MainWindow
        Mock Show-Error {}
        Mock Write-Log {}
    }

    It 'shows the status <Word> as "<Shown>", the response keeping the protocol''s word' -TestCases @(
        @{ Word = 'installed'; Shown = 'instalado' }
        @{ Word = 'not-installed'; Shown = 'não instalado' }
        @{ Word = 'installing'; Shown = 'instalação incompleta' }
        @{ Word = 'rollback-partial'; Shown = 'reversão parcial' }
        @{ Word = 'Installed'; Shown = 'não reconhecido' }
        @{ Word = 'uninstalled'; Shown = 'não reconhecido' }
    ) {
        $line = Get-ResponseLine @('--message', 'Pronto.', '--status', $Word)
        (ConvertFrom-Json -InputObject $line).status | Should -BeExactly $Word
        $view = Get-BackendView (Read-BackendResponse -Output $line -ErrorText '')
        ($view.Text -split "`r`n")[0] | Should -BeExactly ('Pronto. | Estado: ' + $Shown)
    }

    It 'has a word for every status the journal can hold' {
        # The backend's own list: a status added there without a word here would show the fallback.
        $journal = Get-Content -Raw (Join-Path $PSScriptRoot '../../src/install/journal.h')
        $statuses = @([regex]::Matches($journal, 'kStatus\w+ = "([^"]+)"') | ForEach-Object { $_.Groups[1].Value })
        $statuses.Count | Should -BeGreaterThan 0
        foreach ($word in $statuses) { Get-PlayerWord Status $word | Should -Not -BeExactly 'não reconhecido' -Because $word }
    }

    It 'shows "<Wait>" while <Action> runs and names it "<Name>" when it cannot start' -TestCases @(
        @{ Action = 'detect'; Wait = 'Detectando…'; Name = 'Detectar arquivos' }
        @{ Action = 'inspect'; Wait = 'Conferindo a pasta do jogo…'; Name = 'Conferir a pasta do jogo' }
        @{ Action = 'install'; Wait = 'Instalando o cliente…'; Name = 'Instalar cliente' }
        @{ Action = 'verify'; Wait = 'Verificando arquivos…'; Name = 'Verificar arquivos' }
        @{ Action = 'rollback'; Wait = 'Revertendo…'; Name = 'Reverter cliente' }
        @{ Action = 'play'; Wait = 'Abrindo pela Steam…'; Name = 'Jogar pela Steam' }
        @{ Action = 'uninstall'; Wait = 'Executando a operação…'; Name = 'operação' }
    ) {
        $script:exe = New-EchoChild (New-TestFolder)
        Start-Backend $Action
        $script:output.Text | Should -BeExactly $Wait
        Wait-Backend
        $script:output.Text | Should -BeExactly 'ok'

        $script:exe = Join-Path (New-TestFolder) 'QUENLOR-Launcher'
        Start-Backend $Action
        $script:output.Text | Should -BeLike ('Não foi possível iniciar a operação (' + $Name + '): *')
        $script:output.Text | Should -Not -Match ('\(' + $Action + '\)')
    }

    It 'has a wait text and a name for every action of the backend' {
        $backend = Get-Content -Raw (Join-Path $PSScriptRoot '../../src/backend/backend.cpp')
        $actions = @([regex]::Matches($backend, '\{"(\w+)", \w+\}') | ForEach-Object { $_.Groups[1].Value })
        $actions.Count | Should -BeGreaterThan 0
        foreach ($word in $actions) {
            Get-PlayerWord Wait $word | Should -Not -BeExactly 'Executando a operação…' -Because $word
            Get-PlayerWord Name $word | Should -Not -BeExactly 'operação' -Because $word
        }
    }
}

Describe 'What the player is told for a caught error' {
    It 'keeps the script''s own sentence' {
        try { throw 'Pasta insegura: C:\x' } catch { Get-PlayerErrorMessage $_ | Should -BeExactly 'Pasta insegura: C:\x' }
    }

    It 'gives the system''s words for the code behind <Case>' -TestCases @(
        @{ Case = 'a refused access'; Fail = { throw (New-Object System.UnauthorizedAccessException('Access to the path is denied.')) }; Code = 5 }
        @{ Case = 'a .NET method''s missing file'; Fail = { [System.IO.File]::ReadAllBytes((Join-Path $TestDrive 'nada.bin')) }; Code = 2 }
        @{ Case = 'a refused start'; Fail = { throw (New-Object System.ComponentModel.Win32Exception(1223)) }; Code = 1223 }
    ) {
        $shown = $null
        try { & $Fail } catch { $shown = Get-PlayerErrorMessage $_ }
        $shown | Should -BeExactly (New-Object System.ComponentModel.Win32Exception ([int]$Code)).Message
    }

    It 'puts a Portuguese context in front of any other message' {
        try { [int]::Parse('dez') } catch { Get-PlayerErrorMessage $_ | Should -BeLike 'Falha inesperada: ?*' }
    }
}

Describe 'The test name as it is typed' {
    BeforeEach {
        Reset-MainWindow
    }

    It 'names what is wrong with "<Typed>"' -TestCases @(
        @{ Typed = 'João'; Problem = 'Nome: o caractere "ã" não é permitido. Nome: 1 a 24 letras ASCII, números ou _.' }
        @{ Typed = 'a b'; Problem = 'Nome: o espaço não é permitido. Nome: 1 a 24 letras ASCII, números ou _.' }
        @{ Typed = 'lobo-branco'; Problem = 'Nome: o caractere "-" não é permitido. Nome: 1 a 24 letras ASCII, números ou _.' }
        @{ Typed = "lobo`u{1F43A}"; Problem = "Nome: o caractere `"`u{1F43A}`" não é permitido. Nome: 1 a 24 letras ASCII, números ou _." }
        @{ Typed = ('a' * 25); Problem = 'Nome: 25 caracteres, mais que 24. Nome: 1 a 24 letras ASCII, números ou _.' }
        @{ Typed = ''; Problem = 'Nome: 1 a 24 letras ASCII, números ou _.' }
        @{ Typed = 'ok_1'; Problem = '' }
        @{ Typed = ('Z9_' * 8); Problem = '' }
    ) {
        Get-NameProblem $Typed | Should -BeExactly $Problem
    }

    It 'shows the problem while typing and takes it away once the name is put right, leaving a result alone' {
        $script:output.Text = 'Pasta do jogo localizada. | Estado: não instalado'
        $script:user.Text = 'Quenlor'
        Show-NameProblem
        $script:output.Text | Should -BeExactly 'Pasta do jogo localizada. | Estado: não instalado'
        $script:user.Text = 'Quenlor Dev'
        Show-NameProblem
        $script:output.Text | Should -BeLike 'Nome: o espaço não é permitido. *'
        $script:user.Text = 'Quenlor_Dev'
        Show-NameProblem
        $script:output.Text | Should -BeExactly ''
        # While an action runs the box holds its wait text.
        $script:busy = $true
        $script:output.Text = 'Instalando o cliente…'
        $script:user.Text = 'João'
        Show-NameProblem
        $script:output.Text | Should -BeExactly 'Instalando o cliente…'
    }
}

Describe 'Display details of the main window' {
    BeforeEach { Reset-MainWindow }

    It 'puts the build label back when the game field is emptied (<Case>)' -TestCases @(
        @{ Case = 'emptied'; Typed = ''; Label = 'Build: aguardando detecção' }
        @{ Case = 'only blanks'; Typed = '   '; Label = 'Build: aguardando detecção' }
        @{ Case = 'edited, not emptied'; Typed = 'D:\Jogos'; Label = 'Build DX12: 4.04' }
    ) {
        $script:build.Text = 'Build DX12: 4.04'
        $script:game.Text = $Typed
        Reset-BuildLabel
        $script:build.Text | Should -BeExactly $Label
    }

    It 'cuts a long path in its middle to what fits, keeping both ends (<Case>)' -TestCases @(
        @{ Case = 'a path that fits'; Path = 'C:\Users\Ana'; Room = 40; Shown = 'C:\Users\Ana' }
        @{ Case = 'a long path'; Path = 'C:\Users\Maria Eduarda\AppData\Local\QUENLOR\Launcher'; Room = 21
            Shown = 'C:\Users\…R\Launcher'
        }
        @{ Case = 'no room at all'; Path = 'C:\Users\Ana'; Room = 0; Shown = '…' }
    ) {
        $shown = Get-MiddleEllipsis $Path ([scriptblock]::Create('param($t) $t.Length -le ' + $Room))
        $shown | Should -BeExactly $Shown
    }
}

Describe 'Access keys' {
    It 'gives every button of <Window> one access key, none used twice' -TestCases @(
        @{ Window = 'the setup window'; Branch = 0; Count = 2 }
        @{ Window = 'the main window'; Branch = 1; Count = 10 }
    ) {
        # The branch of the script that builds that window: the if on setup mode with an else.
        $syntax = Get-UiSyntax
        $if = $syntax.Ast.Find({
                param($node)
                $node -is [System.Management.Automation.Language.IfStatementAst] -and $null -ne $node.ElseClause -and
                $node.Clauses[0].Item1.Extent.Text -eq "`$mode -eq 'setup'"
            }, $true)
        $block = @($if.Clauses[0].Item2, $if.ElseClause)[$Branch]
        $texts = @($block.FindAll({
                    param($node)
                    $node -is [System.Management.Automation.Language.CommandAst] -and $node.GetCommandName() -eq 'Button'
                }, $true) | ForEach-Object { $_.CommandElements[1].Value })
        $texts.Count | Should -Be $Count
        $keys = foreach ($text in $texts) {
            $marks = [regex]::Matches($text, '&(.)')
            $marks.Count | Should -Be 1 -Because $text
            $marks[0].Groups[1].Value | Should -Match '^[A-Za-z]$' -Because $text
            $marks[0].Groups[1].Value.ToUpperInvariant()
        }
        @($keys | Sort-Object -Unique).Count | Should -Be $texts.Count -Because ($texts -join ', ')
    }
}

Describe 'Set-Busy' {
    BeforeEach { Reset-MainWindow }

    It 'switches the fourteen controls and the progress bar (administrator: <Admin>, busy: <Value>)' -TestCases @(
        @{ Admin = $false; Value = $true; Enabled = $false; Admin_Enabled = $false; Speed = 30 }
        @{ Admin = $false; Value = $false; Enabled = $true; Admin_Enabled = $true; Speed = 0 }
        @{ Admin = $true; Value = $true; Enabled = $false; Admin_Enabled = $false; Speed = 30 }
        @{ Admin = $true; Value = $false; Enabled = $true; Admin_Enabled = $false; Speed = 0 }
    ) {
        $script:isAdmin = $Admin
        Set-Busy $Value
        $script:busy | Should -Be $Value
        $script:controls | Where-Object { $_ -ne $script:adminBtn } | ForEach-Object { $_.Enabled | Should -Be $Enabled }
        $script:adminBtn.Enabled | Should -Be $Admin_Enabled
        # The fields stay enabled, readable, and only refuse typing.
        $script:fields | ForEach-Object { $_.Enabled | Should -BeTrue; $_.ReadOnly | Should -Be $Value }
        $script:progress.MarqueeAnimationSpeed | Should -Be $Speed
        $script:progress.Visible | Should -Be $Value
    }
}

Describe 'The wait''s seconds' {
    It 'says <Want> after <Seconds> s' -TestCases @(
        @{ Seconds = 0.0; Want = 'Instalando...' }
        @{ Seconds = 0.99; Want = 'Instalando...' }
        @{ Seconds = 1.0; Want = 'Instalando... 1 s' }
        @{ Seconds = 12.7; Want = 'Instalando... 12 s' }
        @{ Seconds = 754.2; Want = 'Instalando... 754 s' }
    ) {
        Get-BusyText 'Instalando...' $Seconds | Should -BeExactly $Want
    }

    It 'counts the seconds in the output box while a child runs, and shows only the answer after it' {
        $folder = New-TestFolder
        $script:exe = New-StandIn $folder 'slow-child' "cat > /dev/null; sleep 2; echo '{`"message`":`"pronto`",`"error`":false}'"
        Start-Backend 'verify'
        $script:progress.Visible | Should -BeTrue
        $start = $script:output.Text
        $seen = @()
        while ($null -ne $script:worker) {
            Start-Sleep -Milliseconds 150
            Complete-Backend
            $seen += $script:output.Text
        }
        @($seen | Where-Object { $_ -ceq ($start + ' 1 s') }).Count | Should -BeGreaterThan 0 -Because ($seen -join ' / ')
        $script:output.Text | Should -BeExactly 'pronto'
        $script:progress.Visible | Should -BeFalse
    }
}

Describe 'The window''s fit on its screen' {
    # The main window: 790 x 720 logical units, a header that can give up 95 of them, all of which the
    # output box can take back; a frame of 16 x 39 pixels as Windows 10 draws a fixed dialog's at
    # 100 %. The working areas are the screens' less a 40-pixel taskbar.
    It 'draws it at <Case>' -TestCases @(
        @{ Case = '100 % on 1920 x 1040'; Scale = 1.0; AreaWidth = 1920; AreaHeight = 1040; Want = 1.0; Cut = 0; Grow = 0 }
        @{ Case = '125 % on 1920 x 1040, fitting whole'; Scale = 1.25; AreaWidth = 1920; AreaHeight = 1040; Want = 1.25
            Cut = 0; Grow = 0
        }
        @{ Case = '150 % on 1920 x 1040: the header compact, the rest of its room to the output box'; Scale = 1.5
            AreaWidth = 1920; AreaHeight = 1040; Want = 1.5; Cut = 95; Grow = 42
        }
        @{ Case = '200 % on 1920 x 1040: the header compact, then scaled down'; Scale = 2.0; AreaWidth = 1920
            AreaHeight = 1040; Want = (1001 / 625); Cut = 95; Grow = 0
        }
        @{ Case = '100 % on 1366 x 728: the header compact at the chosen scale'; Scale = 1.0; AreaWidth = 1366
            AreaHeight = 728; Want = 1.0; Cut = 95; Grow = 63
        }
        @{ Case = '125 % on 1366 x 728'; Scale = 1.25; AreaWidth = 1366; AreaHeight = 728; Want = (689 / 625); Cut = 95
            Grow = 0
        }
        @{ Case = '200 % on a narrow screen: scaled to its width, the header whole'; Scale = 2.0; AreaWidth = 1366
            AreaHeight = 2000; Want = (1350 / 790); Cut = 0; Grow = 0
        }
    ) {
        $fit = Get-WindowFit -Scale $Scale -Width 790 -Height 720 -HeaderCut 95 -Growth 95 -FrameWidth 16 -FrameHeight 39 `
            -AreaWidth $AreaWidth -AreaHeight $AreaHeight
        $fit.Scale | Should -BeLessOrEqual $Scale
        [math]::Abs($fit.Scale - $Want) | Should -BeLessThan 0.0001
        $fit.Cut | Should -Be $Cut
        $fit.Grow | Should -Be $Grow
        # Whatever the case, the window with its frame is inside the working area.
        ([math]::Round((720 - $fit.Cut + $fit.Grow) * $fit.Scale) + 39) | Should -BeLessOrEqual $AreaHeight
        ([math]::Round(790 * $fit.Scale) + 16) | Should -BeLessOrEqual $AreaWidth
    }

    It 'keeps the chosen scale where the compact header is enough, and grows nothing without an output box (setup)' {
        $fit = Get-WindowFit -Scale 2.0 -Width 790 -Height 490 -HeaderCut 95 -Growth 0 -FrameWidth 16 -FrameHeight 39 `
            -AreaWidth 1920 -AreaHeight 900
        $fit.Scale | Should -Be 2.0
        $fit.Cut | Should -Be 95
        $fit.Grow | Should -Be 0
    }
}

Describe 'The layout with a compact header' {
    It 'places a control of the <Band> band' -TestCases @(
        @{ Band = 'header'; Compact = @(24, 6, 78, 52, 22); Cut = 0; Grow = 0; Want = @(24, 20, 222, 125, 28) }
        @{ Band = 'header'; Compact = @(24, 6, 78, 52, 22); Cut = 95; Grow = 40; Want = @(24, 6, 78, 52, 22) }
        @{ Band = 'header'; Compact = @(350, 10, 415, 22); Cut = 95; Grow = 0; Want = @(350, 10, 415, 22, 28) }
        @{ Band = 'body'; Compact = $null; Cut = 95; Grow = 40; Want = @(24, -75, 222, 125, 28) }
        @{ Band = 'output'; Compact = $null; Cut = 95; Grow = 40; Want = @(24, -75, 222, 165, 28) }
        @{ Band = 'below'; Compact = $null; Cut = 95; Grow = 40; Want = @(24, -35, 222, 125, 28) }
    ) {
        $item = [pscustomobject]@{ Bounds = @(24, 20, 222, 125); Size = 28; Band = $Band; Compact = $Compact }
        $b = Get-LayoutBounds $item $Cut $Grow
        @($b.X, $b.Y, $b.Width, $b.Height, $b.Size) | Should -Be $Want
    }
}

Describe 'Logical bounds' {
    It 'rounds the edges at <Scale>, so that touching controls still touch and none grows past its neighbour' -TestCases @(
        @{ Scale = 1.25 }, @{ Scale = 1.5 }, @{ Scale = 1.75 }
    ) {
        $script:layoutScale = $Scale
        $placed = @()
        foreach ($bounds in @(@(25, 480, 165, 36), @(190, 480, 10, 36), @(200, 480, 175, 36))) {
            $control = [pscustomobject]@{ Bounds = $null }
            $control | Add-Member ScriptMethod SetBounds { param($x, $y, $w, $h) $this.Bounds = @($x, $y, $w, $h) }
            Set-LogicalBounds $control $bounds[0] $bounds[1] $bounds[2] $bounds[3]
            $placed += , $control.Bounds
        }
        ($placed[0][0] + $placed[0][2]) | Should -Be $placed[1][0]
        ($placed[1][0] + $placed[1][2]) | Should -Be $placed[2][0]
        ($placed[2][0] + $placed[2][2]) | Should -Be ([math]::Round(375 * $Scale))
    }
}
