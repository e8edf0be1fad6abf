"""Passive checks against the running agent: what servers and administrators
send, and what must come back byte for byte."""
import signal
import socket
import struct
import subprocess
import time

import pytest

from agentproc import RunningAgent, frame, free_port, parse_frame, read_all

NOT_SUPPORTED = b"KVR_NOTSUPPORTED"


@pytest.fixture
def running(agent, tmp_path):
    with RunningAgent(agent, tmp_path, ["Timeout=2", "DebugLevel=4"]) as a:
        yield a


@pytest.mark.parametrize("payload,reply", [
    (b"agent.ping", b"1"),
    (b"agent.ping\r\n", b"1"),
    (b"agent.hostname", b"e2e-host"),
    (b"no.such.key", NOT_SUPPORTED + b"\0Unsupported item key."),
    (b"agent.ping[]", NOT_SUPPORTED + b"\0Item does not allow parameters."),
    (b"system.run[echo x]", NOT_SUPPORTED + b"\0Remote commands are not enabled."),
])
def test_framed_requests(running, payload, reply):
    assert running.request(payload) == frame(reply)


def test_unsupported_reply_length(running):
    data = running.request(b"no.such.key")
    assert struct.unpack("<Q", data[5:13])[0] == 17 + 21


def test_unframed_key_from_netcat(running):
    r = subprocess.run(["nc", "-q", "2", "-w", "5", "127.0.0.1", str(running.port)],
                       input=b"agent.ping\n", capture_output=True, timeout=20)
    assert r.stdout == frame(b"1")
    running.wait_log("Requested [agent.ping]")


def test_req_form_in_segments(running):
    with socket.create_connection(("127.0.0.1", running.port), timeout=10) as s:
        for piece in (b"<req>", b"agent.", b"ping", b"</req>"):
            s.sendall(piece)
            time.sleep(0.3)
        data = read_all(s)
    # The form is read whole and then processed as it stands.
    assert parse_frame(data) == NOT_SUPPORTED + b"\0Invalid item key format."
    running.wait_log("Requested [<req>agent.ping</req>]")


def test_peer_outside_server_gets_no_byte(running):
    assert running.request(b"agent.ping", source="127.0.0.2") == b""
    running.wait_log('connection from "127.0.0.2" rejected, allowed hosts: "127.0.0.1"')
    time.sleep(1.1)  # the listener that refused pauses a second
    assert running.request(b"agent.ping") == frame(b"1")


def test_idle_peer_is_closed_after_timeout(running):
    with socket.create_connection(("127.0.0.1", running.port), timeout=10) as s:
        start = time.monotonic()
        assert read_all(s, timeout=10) == b""
        took = time.monotonic() - start
    assert 1.5 < took < 6
    running.wait_log("Process listener error: ")
    assert running.request(b"agent.ping") == frame(b"1")


def test_oversized_header_and_cut_frames_leave_the_agent_serving(running):
    with socket.create_connection(("127.0.0.1", running.port), timeout=10) as s:
        s.sendall(b"KVRD\x01" + struct.pack("<Q", 134217729) + b"x" * 100)
        assert read_all(s) == b""
    # A frame whose peer goes away before the payload is complete.
    with socket.create_connection(("127.0.0.1", running.port), timeout=10) as s:
        s.sendall(b"KVRD\x01" + struct.pack("<Q", 50) + b"agent.")
    for _ in range(3):
        assert running.request(b"agent.ping") == frame(b"1")


def test_flood_of_refused_peers(running):
    for _ in range(30):
        try:
            running.request(b"agent.ping", source="127.0.0.2", timeout=5)
        except OSError:
            pass
    deadline = time.monotonic() + 40
    while True:
        try:
            if running.request(b"agent.ping", timeout=5) == frame(b"1"):
                break
        except OSError:
            pass
        assert time.monotonic() < deadline
        time.sleep(0.5)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stop_by_signal_logs_the_stop_message_last(agent, tmp_path, sig):
    if agent.is_windows:
        pytest.skip("Wine turns neither signal into a console control event for a process without a console")
    with RunningAgent(agent, tmp_path) as a:
        rc, out, err = a.stop(sig)
        assert rc == 0
        lines = a.log_lines()
        assert "Got signal. Exiting ..." in lines
        assert lines[-1].startswith("Kelvor Agent stopped. Kelvor ")
        for text in ("agent #0 started [main process]", "agent #1 started [collector]",
                     "agent #2 started [listener #1]", "agent #4 started [listener #3]"):
            assert text in lines


def test_port_in_use_stops_start_up(agent, tmp_path):
    with socket.socket() as holder:
        port = free_port()
        holder.bind(("127.0.0.1", port))
        holder.listen()
        a = RunningAgent(agent, tmp_path, port=port)
        r = subprocess.run(agent.command(["-c", agent.path_for(a.conf)]), capture_output=True,
                           timeout=30, env=agent.env())
        assert r.returncode == 1
        assert "listener failed: " in a.log_text()


@pytest.mark.parametrize("start_agents,starts", [(63, False), (62, True)])
def test_thread_limit(agent, tmp_path, start_agents, starts):
    # 1 collector + StartAgents listeners + 1 active checks thread: at most 64.
    lines = [f"StartAgents={start_agents}", f"ServerActive=127.0.0.1:{free_port()}"]
    a = RunningAgent(agent, tmp_path, lines)
    if starts:
        with a:
            a.wait_log("agent #64 started [active checks #1]")
            assert f"agent #63 started [listener #{start_agents}]" in a.log_lines()
        return
    r = subprocess.run(agent.command(["-c", agent.path_for(a.conf)]), capture_output=True, timeout=30,
                       env=agent.env())
    assert r.returncode == 1
    # A console run on Windows announces itself first; Linux prints nothing.
    banner = b"\t!!!ATTENTION!!! Kelvor Agent started as a console application. !!!ATTENTION!!!"
    assert (banner in r.stderr) if agent.is_windows else r.stderr == b""
    assert a.log_lines()[-1] == ("Too many agent threads. Please reduce the StartAgents configuration parameter or the "
                                 "number of active servers in ServerActive configuration parameter.")
