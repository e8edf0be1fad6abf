"""The service tasks -i, -d, -s, -x (and -m).

Windows: the whole cycle under Wine's service manager, in a Wine prefix of this
module's own: install, the registry values of the service and its event source,
start, a passive check answered by the running service, stop with the stop
message as the last line of its log, uninstall.

Linux: the systemd unit, written into a directory of the test that is mounted
over /etc/systemd/system in a private mount namespace; /run is a fresh tmpfs
there too, so the agent sees no running systemd unless the test makes one up
(the directory systemd creates at boot, and a systemctl that records its
arguments)."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from agentproc import LOG_PREFIX, free_port, frame, read_all
from conftest import ROOT

DEADLINE = 30


def stderr_messages(agent, data, program=None):
    """The messages of standard error, each checked for the "program [thread]: "
    prefix; the program name is argv[0] after its last separator, as typed."""
    out = []
    for line in agent.lines(data):
        m = re.fullmatch(re.escape(program or agent.program) + r" \[\d+\]: (.*)", line)
        assert m, line
        out.append(m.group(1))
    return out


def poll(check, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.2)


# ---------------------------------------------------------------- Windows


class WinePrefix:
    """A prefix made for this module, with a plain Wine program kept alive in
    it: Wine ends every service a few seconds after the last other program of
    the prefix has exited."""

    def __init__(self, path: Path):
        self.path = path
        self.env = dict(os.environ, WINEPREFIX=str(path), WINEDEBUG="-all")
        subprocess.run(["wineboot", "-i"], env=self.env, capture_output=True, timeout=120, check=True)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=120)
        self.keeper = subprocess.Popen(["wine", "cmd", "/c", "ping -n 600 127.0.0.1 > nul"], env=self.env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)

    def run(self, *args, cwd=None, timeout=60):
        # Output goes to files, not pipes: a Wine system process that the call
        # happens to start would keep a pipe open long after the call ends.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            r = subprocess.run(["wine", *[str(a) for a in args]], env=self.env, stdout=out, stderr=err,
                               stdin=subprocess.DEVNULL, timeout=timeout, cwd=cwd)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(r.args, r.returncode, out.read(), err.read())

    def reg_values(self, key):
        """{name: (type, data)} of a registry key, or None if it does not exist."""
        r = self.run("reg", "query", key)
        if r.returncode != 0:
            return None
        values = {}
        for line in r.stdout.decode(errors="replace").splitlines():
            parts = line.strip().split("    ")
            if len(parts) == 3:
                values[parts[0]] = (parts[1], parts[2])
        return values

    def service_state(self, name):
        out = self.run("sc", "query", name).stdout.decode(errors="replace")
        for line in out.splitlines():
            if "STATE" in line:
                return line.split()[-1]
        return None

    def close(self):
        os.killpg(self.keeper.pid, signal.SIGKILL)
        self.keeper.wait()
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)


@pytest.fixture(scope="module")
def wine_prefix(tmp_path_factory):
    prefix = WinePrefix(tmp_path_factory.mktemp("wine") / "prefix")
    yield prefix
    prefix.close()


SERVICES_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\"
EVENT_SOURCES_KEY = SERVICES_KEY + "EventLog\\System\\"


class WindowsInstall:
    """A copy of the agent in the test's directory (its path marks this run's
    processes), a configuration in a directory whose name has a blank, and
    the service tasks run in the module's prefix."""

    def __init__(self, agent, prefix, tmp_path, multiple=False, hostname="e2e-host", extra=()):
        self.agent, self.prefix, self.dir = agent, prefix, tmp_path
        self.exe = tmp_path / "kelvor_agentd.exe"
        shutil.copy(agent.path, self.exe)
        conf_dir = tmp_path / "my conf"
        conf_dir.mkdir()
        self.conf = conf_dir / "agent.conf"
        self.log = tmp_path / "agent.log"
        self.port = free_port()
        self.conf.write_text("\n".join([
            f"Hostname={hostname}", "Server=127.0.0.1", "ListenIP=127.0.0.1", f"ListenPort={self.port}",
            f"LogFile={agent.path_for(self.log)}", "LogFileSize=0", *extra]) + "\n")
        self.multiple = multiple
        self.name = f"Kelvor Agent [{hostname}]" if multiple else "Kelvor Agent"

    def task(self, *args):
        """A service task of the copy, started by its full path; stderr messages."""
        words = [agent_path(self.exe), "-c", agent_path(self.conf), *(["-m"] if self.multiple else []), *args]
        r = self.prefix.run(*words)
        return r.returncode, stderr_messages(self.agent, r.stderr)

    def ping(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                s.sendall(frame(b"agent.ping"))
                return read_all(s, timeout=5) == frame(b"1")
        except OSError:
            return False

    def running_processes(self):
        """Processes of this copy: its path is unique to the test."""
        mark = str(self.dir).encode()
        found = []
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
                except OSError:
                    continue
                if mark in cmdline.replace(b"\\", b"/").replace(b"Z:", b"") and b"kelvor_agentd" in cmdline:
                    found.append(int(pid))
        return found

    def log_messages(self):
        out = []
        for line in self.log.read_text(errors="replace").splitlines():
            m = LOG_PREFIX.match(line)
            assert m, line
            out.append(m.group(1))
        return out

    def wait_stopped(self):
        poll(lambda: self.prefix.service_state(self.name) == "STOPPED", DEADLINE, f"{self.name} to stop")
        # Wine ends a stopped service's process a moment later, longer on a busy machine.
        poll(lambda: not self.running_processes(), 10, "the service process to end")

    def cleanup(self):
        if self.prefix.service_state(self.name) == "RUNNING":
            self.task("-x")
        self.prefix.run("sc", "delete", self.name)
        self.prefix.run("reg", "delete", EVENT_SOURCES_KEY + self.name, "/f")


def agent_path(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


@pytest.fixture
def windows_install(agent, tmp_path, request):
    if not agent.is_windows:
        pytest.skip("the Windows service manager runs only the Windows agent")
    wine_prefix = request.getfixturevalue("wine_prefix")
    installs = []

    def make(**kw):
        directory = tmp_path / f"install{len(installs)}"
        directory.mkdir()
        inst = WindowsInstall(agent, wine_prefix, directory, **kw)
        installs.append(inst)
        return inst

    yield make
    for inst in installs:
        inst.cleanup()


def logged_event_text(inst, thread, message):
    """Event 1 of the installed event source, formatted from its message file."""
    helper = inst.agent.path.parents[2] / "tests/unit/kelvor_agent/kvr_event_text.exe"
    assert helper.is_file(), f"{helper} is built with the tests"
    r = inst.prefix.run(helper, inst.name, f"[{thread}]: ", message)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode()


def test_windows_service_cycle(windows_install):
    inst = windows_install()
    prefix = inst.prefix
    # Started without ".exe" and with a relative configuration path, as cmd
    # finds the program: the service gets the completed, absolute, quoted paths.
    r = prefix.run("cmd", "/c", agent_path(inst.exe)[:-4], "-c", "my conf\\agent.conf", "-i", cwd=inst.dir)
    assert r.returncode == 0, r.stderr
    assert stderr_messages(inst.agent, r.stderr, program="kelvor_agentd") == [
        "service [Kelvor Agent] installed successfully", "event source [Kelvor Agent] installed successfully"]
    assert inst.task("-i") == (1, ["ERROR: service [Kelvor Agent] already exists"])

    service = prefix.reg_values(SERVICES_KEY + "Kelvor Agent")
    assert service["ImagePath"][1] == f'"{agent_path(inst.exe)}" --config "{agent_path(inst.conf)}"'
    assert service["Start"] == ("REG_DWORD", "0x2")  # automatic
    assert service["Type"] == ("REG_DWORD", "0x10")  # own process
    assert service["DisplayName"] == ("REG_SZ", "Kelvor Agent")
    assert service["Description"] == ("REG_SZ", "Provides system monitoring")
    assert service["ObjectName"] == ("REG_SZ", "LocalSystem")
    source = prefix.reg_values(EVENT_SOURCES_KEY + "Kelvor Agent")
    assert source == {"TypesSupported": ("REG_DWORD", "0x7"),
                      "EventMessageFile": ("REG_EXPAND_SZ", agent_path(inst.exe))}

    # Started by hand the program is no service: the banner, then the agent
    # (which this configuration stops at once).
    by_hand = inst.dir / "by-hand.conf"
    by_hand.write_text(f"Server=127.0.0.1\nStartAgents=63\nServerActive=127.0.0.1:{free_port()}\n"
                       f"LogFile={agent_path(inst.dir / 'by-hand.log')}\n")
    r = prefix.run(inst.exe, "-c", agent_path(by_hand))
    assert b"\t!!!ATTENTION!!! Kelvor Agent started as a console application. !!!ATTENTION!!!" in r.stderr
    assert r.returncode == 1

    assert inst.task("-s") == (0, ["service [Kelvor Agent] started successfully"])
    poll(inst.ping, DEADLINE, "the service to answer agent.ping")
    assert prefix.service_state("Kelvor Agent") == "RUNNING"
    assert inst.running_processes()
    assert inst.task("-s")[0] == 1  # already running

    started = time.monotonic()
    assert inst.task("-x") == (0, ["service [Kelvor Agent] stopped successfully"])
    inst.wait_stopped()
    assert time.monotonic() - started < 10
    messages = inst.log_messages()
    assert messages[0].startswith("Starting Kelvor Agent [e2e-host]. Kelvor ")
    assert messages[-1].startswith("Kelvor Agent stopped. Kelvor "), messages
    assert "Got signal. Exiting ..." not in messages

    # The service manager's own stop takes the same road.
    r = prefix.run("net", "start", "Kelvor Agent")
    assert r.returncode == 0, r.stdout
    poll(inst.ping, DEADLINE, "the restarted service to answer")
    r = prefix.run("net", "stop", "Kelvor Agent")
    assert r.returncode == 0, r.stdout
    inst.wait_stopped()
    messages = inst.log_messages()
    assert messages[-1].startswith("Kelvor Agent stopped. Kelvor "), messages
    assert sum(m.startswith("Kelvor Agent stopped.") for m in messages) == 2

    # The event text the message file gives for a logged line.
    last = inst.log.read_text().splitlines()[-1]
    thread = int(last[:6])
    # "%1 %2\r\n" with the agent's two strings: "[thread]: " and the message.
    assert logged_event_text(inst, thread, messages[-1]) == f"[{thread}]:  {messages[-1]}\r\n"

    # An event source removed by hand does not stop the uninstallation.
    assert prefix.run("reg", "delete", EVENT_SOURCES_KEY + "Kelvor Agent", "/f").returncode == 0
    rc, messages = inst.task("-d")
    assert rc == 0
    assert messages[0] == "service [Kelvor Agent] uninstalled successfully"
    assert messages[1].startswith("unable to uninstall event source [Kelvor Agent]: [0x00000002] ")
    assert len(messages) == 2
    assert prefix.reg_values(SERVICES_KEY + "Kelvor Agent") is None

    for task in ("-d", "-s", "-x"):
        rc, messages = inst.task(task)
        assert rc == 1
        assert len(messages) == 1 and messages[0].startswith(
            "ERROR: cannot open service [Kelvor Agent]: [0x00000424] "), (task, messages)


def processes_with(text):
    """Pids whose command line holds `text`."""
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if text.encode() in Path(f"/proc/{pid}/cmdline").read_bytes():
                    found.append(int(pid))
            except OSError:
                pass
    return found


def test_windows_service_stop_during_a_command(windows_install):
    """A stop while a 30-s command runs: the manager hears the stop at once, the
    service is stopped within two seconds, the command is gone with it and the
    stop message is the last line of the log."""
    inst = windows_install(extra=["EnableRemoteCommands=1", "Timeout=30"])
    assert inst.task("-i")[0] == 0
    assert inst.task("-s")[0] == 0
    poll(inst.ping, DEADLINE, "the service to answer agent.ping")
    # A ping count no other program of the machine uses marks the command.
    mark = "-n 47 127.0.0.1"
    client = socket.create_connection(("127.0.0.1", inst.port), timeout=5)
    try:
        client.sendall(frame(f"system.run[ping {mark}]".encode()))
        poll(lambda: processes_with(mark), DEADLINE, "the command to start")
        started = time.monotonic()
        rc, messages = inst.task("-x")
        took = time.monotonic() - started
        assert (rc, messages) == (0, ["service [Kelvor Agent] stopped successfully"]), took
        # -x reports success once the service has reached the stopped state.
        assert inst.prefix.service_state(inst.name) == "STOPPED"
        print(f"stop during a command: -x returned after {took:.2f} s")
        # The -x and sc programs each take a Wine start-up of their own.
        assert took < 4, took
        poll(lambda: not processes_with(mark), 5, "the command to end with the service")
        inst.wait_stopped()
    finally:
        client.close()
    messages = inst.log_messages()
    assert messages[-1].startswith("Kelvor Agent stopped. Kelvor "), messages
    assert inst.task("-d")[0] == 0


def test_windows_multiple_agents(windows_install):
    inst = windows_install(multiple=True, hostname="host1")
    assert inst.task("-i") == (0, ["service [Kelvor Agent [host1]] installed successfully",
                                   "event source [Kelvor Agent [host1]] installed successfully"])
    image = inst.prefix.reg_values(SERVICES_KEY + "Kelvor Agent [host1]")["ImagePath"][1]
    assert image == f'"{agent_path(inst.exe)}" --multiple-agents --config "{agent_path(inst.conf)}"'
    assert inst.prefix.reg_values(EVENT_SOURCES_KEY + "Kelvor Agent [host1]")["TypesSupported"] == \
        ("REG_DWORD", "0x7")
    assert inst.prefix.reg_values(EVENT_SOURCES_KEY + "Kelvor Agent") is None

    assert inst.task("-s") == (0, ["service [Kelvor Agent [host1]] started successfully"])
    poll(inst.ping, DEADLINE, "the service to answer agent.ping")
    assert inst.task("-x") == (0, ["service [Kelvor Agent [host1]] stopped successfully"])
    inst.wait_stopped()
    assert inst.log_messages()[-1].startswith("Kelvor Agent stopped. Kelvor ")

    assert inst.task("-d") == (0, ["service [Kelvor Agent [host1]] uninstalled successfully",
                                   "event source [Kelvor Agent [host1]] uninstalled successfully"])
    assert inst.prefix.reg_values(EVENT_SOURCES_KEY + "Kelvor Agent [host1]") is None

    # -m needs the configuration for the host name; without -m a missing
    # default configuration is no obstacle, and the service is given its path.
    inst.conf.unlink()
    rc, messages = inst.task("-i")
    assert rc == 1
    assert messages[-1].startswith(f"cannot open config file [{agent_path(inst.conf)}]: ")
    r = inst.prefix.run(inst.exe, "-i")
    assert r.returncode == 0, r.stderr
    image = inst.prefix.reg_values(SERVICES_KEY + "Kelvor Agent")["ImagePath"][1]
    assert image == f'"{agent_path(inst.exe)}" --config "C:\\kelvor_agentd.conf"'
    r = inst.prefix.run(inst.exe, "-d")
    assert stderr_messages(inst.agent, r.stderr) == ["service [Kelvor Agent] uninstalled successfully",
                                                     "event source [Kelvor Agent] uninstalled successfully"]


# ---------------------------------------------------------------- Linux

FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$KVR_SYSTEMCTL_LOG"
case " $* " in *" $KVR_SYSTEMCTL_FAIL "*) exit 5 ;; esac
exit 0
"""


def without_comments(unit_text):
    return [line for line in unit_text.splitlines() if not line.startswith("#")]


class LinuxInstall:
    """Runs service tasks with a unit directory of the test over
    /etc/systemd/system and a fresh /run, in a mount namespace of their own."""

    def __init__(self, agent, tmp_path, hostname="e2e-host", systemd=False):
        self.agent = agent
        self.units = tmp_path / "units"
        self.units.mkdir()
        self.conf = tmp_path / "agent.conf"
        self.conf.write_text(f"Hostname={hostname}\nServer=127.0.0.1\n")
        self.conf.chmod(0o644)
        self.dir = tmp_path
        self.systemd = systemd
        self.bin = tmp_path / "bin"
        self.bin.mkdir()
        self.calls = tmp_path / "systemctl.calls"
        fake = self.bin / "systemctl"
        fake.write_text(FAKE_SYSTEMCTL)
        fake.chmod(0o755)

    def task(self, *args, fail=""):
        script = ('mount --bind "$1" /etc/systemd/system && mount -t tmpfs tmpfs /run && '
                  + ('mkdir -p /run/systemd/system && ' if self.systemd else '') + 'shift && exec "$@"')
        env = dict(os.environ, PATH=f"{self.bin}:{os.environ['PATH']}", KVR_SYSTEMCTL_LOG=str(self.calls),
                   KVR_SYSTEMCTL_FAIL=fail)
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                            str(self.units), str(self.agent.path), *args], capture_output=True, timeout=60,
                           env=env, cwd=self.dir, stdin=subprocess.DEVNULL)
        return r.returncode, stderr_messages(self.agent, r.stderr)

    def systemctl_calls(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []


@pytest.fixture
def linux_agent(agent):
    if agent.is_windows:
        pytest.skip("systemd units are the Linux agent's")
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.fail("the unit tests need a private mount namespace (unshare -m, as root)")
    return agent


def test_linux_unit_without_systemd(linux_agent, tmp_path):
    real_unit = Path("/etc/systemd/system/kelvor-agentd.service")
    existed = real_unit.exists()
    inst = LinuxInstall(linux_agent, tmp_path)
    unit = "kelvor-agentd.service"
    # A relative configuration path is written absolute.
    assert inst.task("-c", "agent.conf", "-i") == (0, [
        f"service [{unit}] installed successfully",
        f"service [{unit}] is not enabled: systemd is not running (no /run/systemd/system); "
        f"enable it with \"systemctl enable {unit}\" once systemd runs"])
    text = (inst.units / unit).read_text()
    lines = text.splitlines()
    assert f'ExecStart="{linux_agent.path.resolve()}" --config "{inst.conf}"' in lines
    assert f'ExecStartPre="{linux_agent.path.resolve()}" --check-config --config "{inst.conf}"' in lines
    for line in ("Description=Provides system monitoring", "Type=notify", "Restart=on-failure",
                 "ExecReload=/bin/kill -HUP $MAINPID", "NoNewPrivileges=yes", "WantedBy=multi-user.target"):
        assert line in lines, text
    assert (inst.units / unit).stat().st_mode & 0o777 == 0o644
    # The unit shipped for packages is the one -i writes for their paths, with
    # the packages' system user where this host has none.
    shipped = (ROOT / "conf/kelvor-agentd.service").read_text()
    written = text.replace(f'"{linux_agent.path.resolve()}"', '"/usr/sbin/kelvor_agentd"').replace(
        f'"{inst.conf}"', '"/etc/kelvor/kelvor_agentd.conf"')
    if "DynamicUser=yes" in lines:
        written = written.replace("DynamicUser=yes\n", "User=_kelvor\nGroup=_kelvor\n")
    assert without_comments(written) == without_comments(shipped)
    assert inst.task("-c", "agent.conf", "-i") == (1, [f"ERROR: service [{unit}] already exists"])
    assert (inst.units / unit).read_text() == text

    for task, verb in (("-s", "start"), ("-x", "stop")):
        assert inst.task(task) == (1, [
            f"ERROR: cannot {verb} service [{unit}]: systemd is not running (no /run/systemd/system)"])

    # Enabled by hand while systemd was down: the link goes with the unit.
    wants = inst.units / "multi-user.target.wants"
    wants.mkdir()
    (wants / unit).symlink_to(f"/etc/systemd/system/{unit}")
    assert inst.task("-d") == (0, [f"service [{unit}] uninstalled successfully"])
    assert not (inst.units / unit).exists() and not os.path.lexists(wants / unit)
    assert inst.task("-d") == (1, [f"ERROR: cannot open service [{unit}]: [2] No such file or directory"])
    assert inst.systemctl_calls() == []
    assert real_unit.exists() == existed


def test_linux_unit_with_systemd(linux_agent, tmp_path):
    inst = LinuxInstall(linux_agent, tmp_path, hostname="web 01", systemd=True)
    unit = "kelvor-agentd-web\\x2001.service"
    conf = ["-c", str(inst.conf), "-m"]
    assert inst.task(*conf, "-i") == (0, [f"service [{unit}] installed successfully",
                                          f"service [{unit}] enabled successfully"])
    assert f'ExecStart="{linux_agent.path.resolve()}" --multiple-agents --config "{inst.conf}"' in \
        (inst.units / unit).read_text().splitlines()
    assert inst.task(*conf, "-s") == (0, [f"service [{unit}] started successfully"])
    assert inst.task(*conf, "-x") == (0, [f"service [{unit}] stopped successfully"])
    assert inst.task(*conf, "-s", fail="start") == (1, [
        f"ERROR: cannot start service [{unit}]: systemctl start exited with status 5"])
    assert inst.task(*conf, "-d") == (0, [f"service [{unit}] uninstalled successfully"])
    assert not (inst.units / unit).exists()
    assert inst.systemctl_calls() == ["daemon-reload", f"enable {unit}", f"start {unit}", f"stop {unit}",
                                      f"start {unit}", f"disable {unit}", "daemon-reload"]

    # A unit that systemd refuses to enable stays written, and the task fails.
    assert inst.task(*conf, "-i", fail="enable") == (1, [
        f"service [{unit}] installed successfully",
        f"ERROR: cannot enable service [{unit}]: systemctl enable exited with status 5; "
        f"enable it with \"systemctl enable {unit}\""])
    assert (inst.units / unit).exists()


def test_linux_unit_name_longer_than_a_file_name(linux_agent, tmp_path):
    # 127 bytes, 63 of them blanks: each blank is escaped as "\x20" in the unit name.
    host = "a " * 63 + "a"
    inst = LinuxInstall(linux_agent, tmp_path, hostname=host, systemd=True)
    unit = "kelvor-agentd-" + host.replace(" ", "\\x20") + ".service"
    assert len(unit) == 338
    why = "the unit name is 338 bytes long, longer than the 255 bytes a unit file name may have"
    conf = ["-c", str(inst.conf), "-m"]
    assert inst.task(*conf, "-i") == (1, [f"ERROR: cannot create service [{unit}]: {why}"])
    for task, verb in (("-s", "start"), ("-x", "stop"), ("-d", "remove")):
        assert inst.task(*conf, task) == (1, [f"ERROR: cannot {verb} service [{unit}]: {why}"])
    assert list(inst.units.iterdir()) == []
    assert inst.systemctl_calls() == []


# ---- the shipped unit under systemd's own checks

def analyzable_unit(linux_agent, tmp_path):
    """The shipped unit with the built program in place of /usr/sbin's, which
    the verification looks for."""
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed (package systemd)")
    conf = tmp_path / "agent.conf"
    conf.write_text("Server=127.0.0.1\nHostname=h\n")
    text = (ROOT / "conf/kelvor-agentd.service").read_text()
    text = text.replace('"/usr/sbin/kelvor_agentd"', f'"{linux_agent.path.resolve()}"')
    text = text.replace('"/etc/kelvor/kelvor_agentd.conf"', f'"{conf}"')
    unit = tmp_path / "kelvor-agentd.service"
    unit.write_text(text)
    return unit


def test_shipped_unit_verifies(linux_agent, tmp_path):
    unit = analyzable_unit(linux_agent, tmp_path)
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", str(unit)], capture_output=True, text=True,
                       timeout=60)
    # The user exists once the package is installed; nothing else may be told.
    complaints = [line for line in r.stderr.splitlines() if line and "_kelvor" not in line]
    assert r.returncode == 0 or not complaints, r.stderr
    assert not complaints, r.stderr


def test_shipped_unit_security_score(linux_agent, tmp_path):
    unit = analyzable_unit(linux_agent, tmp_path)
    r = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", str(unit)],
                       capture_output=True, text=True, timeout=60)
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
    assert m, r.stdout + r.stderr
    print(f"offline exposure level: {m.group(1)}")
    # "OK" (below 5) by systemd's scale; the unit as it was scored 8.4.
    assert float(m.group(1)) < 5.0, r.stdout
