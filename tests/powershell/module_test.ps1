# The Ncmtool module against a real tool: objects and their types, pipeline
# input, -WhatIf, a second run, a damaged database among good ones, the
# active database's warning, bad input, no tool and no client; then, with
# -Sshd, the same over PowerShell's SSH remoting to two sshd instances of
# the test's own on loopback addresses.
# Kind native: Tool is the Linux build. Kind wine: Tool is ncmtool.exe, run
# through Emulator by a small wrapper, since pwsh itself runs on Linux.
param(
    [Parameter(Mandatory = $true)] [string]$Module,
    [Parameter(Mandatory = $true)] [string]$Tool,
    [Parameter(Mandatory = $true)] [string]$Demo,
    [ValidateSet('native', 'wine')] [string]$Kind = 'native',
    [string]$Emulator,
    [string]$Sshd,
    [string]$Pwsh
)

$ErrorActionPreference = 'Stop'
if (Get-Variable -Name PSStyle -ErrorAction SilentlyContinue) { $PSStyle.OutputRendering = 'PlainText' }
Set-StrictMode -Version 2.0
$script:failures = 0
$script:checks = 0

function Check([bool]$Condition, [string]$What) {
    $script:checks++
    if (-not $Condition) {
        $script:failures++
        [Console]::Error.WriteLine("powershell_test ($Kind): FAILED: $What")
    }
}

function Read-Bytes([string]$File) { return [Convert]::ToBase64String([IO.File]::ReadAllBytes($File)) }

$work = Join-Path ([IO.Path]::GetTempPath()) ("ncm-ps-" + [Guid]::NewGuid().ToString('N'))
New-Item -ItemType Directory -Path $work | Out-Null
$sshds = New-Object System.Collections.ArrayList
$sessions = @()

# A fresh instance from the demo (SAMPLE 1, LIVEDB 1 and active), with a
# damaged database beside them.
function New-Instance([string]$Name) {
    $dir = Join-Path $work $Name
    New-Item -ItemType Directory -Path $dir | Out-Null
    Copy-Item -Path (Join-Path $Demo '*') -Destination $dir
    [IO.File]::WriteAllText((Join-Path $dir 'BROKEN.cfg'), "NCHAR_MAPPING = \x01`n".Replace('\x01', [string][char]1))
    return $dir
}

# The tool as the module runs it. Under wine a wrapper starts ncmtool.exe,
# and the instance is given as a Windows path.
function New-ToolCommand([string]$Exe, [string]$Name) {
    if ($Kind -eq 'native') { return $Exe }
    $wrapper = Join-Path $work $Name
    [IO.File]::WriteAllText($wrapper, "#!/bin/sh`nexec '$Emulator' '$Exe' `"`$@`"`n")
    chmod 755 $wrapper
    return $wrapper
}
function Set-Instance([string]$Dir) {
    if ($Kind -eq 'native') { $env:DBCLIENT_INSTANCE = $Dir } else { $env:DBCLIENT_INSTANCE = 'Z:' + $Dir }
}

# Syntax that Windows PowerShell 5.1 cannot parse: ternaries, pipeline
# chains (&&, ||), null-coalescing (??, ??=), null-conditional member
# access (?., ?[]), and ForEach-Object -Parallel.
function Find-NewSyntax([string]$File) {
    $tokens = $null
    $errors = $null
    $ast = [System.Management.Automation.Language.Parser]::ParseFile($File, [ref]$tokens, [ref]$errors)
    foreach ($e in $errors) { "parse error: $($e.Message) (line $($e.Extent.StartLineNumber))" }
    $found = $ast.FindAll({
        param($node)
        $type = $node.GetType().Name
        if ($type -eq 'TernaryExpressionAst' -or $type -eq 'PipelineChainAst') { return $true }
        if ($node -is [System.Management.Automation.Language.BinaryExpressionAst] -and [string]$node.Operator -eq 'QuestionQuestion') { return $true }
        if ($node -is [System.Management.Automation.Language.AssignmentStatementAst] -and [string]$node.Operator -eq 'QuestionQuestionEquals') { return $true }
        if (($node -is [System.Management.Automation.Language.MemberExpressionAst] -or
             $node -is [System.Management.Automation.Language.IndexExpressionAst]) -and $node.NullConditional) { return $true }
        if ($node -is [System.Management.Automation.Language.CommandAst] -and
            @('ForEach-Object', 'foreach', '%') -contains $node.GetCommandName() -and
            @($node.CommandElements | Where-Object { $_ -is [System.Management.Automation.Language.CommandParameterAst] -and 'Parallel' -like "$($_.ParameterName)*" }).Count -gt 0) { return $true }
        return $false
    }, $true)
    foreach ($node in $found) { "line $($node.Extent.StartLineNumber): $($node.Extent.Text)" }
}

try {
    foreach ($file in @(Get-ChildItem -Path $Module -Filter '*.ps*1' | Where-Object { $_.Extension -ne '.ps1xml' })) {
        $new = @(Find-NewSyntax $file.FullName)
        Check ($new.Count -eq 0) "$($file.Name) has syntax that Windows PowerShell 5.1 lacks: $($new -join '; ')"
    }
    $manifest = Test-ModuleManifest -Path (Join-Path $Module 'Ncmtool.psd1')
    Check ($manifest.PowerShellVersion -eq [version]'5.1' -and @($manifest.ExportedFunctions.Keys) -join ',' -eq 'Get-NcharMapping,Set-NcharMapping') "manifest: $($manifest | Format-List | Out-String)"

    Import-Module $Module -Force
    foreach ($command in 'Get-NcharMapping', 'Set-NcharMapping') {
        $help = Get-Help $command -Examples
        Check (@($help.examples.example).Count -ge 3) "Get-Help $command -Examples: $(@($help.examples.example).Count) examples"
    }
    $env:WINEDEBUG = '-all'
    $toolCommand = New-ToolCommand $Tool 'ncmtool-wine'
    $instance = New-Instance 'local'
    Set-Instance $instance
    $here = [Environment]::MachineName
    $files = @{}
    foreach ($db in 'SAMPLE', 'LIVEDB', 'BROKEN') { $files[$db] = Join-Path $instance "$db.cfg" }

    # Objects and their types.
    $got = @(Get-NcharMapping -Database SAMPLE, LIVEDB -Path $toolCommand)
    Check ($got.Count -eq 2) "Get-NcharMapping SAMPLE, LIVEDB returned $($got.Count) objects"
    foreach ($o in $got) {
        Check ($o.PSObject.TypeNames[0] -eq 'Ncmtool.NcharMapping') "type name $($o.PSObject.TypeNames[0])"
        Check ($o.ComputerName -is [string] -and $o.ComputerName -eq $here) "ComputerName '$($o.ComputerName)'"
        Check ($o.Before -is [int] -and $o.Before -eq 1) "$($o.Database): Before '$($o.Before)' is not the integer 1"
        Check ($o.After -is [int] -and $o.After -eq 1) "$($o.Database): After '$($o.After)'"
        Check ($o.Changed -is [bool] -and -not $o.Changed) "$($o.Database): Changed '$($o.Changed)'"
        Check ($o.SqlCode -is [int] -and $o.SqlCode -eq 0) "$($o.Database): SqlCode '$($o.SqlCode)'"
        Check ($o.SqlState -eq '00000' -and $o.Message -eq '') "$($o.Database): SqlState '$($o.SqlState)', Message '$($o.Message)'"
    }
    Check (($got | ForEach-Object { $_.Database }) -join ',' -eq 'SAMPLE,LIVEDB') "databases in order: $(($got | ForEach-Object { $_.Database }) -join ',')"

    # Pipeline input, by value and by property name.
    $byValue = @('SAMPLE', 'LIVEDB' | Get-NcharMapping -Path $toolCommand)
    Check ($byValue.Count -eq 2) "by value: $($byValue.Count) objects"
    $byName = @(@([pscustomobject]@{ Database = 'SAMPLE' }, [pscustomobject]@{ Name = 'LIVEDB' }) |
        Get-NcharMapping -Path $toolCommand)
    Check (($byName | ForEach-Object { $_.Database }) -join ',' -eq 'SAMPLE,LIVEDB') "by property name: $(($byName | ForEach-Object { $_.Database }) -join ',')"

    # This computer by name, or '.', is worked on here, without remoting
    # (which on Linux would fail: no WinRM).
    foreach ($name in '.', $here) {
        $named = @(Get-NcharMapping -Database SAMPLE -ComputerName $name -Path $toolCommand -ErrorAction SilentlyContinue -ErrorVariable errors)
        Check ($named.Count -eq 1 -and $named[0].ComputerName -eq $here -and $named[0].Before -eq 1 -and @($errors).Count -eq 0) "-ComputerName '$name': $($named | Out-String) $errors"
    }

    # -ComputerName's fan-out, with Invoke-Command replaced in the module by
    # one that records its arguments and runs the block here for each
    # computer, as WinRM would there (no WinRM on Linux).
    $winrm = New-Object System.Collections.ArrayList
    & (Get-Module Ncmtool) {
        param($log)
        $script:WinRmLog = $log
        function script:Invoke-Command {
            param($ScriptBlock, $ArgumentList, $ThrottleLimit, $Session, $ComputerName, $Credential)
            $user = if ($Credential) { $Credential.UserName } else { '-' }
            [void]$script:WinRmLog.Add("$($ComputerName -join ',') [$($ArgumentList[2] -join ',')] throttle $ThrottleLimit user $user")
            foreach ($computer in $ComputerName) {
                foreach ($out in @(& $ScriptBlock @ArgumentList)) {
                    Add-Member -InputObject $out -NotePropertyName PSComputerName -NotePropertyValue $computer -PassThru
                }
            }
        }
    } $winrm
    $rows = @(@{ ComputerName = 'db01'; Database = 'SAMPLE' }, @{ ComputerName = 'db02'; Database = 'SAMPLE' },
              @{ ComputerName = 'db01'; Database = 'LIVEDB' }, @{ ComputerName = 'db02'; Database = 'LIVEDB' },
              @{ ComputerName = 'db03'; Database = 'LIVEDB' }) | ForEach-Object { [pscustomobject]$_ }
    $fanned = @($rows | Get-NcharMapping -Path $toolCommand -ThrottleLimit 5)
    Check (($winrm -join ' / ') -eq 'db01,db02 [SAMPLE,LIVEDB] throttle 5 user - / db03 [LIVEDB] throttle 5 user -') "-ComputerName's calls: $($winrm -join ' / ')"
    Check ((@($fanned | ForEach-Object { "$($_.ComputerName)/$($_.Database)=$($_.Before)" }) -join ',') -eq
        'db01/SAMPLE=1,db01/LIVEDB=1,db02/SAMPLE=1,db02/LIVEDB=1,db03/LIVEDB=1') "-ComputerName's objects: $($fanned | Out-String)"
    $winrm.Clear()
    # Two computers' lists that join to the same text must still be two calls,
    # each with its own databases.
    $rows = @(@{ ComputerName = 'db01'; Database = "SAMPLE`0LIVEDB" }, @{ ComputerName = 'db02'; Database = 'SAMPLE' },
              @{ ComputerName = 'db02'; Database = 'LIVEDB' }) | ForEach-Object { [pscustomobject]$_ }
    $fanned = @($rows | Get-NcharMapping -Path $toolCommand -ErrorAction SilentlyContinue)
    Check (($winrm -join ' / ') -eq "db01 [SAMPLE`0LIVEDB] throttle 32 user - / db02 [SAMPLE,LIVEDB] throttle 32 user -") "lists that join alike: $(($winrm -join ' / ') -replace "`0", '\0')"
    Check ((@($fanned | ForEach-Object { "$($_.ComputerName)/$($_.Database)" }) -join ',') -eq 'db02/SAMPLE,db02/LIVEDB') "lists that join alike, objects: $($fanned | Out-String)"
    $winrm.Clear()
    $secret = ConvertTo-SecureString -String 'not-used' -AsPlainText -Force
    $account = New-Object System.Management.Automation.PSCredential 'EXAMPLE\admin', $secret
    $fanned = @(Get-NcharMapping -Database SAMPLE -ComputerName db01, db02 -Credential $account -Path $toolCommand)
    Check (($winrm -join ' / ') -eq 'db01,db02 [SAMPLE] throttle 32 user EXAMPLE\admin' -and $fanned.Count -eq 2) "-Credential: $($winrm -join ' / ')"
    & (Get-Module Ncmtool) { Remove-Item -Path Function:\Invoke-Command }
    if ($IsLinux) {
        # PowerShell on Linux has no WinRM client: Invoke-Command fails at
        # once, and that is an error for the computer, not the end.
        $errors = $null
        $none = @(Get-NcharMapping -Database SAMPLE -ComputerName db01 -Path $toolCommand -ErrorAction SilentlyContinue -ErrorVariable errors)
        $ours = @($errors | Where-Object { $_ -is [System.Management.Automation.ErrorRecord] -and $_.FullyQualifiedErrorId -eq 'NcmtoolRemoteFailed,Get-NcharMapping' })
        Check ($none.Count -eq 0 -and $ours.Count -eq 1 -and $ours[0].TargetObject -eq 'db01' -and
            $ours[0].Exception.Message -like 'db01: *WSMan*') "no WinRM: $($errors | Out-String)"
    }

    # -WhatIf: no object, no file touched.
    $before = @{}
    foreach ($db in 'SAMPLE', 'LIVEDB') { $before[$db] = Read-Bytes $files[$db] }
    $whatIf = @(Set-NcharMapping -Database SAMPLE, LIVEDB -Path $toolCommand -WhatIf)
    Check ($whatIf.Count -eq 0) "-WhatIf returned $($whatIf.Count) objects"
    foreach ($db in 'SAMPLE', 'LIVEDB') { Check ((Read-Bytes $files[$db]) -eq $before[$db]) "-WhatIf changed $db.cfg" }
    Check (-not (Test-Path (Join-Path $instance 'SAMPLE.lock'))) "-WhatIf took a lock"

    # The set: both change, the active one with its warning and the object.
    $warnings = $null
    $set = @(Set-NcharMapping -Database SAMPLE, LIVEDB -Path $toolCommand -WarningVariable warnings -WarningAction SilentlyContinue)
    Check ($set.Count -eq 2) "Set returned $($set.Count) objects"
    foreach ($o in $set) {
        Check ($o.Before -eq 1 -and $o.After -is [int] -and $o.After -eq 0 -and $o.Changed -eq $true) "$($o.Database): set $($o.Before) -> $($o.After), Changed $($o.Changed)"
    }
    $live = @($set | Where-Object { $_.Database -eq 'LIVEDB' })
    Check ($live.Count -eq 1 -and $live[0].SqlCode -eq 1301 -and $live[0].SqlState -eq '01Z01') "LIVEDB's report: $($live | Out-String)"
    Check ($live.Count -eq 1 -and $live[0].Message -like 'The configuration of database "LIVEDB" was changed.*next activated.') "LIVEDB's message: $($live[0].Message)"
    Check (@($warnings).Count -eq 1) "warnings: $(@($warnings).Count)"
    Check (@($warnings).Count -eq 1 -and [string]$warnings[0] -like "LIVEDB on ${here}: SQLCODE 1301, SQLSTATE 01Z01: The configuration*") "warning text: $warnings"
    foreach ($db in 'SAMPLE', 'LIVEDB') {
        Check ([IO.File]::ReadAllText($files[$db]) -match '(?m)^NCHAR_MAPPING = 0$') "$db.cfg after the set: $([IO.File]::ReadAllText($files[$db]))"
    }

    # A second run changes nothing and writes no file.
    foreach ($db in 'SAMPLE', 'LIVEDB') { $before[$db] = Read-Bytes $files[$db] }
    $stamps = @{}
    foreach ($db in 'SAMPLE', 'LIVEDB') { $stamps[$db] = (Get-Item $files[$db]).LastWriteTimeUtc }
    $again = @(Set-NcharMapping -Database SAMPLE, LIVEDB -Path $toolCommand -WarningVariable warnings)
    Check ($again.Count -eq 2 -and @($again | Where-Object { $_.Changed -or $_.Before -ne 0 -or $_.After -ne 0 }).Count -eq 0) "second run: $($again | Out-String)"
    Check (@($warnings).Count -eq 0) "second run warned: $warnings"
    foreach ($db in 'SAMPLE', 'LIVEDB') {
        Check ((Read-Bytes $files[$db]) -eq $before[$db] -and (Get-Item $files[$db]).LastWriteTimeUtc -eq $stamps[$db]) "second run wrote $db.cfg"
    }

    # -Confirm, answered no for SAMPLE and yes for LIVEDB by a pwsh whose
    # standard input the test writes.
    if ($Pwsh) {
        $asked = New-Instance 'confirm'
        Set-Instance $asked
        $script = Join-Path $work 'confirm.ps1'
        [IO.File]::WriteAllText($script, (@(
            "Import-Module '$Module'",
            "Set-NcharMapping SAMPLE, LIVEDB -Path '$toolCommand' -Confirm -WarningAction SilentlyContinue |",
            '    ForEach-Object { "result: $($_.Database) $($_.Before) $($_.After) $($_.Changed)" }') -join "`n"))
        $answers = @('n', 'y' | & $Pwsh -NoLogo -NoProfile -File $script 2>&1 | ForEach-Object { [string]$_ })
        $results = @($answers | Where-Object { $_ -like 'result: *' })
        $prompts = @($answers | Where-Object { $_ -like '*Performing the operation "Set NCHAR_MAPPING to 0" on target*' })
        Check (($results -join ',') -eq 'result: LIVEDB 1 0 True') "-Confirm's results: $($answers -join "`n")"
        Check ($prompts.Count -eq 2) "-Confirm asked $($prompts.Count) times: $($answers -join "`n")"
        Check ([IO.File]::ReadAllText((Join-Path $asked 'SAMPLE.cfg')) -match '(?m)^NCHAR_MAPPING = 1$') "-Confirm set SAMPLE, answered no"
        Check ([IO.File]::ReadAllText((Join-Path $asked 'LIVEDB.cfg')) -match '(?m)^NCHAR_MAPPING = 0$') "-Confirm did not set LIVEDB, answered yes"
    }

    # A damaged database, a missing one and invalid names among good ones:
    # one error record each, targeted at the database; the others go on.
    $fresh = New-Instance 'mixed'
    Set-Instance $fresh
    $errors = $null
    $mixed = @(Set-NcharMapping -Database BROKEN, SAMPLE, NOPE, '1BAD', 'A B', '', LIVEDB -Path $toolCommand `
        -ErrorVariable errors -ErrorAction SilentlyContinue -WarningAction SilentlyContinue)
    Check (($mixed | ForEach-Object { "$($_.Database):$($_.Changed)" }) -join ',' -eq 'SAMPLE:True,LIVEDB:True') "good databases among bad ones: $($mixed | Out-String)"
    $cases = @(
        @{ Target = 'BROKEN'; Id = 'NcmtoolSqlcode-1004'; Category = 'InvalidData'; Text = 'BROKEN on *: SQLCODE -1004, SQLSTATE 58001: The configuration file * cannot be parsed*' },
        @{ Target = 'NOPE'; Id = 'NcmtoolSqlcode-1003'; Category = 'ObjectNotFound'; Text = 'NOPE on *: SQLCODE -1003, SQLSTATE 3D000: The database "NOPE" does not exist*' },
        @{ Target = '1BAD'; Id = 'NcmtoolSqlcode-1002'; Category = 'InvalidArgument'; Text = '1BAD on *: SQLCODE -1002, SQLSTATE 2E000: The database name is not valid.*' },
        @{ Target = 'A B'; Id = 'NcmtoolInvalidName'; Category = 'InvalidArgument'; Text = 'A B on *: not a database name that can be passed to ncmtool' },
        @{ Target = ''; Id = 'NcmtoolInvalidName'; Category = 'InvalidArgument'; Text = ' on *: not a database name that can be passed to ncmtool' }
    )
    Check (@($errors).Count -eq $cases.Count) "errors: $(@($errors).Count), not $($cases.Count): $($errors | Out-String)"
    for ($i = 0; $i -lt [Math]::Min(@($errors).Count, $cases.Count); $i++) {
        $e = $errors[$i]
        $c = $cases[$i]
        Check ($e.TargetObject -eq $c.Target) "error $i target '$($e.TargetObject)', not '$($c.Target)'"
        Check ($e.FullyQualifiedErrorId -eq "$($c.Id),Set-NcharMapping") "error $i id $($e.FullyQualifiedErrorId)"
        Check ([string]$e.CategoryInfo.Category -eq $c.Category) "error $i category $($e.CategoryInfo.Category)"
        Check ($e.Exception.Message -like $c.Text) "error $i text: $($e.Exception.Message)"
    }
    Check ([IO.File]::ReadAllText((Join-Path $fresh 'SAMPLE.cfg')) -match '(?m)^NCHAR_MAPPING = 0$') "SAMPLE was not set beside BROKEN"

    # No tool: a terminating error, for a -Path that is not there and for
    # a PATH without the tool.
    foreach ($case in @(@{ Path = (Join-Path $work 'no-such-tool'); SearchPath = $env:PATH }, @{ Path = $null; SearchPath = $work })) {
        $savedPath = $env:PATH
        $reached = $false
        $caught = $null
        try {
            $env:PATH = $case.SearchPath
            $arguments = @{ Database = 'SAMPLE' }
            if ($case.Path) { $arguments.Path = $case.Path }
            Get-NcharMapping @arguments -ErrorAction SilentlyContinue | Out-Null
            $reached = $true
        } catch {
            $caught = $_
        } finally {
            $env:PATH = $savedPath
        }
        Check (-not $reached -and $null -ne $caught -and $caught.FullyQualifiedErrorId -eq 'NcmtoolNotFound,Get-NcharMapping') "no tool ($($case.Path)): reached $reached, $caught"
    }

    # The MSI's folder, where PATH has no tool: ncmtool\ncmtool.exe under
    # Program Files (here the Linux build with its library, under that name).
    if ($Kind -eq 'native') {
        $programFiles = Join-Path $work 'Program Files'
        $msiFolder = Join-Path $programFiles 'ncmtool'
        New-Item -ItemType Directory -Path $msiFolder | Out-Null
        Copy-Item -Path $Tool -Destination (Join-Path $msiFolder 'ncmtool.exe')
        Copy-Item -Path (Join-Path (Split-Path -Parent $Tool) 'libdbclient.so.1') -Destination $msiFolder
        $savedPath = $env:PATH
        $savedRoot = $env:ProgramW6432
        try {
            $env:PATH = $work
            $env:ProgramW6432 = $programFiles
            $found = @(Get-NcharMapping -Database SAMPLE -ErrorAction SilentlyContinue -ErrorVariable errors)
        } finally {
            $env:PATH = $savedPath
            $env:ProgramW6432 = $savedRoot
        }
        Check ($found.Count -eq 1 -and $found[0].Before -eq 0 -and @($errors).Count -eq 0) "the tool in the MSI's folder: $($found | Out-String) $errors"
    }

    # No client: the tool alone in a folder of its own.
    $alone = Join-Path $work 'alone'
    New-Item -ItemType Directory -Path $alone | Out-Null
    Copy-Item -Path $Tool -Destination $alone
    $aloneCommand = New-ToolCommand (Join-Path $alone (Split-Path -Leaf $Tool)) 'alone-wine'
    $reached = $false
    $caught = $null
    try {
        Set-NcharMapping -Database SAMPLE -Path $aloneCommand -ErrorAction SilentlyContinue | Out-Null
        $reached = $true
    } catch {
        $caught = $_
    }
    Check (-not $reached -and $null -ne $caught -and $caught.FullyQualifiedErrorId -eq 'NcmtoolClientMissing,Set-NcharMapping') "no client: reached $reached, $caught"
    $clientText = if ($Kind -eq 'wine') { '*DB2APP64.dll cannot be loaded*' } else { '*libdbclient*' }
    Check ($null -ne $caught -and $caught.Exception.Message -like $clientText) "no client's text: $caught"

    if ($Sshd) {
        # Two computers: sshd on 127.0.0.2 and 127.0.0.3, each giving its
        # sessions an instance of their own and the tool in PATH; pwsh is
        # their powershell subsystem.
        $keys = Join-Path $work 'keys'
        New-Item -ItemType Directory -Path $keys | Out-Null
        & ssh-keygen -q -t ed25519 -N '' -C 'ncm-ps-test' -f (Join-Path $keys 'client') | Out-Null
        New-Item -ItemType Directory -Path '/run/sshd' -Force | Out-Null
        $known = Join-Path $keys 'known_hosts'
        $toolDir = Split-Path -Parent $Tool
        $hosts = @()
        foreach ($address in '127.0.0.2', '127.0.0.3') {
            $dir = Join-Path $work "sshd-$address"
            New-Item -ItemType Directory -Path $dir | Out-Null
            & ssh-keygen -q -t ed25519 -N '' -C 'ncm-ps-host' -f (Join-Path $dir 'host') | Out-Null
            Copy-Item (Join-Path $keys 'client.pub') (Join-Path $dir 'authorized_keys')
            $hostInstance = New-Instance "instance-$address"
            $started = $null
            for ($try = 0; $try -lt 5 -and -not $started; $try++) {
                $listener = New-Object System.Net.Sockets.TcpListener ([Net.IPAddress]::Parse($address)), 0
                $listener.Start()
                $port = $listener.LocalEndpoint.Port
                $listener.Stop()
                $config = Join-Path $dir 'sshd_config'
                [IO.File]::WriteAllText($config, (@(
                    "Port $port", "ListenAddress $address", "HostKey $dir/host", "PidFile $dir/sshd.pid",
                    "AuthorizedKeysFile $dir/authorized_keys", 'PubkeyAuthentication yes', 'PasswordAuthentication no',
                    'KbdInteractiveAuthentication no', 'PermitRootLogin prohibit-password', 'UsePAM no', 'StrictModes no',
                    "SetEnv DBCLIENT_INSTANCE=$hostInstance PATH=${toolDir}:/usr/bin:/bin WINEDEBUG=-all",
                    "Subsystem powershell $Pwsh -sshs -NoLogo -NoProfile", '') -join "`n"))
                $process = Start-Process -FilePath $Sshd -ArgumentList @('-D', '-e', '-f', $config) -PassThru `
                    -RedirectStandardError (Join-Path $dir 'sshd.log') -RedirectStandardOutput (Join-Path $dir 'sshd.out')
                for ($wait = 0; $wait -lt 200 -and -not $process.HasExited -and -not $started; $wait++) {
                    try {
                        $client = New-Object System.Net.Sockets.TcpClient
                        $client.Connect($address, $port)
                        $client.Close()
                        $started = $process
                    } catch {
                        Start-Sleep -Milliseconds 50
                    }
                }
                if (-not $started -and -not $process.HasExited) { $process.Kill() }
            }
            if (-not $started) { throw "sshd on $address did not start: $(Get-Content -Raw (Join-Path $dir 'sshd.log'))" }
            [void]$sshds.Add($started)
            $hostKey = (Get-Content (Join-Path $dir 'host.pub')).Split(' ')
            Add-Content -Path $known -Value ("[{0}]:{1} {2} {3}" -f $address, $port, $hostKey[0], $hostKey[1])
            $hosts += @{ Address = $address; Port = $port; Instance = $hostInstance }
        }
        $options = @{ StrictHostKeyChecking = 'yes'; UserKnownHostsFile = $known; GlobalKnownHostsFile = '/dev/null'; IdentitiesOnly = 'yes' }
        $sessions = @($hosts | ForEach-Object {
            New-PSSession -HostName $_.Address -Port $_.Port -UserName ([Environment]::UserName) `
                -KeyFilePath (Join-Path $keys 'client') -Options $options
        })
        Check ($sessions.Count -eq 2) "sessions: $($sessions.Count)"

        # Every Invoke-Command the module makes, with the sessions it names.
        $calls = New-Object System.Collections.ArrayList
        & (Get-Module Ncmtool) {
            param($log)
            $script:CallLog = $log
            function script:Invoke-Command {
                param($ScriptBlock, $ArgumentList, $ThrottleLimit, $Session, $ComputerName, $Credential)
                [void]$script:CallLog.Add(@($Session | ForEach-Object { $_.ComputerName }) -join ',')
                Microsoft.PowerShell.Core\Invoke-Command @PSBoundParameters
            }
        } $calls

        # What an administrator sees, printed for the README.
        function Show-Run([string]$Command, [object[]]$Objects, [object[]]$Warnings, [object[]]$Errors) {
            "PS> $Command"
            foreach ($w in @($Warnings)) { "WARNING: $w" }
            foreach ($e in @($Errors)) { "$($e.InvocationInfo.MyCommand.Name): $($e.Exception.Message)" }
            ($Objects | Format-Table | Out-String -Width 120).TrimEnd()
            ''
        }
        $read = @(Get-NcharMapping -Database SAMPLE, LIVEDB, BROKEN -Session $sessions -ErrorVariable errors -ErrorAction SilentlyContinue)
        Show-Run 'Get-NcharMapping -Database SAMPLE, LIVEDB, BROKEN -Session $sessions' $read @() $errors
        Check ($calls.Count -eq 1 -and $calls[0] -eq '127.0.0.2,127.0.0.3') "Invoke-Command calls for two computers: $($calls -join ' / ')"
        Check ($read.Count -eq 4) "remote read: $($read.Count) objects"
        Check ((@($read | ForEach-Object { "$($_.ComputerName)/$($_.Database)=$($_.Before)" } | Sort-Object) -join ',') -eq
            '127.0.0.2/LIVEDB=1,127.0.0.2/SAMPLE=1,127.0.0.3/LIVEDB=1,127.0.0.3/SAMPLE=1') "remote read: $($read | Out-String)"
        foreach ($o in $read) {
            Check ($o.PSObject.TypeNames[0] -eq 'Ncmtool.NcharMapping' -and $o.Before -is [int] -and $o.Changed -is [bool] -and $o.SqlCode -is [int]) "remote object's types: $($o | Format-List | Out-String)"
        }
        Check (@($errors).Count -eq 2 -and @($errors | Where-Object { $_.TargetObject -eq 'BROKEN' }).Count -eq 2) "remote errors: $($errors | Out-String)"

        $hostFiles = @($hosts | ForEach-Object { Join-Path $_.Instance 'SAMPLE.cfg'; Join-Path $_.Instance 'LIVEDB.cfg' })
        $sums = @($hostFiles | ForEach-Object { Read-Bytes $_ })
        $whatIf = @(Set-NcharMapping -Database SAMPLE, LIVEDB -Session $sessions -WhatIf)
        Check ($whatIf.Count -eq 0) "remote -WhatIf returned $($whatIf.Count) objects"
        for ($i = 0; $i -lt $hostFiles.Count; $i++) { Check ((Read-Bytes $hostFiles[$i]) -eq $sums[$i]) "remote -WhatIf changed $($hostFiles[$i])" }

        $calls.Clear()
        $set = @(Set-NcharMapping -Database SAMPLE, BROKEN, LIVEDB -Session $sessions -ErrorVariable errors -ErrorAction SilentlyContinue `
            -WarningVariable warnings -WarningAction SilentlyContinue)
        Show-Run 'Set-NcharMapping -Database SAMPLE, BROKEN, LIVEDB -Session $sessions' $set $warnings $errors
        Check ($calls.Count -eq 1) "Invoke-Command calls for a set on two computers: $($calls -join ' / ')"
        Check ((@($set | ForEach-Object { "$($_.ComputerName)/$($_.Database)=$($_.Before)>$($_.After):$($_.Changed)" } | Sort-Object) -join ',') -eq
            '127.0.0.2/LIVEDB=1>0:True,127.0.0.2/SAMPLE=1>0:True,127.0.0.3/LIVEDB=1>0:True,127.0.0.3/SAMPLE=1>0:True') "remote set: $($set | Out-String)"
        Check (@($errors).Count -eq 2 -and @($errors | Where-Object { $_.TargetObject -eq 'BROKEN' -and $_.Exception.Message -like 'BROKEN on 127.0.0.?: SQLCODE -1004,*' }).Count -eq 2) "remote set errors: $($errors | Out-String)"
        Check ((@($warnings | ForEach-Object { ([string]$_).Substring(0, 22) } | Sort-Object) -join ',') -eq 'LIVEDB on 127.0.0.2: S,LIVEDB on 127.0.0.3: S') "remote warnings: $warnings"
        foreach ($file in $hostFiles) { Check ([IO.File]::ReadAllText($file) -match '(?m)^NCHAR_MAPPING = 0$') "$file after the remote set" }

        $sums = @($hostFiles | ForEach-Object { Read-Bytes $_ })
        $again = @(Set-NcharMapping -Database SAMPLE, LIVEDB -Session $sessions)
        Show-Run 'Set-NcharMapping -Database SAMPLE, LIVEDB -Session $sessions' $again @() @()
        Check ($again.Count -eq 4 -and @($again | Where-Object { $_.Changed }).Count -eq 0) "remote second run: $($again | Out-String)"
        for ($i = 0; $i -lt $hostFiles.Count; $i++) { Check ((Read-Bytes $hostFiles[$i]) -eq $sums[$i]) "remote second run changed $($hostFiles[$i])" }

        # Rows from the pipeline: a computer's databases go in one call, and
        # computers with the same databases share it.
        $calls.Clear()
        $rows = @(@{ Session = $sessions[0]; Database = 'SAMPLE' }, @{ Session = $sessions[0]; Database = 'LIVEDB' },
                  @{ Session = $sessions[1]; Database = 'SAMPLE' }, @{ Session = $sessions[1]; Database = 'LIVEDB' }) |
            ForEach-Object { [pscustomobject]$_ }
        $piped = @($rows | Get-NcharMapping)
        Check ($calls.Count -eq 1 -and $calls[0] -eq '127.0.0.2,127.0.0.3' -and $piped.Count -eq 4) "rows, same databases: $($calls -join ' / '), $($piped.Count) objects"
        $calls.Clear()
        $piped = @(@($rows[0], $rows[3]) | Get-NcharMapping)
        Check ((@($calls) -join ' / ') -eq '127.0.0.2 / 127.0.0.3') "rows, other databases: $($calls -join ' / ')"
        Check ((@($piped | ForEach-Object { "$($_.ComputerName)/$($_.Database)" } | Sort-Object) -join ',') -eq '127.0.0.2/SAMPLE,127.0.0.3/LIVEDB') "rows, other databases: $($piped | Out-String)"

        # A remote computer without the tool: an error for that computer, not the end.
        $errors = $null
        $missing = @(Get-NcharMapping -Database SAMPLE -Session $sessions -Path (Join-Path $work 'no-such-tool') -ErrorVariable errors -ErrorAction SilentlyContinue)
        Check ($missing.Count -eq 0 -and @($errors).Count -eq 2 -and @($errors | Where-Object { $_.FullyQualifiedErrorId -eq 'NcmtoolNotFound,Get-NcharMapping' }).Count -eq 2) "remote without the tool: $($errors | Out-String)"
        Check ((@($errors | ForEach-Object { $_.TargetObject } | Sort-Object) -join ',') -eq '127.0.0.2,127.0.0.3') "remote without the tool, targets: $(@($errors | ForEach-Object { $_.TargetObject }) -join ',')"
    }
} catch {
    $script:failures++
    [Console]::Error.WriteLine("powershell_test ($Kind): stopped: $_`n$($_.ScriptStackTrace)")
} finally {
    $sessions | Remove-PSSession -ErrorAction SilentlyContinue
    foreach ($process in $sshds) { if (-not $process.HasExited) { $process.Kill(); $process.WaitForExit() } }
    Remove-Item -Recurse -Force $work -ErrorAction SilentlyContinue
}
if ($script:failures -ne 0) {
    [Console]::Error.WriteLine("powershell_test ($Kind): $($script:failures) of $($script:checks) checks failed")
    exit 1
}
$remoting = if ($Sshd) { ', over SSH to 2 computers' } else { '' }
"powershell_test ($Kind): $($script:checks) checks passed$remoting"
exit 0
