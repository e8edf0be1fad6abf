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


def utilisation(before, after, name):
    busy = after[name][0] - before[name][0]
    total = after[name][1] - before[name][1]
    return 100.0 * busy / total


def wait_for_pass(running, key, previous, timeout=5):
    """Polls the newest value until a collection pass changes it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = ask(running, key)
        if value != previous:
            return value
        time.sleep(0.05)
    raise AssertionError("no collection pass within %ss" % timeout)


def test_cpu_utilisation_matches_proc_stat_under_a_burner(agent, tmp_path):
    if agent.is_windows:
        pytest.skip("Wine's PDH has no per-processor counters")
    cpus = sorted(os.sched_getaffinity(0))
    burned = cpus[-1]
    burner = subprocess.Popen([sys.executable, "-c", "import os,time\nos.sched_setaffinity(0,{%d})\n"
                               "end=time.monotonic()+60\nwhile time.monotonic()<end: pass\n" % burned])
    try:
        with RunningAgent(agent, tmp_path) as running:
            names = {"_Total": "cpu", **{str(c): f"cpu{c}" for c in range(os.cpu_count())}}
            keys = {n: rf"perf_counter[\Processor({n})\% Processor Time,60]" for n in names}
            newest = rf"perf_counter[{TOTAL},1]"  # changes at every pass
            running.wait_log("agent #1 started [collector]")
            time.sleep(2.5)  # the rate counters need two passes
            value = wait_for_pass(running, newest, ask(running, newest))
            before = proc_stat_cpus()
            passes = 0
            while passes < 8:
                value = wait_for_pass(running, newest, value)
                passes += 1
            after = proc_stat_cpus()
            off = []
            for n, stat_name in names.items():
                if stat_name not in after or stat_name not in before:
                    continue  # a processor that is offline
                key = rf"perf_counter[\Processor({n})\% Processor Time,{passes}]"
                agent_value = float(ask(running, key))
                measured = utilisation(before, after, stat_name)
                if abs(agent_value - measured) > 2.0:
                    off.append((n, agent_value, measured))
            assert not off
            assert float(ask(running, keys[str(burned)])) > 90
    finally:
        burner.kill()
        burner.wait()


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
