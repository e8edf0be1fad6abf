"""The agent's log file on a file system that fills up while it runs: each
line is written whole or not at all, and the agent goes on answering."""
import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from agentproc import LOG_PREFIX, frame, free_port, parse_frame, read_all

STAMP = re.compile(r"\d:\d{8}:\d{6}\.\d{3} ")


def ask(port, key):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(frame(key.encode()))
        return parse_frame(read_all(s))


def test_lines_stay_whole_on_a_full_file_system(agent, tmp_path):
    """The log lives on a tmpfs of 64 KiB mounted in a mount namespace of the
    agent's own; requests with keys of many lengths are logged until it is
    full, so that some line cannot fit in what is left."""
    if agent.is_windows:
        pytest.skip("Wine's server, which opens the files, is outside the mount namespace")
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare")
    small = tmp_path / "small"
    small.mkdir()
    port = free_port()
    conf = tmp_path / "agent.conf"
    conf.write_text("\n".join(["Hostname=e2e-host", "Server=127.0.0.1", "ListenIP=127.0.0.1", f"ListenPort={port}",
                               "DebugLevel=4", f"LogFile={small / 'agent.log'}", "LogFileSize=0"]) + "\n")
    mount = f'mount -t tmpfs -o size=64k tmpfs {small} && exec "$0" "$@"'
    proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", mount,
                             str(agent.path), "-c", str(conf)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    log = f"/proc/{proc.pid}/root{small}/agent.log"
    try:
        deadline = time.monotonic() + 30
        while True:
            assert proc.poll() is None, proc.stderr.read()
            try:
                assert ask(port, "agent.ping") == b"1"
                break
            except OSError:
                assert time.monotonic() < deadline
                time.sleep(0.1)
        # Full at 64 KiB; each request writes two lines of 60 to 360 bytes.
        size = 0
        for i in range(2000):
            key = "agent.ping[" + "x" * (i * 37 % 300) + "]"
            assert ask(port, key).startswith(b"KVR_NOTSUPPORTED")
            if i % 50 == 0:
                now = os.path.getsize(log)
                if now == size and now > 60000:
                    break  # nothing fits any more
                size = now
        assert ask(port, "agent.ping") == b"1"
        with open(log, "rb") as f:
            text = f.read()
        assert len(text) > 60000
        assert text.endswith(b"\n"), text[-200:]
        for line in text.decode().splitlines():
            # A cut line would have the next one stuck onto it: two prefixes.
            assert LOG_PREFIX.match(line) and len(STAMP.findall(line)) == 1, line
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
