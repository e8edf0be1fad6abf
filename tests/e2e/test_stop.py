"""Stopping the agent as a user or a supervisor does: Ctrl+C typed into a
terminal after a check was answered, and a stop in every state its
workers can be in (idle, uploading, reading a large log, running a command,
reading a file that blocks, stuck where no stop reaches)."""
import contextlib
import os
import shlex
import shutil
import signal
import socket
import subprocess
import threading
import time
import tty
import uuid

import pytest

import fake_server
from test_dns import STALL as SILENT_DNS  # takes queries on 127.0.0.3:53, never answers
from agentproc import LOG_PREFIX, RunningAgent, frame, free_port, parse_frame, read_all

STOPPED = "Kelvor Agent stopped. Kelvor "


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def log_messages(path):
    try:
        text = path.read_text(errors="replace")
    except FileNotFoundError:
        return []
    return [LOG_PREFIX.match(line).group(1) for line in text.splitlines()]


def kill_marked(marker):
    """Ends what is left of a run that hung: only processes whose command line
    holds this test's own temporary path."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().decode(errors="replace")
        except OSError:
            continue
        if marker in args:
            try:
                os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass


class Terminal:
    """A tmux server of this test alone (its socket in the test's directory)
    with one shell in one window."""

    def __init__(self, tmp_path, env):
        self.tmux = ["tmux", "-S", str(tmp_path / "tmux.sock")]
        self.env = env
        subprocess.run(self.tmux + ["-f", "/dev/null", "new-session", "-d", "-x", "160", "-y", "40",
                                    "bash --norc --noprofile"], check=True, env=env, timeout=20)

    def type(self, *keys):
        subprocess.run(self.tmux + ["send-keys", "-t", "0"] + list(keys), check=True, env=self.env, timeout=20)

    def screen(self):
        return subprocess.run(self.tmux + ["capture-pane", "-p", "-t", "0"], capture_output=True, text=True,
                              env=self.env, timeout=20).stdout

    def close(self):
        subprocess.run(self.tmux + ["kill-server"], capture_output=True, env=self.env, timeout=20)


@pytest.mark.parametrize("threads,settle", [
    # Several listeners all wake for one connection, so the ones that lose the
    # race for it must not be left stuck where the stop cannot reach them.
    ("3 listeners", 0),
    # 1 collector + 62 listeners + 1 active checks thread: the limit of 64. The
    # agent must still be running and answering a few seconds later.
    ("64 threads", 3),
], ids=["3-listeners", "64-threads"])
def test_ctrl_c_in_a_terminal_after_a_check(agent, tmp_path, threads, settle):
    """The terminal is cleared, the agent started in it with debug logging,
    one framed check answered, and Ctrl+C typed a second later: the agent must
    stop within a few seconds, free its port and log the stop message last."""
    port = free_port()
    log = tmp_path / "agent.log"
    conf = tmp_path / "agent.conf"
    lines = ["Hostname=e2e-host", "Server=127.0.0.1", "ListenIP=127.0.0.1", f"ListenPort={port}",
             "DebugLevel=4", f"LogFile={agent.path_for(log)}", "LogFileSize=0"]
    if threads == "64 threads":
        # Nothing listens there: the active checks thread keeps failing and waiting.
        lines += ["StartAgents=62", f"ServerActive=127.0.0.1:{free_port()}"]
    conf.write_text("\n".join(lines) + "\n")
    status = tmp_path / "status"
    command = " ".join(shlex.quote(a) for a in agent.command(["-c", agent.path_for(conf)]))
    term = Terminal(tmp_path, agent.env())
    try:
        term.type("clear", "Enter")
        term.type(f"{command}; echo $? > {shlex.quote(str(status))}", "Enter")
        deadline = time.monotonic() + 30
        while not port_open(port):
            assert time.monotonic() < deadline, term.screen() + "\n".join(log_messages(log))
            assert not status.exists(), "\n".join(log_messages(log)[-5:])
            time.sleep(0.1)
        time.sleep(settle)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(frame(b"agent.ping"))
            assert parse_frame(read_all(s)) == b"1"
        time.sleep(1)
        assert not status.exists(), "\n".join(log_messages(log)[-5:])
        term.type("C-c")
        stop_sent = time.monotonic()
        while not status.exists() and time.monotonic() - stop_sent < 5:
            time.sleep(0.05)
        assert status.exists(), "no exit 5 s after Ctrl+C:\n" + "\n".join(log_messages(log)[-5:])
        # The shell writes the file at once; give it a moment to fill it.
        while status.read_text() == "" and time.monotonic() - stop_sent < 10:
            time.sleep(0.05)
        assert status.read_text().strip() == "0"
        assert not port_open(port)
        lines = log_messages(log)
        assert not [line for line in lines if "terminated unexpectedly" in line]
        assert "Got signal. Exiting ..." in lines
        assert lines[-1].startswith(STOPPED), lines[-5:]
        if threads == "64 threads":
            assert "agent #64 started [active checks #1]" in lines
    finally:
        term.close()
        kill_marked(str(tmp_path))


# ---- a stop in every state a worker can be in

class Launched:
    """The agent started the way it can be stopped: directly, for SIGTERM, on
    Linux; in a terminal of its own, for Ctrl+C, under Wine."""

    def __init__(self, agent, tmp_path, lines, prefix=()):
        self.agent = agent
        self.tmp_path = tmp_path
        self.port = free_port()
        self.log = tmp_path / "agent.log"
        conf = tmp_path / "agent.conf"
        conf.write_text("\n".join(["Hostname=e2e-host", "Server=127.0.0.1", "ListenIP=127.0.0.1",
                                   f"ListenPort={self.port}", "DebugLevel=4", f"LogFile={agent.path_for(self.log)}",
                                   "LogFileSize=0", *lines]) + "\n")
        self.command = list(prefix) + agent.command(["-c", agent.path_for(conf)])
        self.status = tmp_path / "status"
        self.proc = self.term = None

    def __enter__(self):
        if self.agent.is_windows:
            self.term = Terminal(self.tmp_path, self.agent.env())
            line = " ".join(shlex.quote(a) for a in self.command)
            self.term.type(f"{line}; echo $? > {shlex.quote(str(self.status))}", "Enter")
        else:
            self.proc = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, env=self.agent.env())
        deadline = time.monotonic() + 30
        while not self.port_open():
            assert time.monotonic() < deadline, "\n".join(log_messages(self.log)[-5:])
            assert not self.ended(), "\n".join(log_messages(self.log)[-5:])
            time.sleep(0.1)
        return self

    def port_open(self):
        if self.agent.is_windows or self.proc is None:
            return port_open(self.port)
        # The agent may run in a network namespace of its own: its log says
        # when the listeners are up.
        return "started [listener #" in "\n".join(log_messages(self.log))

    def ended(self):
        if self.proc is not None:
            return self.proc.poll() is not None
        return self.status.exists() and self.status.read_text().strip() != ""

    def stop(self, limit=10):
        """(seconds from the stop request to the end of the process, exit status)."""
        if self.proc is not None:
            self.proc.send_signal(signal.SIGTERM)
        else:
            self.term.type("C-c")
        sent = time.monotonic()
        while not self.ended() and time.monotonic() - sent < limit:
            time.sleep(0.02)
        took = time.monotonic() - sent
        assert self.ended(), "no end %d s after the stop:\n" % limit + "\n".join(log_messages(self.log)[-5:])
        rc = self.proc.returncode if self.proc is not None else int(self.status.read_text())
        return took, rc

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.term is not None:
            self.term.close()
        kill_marked(str(self.tmp_path))


def ask_in_background(port, key, timeout=60):
    """A passive check whose answer nobody waits for."""
    def run():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
                s.sendall(frame(key.encode()))
                read_all(s, timeout=timeout)
        except OSError:
            pass
    threading.Thread(target=run, daemon=True).start()


def wait_for(predicate, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def agent_holds_open(launched, path):
    """True once a process of this run (the agent, or Wine's process for it) has the file open."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if str(launched.tmp_path).encode() not in f.read():
                    continue
            if any(os.readlink(f"/proc/{entry}/fd/{fd}") == str(path) for fd in os.listdir(f"/proc/{entry}/fd")):
                return True
        except OSError:
            continue
    return False


# Each state: (agent, tmp_path, stack) -> (configuration lines, reach), where
# reach(launched) brings the running agent into the state; the stack takes
# whatever the state needs closed at the end.

def idle(agent, tmp_path, stack):
    return [], lambda launched: None


def command_of_25_seconds(agent, tmp_path, stack):
    """A remote command that sleeps 25 seconds, through a program copied
    under a name of this test alone, so that what is left of it shows."""
    build = agent.path.parents[2]
    if agent.is_windows:
        program = tmp_path / f"exec_child-{uuid.uuid4().hex[:8]}.exe"
        shutil.copy2(build / "tests/unit/kvrexec/exec_child.exe", program)
        command = f"{agent.path_for(program)} late 25 done"
    else:
        program = tmp_path / f"sleep-{uuid.uuid4().hex[:8]}"
        shutil.copy2(shutil.which("sleep"), program)
        command = f"{program} 25; echo done"

    def reach(launched):
        launched.marker = program.name
        ask_in_background(launched.port, f"system.run[{command}]")
        wait_for(lambda: processes_named(program.name), "the command did not start")
        time.sleep(0.5)
    return ["EnableRemoteCommands=1", "Timeout=30"], reach


def stream_file_request(agent, tmp_path, stack):
    """A listener asked for the digest of a FIFO (a named pipe on Windows)."""
    if agent.is_windows:
        name = f"kvr-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        path = "\\\\.\\pipe\\" + name
        child = agent.path.parents[2] / "tests/unit/kvrexec/exec_child.exe"
        helper = subprocess.Popen(["wine", str(child), "pipe", "30", name], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, env=agent.env())
        stack.callback(helper.wait)
        stack.callback(helper.kill)
        assert helper.stdout.readline().strip() == b"ready"
    else:
        path = str(tmp_path / "request.fifo")
        os.mkfifo(path)

    def reach(launched):
        ask_in_background(launched.port, f'vfs.file.md5sum["{path}"]')
        wait_for(lambda: "Requested [vfs.file.md5sum" in "\n".join(log_messages(launched.log)), "no request")
        time.sleep(0.5)
    return ["Timeout=30"], reach


def silent_device_read(agent, tmp_path, stack):
    """A listener reading a device that never has data, as /proc/kmsg."""
    master, slave = os.openpty()
    stack.callback(os.close, master)
    stack.callback(os.close, slave)
    tty.setraw(slave)
    device = os.ttyname(slave)

    def reach(launched):
        ask_in_background(launched.port, f'vfs.file.md5sum["{device}"]')
        wait_for(lambda: agent_holds_open(launched, device), "the device is not being read")
        time.sleep(0.5)
    return ["Timeout=30"], reach


def stalled_upload(agent, tmp_path, stack):
    """Values of long log lines are uploaded; the server takes them and never answers."""
    log = tmp_path / "long-lines.log"
    log.write_text(("x" * 4000 + "\n") * 200)
    server = stack.enter_context(fake_server.FakeServer([fake_server.check(f"log[{agent.path_for(log)}]")]))
    server.upload_replies = [fake_server.stall() for _ in range(10)]

    def reach(launched):
        server.wait(lambda s: [r for r in s.uploads() if r.reply == "stall"], 30, "an upload")
        time.sleep(0.5)
    return [f"ServerActive={server.server_active}", "BufferSend=1", "MaxLinesPerSecond=1000", "Timeout=30"], reach


def large_log_read(agent, tmp_path, stack):
    """A 2 GiB log file (sparse: one long record of NUL bytes) is being read."""
    log = tmp_path / "large.log"
    with open(log, "wb") as f:
        f.truncate(2 << 30)
    server = stack.enter_context(fake_server.FakeServer([fake_server.check(f"log[{agent.path_for(log)}]")]))

    def reach(launched):
        if agent.is_windows:
            # Wine's process for the agent names the paths as Windows does.
            wait_for(lambda: any(m.startswith("In process_log() filename:") for m in log_messages(launched.log)),
                     "the log is not being read")
            time.sleep(0.5)
        else:
            wait_for(lambda: agent_holds_open(launched, log), "the log is not being read")
    return [f"ServerActive={server.server_active}", "Timeout=30"], reach


def processes_named(name):
    ps = subprocess.run(["ps", "-eo", "args="], capture_output=True, text=True).stdout
    return [line for line in ps.splitlines() if name in line]


STOP_STATES = [idle, stalled_upload, large_log_read, command_of_25_seconds, stream_file_request,
               silent_device_read]


@pytest.mark.parametrize("state", STOP_STATES, ids=[s.__name__ for s in STOP_STATES])
def test_stop_in_every_state(agent, tmp_path, state):
    """A stop request ends the agent within two seconds whatever its workers
    are doing, with status 0 and the stop message last; a command it ran ends
    with it, and the listening sockets it closed are not reported as failures."""
    if state is silent_device_read and agent.is_windows:
        pytest.skip("Windows devices are refused as streams")
    with contextlib.ExitStack() as stack:
        lines, reach = state(agent, tmp_path, stack)
        with Launched(agent, tmp_path, lines) as launched:
            reach(launched)
            took, rc = launched.stop()
            messages = log_messages(launched.log)
            print(f"\nstop {agent.name} {state.__name__}: {took:.2f} s, rc {rc}, last: {messages[-1]!r}")
            assert rc == 0
            assert messages[-1].startswith(STOPPED), messages[-5:]
            assert not [m for m in messages if "accept() failed" in m or "terminated unexpectedly" in m]
            # Under Wine the Ctrl+C goes through a terminal and Wine's own end.
            assert took < (4 if agent.is_windows else 2.5), (took, messages[-5:])
            marker = getattr(launched, "marker", None)
            if marker:
                wait_for(lambda: not processes_named(marker), "the command outlived the agent", timeout=5)


def test_stop_leaves_behind_a_worker_it_cannot_wake(agent, tmp_path):
    """A listener waits in the system's resolver, which no stop request
    reaches (a silent DNS server, Timeout 30 and 16 tries): the agent still
    exits within two seconds, names the thread it left, and logs the stop
    message last. In a network namespace of the test's own."""
    if agent.is_windows:
        pytest.skip("the Windows resolver keeps its own waits")
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("nsenter") is None:
        pytest.skip("needs root, unshare and nsenter")
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.3\n")
    script = f"ip link set lo up && mount --bind {resolv} /etc/resolv.conf && exec /usr/bin/python3 -c '{SILENT_DNS}'"
    dns = subprocess.Popen(["unshare", "-n", "-m", "--propagation", "private", "sh", "-c", script],
                           stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_for(lambda: "127.0.0.3:53" in subprocess.run(["nsenter", "-t", str(dns.pid), "-n", "ss", "-lun"],
                                                          capture_output=True, text=True).stdout,
                 "the DNS server did not start", timeout=15)
        prefix = ["nsenter", "-t", str(dns.pid), "-n", "-m", "--"]
        with Launched(agent, tmp_path, ["StartAgents=1"], prefix=prefix) as launched:
            key = "net.dns[,kvr.test,A,30,16]"
            script = f"import socket; s = socket.create_connection(('127.0.0.1', {launched.port})); " \
                     f"s.sendall({frame(key.encode())!r}); s.recv(1); time.sleep(60)"
            asker = subprocess.Popen(prefix + ["/usr/bin/python3", "-c", "import time; " + script],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_for(lambda: f"Requested [{key}]" in log_messages(launched.log), "no request")
                time.sleep(0.5)
                took, rc = launched.stop()
            finally:
                asker.kill()
                asker.wait()
            messages = log_messages(launched.log)
            print(f"\nstop {agent.name} stuck resolver: {took:.2f} s, rc {rc}, last: {messages[-1]!r}")
            assert rc == 0
            assert "agent #2 [listener #1] has not stopped within 1600 ms: exiting without it" in messages
            assert messages[-1].startswith(STOPPED), messages[-5:]
            assert took < 2.5, (took, messages[-5:])
    finally:
        os.killpg(dns.pid, signal.SIGKILL)
        dns.wait()
