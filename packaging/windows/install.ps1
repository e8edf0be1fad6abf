# Installs the Kelvor agent from this folder: copies the files to
# "%ProgramFiles%\Kelvor Agent", installs and starts the service, and has the
# service manager restart it when it fails. Run from an elevated PowerShell:
#   powershell -ExecutionPolicy Bypass -File install.ps1
$ErrorActionPreference = "Stop"
$source = Split-Path -Parent $MyInvocation.MyCommand.Path
$target = Join-Path $env:ProgramFiles "Kelvor Agent"
$config = Join-Path $target "kelvor_agentd.conf"
$program = Join-Path $target "kelvor_agentd.exe"

New-Item -ItemType Directory -Force -Path $target | Out-Null
Copy-Item -Path (Join-Path $source "kelvor_agentd.exe") -Destination $target -Force
Copy-Item -Path (Join-Path $source "README.txt") -Destination $target -Force
Copy-Item -Path (Join-Path $source "LICENSE.txt") -Destination $target -Force
# An existing configuration is the administrator's: it is kept.
if (-not (Test-Path $config)) {
    Copy-Item -Path (Join-Path $source "kelvor_agentd.conf") -Destination $config
}

& $program --check-config -c $config
if ($LASTEXITCODE -ne 0) { throw "the configuration $config is not valid: edit it and run install.ps1 again" }
& $program -c $config -i
if ($LASTEXITCODE -ne 0) { throw "the service could not be installed" }
# Restart after 1 minute on the first three failures; the count resets after a day.
& sc.exe failure "Kelvor Agent" reset= 86400 actions= restart/60000/restart/60000/restart/60000
if ($LASTEXITCODE -ne 0) { throw "the recovery actions could not be set" }
& $program -c $config -s
if ($LASTEXITCODE -ne 0) { throw "the service could not be started" }
Write-Output "Kelvor Agent installed in $target and started"
