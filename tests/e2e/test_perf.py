"""Performance counters: perf_counter[] and PerfCounter lines on every target
(under Wine through the real PDH), and on Linux the collector's CPU
utilisation against /proc/stat deltas measured by the test itself."""
import os
import subprocess
import sys
import threading
import time

import pytest

from agentproc import RunningAgent, parse_frame
from fake_server import FakeServer, check

TOTAL = r"\Processor(_Total)\% Processor Time"


def ask(running, key):
    return parse_frame(running.request(key.encode())).decode()


def test_processor_time_in_test_mode(agent, tmp_path):
    r = agent.run("-c", agent.path_for(tmp_path / "none.conf"), "-t", f"perf_counter[{TOTAL}]")
    assert r.returncode == 0
    line = agent.lines(r.stdout)[0]
    assert line.startswith(f"perf_counter[{TOTAL}]"), line
    value = float(line.split("[d|", 1)[1].rstrip("]"))
    assert 0 <= value <= 100 * os.cpu_count()


def test_perf_counter_line_in_test_mode(agent, tmp_path):
    conf = tmp_path / "agent.conf"
    conf.write_text('PerfCounter=uptime,"\\System\\System Up Time",5\n')
    r = agent.run("-c", agent.path_for(conf), "-t", "uptime")
    assert r.returncode == 0
    line = agent.lines(r.stdout)[0]
    assert line.startswith("uptime ") and "[d|" in line, line
    assert float(line.split("[d|", 1)[1].rstrip("]")) >= 0


def test_counters_and_perf_counter_lines_while_running(agent, tmp_path):
    lines = [r'PerfCounter=uptime,"\System\System Up Time",5']
    with RunningAgent(agent, tmp_path, lines) as running:
        assert float(ask(running, f"perf_counter[{TOTAL},5]")) >= 0
        assert float(ask(running, "uptime")) >= 0
        reply = running.request(b"perf_counter[\\No Such Object\\Counter]")
        assert parse_frame(reply) == b"KVR_NOTSUPPORTED\0Invalid performance counter format."
        reply = running.request(b"perf_counter[No Backslash]")
        assert parse_frame(reply) == b"KVR_NOTSUPPORTED\0Invalid performance counter path."
        reply = running.request(b"__UserPerfCounter[nope]")
        assert parse_frame(reply) == b"KVR_NOTSUPPORTED\0Unknown performance counter name: nope."


@pytest.mark.parametrize("value,message", [
    (r"x,\System\System Up Time,0", "Interval out of range."),
    (r"x,System Up Time,5", "Invalid counter path."),
])
def test_bad_perf_counter_line_stops_the_agent(agent, tmp_path, value, message):
    conf = tmp_path / "bad.conf"
    conf.write_text(f"PerfCounter={value}\n")
    r = agent.run("-c", agent.path_for(conf), "-t", "agent.ping")
    assert r.returncode == 1
    assert f'cannot add performance counter "{value}": {message}' in r.stderr.decode(errors="replace")


def proc_stat_cpus():
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu"):
                name, *fields = line.split()
                v = [int(x) for x in fields[:8]]
                total = sum(v)
                out[name] = (total - v[3] - v[4], total)  # busy, all (idle and iowait are idle)
    return out


class CollectorPasses:
    """Follows the collector's passes in the agent's debug log: each pass logs
    "In collect_perfstat()" before it samples and "End of collect_perfstat()"
    after, so their counts change at every pass, busy machine or not. Each
    poll reads /proc/stat before and after the log, so that the moment a pass
    sampled is bracketed by two readings of the test's own."""

    def __init__(self, running):
        self.running = running

    def poll(self):
        before = proc_stat_cpus()
        text = self.running.log_text()
        after = proc_stat_cpus()
        return text.count("In collect_perfstat()"), text.count("End of collect_perfstat()"), before, after

    def bracket(self, number=None, timeout=30):
        """Waits for pass `number` (by default the next one) to end: /proc/stat
        read before it began sampling and read after it ended, or None when it
        had begun already. Polls every 10 ms until `timeout`."""
        deadline = time.monotonic() + timeout
        started, ended, before, after = self.poll()
        number = started + 1 if number is None else number
        if started >= number:
            return None
        earlier = before
        while ended < number:
            assert time.monotonic() < deadline, f"no collection pass {number} within {timeout}s"
            time.sleep(0.01)
            started, ended, before, after = self.poll()
            if started < number:
                earlier = before
        return number, earlier, after

    def wait_ended(self, number, timeout=30):
        deadline = time.monotonic() + timeout
        while self.poll()[1] < number:
            assert time.monotonic() < deadline, f"no collection pass {number} within {timeout}s"
            time.sleep(0.01)

    def started(self):
        return self.poll()[0]


def utilisation_bounds(start, end, name):
    """Bounds of the utilisation of processor `name` between a moment bracketed
    by the readings `start` and one bracketed by `end`: busy and all time are
    counters that only grow."""
    (s0, s1), (e0, e1) = start, end
    busy_low, busy_high = e0[name][0] - s1[name][0], e1[name][0] - s0[name][0]
    all_low, all_high = e0[name][1] - s1[name][1], e1[name][1] - s0[name][1]
    return 100.0 * max(0, busy_low) / all_high, 100.0 * busy_high / max(1, all_low)


def test_cpu_utilisation_matches_proc_stat_under_a_burner(agent, tmp_path):
    if agent.is_windows:
        pytest.skip("Wine's PDH has no per-processor counters")
    cpus = sorted(os.sched_getaffinity(0))
    burned = cpus[-1]
    burner = subprocess.Popen([sys.executable, "-c", "import os,time\nos.sched_setaffinity(0,{%d})\n"
                               "end=time.monotonic()+120\nwhile time.monotonic()<end: pass\n" % burned])
    try:
        with RunningAgent(agent, tmp_path, ["DebugLevel=4"]) as running:
            names = {"_Total": "cpu", **{str(c): f"cpu{c}" for c in range(os.cpu_count())}}
            passes = CollectorPasses(running)
            # The rate counters have their first value from the second pass on.
            passes.wait_ended(2)
            window = 8
            for attempt in range(3):
                start = passes.bracket()
                end = start and passes.bracket(start[0] + window)
                if end is None:
                    continue
                values = {n: float(ask(running, rf"perf_counter[\Processor({n})\% Processor Time,{window}]"))
                          for n in names}
                burned_value = float(ask(running, rf"perf_counter[\Processor({burned})\% Processor Time,60]"))
                # The newest values are those of the window only while no later pass has begun.
                if passes.started() == end[0]:
                    break
            else:
                pytest.fail("a collection pass began during every reading of the values")
            start, end = start[1:], end[1:]
            off = []
            for n, stat_name in names.items():
                if stat_name not in end[1] or stat_name not in start[0]:
                    continue  # a processor that is offline
                low, high = utilisation_bounds(start, end, stat_name)
                # The agent averages per-pass values; passes of unequal length
                # weigh a little differently than the sums of the readings.
                if not low - 2.0 <= values[n] <= high + 2.0:
                    off.append((n, values[n], low, high))
            assert not off
            assert burned_value > 90
    finally:
        burner.kill()
        burner.wait()


def test_active_cpu_items_wait_for_the_collectors_second_sample(agent, tmp_path):
    """Right after a start the CPU counters have one sample, which gives no
    rate yet. An active CPU item is checked again a second later instead of
    being reported as not supported, so that the server does not switch it off
    and on at every start: the first upload holds its value."""
    if agent.is_windows:
        pytest.skip("Wine's PDH has no per-processor counters: the CPU collector does not start there")
    keys = ["system.cpu.util", "system.cpu.load[all,avg1]", "system.cpu.util[0,system,avg5]"]
    checks = [check(k, delay=30) for k in keys] + [check("agent.ping", delay=1)]
    with FakeServer(checks) as server, \
            RunningAgent(agent, tmp_path, [f"ServerActive={server.server_active}", "BufferSend=1"],
                         passive=False):
        # Each item is due at once when the list arrives, while the collector
        # has taken at most its first sample; later items show up on time.
        def all_sent(s):
            sent = [e for u in s.uploads() if u.done for e in u.doc["data"]]
            return sent if {e["key"] for e in sent} >= set(keys) else None
        sent = server.wait(all_sent, 30, "a value of every CPU item")
    first = {}
    for e in sent:
        first.setdefault(e["key"], e)
    for key in keys:
        assert first[key].get("state", 0) == 0, first[key]
        assert float(first[key]["value"]) >= 0, first[key]
    assert not [e for e in sent if e["value"] == "Performance counter is not ready."]


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def sanitized(pid):
    with open(f"/proc/{pid}/maps") as f:
        return any("libasan" in line for line in f)


def test_flood_of_invalid_counter_paths_keeps_nothing(agent, tmp_path):
    # Under Wine every socket call is a round trip to its server: a shorter
    # flood there shows the answers, the native builds show the memory and time.
    paths = 3000 if agent.is_windows else 100000
    clients = 4
    batch = 2000
    expected = b"KVR_NOTSUPPORTED\0Invalid performance counter format."
    with RunningAgent(agent, tmp_path) as running:
        assert float(ask(running, f"perf_counter[{TOTAL},5]")) >= 0
        before = rss_kib(running.proc.pid)
        times = [None] * paths
        wrong = []
        deadline = time.monotonic() + 240

        def client(first):
            for i in range(first, paths, clients):
                if time.monotonic() > deadline:
                    return
                began = time.monotonic()
                reply = parse_frame(running.request(rf"perf_counter[\NoSuchObject{i}\Counter,900]".encode()))
                times[i] = time.monotonic() - began
                if reply != expected:
                    wrong.append((i, reply))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        done = [t for t in times if t is not None]
        assert len(done) == paths, f"{len(done)} of {paths} paths answered within 240 s"
        assert not wrong, wrong[:5]
        assert ask(running, "agent.ping") == "1"
        if agent.is_windows:
            return
        first = sorted(times[:batch])[batch // 2]
        last = sorted(times[-batch:])[batch // 2]
        grown = rss_kib(running.proc.pid) - before
        print(f"{paths} paths: RSS {before} -> {before + grown} KiB; median request {first * 1000:.2f} ms "
              f"(first {batch}) / {last * 1000:.2f} ms (last {batch})")
        assert last < 3 * first + 0.002, f"median request time {first * 1000:.2f} ms first, {last * 1000:.2f} ms last"
        # The sanitizer keeps freed memory in quarantine: its RSS says nothing here.
        if not sanitized(running.proc.pid):
            # Each path kept would hold a ring of 900 values (7 KiB).
            assert grown < 16 * 1024, f"RSS grew by {grown} KiB over {paths} paths"
