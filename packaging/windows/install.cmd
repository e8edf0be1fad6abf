@echo off
rem The steps of install.ps1 as cmd commands, for hosts (and Wine) without
rem PowerShell. Run from an elevated prompt in the unpacked folder. Each step
rem is checked on a line of its own ("||" is not reliable under Wine's cmd).
setlocal
set "SOURCE=%~dp0"
set "TARGET=%ProgramFiles%\Kelvor Agent"
set "CONFIG=%TARGET%\kelvor_agentd.conf"
set "PROGRAM=%TARGET%\kelvor_agentd.exe"

if not exist "%TARGET%" mkdir "%TARGET%"
if not exist "%TARGET%" goto failed
copy /y "%SOURCE%kelvor_agentd.exe" "%TARGET%\kelvor_agentd.exe" >nul
if errorlevel 1 goto failed
copy /y "%SOURCE%README.txt" "%TARGET%\README.txt" >nul
if errorlevel 1 goto failed
copy /y "%SOURCE%LICENSE.txt" "%TARGET%\LICENSE.txt" >nul
if errorlevel 1 goto failed
rem An existing configuration is the administrator's: it is kept.
if not exist "%CONFIG%" copy "%SOURCE%kelvor_agentd.conf" "%CONFIG%" >nul
if not exist "%CONFIG%" goto failed

"%PROGRAM%" --check-config -c "%CONFIG%"
if errorlevel 1 goto failed
"%PROGRAM%" -c "%CONFIG%" -i
if errorlevel 1 goto failed
sc failure "Kelvor Agent" reset= 86400 actions= restart/60000/restart/60000/restart/60000
if errorlevel 1 goto failed
"%PROGRAM%" -c "%CONFIG%" -s
if errorlevel 1 goto failed
echo Kelvor Agent installed in %TARGET% and started
exit /b 0

:failed
echo installation failed
exit /b 1
