@echo off
rem Runs every unit test program of this bundle, each in its own directory
rem beside the helper programs it starts, with its JUnit XML and its output in
rem results\, then the host probe and a few items of the agent. Tests that need
rem a real Windows host skip themselves elsewhere ("needs a real Windows host").
rem Exit status 0 when every test program passed; the XML counts the tests
rem that were skipped.
setlocal EnableDelayedExpansion
cd /d "%~dp0"
set "KVR_TEST_SOURCE_DIR=%~dp0source"
set "KVR_AGENT_PROGRAM=%~dp0kelvor_agentd.exe"
set "results=%~dp0results"
if exist "%results%" rmdir /s /q "%results%"
mkdir "%results%"
set failed=0
set programs=0
for /r tests %%t in (*_test.exe) do (
  set /a programs+=1
  pushd "%%~dpt"
  "%%~nxt" --gtest_output=xml:"%results%\%%~nt.xml" > "%results%\%%~nt.log" 2>&1
  if errorlevel 1 (
    set failed=1
    echo FAILED  %%~nt
  ) else (
    echo passed  %%~nt
  )
  popd
)
kvr_windows_probe.exe > "%results%\probe.json" 2> "%results%\probe.log"
for %%k in (agent.version system.uname system.cpu.num vm.memory.size[total] vm.memory.size[cached] system.uptime) do (
  kelvor_agentd.exe -c kelvor_agentd.conf -t "%%k" >> "%results%\items.txt" 2>&1
)
echo %programs% test programs; results in %results%
exit /b %failed%
