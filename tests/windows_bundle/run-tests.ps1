# Runs every unit test program of this bundle (JUnit XML and output in
# results\), the host probe, a few items of the agent, and, when run
# elevated, a timed service cycle: install, start, a stop while a 30-second
# command runs, and removal. Send back the results folder.
#
#   powershell -ExecutionPolicy Bypass -File .\run-tests.ps1
# The agent and the tests write to standard error: that is output here, not a failure.
$ErrorActionPreference = 'Continue'
$here = Split-Path -Parent $MyInvocation.MyCommand.Path
Set-Location $here
$env:KVR_TEST_SOURCE_DIR = Join-Path $here 'source'
$env:KVR_AGENT_PROGRAM = Join-Path $here 'kelvor_agentd.exe'
$results = Join-Path $here 'results'
if (Test-Path $results) { Remove-Item -Recurse -Force $results }
New-Item -ItemType Directory $results | Out-Null

$failed = 0; $tests = 0; $skipped = 0; $failures = 0
foreach ($program in Get-ChildItem -Recurse -Path (Join-Path $here 'tests') -Filter '*_test.exe') {
    $name = $program.BaseName
    Push-Location $program.DirectoryName
    & $program.FullName "--gtest_output=xml:$results\$name.xml" *> "$results\$name.log"
    $rc = $LASTEXITCODE
    Pop-Location
    if ($rc -ne 0) { $failed++; Write-Host "FAILED  $name" } else { Write-Host "passed  $name" }
    if (Test-Path "$results\$name.xml") {
        $suites = ([xml](Get-Content "$results\$name.xml")).testsuites
        $tests += [int]$suites.tests; $failures += [int]$suites.failures
        $skipped += @(Select-Xml -Path "$results\$name.xml" -XPath '//testcase/skipped').Count
    }
}

& (Join-Path $here 'kvr_windows_probe.exe') > "$results\probe.json" 2> "$results\probe.log"
$items = 'agent.version', 'system.uname', 'system.cpu.num', 'system.cpu.util', 'vm.memory.size[total]',
         'vm.memory.size[cached]', 'system.uptime', 'perf_counter[\System\Processes]', 'perf_counter[\2\674]'
$items | ForEach-Object { & (Join-Path $here 'kelvor_agentd.exe') -c (Join-Path $here 'kelvor_agentd.conf') -t $_ 2>&1 } |
    Out-File -Encoding utf8 "$results\items.txt"

$admin = ([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole(
    [Security.Principal.WindowsBuiltInRole]::Administrator)
if ($admin) {
    $agent = Join-Path $here 'kelvor_agentd.exe'
    $conf = Join-Path $results 'service.conf'
    $port = 10051
    Set-Content -Encoding ascii $conf @("Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=$port",
        "LogFile=$results\service.log", "EnableRemoteCommands=1", "Timeout=30")
    $cycle = [ordered]@{}
    $cycle.install_s = (Measure-Command { & $agent -c $conf -i 2>&1 | Out-Null }).TotalSeconds
    $cycle.start_s = (Measure-Command { & $agent -c $conf -s 2>&1 | Out-Null }).TotalSeconds
    $query = Join-Path $here 'kvr_query.exe'
    $answer = $null
    for ($i = 0; $i -lt 50 -and $answer -ne '1'; $i++) {
        Start-Sleep -Milliseconds 200; $answer = & $query -p $port agent.ping 2>$null
    }
    $cycle.answered = $answer -eq '1'
    $command = Start-Process -PassThru -NoNewWindow $query -ArgumentList '-p', $port, 'system.run[ping -n 37 127.0.0.1]'
    Start-Sleep -Seconds 2
    $cycle.command_running = @(Get-CimInstance Win32_Process -Filter "Name='PING.EXE'" |
        Where-Object { $_.CommandLine -like '*-n 37 127.0.0.1*' }).Count
    $cycle.stop_s = (Measure-Command { & $agent -c $conf -x 2>&1 | Out-File "$results\service-stop.txt" }).TotalSeconds
    Start-Sleep -Seconds 1
    $cycle.command_left = @(Get-CimInstance Win32_Process -Filter "Name='PING.EXE'" |
        Where-Object { $_.CommandLine -like '*-n 37 127.0.0.1*' }).Count
    $cycle.state_after_stop = (Get-Service -Name 'Kelvor Agent').Status.ToString()
    $cycle.last_log_line = (Get-Content "$results\service.log" | Select-Object -Last 1)
    $cycle.remove_s = (Measure-Command { & $agent -c $conf -d 2>&1 | Out-Null }).TotalSeconds
    if (-not $command.HasExited) { $command.Kill() }
    $cycle | ConvertTo-Json | Out-File -Encoding utf8 "$results\service.json"
} else {
    Write-Host 'not elevated: the service cycle is left out'
}

Write-Host "$tests tests, $failures failed, $skipped skipped; results in $results"
exit $failed
