# Get-NcharMapping and Set-NcharMapping: ncmtool's reports as objects, on
# this computer or fanned out through PowerShell remoting. Written for
# Windows PowerShell 5.1 as well as PowerShell 7: no syntax that only 7 knows.

Set-StrictMode -Version 2.0

# Runs the tool on the computer that runs this block, for every database in
# one go, so that a remote computer costs one call. It is sent as text to
# remote computers, where the module need not be installed: it uses nothing
# from the module and returns only plain values, which survive serialization.
$script:Worker = {
    param([string]$Path, [bool]$Set, [string[]]$Database)

    $ErrorActionPreference = 'Continue'

    function Find-Tool([string]$Path) {
        if ($Path) {
            if (Test-Path -LiteralPath $Path -PathType Leaf) { return (Resolve-Path -LiteralPath $Path).ProviderPath }
            return $null
        }
        # Ignore: a miss must not reach the caller's -ErrorVariable.
        $found = @(Get-Command -Name 'ncmtool' -CommandType Application -ErrorAction Ignore)
        if ($found.Count -gt 0) { return $found[0].Source }
        # The MSI's folder, for a console opened before the install added it
        # to PATH; ProgramW6432 is the 64-bit folder even in a 32-bit shell.
        foreach ($root in @($env:ProgramW6432, $env:ProgramFiles)) {
            if ($root) {
                $candidate = Join-Path $root 'ncmtool\ncmtool.exe'
                if (Test-Path -LiteralPath $candidate -PathType Leaf) { return $candidate }
            }
        }
        return $null
    }

    # One run: the option, the terminator and the name as separate arguments,
    # so that no name is ever taken for an option.
    function Invoke-Tool([string]$Tool, [string]$Option, [string]$Name) {
        $saved = $null
        try {
            # The tool writes UTF-8 into a pipe; Windows PowerShell would read
            # it in the console's code page. A session without a console
            # cannot change it, and reads what it can.
            $saved = [Console]::OutputEncoding
            [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
        } catch {
            $saved = $null
        }
        try {
            $lines = @(& $Tool $Option '--' $Name 2>&1)
            $status = $LASTEXITCODE
        } finally {
            if ($null -ne $saved) { try { [Console]::OutputEncoding = $saved } catch { } }
        }
        $out = New-Object System.Collections.Generic.List[string]
        $err = New-Object System.Collections.Generic.List[string]
        foreach ($line in $lines) {
            if ($line -is [System.Management.Automation.ErrorRecord]) {
                $err.Add($line.Exception.Message)
            } else {
                $out.Add([string]$line)
            }
        }
        $run = @{
            Status = [int]$status; Value = $null; SqlCode = 0; SqlState = '00000'; Message = ''; Report = ''
            Output = ($out -join "`n"); ErrorText = (($err -join "`n").Trim())
        }
        $inReport = $false
        $afterCode = $false
        $report = New-Object System.Collections.Generic.List[string]
        $words = New-Object System.Collections.Generic.List[string]
        foreach ($line in $out) {
            if ($line -match '^---- (warning|error) report -') { $inReport = $true }
            if ($inReport) {
                $report.Add($line)
                if ($line -match '^SQLCODE +=[ ]+(-?\d+)$') {
                    $run.SqlCode = [int]$Matches[1]
                    $afterCode = $true
                } elseif ($line -match '^SQLSTATE ([0-9A-Z]{5}):') {
                    $run.SqlState = $Matches[1]
                    $afterCode = $false
                } elseif ($line -match '^---- end (warning|error) report -') {
                    $inReport = $false
                    $afterCode = $false
                } elseif ($afterCode -and $line.Trim()) {
                    $words.Add($line.Trim())
                }
            } elseif ($line -match '^    NCHAR_MAPPING  = (\d+)$') {
                $run.Value = [int]$Matches[1]
            }
        }
        $run.Message = $words -join ' '
        $run.Report = $report -join "`n"
        return $run
    }

    function Get-Failure([hashtable]$Run) {
        # Windows: the tool's own status 3. Linux: the loader's 127.
        if (($Run.Status -eq 3 -or $Run.Status -eq 127) -and -not $Run.Output) { return 'NoClient' }
        if ($Run.Status -ne 0 -or $null -eq $Run.Value) { return 'Report' }
        return $null
    }

    function New-Record([string]$Name) {
        return @{
            Kind = 'Database'; Database = $Name; Before = $null; After = $null; Changed = $false
            SqlCode = 0; SqlState = '00000'; Message = ''; Report = ''; Status = 0; ErrorText = ''
            Warnings = @(); Failed = $false; Step = 'Get'; Tool = ''
        }
    }

    function Set-Outcome([hashtable]$Record, [hashtable]$Run, [string]$Step) {
        $Record.Step = $Step
        $Record.SqlCode = $Run.SqlCode
        $Record.SqlState = $Run.SqlState
        $Record.Message = $Run.Message
        $Record.Report = $Run.Report
        $Record.Status = $Run.Status
        $Record.ErrorText = $Run.ErrorText
        if ($Run.SqlCode -gt 0 -and $Run.SqlCode -ne 100 -and $Run.Status -eq 0) {
            $Record.Warnings += @(@{ Step = $Step; SqlCode = $Run.SqlCode; SqlState = $Run.SqlState; Message = $Run.Message })
        }
    }

    $tool = Find-Tool $Path
    if (-not $tool) {
        $where = if ($Path) { $Path } else { 'PATH or the ncmtool folder in Program Files' }
        return [pscustomobject]@{ Kind = 'NoTool'; Message = "ncmtool was not found: $where" }
    }
    foreach ($name in $Database) {
        $record = New-Record $name
        $record.Tool = $tool
        # Names that a command line cannot carry intact are never passed on;
        # the client library judges every other name itself.
        if ($name.Length -eq 0 -or $name -match '[\s"\x00-\x1f]') {
            $record.Failed = $true
            $record.Step = 'Name'
            [pscustomobject]$record
            continue
        }
        $got = Invoke-Tool $tool '-v' $name
        $failure = Get-Failure $got
        if ($failure -eq 'NoClient') {
            return [pscustomobject]@{ Kind = 'NoClient'; Message = $got.ErrorText; Tool = $tool }
        }
        Set-Outcome $record $got 'Get'
        if ($failure) {
            $record.Failed = $true
            [pscustomobject]$record
            continue
        }
        $record.Before = $got.Value
        $record.After = $got.Value
        if ($Set -and $got.Value -ne 0) {
            $put = Invoke-Tool $tool '-u' $name
            $failure = Get-Failure $put
            if ($failure -eq 'NoClient') {
                return [pscustomobject]@{ Kind = 'NoClient'; Message = $put.ErrorText; Tool = $tool }
            }
            Set-Outcome $record $put 'Set'
            if ($failure) {
                # Some failures come after the file was replaced: read again to tell.
                $record.Failed = $true
                $now = Invoke-Tool $tool '-v' $name
                if (-not (Get-Failure $now)) { $record.After = $now.Value } else { $record.After = $null }
            } else {
                $record.After = $put.Value
            }
            $record.Changed = ($null -ne $record.After -and $record.After -ne $record.Before)
        }
        [pscustomobject]$record
    }
}

function Get-LocalName {
    return [Environment]::MachineName
}

function Get-ErrorCategory([string]$SqlState) {
    switch -regex ($SqlState) {
        '^3D' { return [System.Management.Automation.ErrorCategory]::ObjectNotFound }
        '^2E' { return [System.Management.Automation.ErrorCategory]::InvalidArgument }
        '^58' { return [System.Management.Automation.ErrorCategory]::InvalidData }
        '^42' { return [System.Management.Automation.ErrorCategory]::PermissionDenied }
        '^57' { return [System.Management.Automation.ErrorCategory]::ResourceBusy }
    }
    return [System.Management.Automation.ErrorCategory]::NotSpecified
}

function New-ErrorRecord([string]$Message, [string]$Id, [System.Management.Automation.ErrorCategory]$Category,
                         [object]$Target) {
    $exception = New-Object System.InvalidOperationException $Message
    return New-Object System.Management.Automation.ErrorRecord $exception, $Id, $Category, $Target
}

# Runs the worker once per computer (or session, or locally) and tags each
# record with the computer it came from. Plan entries: Target (a computer
# name, a PSSession, or $null for this computer) and Databases. Targets with
# the same databases share one Invoke-Command, which fans out itself.
function Invoke-Plan([object[]]$Plan, [bool]$Set, [string]$Path, [hashtable]$Remote) {
    $local = @($Plan | Where-Object { $null -eq $_.Target })
    foreach ($entry in $local) {
        foreach ($record in @(& $script:Worker $Path $Set ([string[]]$entry.Databases))) {
            Add-Member -InputObject $record -NotePropertyName ComputerName -NotePropertyValue (Get-LocalName) -Force
            Add-Member -InputObject $record -NotePropertyName Remote -NotePropertyValue $false -Force
            $record
        }
    }
    $far = @($Plan | Where-Object { $null -ne $_.Target })
    # Grouped in the order the computers came.
    $groups = New-Object System.Collections.ArrayList
    $byList = @{}
    foreach ($entry in $far) {
        # Each name with its length first: no two different lists make the
        # same key, whatever characters the names hold.
        $list = (@($entry.Databases) | ForEach-Object { '{0}:{1}' -f $_.Length, $_ }) -join ''
        if (-not $byList.ContainsKey($list)) {
            $byList[$list] = [pscustomobject]@{ Group = (New-Object System.Collections.ArrayList) }
            [void]$groups.Add($byList[$list])
        }
        [void]$byList[$list].Group.Add($entry)
    }
    foreach ($group in $groups) {
        $targets = @($group.Group | ForEach-Object { $_.Target })
        $arguments = @{
            ScriptBlock = $script:Worker
            ArgumentList = @($Path, $Set, [string[]]$group.Group[0].Databases)
            ThrottleLimit = $Remote.ThrottleLimit
        }
        if ($targets[0] -is [System.Management.Automation.Runspaces.PSSession]) {
            $arguments.Session = [System.Management.Automation.Runspaces.PSSession[]]$targets
        } else {
            $arguments.ComputerName = [string[]]$targets
            if ($Remote.Credential -and $Remote.Credential -ne [System.Management.Automation.PSCredential]::Empty) {
                $arguments.Credential = $Remote.Credential
            }
        }
        try {
            $records = @(Invoke-Command @arguments)
        } catch {
            # A call that cannot be made at all fails its computers only.
            foreach ($target in $targets) {
                $name = if ($target -is [System.Management.Automation.Runspaces.PSSession]) { $target.ComputerName } else { $target }
                [pscustomobject]@{ Kind = 'RemoteFailed'; Message = $_.Exception.Message; ComputerName = [string]$name; Remote = $true }
            }
            continue
        }
        foreach ($record in $records) {
            Add-Member -InputObject $record -NotePropertyName ComputerName -NotePropertyValue $record.PSComputerName -Force
            Add-Member -InputObject $record -NotePropertyName Remote -NotePropertyValue $true -Force
            $record
        }
    }
}

# The caller's objects, warnings and errors for one worker record.
# Returns the record's object, or nothing for a failure.
function Write-Record([System.Management.Automation.PSCmdlet]$Cmdlet, [object]$Record) {
    $computer = [string]$Record.ComputerName
    if ($Record.Kind -eq 'RemoteFailed') {
        $text = '{0}: {1}' -f $computer, $Record.Message
        $Cmdlet.WriteError((New-ErrorRecord $text 'NcmtoolRemoteFailed' 'ConnectionError' $computer))
        return
    }
    if ($Record.Kind -ne 'Database') {
        $id = if ($Record.Kind -eq 'NoTool') { 'NcmtoolNotFound' } else { 'NcmtoolClientMissing' }
        $category = if ($Record.Kind -eq 'NoTool') { 'ObjectNotFound' } else { 'NotInstalled' }
        $text = [string]$Record.Message
        if ($Record.Kind -eq 'NoClient') {
            $text = "ncmtool ($($Record.Tool)) cannot load the database client: $text"
        }
        if ($Record.Remote) {
            # One computer without the tool must not stop the others.
            $Cmdlet.WriteError((New-ErrorRecord "${computer}: $text" $id $category $computer))
            return
        }
        $Cmdlet.ThrowTerminatingError((New-ErrorRecord $text $id $category $computer))
    }
    $database = [string]$Record.Database
    foreach ($warning in @($Record.Warnings)) {
        $Cmdlet.WriteWarning(('{0} on {1}: SQLCODE {2}, SQLSTATE {3}: {4}' -f $database, $computer,
            $warning.SqlCode, $warning.SqlState, $warning.Message))
    }
    if ($Record.Failed) {
        if ($Record.Step -eq 'Name') {
            $text = "{0} on {1}: not a database name that can be passed to ncmtool" -f $database, $computer
            $Cmdlet.WriteError((New-ErrorRecord $text 'NcmtoolInvalidName' 'InvalidArgument' $database))
            return
        }
        if ($Record.Report) {
            $text = '{0} on {1}: SQLCODE {2}, SQLSTATE {3}: {4}' -f $database, $computer, $Record.SqlCode,
                $Record.SqlState, $Record.Message
            $category = Get-ErrorCategory ([string]$Record.SqlState)
        } else {
            $detail = if ($Record.ErrorText) { $Record.ErrorText } else { 'no report' }
            $text = '{0} on {1}: ncmtool ended with status {2}: {3}' -f $database, $computer, $Record.Status, $detail
            $category = [System.Management.Automation.ErrorCategory]::NotSpecified
        }
        if ($Record.Step -eq 'Set') {
            $after = if ($null -ne $Record.After) { [string]$Record.After } else { 'unknown' }
            $text += " (the set failed; the value is now $after)"
        }
        $Cmdlet.WriteError((New-ErrorRecord $text ('NcmtoolSqlcode' + $Record.SqlCode) $category $database))
        return
    }
    $before = $null
    $after = $null
    if ($null -ne $Record.Before) { $before = [int]$Record.Before }
    if ($null -ne $Record.After) { $after = [int]$Record.After }
    [pscustomobject]@{
        PSTypeName = 'Ncmtool.NcharMapping'
        ComputerName = $computer
        Database = $database
        Before = $before
        After = $after
        Changed = [bool]$Record.Changed
        SqlCode = [int]$Record.SqlCode
        SqlState = [string]$Record.SqlState
        Message = [string]$Record.Message
    }
}

# Collects what the pipeline brings, so that the work is done once per
# computer at the end. Keys: '' for this computer, a name, or a session id.
function Add-Target([hashtable]$Plan, [System.Collections.ArrayList]$Order, [string]$Key, [object]$Target,
                    [string[]]$Database) {
    if (-not $Plan.ContainsKey($Key)) {
        $Plan[$Key] = @{ Target = $Target; Databases = (New-Object System.Collections.ArrayList) }
        [void]$Order.Add($Key)
    }
    foreach ($name in $Database) {
        if (-not $Plan[$Key].Databases.Contains($name)) { [void]$Plan[$Key].Databases.Add($name) }
    }
}

function Add-Input([System.Management.Automation.PSCmdlet]$Cmdlet, [hashtable]$Plan,
                   [System.Collections.ArrayList]$Order, [string[]]$Database, [string[]]$ComputerName,
                   [object[]]$Session, [object]$Credential) {
    switch ($Cmdlet.ParameterSetName) {
        'Session' {
            foreach ($s in $Session) { Add-Target $Plan $Order ([string]$s.InstanceId) $s $Database }
        }
        'ComputerName' {
            foreach ($c in $ComputerName) {
                # This computer by its own name runs here, unless other credentials are asked for.
                $here = ($c -eq '.' -or $c -eq (Get-LocalName)) -and
                    (-not $Credential -or $Credential -eq [System.Management.Automation.PSCredential]::Empty)
                if ($here) { Add-Target $Plan $Order '' $null $Database }
                else { Add-Target $Plan $Order ('computer:' + $c.ToUpperInvariant()) $c $Database }
            }
        }
        default { Add-Target $Plan $Order '' $null $Database }
    }
}

function Get-PlanList([hashtable]$Plan, [System.Collections.ArrayList]$Order) {
    foreach ($key in $Order) {
        [pscustomobject]@{ Target = $Plan[$key].Target; Databases = [string[]]@($Plan[$key].Databases) }
    }
}

<#
.SYNOPSIS
Shows NCHAR_MAPPING of databases, on this computer or on others.

.DESCRIPTION
Runs ncmtool -v for every database and returns one Ncmtool.NcharMapping
object per database: ComputerName, Database, Before and After (the value,
the same for a read), Changed (always False here), SqlCode, SqlState and
Message (those of the tool's warning report; 0, 00000 and empty without one).

A warning report is also written as a warning, and the object is still
returned. An error report (a missing or damaged database, an invalid name)
becomes a non-terminating error whose target is the database, so the other
databases go on. When ncmtool is not found, or cannot load the database
client, the command stops with a terminating error; on a remote computer
that is an error for that computer only.

With -ComputerName or -Session, each computer is reached by one
Invoke-Command for all of its databases. The remote computers need ncmtool,
not this module. The tool is looked up in PATH, then in the ncmtool folder
in Program Files, unless -Path names it (a path on the computer that runs it).
The instance is the tool's own: DBCLIENT_INSTANCE, or else dbclient in the
user's home directory.

.PARAMETER Database
Database names, from the pipeline too (by value, or by property name:
Database or Name).

.PARAMETER ComputerName
Computers to run on through PowerShell remoting (WinRM). This computer's
own name, or '.', runs here without remoting.

.PARAMETER Credential
The account for -ComputerName.

.PARAMETER ThrottleLimit
How many computers are worked on at once (Invoke-Command's throttle).

.PARAMETER Session
PowerShell sessions to run in (WinRM, or SSH from PowerShell 7: New-PSSession
-HostName), from the pipeline too (by property name).

.PARAMETER Path
The tool, where it is not in PATH or the ncmtool folder in Program Files.

.EXAMPLE
Get-NcharMapping SAMPLE, LIVEDB

Shows the value of two databases on this computer.

.EXAMPLE
Get-NcharMapping -Database SALES, STOCK -ComputerName db01, db02, db03 | Where-Object After -ne 0

Lists the databases on three servers whose NCHAR_MAPPING is not 0.

.EXAMPLE
Import-Csv databases.csv | Get-NcharMapping

Reads the databases that a CSV file with the columns ComputerName and
Database names, one remote call per computer.

.EXAMPLE
$sessions = New-PSSession -HostName db01, db02 -UserName admin
Get-NcharMapping -Database SALES -Session $sessions

Uses PowerShell 7's SSH remoting.

.INPUTS
System.String, or objects with Database and ComputerName properties.

.OUTPUTS
Ncmtool.NcharMapping

.LINK
Set-NcharMapping
#>
function Get-NcharMapping {
    [CmdletBinding(DefaultParameterSetName = 'Local')]
    [OutputType('Ncmtool.NcharMapping')]
    param(
        [Parameter(Mandatory = $true, Position = 0, ValueFromPipeline = $true, ValueFromPipelineByPropertyName = $true)]
        [Alias('Name')]
        [AllowEmptyString()]
        [string[]]$Database,

        [Parameter(Mandatory = $true, ParameterSetName = 'ComputerName', ValueFromPipelineByPropertyName = $true)]
        [Alias('CN')]
        [string[]]$ComputerName,

        [Parameter(ParameterSetName = 'ComputerName')]
        [System.Management.Automation.PSCredential]
        [System.Management.Automation.Credential()]
        $Credential = [System.Management.Automation.PSCredential]::Empty,

        [Parameter(ParameterSetName = 'ComputerName')]
        [Parameter(ParameterSetName = 'Session')]
        [ValidateRange(1, 1024)]
        [int]$ThrottleLimit = 32,

        [Parameter(Mandatory = $true, ParameterSetName = 'Session', ValueFromPipelineByPropertyName = $true)]
        [System.Management.Automation.Runspaces.PSSession[]]$Session,

        [string]$Path
    )
    begin {
        $plan = @{}
        $order = New-Object System.Collections.ArrayList
    }
    process {
        $names = @($Database)
        $computers = if ($PSCmdlet.ParameterSetName -eq 'ComputerName') { $ComputerName } else { $null }
        $sessions = if ($PSCmdlet.ParameterSetName -eq 'Session') { $Session } else { $null }
        Add-Input $PSCmdlet $plan $order $names $computers $sessions $Credential
    }
    end {
        $remote = @{ ThrottleLimit = $ThrottleLimit; Credential = $Credential }
        foreach ($record in @(Invoke-Plan @(Get-PlanList $plan $order) $false $Path $remote)) {
            Write-Record $PSCmdlet $record
        }
    }
}

<#
.SYNOPSIS
Sets NCHAR_MAPPING of databases to 0, on this computer or on others.

.DESCRIPTION
Reads every database first (ncmtool -v) and sets only those whose value is
not 0 (ncmtool -u), so a second run changes nothing. Returns one
Ncmtool.NcharMapping object per database: ComputerName, Database, Before,
After, Changed, and SqlCode, SqlState and Message of the last report (0,
00000 and empty without one).

A warning report (for example SQLCODE 1301: the database is active, and the
change takes effect when it is next activated) is written as a warning, and
the object is still returned. An error report becomes a non-terminating
error whose target is the database, so the other databases go on. When
ncmtool is not found, or cannot load the database client, the command stops
with a terminating error; on a remote computer that is an error for that
computer only.

-WhatIf reads and says which databases would be set, changing nothing.
-Confirm reads, asks for each database that would change, then sets those
confirmed; it takes two calls per computer. Otherwise each computer is
reached by one Invoke-Command for all of its databases.

.PARAMETER Database
Database names, from the pipeline too (by value, or by property name:
Database or Name).

.PARAMETER ComputerName
Computers to run on through PowerShell remoting (WinRM). This computer's
own name, or '.', runs here without remoting.

.PARAMETER Credential
The account for -ComputerName.

.PARAMETER ThrottleLimit
How many computers are worked on at once (Invoke-Command's throttle).

.PARAMETER Session
PowerShell sessions to run in (WinRM, or SSH from PowerShell 7: New-PSSession
-HostName), from the pipeline too (by property name).

.PARAMETER Path
The tool, where it is not in PATH or the ncmtool folder in Program Files.

.EXAMPLE
Set-NcharMapping SAMPLE -WhatIf

Says whether SAMPLE would be set, and changes nothing.

.EXAMPLE
Set-NcharMapping -Database SALES, STOCK -ComputerName db01, db02 -Credential (Get-Credential)

Sets both databases on two servers, one remote call per server.

.EXAMPLE
Get-NcharMapping -Database SALES -ComputerName db01, db02 | Where-Object After -ne 0 | Set-NcharMapping

Sets the databases whose value is not 0, on the computers they were read on.

.EXAMPLE
Set-NcharMapping -Database LIVEDB -WarningVariable notes | Where-Object Changed

Sets LIVEDB and keeps the warnings (such as the active database's 1301) in $notes.

.INPUTS
System.String, or objects with Database and ComputerName properties.

.OUTPUTS
Ncmtool.NcharMapping

.LINK
Get-NcharMapping
#>
function Set-NcharMapping {
    [CmdletBinding(DefaultParameterSetName = 'Local', SupportsShouldProcess = $true, ConfirmImpact = 'Medium')]
    [OutputType('Ncmtool.NcharMapping')]
    param(
        [Parameter(Mandatory = $true, Position = 0, ValueFromPipeline = $true, ValueFromPipelineByPropertyName = $true)]
        [Alias('Name')]
        [AllowEmptyString()]
        [string[]]$Database,

        [Parameter(Mandatory = $true, ParameterSetName = 'ComputerName', ValueFromPipelineByPropertyName = $true)]
        [Alias('CN')]
        [string[]]$ComputerName,

        [Parameter(ParameterSetName = 'ComputerName')]
        [System.Management.Automation.PSCredential]
        [System.Management.Automation.Credential()]
        $Credential = [System.Management.Automation.PSCredential]::Empty,

        [Parameter(ParameterSetName = 'ComputerName')]
        [Parameter(ParameterSetName = 'Session')]
        [ValidateRange(1, 1024)]
        [int]$ThrottleLimit = 32,

        [Parameter(Mandatory = $true, ParameterSetName = 'Session', ValueFromPipelineByPropertyName = $true)]
        [System.Management.Automation.Runspaces.PSSession[]]$Session,

        [string]$Path
    )
    begin {
        $plan = @{}
        $order = New-Object System.Collections.ArrayList
    }
    process {
        $names = @($Database)
        $computers = if ($PSCmdlet.ParameterSetName -eq 'ComputerName') { $ComputerName } else { $null }
        $sessions = if ($PSCmdlet.ParameterSetName -eq 'Session') { $Session } else { $null }
        Add-Input $PSCmdlet $plan $order $names $computers $sessions $Credential
    }
    end {
        $remote = @{ ThrottleLimit = $ThrottleLimit; Credential = $Credential }
        $entries = @(Get-PlanList $plan $order)
        $action = 'Set NCHAR_MAPPING to 0'
        $asks = $WhatIfPreference -or ($ConfirmPreference -ne 'None' -and
            [int]$ConfirmPreference -le [int][System.Management.Automation.ConfirmImpact]::Medium)
        if (-not $asks) {
            # Nothing to ask: read and set in the same call. ShouldProcess
            # answers yes here; it is asked for -Verbose's sake.
            $approved = @{}
            $approvedOrder = New-Object System.Collections.ArrayList
            for ($i = 0; $i -lt $entries.Count; $i++) {
                $where = if ($null -eq $entries[$i].Target) { Get-LocalName } else { Get-TargetName $entries[$i].Target }
                foreach ($name in $entries[$i].Databases) {
                    if ($PSCmdlet.ShouldProcess("$name on $where", "$action where it is not 0")) {
                        Add-Target $approved $approvedOrder ([string]$i) $entries[$i].Target @($name)
                    }
                }
            }
            foreach ($record in @(Invoke-Plan @(Get-PlanList $approved $approvedOrder) $true $Path $remote)) {
                Write-Record $PSCmdlet $record
            }
            return
        }
        # Read first, ask for each database that would change, then set only
        # what was confirmed: two calls per computer.
        $confirmed = New-Object System.Collections.ArrayList
        foreach ($record in @(Invoke-Plan $entries $false $Path $remote)) {
            if ($record.Kind -ne 'Database' -or $record.Failed -or $record.Before -eq 0) {
                Write-Record $PSCmdlet $record
                continue
            }
            if ($PSCmdlet.ShouldProcess("$($record.Database) on $($record.ComputerName)", $action)) {
                [void]$confirmed.Add($record)
            }
        }
        if ($confirmed.Count -eq 0) { return }
        $again = @{}
        $againOrder = New-Object System.Collections.ArrayList
        for ($i = 0; $i -lt $entries.Count; $i++) {
            foreach ($record in $confirmed) {
                if ((Test-SameTarget $entries[$i].Target $record) -and $entries[$i].Databases -contains $record.Database) {
                    Add-Target $again $againOrder ([string]$i) $entries[$i].Target @([string]$record.Database)
                }
            }
        }
        foreach ($record in @(Invoke-Plan @(Get-PlanList $again $againOrder) $true $Path $remote)) {
            Write-Record $PSCmdlet $record
        }
    }
}

function Get-TargetName([object]$Target) {
    if ($Target -is [System.Management.Automation.Runspaces.PSSession]) { return [string]$Target.ComputerName }
    return [string]$Target
}

# Whether a record came from this plan entry's computer (or session).
function Test-SameTarget([object]$Target, [object]$Record) {
    if ($null -eq $Target) { return -not $Record.Remote }
    if (-not $Record.Remote) { return $false }
    if ($Target -is [System.Management.Automation.Runspaces.PSSession]) {
        return $Target.Runspace.InstanceId -eq $Record.RunspaceId
    }
    return [string]$Target -eq [string]$Record.PSComputerName
}

Export-ModuleMember -Function Get-NcharMapping, Set-NcharMapping
