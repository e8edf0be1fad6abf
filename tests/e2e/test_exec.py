"""User parameters, aliases and system.run through the real binary: the
substitution rules, the start-up errors, and the command runner's limits."""
import os
import re
import shutil
import socket
import subprocess
import threading
import time
import uuid
from pathlib import Path

import pytest

from agentproc import RunningAgent, frame

from test_cli import item_line, stderr_messages


def exec_child(agent):
    """The helper command built beside the unit tests of the same target."""
    build = agent.path.parents[2]
    name = "exec_child.exe" if agent.is_windows else "exec_child"
    return agent.path_for(build / "tests/unit/kvrexec" / name)


def write_conf(tmp_path, *lines):
    conf = tmp_path / "agent.conf"
    conf.write_text("\n".join(("Hostname=e2e-host",) + lines) + "\n")
    return conf


def check_key(agent, conf, key, timeout=60):
    r = agent.run("-c", agent.path_for(conf), "-t", key, timeout=timeout)
    assert r.returncode == 0, r.stderr
    return agent.lines(r.stdout)



@pytest.mark.parametrize("key,rest", [
    ("echo.p[a,b]", " [t|xab]"),
    ("echo.p", " [t|x]"),
    ("echo.p[a;b]", ' [m|KVR_NOTSUPPORTED] [special characters "\\, \', ", `, *, ?, [, ], {, }, ~, $, !, &, ;, (, ), '
                    '<, >, |, #, @, 0x0a" are not allowed in the parameters]'),
    ("plain", " [t|plain output]"),
    ("ping.alias", " [u|1]"),
    ("x[1]", " [u|1]"),
    ("x[2]", " [m|KVR_NOTSUPPORTED] [Unsupported item key.]"),
])
def test_user_parameters_and_aliases(agent, tmp_path, key, rest):
    conf = write_conf(tmp_path,
                      "UserParameter=echo.p[*],echo x$1$2",
                      "UserParameter=plain,echo plain output",
                      "Alias=ping.alias:agent.ping",
                      "Alias=x[1]:agent.ping")
    assert check_key(agent, conf, key) == [item_line(key, rest)]


def test_unsafe_user_parameters(agent, tmp_path):
    conf = write_conf(tmp_path, "UnsafeUserParameters=1", "UserParameter=echo.p[*],echo $1")
    key = "echo.p[a;echo b]"
    assert check_key(agent, conf, key)[0].startswith(item_line(key, " [t|a"))


@pytest.mark.parametrize("line,message", [
    ("Alias=ping :agent.ping", 'cannot add alias "ping :agent.ping": invalid character at position 5'),
    ("Alias=ping:agent.ping x", 'cannot add alias "ping:agent.ping x": invalid character at position 16'),
    ("UserParameter=agent.ping,echo 1", 'cannot add user parameter "agent.ping,echo 1": key "agent.ping" already exists'),
    ("UserParameter=my.key[a],echo 1", 'cannot add user parameter "my.key[a],echo 1": syntax error'),
    ("UserParameter=my.key", 'cannot add user parameter "my.key": not comma-separated'),
])
def test_bad_definitions_stop_start_up(agent, tmp_path, line, message):
    conf = write_conf(tmp_path, line)
    r = agent.run("-c", agent.path_for(conf), "-t", "agent.ping")
    assert r.returncode == 1
    assert r.stdout == b""
    assert stderr_messages(agent, r.stderr) == ["ERROR: " + message]


def test_duplicate_alias(agent, tmp_path):
    conf = write_conf(tmp_path, "Alias=a:agent.ping", "Alias=a:agent.version")
    r = agent.run("-c", agent.path_for(conf), "-p")
    assert r.returncode == 1
    assert stderr_messages(agent, r.stderr) == ['ERROR: failed to add Alias "a": duplicate name']


def test_system_run_modes(agent, tmp_path):
    conf = write_conf(tmp_path, "EnableRemoteCommands=1")
    key = f"system.run[{exec_child(agent)} sleep 5,nowait]"
    # The detached command may keep the agent's standard handles: wait for the
    # agent itself, with its output in a file, not for the end of a pipe.
    out = tmp_path / "out.txt"
    with open(out, "wb") as f:
        start = time.monotonic()
        proc = subprocess.Popen(agent.command(["-c", agent.path_for(conf), "-t", key]), stdout=f,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=agent.env())
        assert proc.wait(timeout=30) == 0
        assert time.monotonic() - start < 4.5
    assert agent.lines(out.read_bytes()) == [item_line(key, " [u|1]")]
    key = "system.run[echo x,later]"
    assert check_key(agent, conf, key) == [item_line(key, " [m|KVR_NOTSUPPORTED] [Invalid second parameter.]")]
    key = "system.run[,wait]"
    assert check_key(agent, conf, key) == [item_line(key, " [m|KVR_NOTSUPPORTED] [Invalid first parameter.]")]
    key = "system.run[a,b,c]"
    assert check_key(agent, conf, key) == [item_line(key, " [m|KVR_NOTSUPPORTED] [Too many parameters.]")]


def test_output_limit(agent, tmp_path):
    conf = write_conf(tmp_path, "EnableRemoteCommands=1", "Timeout=10")
    child = exec_child(agent)
    over = f"system.run[{child} print 524288]"
    assert check_key(agent, conf, over) == [item_line(over, " [m|KVR_NOTSUPPORTED] []")]
    exact = f"system.run[{child} print 524287]"
    line = check_key(agent, conf, exact)[0]
    assert line == item_line(exact, " [t|" + "a" * 524287 + "]")


def leftover_processes(marker):
    """Command lines in the process table that hold `marker`, a name unique to one test."""
    ps = subprocess.run(["ps", "-eo", "pid=,args="], capture_output=True, text=True).stdout
    own = str(os.getpid())
    return [line for line in ps.splitlines() if marker in line and line.split(None, 1)[0] != own]


def wait_none_left(marker, timeout=5):
    deadline = time.monotonic() + timeout
    while leftover_processes(marker):
        assert time.monotonic() < deadline, leftover_processes(marker)
        time.sleep(0.2)


def private_copy(tmp_path, source, agent=None):
    """A copy of a program under a name that only this test uses, so that the
    process table shows exactly the processes this test started."""
    suffix = ".exe" if agent is not None and agent.is_windows else ""
    copy = tmp_path / f"{Path(source).stem}-{os.getpid()}-{uuid.uuid4().hex[:8]}{suffix}"
    shutil.copy2(source, copy)
    return copy


@pytest.mark.parametrize("case", ["grandchild", "quiet"])
def test_timeout_kills_everything_the_command_started(agent, tmp_path, case):
    conf = write_conf(tmp_path, "EnableRemoteCommands=1", "Timeout=2")
    build = agent.path.parents[2]
    child = private_copy(tmp_path, build / "tests/unit/kvrexec" / ("exec_child.exe" if agent.is_windows
                                                                   else "exec_child"), agent)
    command = f"{agent.path_for(child)} " + ("spawn 40" if case == "grandchild" else "quiet 41")
    key = f"system.run[{command}]"
    start = time.monotonic()
    lines = check_key(agent, conf, key)
    took = time.monotonic() - start
    assert lines == [item_line(key, " [m|KVR_NOTSUPPORTED] [Timeout while executing a shell script.]")]
    assert 1.9 <= took < 15
    # The command itself and, for "spawn", the grandchild that sleeps 30 seconds.
    wait_none_left(child.name)


def test_shell_pipeline_with_background_child(agent, tmp_path):
    """A shell command whose background child outlives Timeout."""
    if agent.is_windows:
        pytest.skip("a POSIX shell command line")
    conf = write_conf(tmp_path, "EnableRemoteCommands=1", "Timeout=1")
    sleeper = private_copy(tmp_path, shutil.which("sleep"))
    key = f"system.run[{sleeper} 37.25 & {sleeper} 37.5 | cat]"
    lines = check_key(agent, conf, key)
    assert lines == [item_line(key, " [m|KVR_NOTSUPPORTED] [Timeout while executing a shell script.]")]
    wait_none_left(sleeper.name)


def test_parallel_user_parameters_through_the_listeners(agent, tmp_path):
    lines = ["StartAgents=10", "Timeout=10", f"UserParameter=late[*],{exec_child(agent)} late 2 $1"]
    with RunningAgent(agent, tmp_path, lines) as running:
        replies = {}

        def ask(i):
            replies[i] = running.request(f"late[r{i}]".encode(), timeout=20)

        start = time.monotonic()
        threads = [threading.Thread(target=ask, args=(i,)) for i in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        took = time.monotonic() - start
        assert replies == {i: frame(f"r{i}".encode()) for i in range(10)}
        # Ten commands of two seconds each, run side by side.
        assert took < 12


def test_a_killed_agent_leaves_no_command_behind(agent, tmp_path):
    """The agent is killed while a command runs: the command and the children
    it started end with it (a job that ends with its last handle on Windows)."""
    build = agent.path.parents[2]
    child = private_copy(tmp_path, build / "tests/unit/kvrexec" / ("exec_child.exe" if agent.is_windows
                                                                   else "exec_child"), agent)
    lines = ["Timeout=30", "EnableRemoteCommands=1"]
    with RunningAgent(agent, tmp_path, lines) as running:
        key = f"system.run[{agent.path_for(child)} spawn 25]"
        asker = threading.Thread(target=lambda: running.request(key.encode(), timeout=40), daemon=True)
        asker.start()
        # The command and the grandchild it starts.
        deadline = time.monotonic() + 20
        while len(leftover_processes(child.name)) < 2:
            assert time.monotonic() < deadline, leftover_processes(child.name)
            time.sleep(0.1)
        running.proc.kill()
        running.proc.wait(timeout=10)
        wait_none_left(child.name, timeout=10)


def test_every_answer_is_framed_on_busy_listeners(agent, tmp_path):
    """Three listeners, Timeout=1 and many requests at once for user parameters
    that end just before or just after the limit, asked framed and unframed
    (with and without a line end): each answer is one whole frame."""
    child = exec_child(agent)
    timeout = 4 if agent.is_windows else 2  # a command starts slowly under Wine
    lines = ["StartAgents=3", f"Timeout={timeout}", f"UserParameter=late[*],{child} late $1 $2"]
    keys = ["late[0,quick]", f"late[{2 * timeout},slow]", "agent.ping"]
    with RunningAgent(agent, tmp_path, lines) as running:
        replies = {}

        def ask(i):
            key = keys[(i // 3) % 3].encode()
            form = (frame(key), key + b"\n", key)[i % 3]
            replies[i] = (key, running.request(form, framed=False, timeout=60))

        threads = [threading.Thread(target=ask, args=(i,)) for i in range(30)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=90)
        assert len(replies) == 30
        expected = {b"late[0,quick]": frame(b"quick"), b"agent.ping": frame(b"1"),
                    keys[1].encode(): frame(b"KVR_NOTSUPPORTED\0Timeout while executing a shell script.")}
        assert [i for i, (key, reply) in replies.items() if reply != expected[key]] == [], replies


def test_commands_hold_no_connection_of_another_check_open(agent, tmp_path):
    """Commands of five seconds start again and again in three listeners while
    two clients ask agent.ping: every connection closes right after its
    answer, not when a command started at the moment it was accepted ends."""
    lines = ["StartAgents=6", "Timeout=10", f"UserParameter=late[*],{exec_child(agent)} late $1 x"]
    with RunningAgent(agent, tmp_path, lines) as running:
        stop = time.monotonic() + 12
        held = []

        def slow():
            while time.monotonic() < stop:
                running.request(b"late[5]", timeout=30)

        def fast():
            while time.monotonic() < stop:
                with socket.create_connection(("127.0.0.1", running.port), timeout=30) as s:
                    s.sendall(frame(b"agent.ping"))
                    reply = s.recv(100)
                    answered = time.monotonic()
                    while s.recv(100):
                        pass
                    held.append((time.monotonic() - answered, reply))

        threads = [threading.Thread(target=slow) for _ in range(3)] + [threading.Thread(target=fast) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert held and all(reply == frame(b"1") for _, reply in held), held
        assert max(seconds for seconds, _ in held) < 2.5, sorted(held)[-3:]


def run_bytes(agent, conf, key, env=None):
    """The raw answer of -t: command output need not be valid UTF-8."""
    r = subprocess.run(agent.command(["-c", agent.path_for(conf), "-t", key]), capture_output=True, timeout=60,
                       env=env or agent.env(), stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.mark.parametrize("text", ["Ä", "äöü ÄÖÜ ß"])
def test_command_output_is_utf8(agent, tmp_path, text):
    conf = write_conf(tmp_path, "EnableRemoteCommands=1")
    out = run_bytes(agent, conf, f"system.run[echo {text}]")
    assert b" [t|" + text.encode() + b"]" + agent.eol in out, out


@pytest.fixture(scope="module")
def japanese_prefix(tmp_path_factory):
    """A Wine prefix of its own in a Japanese locale: Wine takes the ANSI and
    OEM code pages (932) from the Unix locale, not from the registry."""
    path = tmp_path_factory.mktemp("wine932") / "prefix"
    env = dict(os.environ, WINEPREFIX=str(path), WINEDEBUG="-all", LANG="ja_JP.UTF-8", LC_ALL="ja_JP.UTF-8")
    subprocess.run(["wineboot", "-i"], env=env, capture_output=True, timeout=180, check=True)
    r = subprocess.run(["wine", "reg", "query", r"HKLM\System\CurrentControlSet\Control\Nls\CodePage", "/v",
                        "OEMCP"], env=env, capture_output=True, timeout=60)
    assert b"932" in r.stdout, r.stdout
    yield env
    subprocess.run(["wineserver", "-k"], env=env, timeout=60)


def test_command_output_in_a_japanese_code_page_is_utf8(agent, tmp_path, request):
    if not agent.is_windows:
        pytest.skip("code pages are the Windows console's")
    env = request.getfixturevalue("japanese_prefix")
    text = "日本語 テスト"
    # The key comes from the configuration, read as UTF-8.
    conf = write_conf(tmp_path, f"UserParameter=jp,echo {text}")
    out = run_bytes(agent, conf, "jp", env=env)
    assert b" [t|" + text.encode() + b"]\r\n" in out, out
