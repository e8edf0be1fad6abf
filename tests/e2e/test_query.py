"""tools/kvr_query, the passive-check client: against the running agent, and
against peers that refuse, stall, cut or flood their answer."""
import socket
import struct
import subprocess
import threading
import time

import pytest

from agentproc import RunningAgent, frame, free_port
from conftest import ROOT

QUERY = ROOT / "tools" / "kvr_query"


def kvr_query(*args, timeout=30):
    start = time.monotonic()
    r = subprocess.run([str(QUERY), *map(str, args)], capture_output=True, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    return r, time.monotonic() - start


@pytest.fixture
def running(agent, tmp_path):
    with RunningAgent(agent, tmp_path, ["UserParameter=text.two,echo two words"]) as a:
        yield a


@pytest.mark.parametrize("key,status,out", [
    ("agent.ping", 0, b"1\n"),
    ("agent.hostname", 0, b"e2e-host\n"),
    ("text.two", 0, b"two words\n"),
    ("no.such.key", 1, b"KVR_NOTSUPPORTED: Unsupported item key.\n"),
    ("agent.ping[x]", 1, b"KVR_NOTSUPPORTED: Item does not allow parameters.\n"),
])
def test_answers_of_the_agent(running, key, status, out):
    r, _ = kvr_query("-p", running.port, "-t", 20, key)
    assert (r.returncode, r.stdout, r.stderr) == (status, out, b"")


class Peer:
    """A one-connection stand-in for an agent on loopback: it records the
    request and then behaves as `answer` says."""

    def __init__(self, answer):
        self.answer = answer
        self.request = b""
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.sock.settimeout(10)
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(5)
            try:
                while len(self.request) < 13 or len(self.request) < 13 + struct.unpack("<Q", self.request[5:13])[0]:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    self.request += chunk
                self.answer(conn, self.stop)
            except OSError:
                pass

    def close(self):
        self.stop.set()
        self.thread.join(timeout=10)
        self.sock.close()


def answer_with(data):
    def answer(conn, stop):
        conn.sendall(data)
    return answer


def stall(conn, stop):
    stop.wait(20)


def trickle(conn, stop):
    # A byte a second of an answer that never ends: the total timeout must hold.
    conn.sendall(b"KVRD\x01" + struct.pack("<Q", 100))
    for _ in range(20):
        if stop.wait(1):
            return
        conn.sendall(b"x")


def flood(conn, stop):
    conn.sendall(b"KVRD\x01" + struct.pack("<Q", 1 << 40))
    chunk = b"x" * 65536
    for _ in range(2000):
        if stop.is_set():
            return
        conn.sendall(chunk)


@pytest.mark.parametrize("answer,status,out,err", [
    (answer_with(frame(b"42")), 0, b"42\n", None),
    (answer_with(frame(b"")), 0, b"\n", None),
    (answer_with(frame(b"KVR_NOTSUPPORTED")), 1, b"KVR_NOTSUPPORTED\n", None),
    (answer_with(frame(b"KVR_NOTSUPPORTEDX")), 0, b"KVR_NOTSUPPORTEDX\n", None),
    (answer_with(frame(b"\xff\xfe raw")), 0, b"\xff\xfe raw\n", None),
    (answer_with(b""), 2, b"", "closed the connection without an answer"),
    (answer_with(b"1\n"), 2, b"", "ends after 2 of 13 bytes"),
    (answer_with(b"HTTP/1.1 400 Bad Request\r\n\r\n"), 2, b"", "is not a framed message"),
    (answer_with(b"KVRD\x01" + struct.pack("<Q", 10) + b"abc"), 2, b"", "ends after 16 of 23 bytes"),
    (flood, 2, b"", "announces 1099511627776 bytes"),
    (stall, 2, b"", "no complete answer"),
    (trickle, 2, b"", "no complete answer"),
], ids=["value", "empty value", "not supported without reason", "value like the marker", "raw bytes",
        "closed", "unframed", "other protocol", "cut", "flood", "stall", "trickle"])
def test_peers(answer, status, out, err):
    peer = Peer(answer)
    try:
        r, took = kvr_query("-p", peer.port, "-t", 2, "agent.ping")
    finally:
        peer.close()
    assert peer.request == frame(b"agent.ping")
    assert (r.returncode, r.stdout) == (status, out), r.stderr
    if err is None:
        assert r.stderr == b""
    else:
        message = r.stderr.decode()
        assert message.startswith("kvr_query: ") and err in message, message
    assert took < 6


def test_refused_connection():
    port = free_port()
    r, took = kvr_query("-p", port, "-t", 2, "agent.ping")
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.decode().startswith(f"kvr_query: cannot connect to [127.0.0.1]:{port}: "), r.stderr
    assert took < 6


@pytest.mark.parametrize("args,err", [
    (["-p", "0", "agent.ping"], "port must be 1 to 65535"),
    (["-p", "x", "agent.ping"], "not a port number"),
    (["-t", "0", "agent.ping"], "seconds must be above 0"),
    ([""], "the item key is empty"),
    ([], "the following arguments are required: KEY"),
])
def test_bad_arguments(args, err):
    r, _ = kvr_query(*args)
    assert (r.returncode, r.stdout) == (2, b"")
    assert err in r.stderr.decode(), r.stderr
