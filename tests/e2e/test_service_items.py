"""service_state and services.

Windows: against services this test creates in Wine's service manager, in a
Wine prefix of this module's own: two installed copies of the agent (one
running and answering the checks, one started and stopped by the test) and
two sc-created services of the other start types.
Linux: no systemd runs here, so both items report a service manager that
cannot be opened."""
import itertools
import os
import signal
import socket
import time

import pytest

from agentproc import RunningAgent, frame, parse_frame, read_all
from test_service import DEADLINE, WindowsInstall, WinePrefix, poll

NOT_SUPPORTED = b"KVR_NOTSUPPORTED\0"
MARK = os.getpid()
RUNS = itertools.count()


@pytest.fixture(scope="module")
def own_prefix(tmp_path_factory):
    prefix = WinePrefix(tmp_path_factory.mktemp("wine") / "prefix")
    yield prefix
    prefix.close()


def ask(port, key):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(frame(key.encode()))
        return parse_frame(read_all(s, timeout=10))


def sc(prefix, *args):
    """sc.exe in the prefix; Wine now and then fails to start a program at all
    ("ShellExecuteEx failed"), which is retried, at most three times."""
    for _ in range(3):
        r = prefix.run("sc", *args)
        if b"ShellExecuteEx failed" not in r.stdout:
            break
    return r


SC_CODES = {"RUNNING": b"0", "PAUSED": b"1", "START_PENDING": b"2", "PAUSE_PENDING": b"3",
            "CONTINUE_PENDING": b"4", "STOP_PENDING": b"5", "STOPPED": b"6"}


def send_stop(prefix, inst):
    """Sends the stop control until the service no longer runs (Wine's sc.exe
    does not report reliably whether the control was taken)."""
    def left_running():
        state = prefix.service_state(inst.name)
        if state == "RUNNING":
            sc(prefix, "stop", inst.name)
        return state != "RUNNING"
    poll(left_running, DEADLINE, f"{inst.name} to take the stop control")


def names(reply):
    assert not reply.startswith(NOT_SUPPORTED), reply
    return reply.decode().split("\n")


BAD_KEYS = [
    ("service_state", "Invalid first parameter."),
    ("service_state[a,b]", "Too many parameters."),
    ("services[a,b,c,d]", "Too many parameters."),
    ("services[auto]", "Invalid first parameter."),
    ("services[,run]", "Invalid second parameter."),
]


def test_services_in_wines_manager(agent, tmp_path, request):
    if not agent.is_windows:
        pytest.skip("Wine's service manager serves the Windows agent")
    own_prefix = request.getfixturevalue("own_prefix")
    main = WindowsInstall(agent, own_prefix, _dir(tmp_path, "main"))
    mark = f"{MARK}x{next(RUNS)}"
    second = WindowsInstall(agent, own_prefix, _dir(tmp_path, "second"), multiple=True, hostname=f"h{mark}")
    demand, disabled = f"kvrdemand{mark}", f"kvrdisabled{mark}"
    try:
        for inst in (main, second):
            rc, messages = inst.task("-i")
            assert rc == 0, messages
        for name, start in ((demand, "demand"), (disabled, "disabled")):
            r = sc(own_prefix, "create", name, "binPath=", "C:\\windows\\system32\\notepad.exe",
                               "start=", start, "DisplayName=", f"Kvr {start} {mark}")
            assert r.returncode == 0, r.stdout
        assert main.task("-s")[0] == 0
        poll(main.ping, DEADLINE, "the agent service to answer")
        port = main.port

        states = {
            "Kelvor Agent": b"0",  # the service answering is running
            f'"{second.name}"': b"6",
            demand: b"6",
            f"Kvr demand {mark}": b"6",  # a display name
            f"kvr_no_such_service_{MARK}": b"255",
        }
        for name, code in states.items():
            assert ask(port, f"service_state[{name}]") == code, name

        mine = {"Kelvor Agent", second.name, demand, disabled}
        listed = lambda key: set(names(ask(port, key))) & mine
        assert listed("services") == mine
        assert names(ask(port, "services"))[-1] == ""  # every name ends with a line feed
        assert listed("services[automatic,running]") == {"Kelvor Agent"}
        assert listed("services[automatic,stopped]") == {second.name}
        assert listed("services[manual,stopped]") == {demand}
        assert listed("services[disabled]") == {disabled}
        assert listed("services[,started]") == {"Kelvor Agent"}
        assert listed(f'services[,,"Kelvor Agent,{demand}"]') == {second.name, disabled}
        assert listed("services[,,kelvor agent]") == mine  # exclusion is case-sensitive
        assert ask(port, "services[disabled,running]") == b"0"
        for key, message in BAD_KEYS:
            assert ask(port, key) == NOT_SUPPORTED + message.encode(), key

        # The second copy started and stopped again.
        r = sc(own_prefix, "start", second.name)
        assert r.returncode == 0, r.stdout
        poll(second.ping, DEADLINE, "the second service to answer")
        assert ask(port, f'service_state["{second.name}"]') == b"0"
        assert listed("services[,running]") == {"Kelvor Agent", second.name}
        send_stop(own_prefix, second)
        # The agent's service now and then stays in STOP_PENDING under Wine:
        # the item must give what the manager reports, 5 then or 6 once stopped.
        def same_as_manager():
            before = own_prefix.service_state(second.name)
            code = ask(port, f'service_state["{second.name}"]')
            return before in ("STOP_PENDING", "STOPPED") and code == SC_CODES[before]
        poll(same_as_manager, DEADLINE, "service_state to agree with sc query")
        assert listed("services[,running]") == {"Kelvor Agent"}
    finally:
        for inst in (main, second):
            inst.cleanup()
        for name in (demand, disabled):
            sc(own_prefix, "delete", name)


def _dir(tmp_path, name):
    d = tmp_path / name
    d.mkdir()
    return d


def test_no_service_manager_on_this_linux(agent, tmp_path):
    if agent.is_windows:
        pytest.skip("the Linux agent asks systemd")
    if os.path.exists("/run/systemd/system"):
        pytest.skip("systemd runs on this machine")
    with RunningAgent(agent, tmp_path) as running:
        for key in ("service_state[ssh]", "services", "services[automatic,running,x]"):
            assert parse_frame(running.request(key.encode())) == NOT_SUPPORTED + b"Cannot obtain system information."
        for key, message in BAD_KEYS:
            assert parse_frame(running.request(key.encode())) == NOT_SUPPORTED + message.encode(), key
