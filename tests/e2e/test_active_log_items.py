"""Log file items under active checks, before their reader
exists: each answers plainly that this build cannot monitor it, keeps the
position the server sent, and the other checks go on."""
from agentproc import RunningAgent
from fake_server import FakeServer, check

LOG = "Log monitoring is not available in this build yet."


def uploads_holding(server, keys):
    """The finished uploads once they hold a value of every key: the first pass
    may be split over two uploads on a busy machine."""
    done = [r for r in server.snapshot("agent data") if r.done]
    return done if keys <= {e["key"] for u in done for e in u.doc["data"]} else None


def test_log_items_answer_that_log_monitoring_is_not_built(agent, tmp_path):
    watched = agent.path_for(tmp_path / "app.log")
    cases = [
        # key, its lastlogsize and mtime in the list, the answer, the position sent back
        (f"log[{watched},error]", 120, 0, LOG, {"lastlogsize": 120}),
        (f"logrt[{watched},error]", 7, 1700000000, LOG, {"lastlogsize": 7, "mtime": 1700000000}),
        ("log", 0, 0, LOG, {}),  # a position of 0 is not written
    ]
    checks = [check(key, delay=60, lastlogsize=size, mtime=mtime) for key, size, mtime, _, _ in cases]
    checks.append(check("agent.ping", delay=60))
    with FakeServer(checks) as server, \
            RunningAgent(agent, tmp_path, [f"ServerActive={server.server_active}", "BufferSend=1"],
                         passive=False) as running:
        wanted = {c["key"] for c in checks}
        uploads = server.wait(lambda srv: uploads_holding(srv, wanted), timeout=30, what="every check uploaded")
        records = running.log_lines()
    elements = [e for u in uploads for e in u.doc["data"]]
    assert len(elements) == len(wanted), elements  # each once: the delay is 60 s
    got = {e["key"]: e for e in elements}
    for key, _, _, answer, position in cases:
        e = got[key]
        assert (e["value"], e.get("state")) == (answer, 1), e
        assert {n: e[n] for n in ("lastlogsize", "mtime") if n in e} == position, e
        assert f'active check "{key}" is not supported: {answer}' in records
    assert (got["agent.ping"]["value"], got["agent.ping"].get("state", 0)) == ("1", 0)
