"""Passive checks while strangers flood the port: refused peers and connections
reset before they are read cost the listeners no pause, so the allowed server's
checks are answered at once throughout."""
import socket
import struct
import threading
import time

from agentproc import RunningAgent, frame, parse_frame, read_all


def ask_ping(port, timeout=5):
    """Seconds one framed agent.ping took, checking the answer."""
    began = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(frame(b"agent.ping"))
        assert parse_frame(read_all(s, timeout=timeout)) == b"1"
    return time.monotonic() - began


def flood(port, per_second, seconds, stop, make):
    """Opens `per_second` connections a second for `seconds`, each made by `make`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not stop.is_set():
        began = time.monotonic()
        for _ in range(per_second):
            try:
                make(port)
            except OSError:
                pass
        time.sleep(max(0.0, 1.0 - (time.monotonic() - began)))


def refused_stranger(port):
    """A peer the Server list does not name: it gets its connection closed."""
    with socket.socket() as s:
        s.bind(("127.0.0.2", 0))
        s.settimeout(2)
        s.connect(("127.0.0.1", port))
        s.recv(16)


def resetting_peer(port):
    """Connects and resets at once (SO_LINGER 0), before the agent reads a byte."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.connect(("127.0.0.1", port))
    s.close()


def checks_during(running, make, seconds=20, per_second=30):
    stop = threading.Event()
    t = threading.Thread(target=flood, args=(running.port, per_second, seconds, stop, make), daemon=True)
    t.start()
    took = []
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            took.append(ask_ping(running.port))
            time.sleep(0.1)
    finally:
        stop.set()
        t.join(seconds + 10)
    return took


def test_refused_strangers_hold_up_no_check(agent, tmp_path):
    with RunningAgent(agent, tmp_path) as running:
        took = checks_during(running, refused_stranger)
        log = running.log_text()
    slow = [round(t, 3) for t in took if t > 0.1]
    assert len(took) >= 150 and not slow, f"{len(slow)} of {len(took)} checks slower than 100 ms: {slow[:10]}"
    # The refusals are still logged at debug level only: the default level says nothing.
    assert "rejected" not in log


def test_resets_hold_up_no_check(agent, tmp_path):
    with RunningAgent(agent, tmp_path, ["DebugLevel=4"]) as running:
        took = checks_during(running, resetting_peer, seconds=10)
    slow = [round(t, 3) for t in took if t > 0.1]
    assert len(took) >= 70 and not slow, f"{len(slow)} of {len(took)} checks slower than 100 ms: {slow[:10]}"
