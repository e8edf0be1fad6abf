"""The agent's own health as items: the value buffer while its server refuses,
the worker threads and the time since start, asked as passive checks."""
import json
import time

from agentproc import RunningAgent, frame, parse_frame
from fake_server import FakeServer, check

NOT_SUPPORTED = b"KVR_NOTSUPPORTED"


def ask(a, key):
    return parse_frame(a.request(key.encode()))


def number(a, key):
    reply = ask(a, key)
    assert reply.isdigit(), (key, reply)
    return int(reply)


def wait_for(what, predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"{what} within {timeout} s")


def test_buffer_figures_while_the_server_refuses(agent, tmp_path):
    # Two values a second into four places: a refusing server leaves the
    # buffer full, each new value evicts an old one, and each upload fails.
    checks = [check("agent.ping", delay=1), check("agent.version", delay=1)]
    with FakeServer(checks) as server, \
            RunningAgent(agent, tmp_path, [f"ServerActive={server.server_active}", "BufferSize=4",
                                           "BufferSend=1"]) as a:
        # The active checks thread makes its buffer after the listener answers.
        wait_for("the buffer made", lambda: number(a, "agent.buffer[size]") != 0)
        assert number(a, "agent.buffer[size]") == 4
        server.wait_requests("active checks", 1)
        server.refuse()
        failed_before = number(a, "agent.buffer[failed]")
        wait_for("uploads failing", lambda: number(a, "agent.buffer[failed]") >= failed_before + 2)
        wait_for("values evicted", lambda: number(a, "agent.buffer[dropped]") >= 1)
        assert number(a, "agent.buffer[used]") == 4
        # Figures only grow while the server stays away.
        dropped, failed = number(a, "agent.buffer[dropped]"), number(a, "agent.buffer[failed]")
        wait_for("more evictions", lambda: number(a, "agent.buffer[dropped]") > dropped)
        assert number(a, "agent.buffer[failed]") >= failed

        server.accept()
        wait_for("an upload after the server came back", lambda: server.uploads() and server.uploads()[-1].done)
        wait_for("the buffer emptied", lambda: number(a, "agent.buffer[used]") < 4)

        for key, message in [("agent.buffer", b"Invalid first parameter."),
                             ("agent.buffer[free]", b"Invalid first parameter."),
                             ("agent.buffer[used,x]", b"Too many parameters.")]:
            assert ask(a, key) == NOT_SUPPORTED + b"\0" + message, key


def test_threads_and_uptime(agent, tmp_path):
    with FakeServer([]) as server, \
            RunningAgent(agent, tmp_path, [f"ServerActive={server.server_active}", "StartAgents=2"]) as a:
        expected = {
            "collector": {"running": True},
            "listeners": [{"number": 1, "running": True}, {"number": 2, "running": True}],
            "active checks": [{"number": 1, "server": server.server_active, "running": True}],
        }
        # The threads start beside the first listener, which may answer before they run.
        wait_for("every thread running", lambda: json.loads(ask(a, "agent.threads")) == expected)
        assert json.loads(ask(a, "agent.threads")) == expected
        first = number(a, "agent.uptime")
        assert 0 <= first < 300
        wait_for("uptime to advance", lambda: number(a, "agent.uptime") > first, timeout=10)


def test_items_in_test_mode(agent):
    r = agent.run("-t", "agent.threads")
    assert r.returncode == 0
    line = agent.lines(r.stdout)[0]
    assert line.endswith('[t|{"collector":{"running":false},"listeners":[],"active checks":[]}]'), line
    r = agent.run("-t", "agent.buffer[used]")
    assert agent.lines(r.stdout)[0].endswith("[u|0]")


def test_logs_while_a_file_grows_faster_than_maxlines(agent, tmp_path):
    # 5 lines sent and 20 read a second at most: 120 lines, every other one
    # matching, take a few checks, and the lag shows what is left.
    log = tmp_path / "app.log"
    log.write_bytes(b"")
    key = f"log[{agent.path_for(log)},keep,,5]"
    with FakeServer([check(key, delay=1)]) as server, \
            RunningAgent(agent, tmp_path, [f"ServerActive={server.server_active}", "BufferSend=1"]) as a:
        wait_for("the log item's first check", lambda: json.loads(ask(a, "agent.logs")))
        with open(log, "ab") as f:
            for i in range(120):
                f.write((f"keep {i}" if i % 2 == 0 else f"drop {i}").encode() + b"\n")
        size = log.stat().st_size

        def record():
            (only,) = json.loads(ask(a, "agent.logs"))
            return only

        behind = wait_for("a check that read part of the lines", lambda: (lambda r: r if 0 < r["position"] < size
                                                                          else None)(record()))
        assert behind["key"] == key
        assert behind["file"] == agent.path_for(log)
        assert behind["size"] == size and behind["lag"] == size - behind["position"]
        assert behind["sent"] <= 60 and behind["skipped"] <= 60
        assert abs(behind["last_read"] - time.time()) < 60
        done = wait_for("the whole file read", lambda: (lambda r: r if r["lag"] == 0 else None)(record()), timeout=60)
        assert done["position"] == size
        assert (done["sent"], done["skipped"]) == (60, 60)
        # What it says it sent is what the server got.
        sent_values = lambda s: [e["value"] for u in s.uploads() if u.done for e in u.doc["data"] if e["key"] == key]
        got = server.wait(lambda s: (lambda v: v if len(v) >= 60 else None)(sent_values(s)), 30, "60 values")
        assert got == [f"keep {i}" for i in range(0, 120, 2)]
