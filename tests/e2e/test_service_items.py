"""service_state and services.

Windows: against services this test creates in Wine's service manager, in a
Wine prefix of this module's own: two installed copies of the agent (one
running and answering the checks, one started and stopped by the test) and
two sc-created services of the other start types.
Linux: no systemd runs here, so both items report a service manager that
cannot be opened."""
import os
import socket

import pytest

from agentproc import RunningAgent, frame, parse_frame, read_all
from test_service import DEADLINE, WindowsInstall, WinePrefix, poll

NOT_SUPPORTED = b"KVR_NOTSUPPORTED\0"
MARK = os.getpid()


@pytest.fixture(scope="module")
def own_prefix(tmp_path_factory):
    prefix = WinePrefix(tmp_path_factory.mktemp("wine") / "prefix")
    yield prefix
    prefix.close()


def ask(port, key):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(frame(key.encode()))
        return parse_frame(read_all(s, timeout=10))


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
    second = WindowsInstall(agent, own_prefix, _dir(tmp_path, "second"), multiple=True, hostname=f"h{MARK}")
    demand, disabled = f"kvrdemand{MARK}", f"kvrdisabled{MARK}"
    try:
        for inst in (main, second):
            assert inst.task("-i")[0] == 0
        for name, start in ((demand, "demand"), (disabled, "disabled")):
            r = own_prefix.run("sc", "create", name, "binPath=", "C:\\windows\\system32\\notepad.exe",
                               "start=", start, "DisplayName=", f"Kvr {start} {MARK}")
            assert r.returncode == 0, r.stdout
        assert main.task("-s")[0] == 0
        poll(main.ping, DEADLINE, "the agent service to answer")
        port = main.port

        states = {
            "Kelvor Agent": b"0",  # the service answering is running
            f'"{second.name}"': b"6",
            demand: b"6",
            f"Kvr demand {MARK}": b"6",  # a display name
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
        assert second.task("-s")[0] == 0
        poll(second.ping, DEADLINE, "the second service to answer")
        assert ask(port, f'service_state["{second.name}"]') == b"0"
        assert listed("services[,running]") == {"Kelvor Agent", second.name}
        assert second.task("-x")[0] == 0
        second.wait_stopped()
        assert ask(port, f'service_state["{second.name}"]') == b"6"
        assert listed("services[,running]") == {"Kelvor Agent"}
    finally:
        for inst in (main, second):
            inst.cleanup()
        for name in (demand, disabled):
            own_prefix.run("sc", "delete", name)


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
