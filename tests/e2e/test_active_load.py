"""Active checks under load and with a failing server: 10,000 items a second
keep their schedule, and a server that refuses, then stalls, then works again
costs the agent no CPU to speak of, never holds up a stop, and gets every value
the buffer's eviction rules keep, once and in order.

KVR_OUTAGE_SCALE=6 stretches the outage to its full length (120 s refused,
60 s stalled); the suite runs it at a sixth of that."""
import collections
import os
import time

import pytest

from agentproc import RunningAgent
from fake_server import FakeServer, check, list_document, ok, stall, upload_accepted

ITEMS = 10000
SCALE = float(os.environ.get("KVR_OUTAGE_SCALE", "1"))


def native_only(agent):
    # Wine turns every socket call into a round trip to its server: ten
    # thousand values a second measure Wine, not the agent.
    if agent.is_windows:
        pytest.skip("load figures are measured on the native builds")
    # Ten thousand values a second next to the rest of the suite need cores of
    # their own; on a two-core machine the figures would measure the neighbours.
    if len(os.sched_getaffinity(0)) < 4:
        pytest.skip("the load figures need at least four cores")


def checks(count, delay=1):
    # One key evaluated under ten thousand names: the server's key_orig tells them apart.
    return [check("agent.ping", delay, key_orig=f"ping.{i}") for i in range(count)]


class OutageServer(FakeServer):
    """A server whose answer to uploads follows a mode: "work", "stall" (read
    the upload, answer nothing) or refusing connections altogether."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.mode = "work"

    def _choose_reply(self, req):
        if req.kind == "agent data":
            if self.mode == "stall":
                return stall()
            return upload_accepted(len(req.doc.get("data", [])))
        return ok(list_document(self.checks))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def answered(server):
    """Elements of the uploads the server answered, in arrival order."""
    return [e for r in server.uploads() if r.reply == "ok" and r.doc for e in r.doc["data"]]


def start(agent, tmp_path, server, *lines):
    running = RunningAgent(agent, tmp_path, [f"ServerActive={server.server_active}", *lines], passive=False)
    return running.__enter__()


def stop_within(running, seconds):
    began = time.monotonic()
    rc, _, err = running.stop(timeout=seconds + 5)
    took = time.monotonic() - began
    assert took < seconds, f"stop took {took:.1f} s"
    assert b"ERROR: AddressSanitizer" not in err and b"runtime error:" not in err, err
    assert rc == 0, err
    assert running.log_lines()[-1].startswith("Kelvor Agent stopped."), running.log_lines()[-3:]


def test_ten_thousand_items_keep_their_schedule(agent, tmp_path):
    native_only(agent)
    window = 60
    with OutageServer(checks(ITEMS), lifetime=window + 120) as server:
        running = start(agent, tmp_path, server, "BufferSize=65535", "BufferSend=1")
        try:
            server.wait(lambda s: len(answered(s)) >= ITEMS * 5, 60, "five seconds of values")
            began = int(time.time()) + 1
            time.sleep(window + 4)
        finally:
            stop_within(running, 2)
    per_key = collections.Counter()
    per_second = collections.Counter()
    for e in answered(server):
        if began <= e["clock"] < began + window:
            per_key[e["key"]] += 1
            per_second[e["clock"]] += 1
    assert len(per_key) == ITEMS
    off = {k: n for k, n in per_key.items() if abs(n - window) > 1}
    assert not off, f"{len(off)} items off their schedule, e.g. {list(off.items())[:5]}"
    uneven = {s: n for s, n in per_second.items() if abs(n - ITEMS) > ITEMS * 0.02}
    assert not uneven, f"seconds with uneven counts: {sorted(uneven.items())[:10]}"


def test_refused_then_stalled_server(agent, tmp_path):
    """The whole outage: CPU during it, then the values the buffer kept."""
    native_only(agent)
    refused, stalled = 20 * SCALE, 10 * SCALE
    size = 65535
    with OutageServer(checks(ITEMS), lifetime=refused + stalled + 200) as server:
        running = start(agent, tmp_path, server, f"BufferSize={size}", "BufferSend=5", "Timeout=3")
        try:
            server.wait(lambda s: len(answered(s)) >= ITEMS, 60, "first values")
            server.refuse()
            outage_began = time.time()
            time.sleep(2)  # the agent notices
            cpu_before, wall_before = cpu_seconds(running.proc.pid), time.monotonic()
            time.sleep(refused - 2)
            server.mode = "stall"
            server.accept()
            time.sleep(stalled)
            cpu = cpu_seconds(running.proc.pid) - cpu_before
            wall = time.monotonic() - wall_before
            server.mode = "work"
            recovered = time.time()
            server.wait(lambda s: any(e["clock"] > recovered + 3 for e in answered(s)), 90, "values after recovery")
        finally:
            stop_within(running, 2)
    if agent.name == "linux":  # the sanitizer build costs several times as much
        assert cpu / wall <= 0.02, f"{cpu:.2f} s CPU in {wall:.0f} s of outage"

    elements = answered(server)
    stamps = [(e["key"], e["clock"], e["ns"]) for e in elements]
    assert len(stamps) == len(set(stamps)), "a value arrived twice"
    last = {}
    for e in elements:
        key, when = e["key"], (e["clock"], e["ns"])
        assert last.get(key, (0, 0)) < when, f"{key} out of order"
        last[key] = when
    # The model of the rules: once the buffer is full, every new value of an
    # item evicts that item's oldest, so each item keeps the share it had when
    # the buffer filled: six or seven of 65,535 values among 10,000 items, and
    # the first upload after the outage holds a full buffer of them.
    first = next(r for r in server.uploads() if r.reply == "ok" and r.doc and r.started > recovered - 1)
    kept = collections.Counter(e["key"] for e in first.doc["data"])
    assert sum(kept.values()) == size
    assert set(kept.values()) <= {size // ITEMS, size // ITEMS + 1}, collections.Counter(kept.values())
    assert len(kept) == ITEMS
    assert min(e["clock"] for e in first.doc["data"]) > outage_began


@pytest.mark.parametrize("phase", ["refused", "stalled"])
def test_stop_during_outage(agent, tmp_path, phase):
    native_only(agent)
    with OutageServer(checks(2000), lifetime=120) as server:
        running = start(agent, tmp_path, server, "BufferSize=65535", "BufferSend=1", "Timeout=30")
        try:
            server.wait(lambda s: len(answered(s)) >= 2000, 60, "first values")
            if phase == "refused":
                server.refuse()
            else:
                server.mode = "stall"
            # Long enough for an upload to be under way, with a 30-second limit.
            server.wait(lambda s: any(r.reply == "stall" for r in s.uploads()) if phase == "stalled" else True,
                        30, "a stalled upload")
            time.sleep(3)
        finally:
            stop_within(running, 2)
