"""What start-up tells its user: addresses that could not be served, and where
the log goes when there is no log file."""
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from agentproc import LOG_PREFIX, RunningAgent, frame, free_port, parse_frame

ROOT = Path(__file__).resolve().parents[2]


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def ping(family, host, port):
    with socket.socket(family) as s:
        s.settimeout(10)
        s.connect((host, port))
        s.sendall(frame(b"agent.ping"))
        data = b""
        while chunk := s.recv(4096):
            data += chunk
    return parse_frame(data)


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback on this machine")
def test_an_address_in_use_is_named_and_the_others_are_served(agent, tmp_path):
    if agent.is_windows:
        pytest.skip("Wine refuses a bind to a port held by another program with WSAEACCES, not "
                    "WSAEADDRINUSE, which fails the whole listen; the skip is the same portable code")
    with socket.socket() as holder:
        port = free_port()
        holder.bind(("127.0.0.1", port))
        holder.listen()
        a = RunningAgent(agent, tmp_path, port=port, listen=False)
        # The holder answers on 127.0.0.1, so the start is told by the log.
        a.conf.write_text(a.conf.read_text().replace("Server=127.0.0.1\n", "Server=127.0.0.1,::1\n")
                          .replace("ListenIP=127.0.0.1\n", "ListenIP=127.0.0.1,::1\n"))
        with a:
            a.wait_log("started [listener #3]")
            assert ping(socket.AF_INET6, "::1", port) == b"1"
            skipped = [line for line in a.log_lines() if line.startswith("listening address skipped: ")]
            # The system's reason follows the call that failed.
            assert len(skipped) == 1, a.log_lines()
            assert skipped[0].startswith(f"listening address skipped: bind() for [[127.0.0.1]:{port}] failed: ")
            assert len(skipped[0]) > len(f"listening address skipped: bind() for [[127.0.0.1]:{port}] failed: [")
            assert "::1" not in skipped[0]


def without_system_log(command):
    """The command as run where nothing listens on the system log: a private
    mount namespace with a plain file over /dev/log, if this host has one."""
    if not os.path.exists("/dev/log"):
        return command
    return ["unshare", "-m", "sh", "-c", 'mount --bind /dev/null /dev/log && exec "$@"', "sh"] + command


def test_without_log_file_or_system_log_messages_go_to_standard_error(agent, tmp_path):
    if agent.is_windows:
        pytest.skip("the Windows agent logs to the event log")
    with socket.socket() as holder:
        port = free_port()
        holder.bind(("127.0.0.1", port))
        holder.listen()
        conf = tmp_path / "agent.conf"
        conf.write_text(f"Hostname=e2e-host\nServer=127.0.0.1\nListenIP=127.0.0.1\nListenPort={port}\n")
        r = subprocess.run(without_system_log(agent.command(["-c", conf])), capture_output=True, timeout=30,
                           env=agent.env())
    assert r.returncode == 1
    lines = r.stderr.decode().splitlines()
    prefix = f"{agent.program} ["
    notices = [line for line in lines if "the system log cannot be reached (" in line]
    assert len(notices) == 1, lines
    assert notices[0].startswith(prefix) and notices[0].endswith("): logging to standard error")
    assert lines.index(notices[0]) == 0
    assert any(line.startswith(prefix) and "Starting Kelvor Agent [e2e-host]" in line for line in lines), lines
    assert any("ERROR: listener failed: " in line for line in lines), lines


def test_local_configuration_logs_to_standard_error(agent, tmp_path):
    if agent.is_windows:
        pytest.skip("conf/local.conf is the configuration of the Linux run command")
    port = free_port()
    conf = tmp_path / "local.conf"
    text = (ROOT / "conf" / "local.conf").read_text()
    assert "ListenPort=10050\n" in text
    conf.write_text(text.replace("ListenPort=10050\n", f"ListenPort={port}\n"))
    err = tmp_path / "stderr"
    with open(err, "wb") as sink:
        proc = subprocess.Popen(agent.command(["-c", conf]), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=sink, env=agent.env())
        try:
            deadline = time.monotonic() + 20
            while "started [listener #3]" not in err.read_text() and time.monotonic() < deadline:
                assert proc.poll() is None, err.read_text()
                time.sleep(0.1)
            assert ping(socket.AF_INET, "127.0.0.1", port) == b"1"
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=5) == 0
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    lines = err.read_text().splitlines()
    # The log file's own line format, on standard error.
    assert all(LOG_PREFIX.match(line) for line in lines), lines
    messages = [LOG_PREFIX.match(line).group(1) for line in lines]
    assert messages[0].startswith("Starting Kelvor Agent [kelvor-local]. Kelvor ")
    assert messages[-1].startswith("Kelvor Agent stopped. Kelvor ")
