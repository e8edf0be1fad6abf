"""Stopping the agent as a user or a supervisor does: Ctrl+C typed into a
terminal after a check was answered, and SIGHUP."""
import os
import shlex
import signal
import socket
import subprocess
import time

import pytest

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


def test_sighup_stops_like_sigterm(agent, tmp_path):
    if agent.is_windows:
        pytest.skip("Windows has no SIGHUP")
    with RunningAgent(agent, tmp_path) as a:
        rc, out, err = a.stop(signal.SIGHUP, timeout=5)
        assert rc == 0, err
        lines = a.log_lines()
        assert "Got signal. Exiting ..." in lines
        assert lines[-1].startswith(STOPPED)
