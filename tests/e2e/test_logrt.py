"""Log items under active checks against the suite's monitoring server: files
that grow, are rotated by the real logrotate in each of its modes, truncated,
replaced, written in UTF-16LE, and an agent killed in the middle of a busy log.
Every line written carries a number; what the server received is counted for
lines lost and lines sent twice."""
import gzip
import os
import re
import shutil
import signal
import subprocess
import threading
import time

import pytest

from agentproc import RunningAgent
from fake_server import FakeServer, check, list_document, ok

LOGROTATE = shutil.which("logrotate") or "/usr/sbin/logrotate"


class LogServer(FakeServer):
    """Answers the list with the last "lastlogsize" and "mtime" it received for
    each key, as a server does for an agent that starts again."""

    def _choose_reply(self, req):
        if req.kind == "active checks" and not self.list_replies:
            with self._lock:
                last = {}
                for r in self.requests:
                    if r.kind == "agent data":
                        for e in r.doc.get("data", []):
                            if "lastlogsize" in e:
                                last[e["key"]] = (e["lastlogsize"], e.get("mtime", 0))
                checks = []
                for c in self.checks:
                    c = dict(c)
                    if c["key"] in last:
                        c["lastlogsize"], c["mtime"] = last[c["key"]]
                    checks.append(c)
            return ok(list_document(checks))
        return super()._choose_reply(req)

    def values(self, key=None):
        return [e for u in self.uploads() for e in u.doc["data"]
                if key is None or e["key"] == key]


class Writer:
    """Appends "<tag> <n>" lines at `rate` lines a second, opening the file for
    every line as a logging program that follows rotation does."""

    def __init__(self, path, tag, rate, encoding="utf-8"):
        self.path, self.tag, self.rate, self.encoding = path, tag, rate, encoding
        self.count = 0
        self._lock = threading.Lock()
        self._held_until = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def write_line(self):
        data = f"{self.tag} {self.count}\n".encode(self.encoding)
        fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)
        self.count += 1

    def hold_for(self, seconds):
        """No line for `seconds` from now; then the lines due meanwhile at once."""
        with self._lock:
            self._held_until = time.monotonic() + seconds

    def _run(self, limit=100000):
        start = time.monotonic()
        while not self._stop.is_set() and self.count < limit:
            with self._lock:
                held = self._held_until - time.monotonic()
            if held > 0:
                self._stop.wait(min(held, 0.05))
                continue
            with self._lock:
                self.write_line()
            delay = start + self.count / self.rate - time.monotonic()
            if delay > 0:
                self._stop.wait(delay)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(10)


def numbers(values, tag):
    out = []
    for e in values:
        m = re.fullmatch(re.escape(tag) + r" (\d+)", e["value"])
        assert m, e
        out.append(int(m.group(1)))
    return out


def lost_and_twice(got, written):
    return len(set(range(written)) - set(got)), len(got) - len(set(got))


def logrt_key(agent, directory, file_regexp, *rest):
    sep = "\\" if agent.is_windows else "/"
    return "logrt[" + ",".join([f'"{agent.path_for(directory)}{sep}{file_regexp}"'] + list(rest)) + "]"


def log_key(agent, path, *rest):
    return "log[" + ",".join([f'"{agent.path_for(path)}"'] + list(rest)) + "]"


def agent_for(agent, tmp_path, server, *lines):
    conf = ["ServerActive=" + server.server_active, "BufferSend=1", "BufferSize=4000",
            "MaxLinesPerSecond=1000", "DebugLevel=3", *lines]
    return RunningAgent(agent, tmp_path, conf, passive=False)


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


def settle(server, key, tag, written, timeout):
    """Waits until every number arrived or nothing new came for three seconds."""
    deadline = time.monotonic() + timeout
    last, quiet_since = -1, time.monotonic()
    while time.monotonic() < deadline:
        got = numbers(server.values(key), tag)
        if set(got) >= set(range(written)) and time.monotonic() - quiet_since > 1.5:
            return got
        if len(got) != last:
            last, quiet_since = len(got), time.monotonic()
        elif time.monotonic() - quiet_since > 3:
            return got
        time.sleep(0.2)
    return numbers(server.values(key), tag)


def assert_clean(running):
    rc, _, err = running.stop()
    assert b"ERROR: AddressSanitizer" not in err and b"runtime error:" not in err, err
    assert "is not supported" not in running.log_text(), running.log_text()


# --- the core cases, also for the Windows agent ----------------------------

def utf16(text):
    return text.encode("utf-16-le")


def test_growing_renamed_truncated_and_utf16(agent, tmp_path):
    """A growing log[] file, a logrt[] set rotated by renaming, a file truncated
    in place and one replaced by a shorter one, and a UTF-16LE file."""
    d = tmp_path / "logs"
    d.mkdir()
    grow, trunc, repl, wide = d / "grow.log", d / "trunc.log", d / "repl.log", d / "wide.log"
    for p in (grow, trunc, repl):
        p.write_text("")
    wide.write_bytes(b"")
    rot = d / "rot"
    rot.mkdir()
    (rot / "app.log").write_text("")
    keys = {
        "grow": log_key(agent, grow, "G"),
        "rot": logrt_key(agent, rot, "app\\.log(\\.[0-9]+)?$", "R"),
        "trunc": log_key(agent, trunc),
        "repl": log_key(agent, repl),
        "wide": log_key(agent, wide, "", "utf-16"),
    }
    server = LogServer([check(k, delay=1) for k in keys.values()])
    with server, agent_for(agent, tmp_path, server) as running:
        server.wait(lambda s: len(s.list_requests()) >= 1, 30, "list request")
        g = Writer(str(grow), "G", 40).start()
        r = Writer(str(rot / "app.log"), "R", 40).start()
        (trunc).write_text("".join(f"T {i}\n" for i in range(20)))
        (repl).write_text("".join(f"P {i}\n" for i in range(20)))
        wide.write_bytes(utf16("".join(f"W \u00e9\u65e5 {i}\n" for i in range(10))))
        for n in range(1, 4):
            time.sleep(1.5)
            os.rename(rot / "app.log", rot / f"app.log.tmp")
            for k in range(n - 1, 0, -1):
                os.rename(rot / f"app.log.{k}", rot / f"app.log.{k + 1}")
            os.rename(rot / "app.log.tmp", rot / "app.log.1")
        wait_for(lambda: len(server.values(keys["trunc"])) >= 20 and len(server.values(keys["repl"])) >= 20,
                 30, "first contents of the truncated and replaced files")
        trunc.write_text("".join(f"T {i}\n" for i in range(20, 23)))
        new = d / "repl.new"
        new.write_text("".join(f"P {i}\n" for i in range(20, 23)))
        os.replace(new, repl)
        with open(wide, "ab") as f:
            f.write(utf16("W \u00e9\u65e5 10\n"))
        time.sleep(1.5)
        g.stop()
        r.stop()
        got = {
            "grow": settle(server, keys["grow"], "G", g.count, 30),
            "rot": settle(server, keys["rot"], "R", r.count, 30),
            "trunc": settle(server, keys["trunc"], "T", 23, 15),
            "repl": settle(server, keys["repl"], "P", 23, 15),
        }
        assert_clean(running)
    assert lost_and_twice(got["grow"], g.count) == (0, 0)
    assert lost_and_twice(got["rot"], r.count) == (0, 0)
    assert sorted(got["trunc"]) == list(range(23))
    assert sorted(got["repl"]) == list(range(23))
    wide_values = [e["value"] for e in server.values(keys["wide"])]
    assert wide_values == [f"W \u00e9\u65e5 {i}" for i in range(11)]
    # Every value carries the position after its line; logrt[] also the file's mtime.
    grow_values = server.values(keys["grow"])
    sizes = [e["lastlogsize"] for e in grow_values]
    assert sizes == sorted(sizes) and sizes[-1] == grow.stat().st_size
    assert all("mtime" not in e for e in grow_values)
    assert all(e.get("mtime", 0) > 0 for e in server.values(keys["rot"]))


# --- the rotation table with the real logrotate -----------------------------

MODES = {
    # name: (logrotate directives, file-name pattern, logrotate period, item delay)
    "create": (["create", "rotate 20"], "app\\.log(\\.[0-9]+)?$", 3.0, 1),
    "copytruncate": (["copytruncate", "rotate 20"], "app\\.log(\\.[0-9]+)?$", 3.0, 1),
    "compress": (["compress", "delaycompress", "rotate 20"], "app\\.log(\\.[0-9]+)?$", 3.0, 1),
    # compressed and removed at once: its rest is read through the open file
    "compressnow": (["compress", "rotate 20"], "app\\.log(\\.[0-9]+)?$", 3.0, 1),
    "dateext": (["dateext", "dateformat -%Y%m%d-%s", "rotate 20"], "app\\.log(-[0-9-]+)?$", 3.0, 1),
    "rotate0": (["create", "rotate 0"], "app\\.log$", 3.0, 1),
    # rotated files leave the directory the item lists
    "olddir": (["create", "olddir old", "createolddir 0700", "rotate 20"], "app\\.log(\\.[0-9]+)?$", 3.0, 1),
    # every new file starts with the same line, written by the postrotate script
    "banner": (["create", "rotate 20"], "app\\.log(\\.[0-9]+)?$", 3.0, 1),
    "size": (["create", "size 200", "rotate 100"], "app\\.log(\\.[0-9]+)?$", 0.25, 3),
}
# What the Windows agent runs (with HoldLogFiles=1): the rows that need the open file.
CORE_MODES = ("create", "compressnow", "rotate0", "banner")
BANNER = "service started"
RATE = 200


class Rotation:
    """One mode: its directory, writer, logrotate configuration and state file."""

    def __init__(self, agent, base, name, directives, pattern, period, delay, rate=20):
        self.name, self.period = name, period
        self.dir = base / name
        self.dir.mkdir()
        self.log = self.dir / "app.log"
        self.log.write_text(BANNER + "\n" if name == "banner" else "")
        self.conf = self.dir.parent / f"{name}.logrotate.conf"
        self.state = self.dir.parent / f"{name}.logrotate.state"
        if name == "banner":
            directives = directives + ["postrotate", f"  echo '{BANNER}' >> {self.log}", "endscript"]
        body = "\n".join(["  missingok", "  nomail", *("  " + d for d in directives)])
        self.conf.write_text(f"{self.log} {{\n{body}\n}}\n")
        self.key = logrt_key(agent, self.dir, pattern, name)
        self.delay = delay
        self.writer = Writer(str(self.log), name, rate)
        self.force = name != "size"
        self.rotations = 0
        # After each rotation the banner's writer waits for two checks, so that the
        # new file holds only its banner for a while, then writes what it owes at once.
        self.pause = 2.0 * delay + 0.5 if name == "banner" else 0

    def rotate(self):
        args = [LOGROTATE, "-s", str(self.state)] + (["-f"] if self.force else []) + [str(self.conf)]
        state = self.state.read_text() if self.state.exists() else ""
        if self.pause:
            self.writer.hold_for(self.pause)
        subprocess.run(args, check=True, capture_output=True, timeout=10)
        # A forced run always rotates; a size-triggered one shows in the state file.
        if self.force or self.state.read_text() != state:
            self.rotations += 1


def run_rotations(rotations, seconds, server=None, outage=None):
    """Writers and logrotate side by side for `seconds`; `outage` (start, end)
    makes the server refuse connections meanwhile."""
    for r in rotations:
        r.writer.start()
    start = time.monotonic()
    next_run = {r.name: start + r.period for r in rotations}
    refused = False
    while time.monotonic() - start < seconds:
        now = time.monotonic()
        if outage and server is not None:
            if not refused and outage[0] <= now - start < outage[1]:
                server.refuse()
                refused = True
            elif refused and now - start >= outage[1]:
                server.accept()
                refused = False
        for r in rotations:
            if now >= next_run[r.name]:
                r.rotate()
                next_run[r.name] = now + r.period
        time.sleep(0.05)
    if refused:
        server.accept()
    for r in rotations:
        r.writer.stop()


def expected(name, rotations, gone):
    """Bounds of (lost, twice) per mode: none, except that copytruncate loses
    what the writer appended between logrotate's copy and its truncation, lines
    that no file on disk holds (`gone` counts them)."""
    if name == "copytruncate":
        return (0, gone), (0, 0)
    return (0, 0), (0, 0)


def lines_on_disk(directory, tag):
    """The numbers of the "<tag> <n>" lines that the files of a directory hold."""
    found = set()
    for path in directory.rglob("*"):
        if not path.is_file():
            continue
        data = gzip.decompress(path.read_bytes()) if path.suffix == ".gz" else path.read_bytes()
        for line in data.decode(errors="replace").splitlines():
            name, _, number = line.partition(" ")
            if name == tag and number.isdigit():
                found.add(int(number))
    return found


def linux_only_once(request, agent):
    if agent.is_windows:
        pytest.skip("logrotate rotates files of this machine; the Windows agent runs the core cases")
    given = [a.partition("=")[2] for a in request.config.getoption("--agent")]
    firsts = [p for p in given if not p.endswith(".exe")]
    if firsts and not str(agent.path).endswith(firsts[0]):
        pytest.skip("the rotation table runs against the first Linux agent only")


def report(rows):
    lines = [f"{'mode':<14}{'written':>8}{'rotations':>10}{'lost':>6}{'twice':>6}"]
    for name, written, rotations, lost, twice in rows:
        lines.append(f"{name:<14}{written:>8}{rotations:>10}{lost:>6}{twice:>6}")
    print("\n" + "\n".join(lines))


def test_rotation_table(agent, tmp_path, request):
    """Every mode at 200 lines a second with a rotation every 3 seconds: no line
    lost or sent twice. The Windows agent runs the rows that need the file held
    open, with HoldLogFiles=1 (its default keeps files closed)."""
    given = [a.partition("=")[2] for a in request.config.getoption("--agent")]
    firsts = [p for p in given if p.endswith(".exe") == agent.is_windows]
    if firsts and not str(agent.path).endswith(firsts[0]):
        pytest.skip("the rotation table runs against the first agent of each platform only")
    base = tmp_path / "modes"
    base.mkdir()
    names = CORE_MODES if agent.is_windows else list(MODES)
    rotations = [Rotation(agent, base, name, *MODES[name], rate=20 if name == "size" else RATE) for name in names]
    server = LogServer([check(r.key, delay=r.delay) for r in rotations])
    extra = ["HoldLogFiles=1"] if agent.is_windows else []
    with server, agent_for(agent, tmp_path, server, *extra) as running:
        server.wait(lambda s: len(s.list_requests()) >= 1, 30, "list request")
        run_rotations(rotations, 13)
        got = {r.name: settle(server, r.key, r.name, r.writer.count, 30) for r in rotations}
        assert_clean(running)
    rows = []
    for r in rotations:
        lost, twice = lost_and_twice(got[r.name], r.writer.count)
        # Whatever a file still holds, the agent must have sent.
        unsent = (lines_on_disk(r.dir, r.name) & set(range(r.writer.count))) - set(got[r.name])
        assert not unsent, (r.name, sorted(unsent)[:20])
        gone = len(set(range(r.writer.count)) - lines_on_disk(r.dir, r.name))
        rows.append((r.name, r.writer.count, r.rotations, lost, twice, gone))
    report([row[:5] for row in rows])
    for (name, written, n, lost, twice, gone) in rows:
        assert n >= 3, (name, n)
        (lost_min, lost_max), (twice_min, twice_max) = expected(name, n, gone)
        assert lost_min <= lost <= lost_max and twice_min <= twice <= twice_max, rows


def test_rotation_while_the_server_is_away(agent, tmp_path, request):
    """60 seconds without a server while the file is rotated every 5 seconds:
    the lines wait in the buffer, nothing is lost or sent twice."""
    linux_only_once(request, agent)
    base = tmp_path / "modes"
    base.mkdir()
    r = Rotation(agent, base, "outage", ["create", "rotate 50"], "app\\.log(\\.[0-9]+)?$", 5.0, 1)
    server = LogServer([check(r.key, delay=1)])
    with server, agent_for(agent, tmp_path, server) as running:
        server.wait(lambda s: len(s.list_requests()) >= 1, 30, "list request")
        run_rotations([r], 66, server=server, outage=(3, 63))
        got = settle(server, r.key, "outage", r.writer.count, 30)
        log = running.log_text()
        assert_clean(running)
    lost, twice = lost_and_twice(got, r.writer.count)
    report([("outage", r.writer.count, r.rotations, lost, twice)])
    assert "started to fail" in log and "is working again" in log
    assert r.rotations >= 10
    assert (lost, twice) == (0, 0)


# --- restart, skip mode and throttling --------------------------------------

def restart_setup(agent, tmp_path, name, pattern, mark):
    """An empty log in its directory, one logrt[] item on it, the server that
    lists it, a writer of 200 lines a second, and the working directories of
    the two agents, "one" killed and "two" restarted."""
    d = tmp_path / "logs"
    d.mkdir()
    path = d / name
    path.write_text("")
    key = logrt_key(agent, d, pattern, mark)
    for run in ("one", "two"):
        (tmp_path / run).mkdir()
    return d, path, key, LogServer([check(key, delay=1)]), Writer(str(path), mark, 200)


def test_killed_agent_resumes_from_the_servers_position(agent, tmp_path, request):
    linux_only_once(request, agent)
    _, path, key, server, writer = restart_setup(agent, tmp_path, "busy.log", "busy\\.log$", "K")
    with server:
        with agent_for(agent, tmp_path / "one", server) as first:
            server.wait(lambda s: len(s.list_requests()) >= 1, 30, "list request")
            writer.start()
            wait_for(lambda: len(server.values(key)) > 300, 30, "values before the kill")
            first.proc.send_signal(signal.SIGKILL)
            first.proc.wait(10)
        with agent_for(agent, tmp_path / "two", server) as second:
            time.sleep(2)
            writer.stop()
            got = settle(server, key, "K", writer.count, 30)
            assert_clean(second)
    lost, twice = lost_and_twice(got, writer.count)
    report([("sigkill", writer.count, 0, lost, twice)])
    assert (lost, twice) == (0, 0)


def test_killed_in_the_middle_of_a_rotation(agent, tmp_path, request):
    """kill -9 between the rename of a rotation and the creation of the new file,
    then a restart from the server's lastlogsize and mtime: nothing lost. Lines
    sent twice: at most one upload's worth, or, when the last check before the
    kill fell into the second of the rotation before, the lines of that rotated
    file (it is listed with the server's mtime, and the position cannot tell it
    from the file it belongs to: it is read from the position, and the file after
    it from its start)."""
    linux_only_once(request, agent)
    d, log, key, server, writer = restart_setup(agent, tmp_path, "app.log", "app\\.log(\\.[0-9]+)?$", "R")

    def rotate(n, between=None):
        for k in range(n - 1, 0, -1):
            os.rename(d / f"app.log.{k}", d / f"app.log.{k + 1}")
        with writer._lock:
            os.rename(log, d / "app.log.1")
            if between:
                between()
            log.write_text("")

    with server:
        with agent_for(agent, tmp_path / "one", server) as first:
            server.wait(lambda s: len(s.list_requests()) >= 1, 30, "list request")
            writer.start()
            for n in range(1, 4):
                time.sleep(1.2)
                rotate(n)
            wait_for(lambda: len(server.values(key)) > 300, 30, "values before the kill")

            def kill():
                first.proc.send_signal(signal.SIGKILL)
                first.proc.wait(10)
            rotate(4, between=kill)
        uploads_before = len(server.uploads())
        with agent_for(agent, tmp_path / "two", server) as second:
            for n in range(5, 7):
                time.sleep(1.2)
                rotate(n)
            time.sleep(1)
            writer.stop()
            got = settle(server, key, "R", writer.count, 30)
            assert_clean(second)
    lost, twice = lost_and_twice(got, writer.count)
    per_upload = max(len([e for e in u.doc["data"] if e["key"] == key]) for u in server.uploads()[:uploads_before])
    rotated = max(len([line for line in p.read_text().splitlines() if line.startswith("R ")])
                  for p in d.glob("app.log.*"))
    report([("sigkill-rotation", writer.count, 6, lost, twice)])
    assert lost == 0
    assert twice <= max(per_upload, rotated), (twice, per_upload, rotated)


def test_skip_mode_and_maxlines(agent, tmp_path, request):
    linux_only_once(request, agent)
    d = tmp_path / "logs"
    d.mkdir()
    old = d / "old.log"
    old.write_text("".join(f"S {i}\n" for i in range(50)))
    many = d / "many.log"
    many.write_text("".join(f"M {i}\n" for i in range(40)))
    skip_key = log_key(agent, old, "", "", "", "skip")
    many_key = log_key(agent, many, "", "", "10")
    server = LogServer([check(skip_key, delay=1), check(many_key, delay=1)])
    with server, agent_for(agent, tmp_path, server) as running:
        wait_for(lambda: len(server.values(many_key)) >= 10, 30, "first values")
        with open(old, "a") as f:
            f.write("S 50\nS 51\n")
        got_many = settle(server, many_key, "M", 40, 30)
        got_skip = settle(server, skip_key, "S", 52, 10)
        assert_clean(running)
    assert sorted(got_skip) == [50, 51]
    assert sorted(got_many) == list(range(40))
    per_second = {}
    for e in server.values(many_key):
        per_second[e["clock"]] = per_second.get(e["clock"], 0) + 1
    assert max(per_second.values()) <= 10 and len(per_second) >= 4, per_second
