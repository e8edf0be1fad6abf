"""A hang-up reloads the configuration while the agent answers checks: what
can change live changes for the checks that start after it, an invalid file
leaves the running configuration in place, and SIGUSR1 is only logged."""
import os
import signal
import socket
import threading
import time

import pytest

from agentproc import RunningAgent, frame, read_all

STOPPED = "Kelvor Agent stopped."


@pytest.fixture(autouse=True)
def linux_only(agent):
    if agent.is_windows:
        pytest.skip("Windows has no SIGHUP or SIGUSR1: its service controls stay as they are")


def rewrite(conf, lines):
    """Replaces the file in one step, so that a reload never reads half of it."""
    tmp = conf.with_suffix(".new")
    tmp.write_text("\n".join(lines) + "\n")
    os.replace(tmp, conf)


def base_lines(a, *extra):
    return ["Hostname=e2e-host", "ListenIP=127.0.0.1", f"ListenPort={a.port}",
            f"LogFile={a.agent.path_for(a.log)}", "LogFileSize=0", *extra]


def reloads_done(a):
    return a.log_text().count("configuration reloaded")


def hang_up(a, expected_reloads, timeout=15):
    a.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert a.proc.poll() is None, a.log_text()
        text = a.log_text()
        if text.count("configuration reloaded") + text.count("cannot reload the configuration") >= expected_reloads:
            return
        time.sleep(0.05)
    raise AssertionError("the reload was not logged:\n" + a.log_text())


def ask(port, key, source="127.0.0.1", timeout=10):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(timeout)
    with s:
        s.connect(("127.0.0.1", port))
        s.sendall(frame(key))
        return read_all(s, timeout=timeout)


def test_reload_under_load_never_mixes_two_configurations(agent, tmp_path):
    # Configuration A lets only 127.0.0.1 ask and answers "A"; B lets
    # 127.0.0.2 ask too and answers "B". A check of 127.0.0.1 that gets no
    # answer was lost; a check of 127.0.0.2 answered "A" passed B's peer check
    # and ran A's user parameter.
    with RunningAgent(agent, tmp_path, ["StartAgents=4", "UserParameter=cfg.tag,echo A"]) as a:
        configs = {
            "A": base_lines(a, "Server=127.0.0.1", "StartAgents=4", "UserParameter=cfg.tag,echo A"),
            "B": base_lines(a, "Server=127.0.0.1,127.0.0.2", "StartAgents=4", "UserParameter=cfg.tag,echo B"),
        }
        rewrite(a.conf, configs["A"])
        stop = threading.Event()
        faults, answers, lock = [], {"127.0.0.1": {}, "127.0.0.2": {}}, threading.Lock()

        def client(source, rate):
            interval = 1.0 / rate
            next_at = time.monotonic()
            while not stop.is_set():
                try:
                    data = ask(a.port, b"cfg.tag", source)
                except OSError as e:
                    data = ("error", str(e))
                with lock:
                    answers[source][data] = answers[source].get(data, 0) + 1
                    if source == "127.0.0.1" and data not in (frame(b"A"), frame(b"B")):
                        faults.append((source, data))
                    if source == "127.0.0.2" and data not in (b"", frame(b"B")):
                        faults.append((source, data))
                next_at += interval
                delay = next_at - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                else:
                    next_at = time.monotonic()  # behind: no burst to catch up

        # 500 checks a second asked for, most from the peer both allow.
        clients = [threading.Thread(target=client, args=("127.0.0.1", 60)) for _ in range(7)]
        clients += [threading.Thread(target=client, args=("127.0.0.2", 40)) for _ in range(2)]
        start = time.monotonic()
        for t in clients:
            t.start()
        try:
            reloads = 0
            for name in ["B", "A"] * 6:
                rewrite(a.conf, configs[name])
                reloads += 1
                hang_up(a, reloads)
                time.sleep(0.25)
        finally:
            stop.set()
            for t in clients:
                t.join(timeout=30)
        took = time.monotonic() - start
        total = sum(sum(v.values()) for v in answers.values())
        print(f"{total} checks in {took:.1f} s ({total / took:.0f}/s): {answers}")
        assert not faults, faults[:10]
        # Both configurations answered, and B's peer was both refused and served.
        assert answers["127.0.0.1"].get(frame(b"A"), 0) > 0 and answers["127.0.0.1"].get(frame(b"B"), 0) > 0
        assert answers["127.0.0.2"].get(frame(b"B"), 0) > 0 and answers["127.0.0.2"].get(b"", 0) > 0
        assert "cannot reload the configuration" not in a.log_text()
        assert a.proc.poll() is None


def test_reload_applies_live_parameters_and_names_those_needing_a_restart(agent, tmp_path):
    with RunningAgent(agent, tmp_path, ["DebugLevel=3", "UserParameter=u.one,echo 1", "Alias=al:u.one"]) as a:
        assert a.request(b"al") == frame(b"1")
        rewrite(a.conf, base_lines(a, "Server=127.0.0.1", "DebugLevel=4", "BufferSize=500", "StartAgents=2",
                                   "ServerActive=127.0.0.1:1", "UserParameter=u.two,echo 2", "Alias=al:u.two"))
        hang_up(a, 1)
        assert a.request(b"al") == frame(b"2")
        assert a.request(b"u.one") == frame(b"KVR_NOTSUPPORTED\0Unsupported item key.")
        a.wait_log("Requested [u.one]")  # DebugLevel=4 took effect
        lines = a.log_lines()
        for name in ("ServerActive", "BufferSize", "StartAgents"):
            assert f'parameter "{name}" changed: it takes effect at the next start' in lines, lines
        for name in ("DebugLevel", "UserParameter", "Alias", "Server"):
            assert f'parameter "{name}" changed: it takes effect at the next start' not in lines
        # Still one listener set, on the port it had.
        assert a.request(b"agent.ping") == frame(b"1")


@pytest.mark.parametrize("bad,reason", [
    (["NoSuchParameter=1"], 'unknown parameter [NoSuchParameter]'),
    (["Timeout=99"], "Timeout"),
    (["UserParameter=broken"], 'cannot add user parameter "broken": not comma-separated'),
    (["UserParameter=u.one,echo 1", "Alias=al:u.one", "Alias=al:u.one"], 'failed to add Alias "al": duplicate name'),
    ([], "StartAgents is not 0, parameter Server must be defined"),
], ids=["unknown", "range", "user-parameter", "alias", "no-server"])
def test_invalid_file_keeps_the_running_configuration(agent, tmp_path, bad, reason):
    with RunningAgent(agent, tmp_path, ["UserParameter=u.one,echo 1"]) as a:
        server = [] if reason.startswith("StartAgents") else ["Server=127.0.0.1"]
        rewrite(a.conf, base_lines(a, *server, *bad))
        hang_up(a, 1)
        lines = [line for line in a.log_lines() if "cannot reload the configuration" in line]
        assert lines and reason in lines[0], a.log_text()
        assert lines[0].startswith("cannot reload the configuration, the running one stays: ")
        assert a.request(b"u.one") == frame(b"1")
        assert a.request(b"agent.ping", source="127.0.0.1") == frame(b"1")


def test_sigusr1_is_logged_and_ignored(agent, tmp_path):
    with RunningAgent(agent, tmp_path) as a:
        a.proc.send_signal(signal.SIGUSR1)
        a.wait_log("signal SIGUSR1 is not used: ignored")
        assert a.request(b"agent.ping") == frame(b"1")
        rc, out, err = a.stop(signal.SIGTERM, timeout=5)
        assert rc == 0, err
        assert a.log_lines()[-1].startswith(STOPPED)


def test_service_manager_hears_ready_reloading_and_stopping(agent, tmp_path):
    # The notification socket systemd would hand over, made by the test.
    path = tmp_path / "notify"
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.bind(str(path))
        s.settimeout(10)
        os.environ["NOTIFY_SOCKET"] = str(path)
        try:
            a = RunningAgent(agent, tmp_path)
            a.__enter__()
        finally:
            del os.environ["NOTIFY_SOCKET"]
        try:
            assert s.recv(4096) == b"READY=1"
            assert a.request(b"agent.ping") == frame(b"1")  # ready means answering
            hang_up(a, 1)
            assert [s.recv(4096), s.recv(4096)] == [b"RELOADING=1", b"READY=1"]
            rc, _, err = a.stop(signal.SIGTERM, timeout=5)
            assert rc == 0, err
            assert s.recv(4096) == b"STOPPING=1"
        finally:
            a.__exit__(None, None, None)
