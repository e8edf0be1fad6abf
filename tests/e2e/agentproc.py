"""A running agent for black-box tests: a configuration of its own in a temp
directory, a free port on loopback, a log file, and a clean stop."""
import random
import re
import signal
import socket
import struct
import subprocess
import time
from pathlib import Path

# "%6li:%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld ": thread, date, time with milliseconds.
LOG_PREFIX = re.compile(r"^[ \d]{5}\d+:\d{8}:\d{6}\.\d{3} (.*)$")
LOG_THREAD = re.compile(r"^ *(\d+):\d{8}:\d{6}\.\d{3} (.*)$")


def free_port():
    """A port the agent may listen on (ListenPort takes 1024 to 32767)."""
    for _ in range(200):
        port = random.randint(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


def wait_tcp(port, proc, timeout=15):
    """Until something accepts on 127.0.0.1:port; fails when `proc` (if any) ends first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"server ended: {proc.args}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise AssertionError(f"nothing listens on {port}")


def frame(payload: bytes) -> bytes:
    return b"KVRD\x01" + struct.pack("<Q", len(payload)) + payload


def read_all(sock, limit=1 << 20, timeout=10):
    sock.settimeout(timeout)
    data = b""
    while len(data) < limit:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def parse_frame(data: bytes) -> bytes:
    assert data[:5] == b"KVRD\x01", data
    (length,) = struct.unpack("<Q", data[5:13])
    assert len(data) == 13 + length, (len(data), length)
    return data[13:]


class RunningAgent:
    def __init__(self, agent, tmp_path: Path, lines=(), port=None, listen=True, passive=True):
        """passive=False leaves Server, ListenIP and ListenPort out and sets
        StartAgents=0: an agent of active checks only, waited for by its log."""
        self.agent = agent
        self.port = port or free_port()
        self.log = tmp_path / "agent.log"
        self.conf = tmp_path / "agent.conf"
        base = ["Hostname=e2e-host"]
        if passive:
            base += ["Server=127.0.0.1", "ListenIP=127.0.0.1", f"ListenPort={self.port}"]
        else:
            base += ["StartAgents=0"]
            listen = False
        base += [f"LogFile={agent.path_for(self.log)}", "LogFileSize=0"]
        self.conf.write_text("\n".join(base + list(lines)) + "\n")
        self.listen = listen
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(self.agent.command(["-c", self.agent.path_for(self.conf)]),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.agent.env())
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, self.proc.communicate()
            if self.listen and self._port_open():
                return self
            if not self.listen and "started [" in self.log_text():
                return self
            time.sleep(0.1)
        raise AssertionError("agent did not start: " + self.log_text())

    def _port_open(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5) as s:
                # An immediate close: the listener sees an empty request and moves on.
                s.shutdown(socket.SHUT_RDWR)
            return True
        except OSError:
            return False

    def log_text(self):
        try:
            return self.log.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def log_lines(self):
        """Messages of the log without their prefix."""
        out = []
        for line in self.log_text().splitlines():
            m = LOG_PREFIX.match(line)
            assert m, line
            out.append(m.group(1))
        return out

    def log_records(self):
        """(thread identifier, message) of every log line, in order."""
        out = []
        for line in self.log_text().splitlines():
            m = LOG_THREAD.match(line)
            assert m, line
            out.append((int(m.group(1)), m.group(2)))
        return out

    def wait_log(self, text, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log_text():
                return
            time.sleep(0.1)
        raise AssertionError(f"{text!r} not logged:\n" + self.log_text())

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        out, err = self.proc.communicate()
        return self.proc.returncode, out, err

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            try:
                self.stop()
            except subprocess.TimeoutExpired:
                pass

    def request(self, payload: bytes, framed=True, source=None, timeout=10):
        s = socket.socket()
        if source:
            s.bind((source, 0))
        s.settimeout(timeout)
        s.connect(("127.0.0.1", self.port))
        with s:
            s.sendall(frame(payload) if framed else payload)
            return read_all(s, timeout=timeout)
