"""Process and system identity items through the passive port.

Linux: proc.num against pgrep while the test runs 50 processes of a name of
its own (a copy of sleep named after the test's PID), and proc_info against
the figures the test reads from /proc itself.
Windows under Wine: what Toolhelp lists there (Wine's own processes and the
agent), system.uname with the version Wine reports, and WMI.
Both: the messages for bad parameters."""
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager
from itertools import count as counter
from pathlib import Path

import pytest

from agentproc import RunningAgent, parse_frame
from fake_server import FakeServer, check

NOT_SUPPORTED = b"KVR_NOTSUPPORTED\0"
serial = counter()


@pytest.fixture
def running(agent, tmp_path):
    with RunningAgent(agent, tmp_path) as r:
        yield r


def ask(running, key):
    return parse_frame(running.request(key.encode()))


def value(running, key):
    reply = ask(running, key)
    assert not reply.startswith(NOT_SUPPORTED), (key, reply)
    return reply.decode()


def pgrep_count(*args):
    r = subprocess.run(["pgrep", "-c", *args], capture_output=True, text=True, timeout=10)
    return int(r.stdout.strip() or "0")


@contextmanager
def named_processes(tmp_path, count, user=None, program="/bin/sleep", args=lambda i: ["600"], effective_only=False):
    """`count` processes of a copy of `program` named uniquely for this run
    (process i gets args(i)), run as `user` (with effective_only, only the
    effective uid is the user's); ended and reaped on the way out."""
    # Under /tmp itself, where another account may run the copy.
    home = Path(tempfile.mkdtemp(prefix="kvr-proc-"))
    home.chmod(0o755)
    name = f"kvr{os.getpid() % 100000}n{next(serial)}"
    exe = home / name
    shutil.copy(program, exe)
    prefix = []
    if user and effective_only:
        prefix = ["setpriv", f"--euid={user}"]
    elif user:
        prefix = ["setpriv", f"--reuid={user}", f"--regid={pwd.getpwnam(user).pw_gid}", "--clear-groups"]
    procs = [subprocess.Popen(prefix + [str(exe), *args(i)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
             for i in range(count)]
    try:
        # Every copy has executed its program once its command name is the copy's.
        deadline = time.monotonic() + 10
        while pgrep_count("-x", name) < count:
            assert time.monotonic() < deadline, "processes did not start"
            time.sleep(0.05)
        yield name, procs
    finally:
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()
        shutil.rmtree(home)


def linux_only(agent):
    if agent.is_windows:
        pytest.skip("/proc figures belong to the Linux agent")


def test_proc_num_matches_pgrep(agent, running, tmp_path):
    linux_only(agent)
    with named_processes(tmp_path, 25) as (mine, _), named_processes(tmp_path, 25, user="nobody") as (theirs, _):
        assert value(running, f"proc.num[{mine}]") == "25" == str(pgrep_count("-x", mine))
        assert value(running, f"proc.num[{mine.upper()}]") == "25"
        assert value(running, f"proc.num[{theirs},nobody]") == "25" == str(pgrep_count("-x", "-u", "nobody", theirs))
        assert value(running, f"proc.num[{theirs},NOBODY]") == "25"
        assert value(running, f"proc.num[{theirs},root]") == "0"
        # Other processes of the machine come and go: the agent's count lies
        # between pgrep's just before and just after it, give or take five and
        # what came and went in between (pgrep, slower, misses processes that
        # end while it reads the others; the agent's count is nearer an instant).
        # A burst of processes elsewhere (a build) can still fall between the
        # three counts, so each comparison gets a few tries; a wrong count
        # fails them all.
        for args, key in [((), "proc.num"), (("-u", "nobody"), "proc.num[,nobody]"),
                          (("-u", "root"), "proc.num[,root]")]:
            tries = []
            for _ in range(5):
                before = pgrep_count(*args) if args else pgrep_count("")
                got = int(value(running, key))
                after = pgrep_count(*args) if args else pgrep_count("")
                churn = 5 + abs(after - before)
                tries.append((before, got, after))
                if min(before, after) - churn <= got <= max(before, after) + churn:
                    break
            else:
                raise AssertionError((key, tries))
    assert value(running, f"proc.num[{mine}]") == "0" == str(pgrep_count("-x", mine))
    assert value(running, f"proc.num[{theirs},nobody]") == "0"


def test_proc_num_owner_is_the_effective_user(agent, running, tmp_path):
    # A process whose real user is root but which acts as nobody belongs to
    # nobody, as its access rights and pgrep -u have it; such a process is not
    # dumpable, so the files of its /proc directory belong to root (the
    # directory itself to its effective user).
    linux_only(agent)
    with named_processes(tmp_path, 3, user="nobody", effective_only=True) as (name, _):
        assert str(pgrep_count("-x", "-u", "nobody", name)) == "3" == str(pgrep_count("-x", "-U", "root", name))
        assert value(running, f"proc.num[{name},nobody]") == "3"
        assert value(running, f"proc.num[{name},root]") == "0"


def proc_figures(pid):
    """The test's own reading of /proc for one process."""
    status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status").read().splitlines() if ":" in line)
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    io = dict(line.split(": ") for line in open(f"/proc/{pid}/io").read().splitlines())
    ticks = os.sysconf("SC_CLK_TCK")
    return {
        "vmsize": float(status["VmSize"].split()[0]),
        "wkset": float(status["VmRSS"].split()[0]),
        "pf": float(int(stat[7]) + int(stat[9])),
        "utime": float(int(stat[11]) * 1000 // ticks),
        "ktime": float(int(stat[12]) * 1000 // ticks),
        "io_read_b": float(io["rchar"]),
        "io_write_op": float(io["syscw"]),
    }


# Tolerances: sizes and counts of an idle process do not move; its CPU times
# may grow by a tick between the two readings.
TOLERANCE = {"vmsize": 0, "wkset": 64, "pf": 0, "utime": 20, "ktime": 20, "io_read_b": 0, "io_write_op": 0}
FOLD = {"min": min, "max": max, "sum": sum, "avg": lambda v: sum(v) / len(v)}


def test_proc_info_matches_proc_figures(agent, running, tmp_path):
    linux_only(agent)
    # Five idle interpreters of different sizes.
    code = "import sys,time; b=bytearray(int(sys.argv[1])*1048576); time.sleep(600)"
    sizes = (1, 3, 5, 8, 13)
    with named_processes(tmp_path, 5, program=sys.executable, args=lambda i: ["-c", code, str(sizes[i])]) as (name, procs):
        # Read once they have settled: an interpreter still filling its buffer
        # grows between the test's reading and the agent's.
        figures = [proc_figures(p.pid) for p in procs]
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            time.sleep(0.5)
            again = [proc_figures(p.pid) for p in procs]
            settled = all(a["wkset"] == b["wkset"] and a["vmsize"] == b["vmsize"] for a, b in zip(figures, again))
            figures = again
            if settled:
                break
        for attribute, tolerance in TOLERANCE.items():
            for fold, fn in FOLD.items():
                got = float(value(running, f"proc_info[{name},{attribute},{fold}]"))
                expected = fn([f[attribute] for f in figures])
                limit = tolerance * (5 if fold == "sum" else 1)
                assert abs(got - expected) <= limit, (attribute, fold, got, expected)
        assert abs(float(value(running, f"proc_info[{name}]")) - sum(f["vmsize"] for f in figures) / 5) < 0.001
    assert value(running, f"proc_info[{name}]") == "0.000000"


PROC_FILE = re.compile(r"/proc/(\d+)/(comm|stat|statm|status|io)")


def held_proc_files(pid, of):
    """The files of the processes `of` that process `pid` holds open, by process."""
    held = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        m = PROC_FILE.fullmatch(target)
        if m and int(m[1]) in of:
            held.setdefault(int(m[1]), set()).add(m[2])
    return held


def test_process_files_are_held_for_live_processes_only(agent, tmp_path):
    # Between requests the agent keeps each process's name and figure files
    # open; those of an ended process go at the next walk, and a command the
    # agent runs inherits none of them.
    linux_only(agent)
    lines = ["UserParameter=kvr.fds,ls -l /proc/self/fd/"]
    with RunningAgent(agent, tmp_path, lines=lines) as running:
        with named_processes(tmp_path, 10) as (name, procs):
            # The agent holds the files of at most half its descriptor limit's
            # worth of processes (4096 at most), in the order /proc lists them.
            limits = open(f"/proc/{running.proc.pid}/limits").read()
            soft = int(re.search(r"^Max open files\s+(\d+)", limits, re.M)[1])
            if len([d for d in os.listdir("/proc") if d.isdigit()]) + 100 > min(4096, soft // 2):
                pytest.skip("more processes on the host than the agent holds the files of")
            pids = {p.pid for p in procs}
            assert float(value(running, f"proc_info[{name},wkset,sum]")) > 0
            assert value(running, f"proc.num[{name}]") == "10"
            assert held_proc_files(running.proc.pid, pids) == {pid: {"comm", "statm"} for pid in pids}
            inherited = [line for line in value(running, "kvr.fds").splitlines() if PROC_FILE.search(line)]
            assert inherited == []
        assert value(running, f"proc.num[{name}]") == "0"
        # A number another process took meanwhile is not one of the ended ones.
        ended = {pid for pid in pids if not os.path.exists(f"/proc/{pid}")}
        assert held_proc_files(running.proc.pid, ended) == {}


def test_active_process_items_of_one_second_agree_and_follow_the_processes(agent, tmp_path):
    # The process items of one pass share one walk of the processes: every
    # second they agree with each other, and a process that ended shows in
    # the first second after its end.
    linux_only(agent)
    with named_processes(tmp_path, 5) as (name, procs):
        keys = [f"proc.num[{name}]", f"proc.num[{name},root]", f"proc_info[{name},pf,sum]"]
        checks = [check(key, delay=1, key_orig=f"e2e.proc.{i}") for i, key in enumerate(keys)]
        with FakeServer(checks) as server, \
                RunningAgent(agent, tmp_path, [f"ServerActive={server.server_active}", "BufferSend=1"],
                             passive=False):
            def seen(s):
                return [e for u in s.uploads() for e in u.doc["data"]]

            def counted(number):
                return lambda s: [e for e in seen(s) if e["key"] == "e2e.proc.0" and e["value"] == number]

            server.wait(counted("5"), 30, "the first count")
            for p in procs[:2]:
                p.kill()
                p.wait()
            ended = time.time()
            server.wait(lambda s: [e for e in seen(s) if e["key"] == "e2e.proc.1" and e["clock"] >= ended + 2],
                        30, "a count two seconds after the end")
            values = seen(server)
    by_second = {}
    for e in values:
        by_second.setdefault(e["clock"], {})[e["key"]] = e["value"]
    for second, got in by_second.items():
        if "e2e.proc.0" in got and "e2e.proc.1" in got:
            assert got["e2e.proc.0"] == got["e2e.proc.1"], (second, got)
        if second >= ended + 2:
            assert got.get("e2e.proc.0", "3") == got.get("e2e.proc.1", "3") == "3", (second, got)
    assert all(float(e["value"]) >= 0 for e in values if e["key"] == "e2e.proc.2")


@pytest.mark.parametrize("key, message", [
    ("proc.num[a,b,c]", "Too many parameters."),
    ("proc_info", "Invalid first parameter."),
    ("proc_info[a,b,c,d]", "Too many parameters."),
    ("proc_info[x.exe,cpu]", "Invalid second parameter."),
    ("proc_info[x.exe,vmsize,median]", "Invalid third parameter."),
    ("wmi.get[root\\cimv2]", "Invalid number of parameters."),
    ("wmi.get[root\\cimv2,select Caption from Win32_OperatingSystem,x]", "Invalid number of parameters."),
])
def test_bad_parameters_give_their_message(running, key, message):
    assert ask(running, key) == NOT_SUPPORTED + message.encode()


def test_linux_only_messages(agent, running, tmp_path):
    linux_only(agent)
    with named_processes(tmp_path, 1) as (name, _):
        for attribute in ("gdiobj", "userobj", "io_other_b"):
            assert ask(running, f"proc_info[{name},{attribute}]") == NOT_SUPPORTED + b"Cannot obtain process information."
        assert value(running, f"proc_info[{name},io_read_op]") != ""
    assert ask(running, "wmi.get[root\\cimv2,select Caption from Win32_OperatingSystem]") == \
        NOT_SUPPORTED + b"Cannot obtain WMI information."


EDITIONS = ["Ultimate Edition", "Home Basic Edition", "Home Premium Edition", "Enterprise Edition",
            "Business Edition", "Starter Edition", "Professional"]


def registry_values(agent, key):
    out = subprocess.run(["wine", "reg", "query", key], capture_output=True, env=agent.env(), timeout=60,
                         stdin=subprocess.DEVNULL).stdout.decode(errors="replace")
    return {p[0]: p[2] for p in (line.strip().split("    ") for line in out.splitlines()) if len(p) == 3}


def test_identity(agent, running):
    uname = value(running, "system.uname")
    arch = value(running, "system.sw.arch")
    if agent.is_windows:
        # The version as Wine's registry reports it; the product edition is
        # whatever Wine's GetProductInfo gives, if it is one of the table.
        v = registry_values(agent, "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion")
        host = subprocess.run(["wine", "cmd", "/c", "echo %COMPUTERNAME%"], capture_output=True, text=True,
                              env=agent.env(), timeout=60, stdin=subprocess.DEVNULL).stdout.strip()
        assert arch == "x64"
        assert v["CurrentVersion"] == "6.1", v
        edition = "(?: (?:" + "|".join(EDITIONS) + "))?"
        pattern = (re.escape(f"Windows {host} 6.1.{v['CurrentBuildNumber']} Microsoft Windows 7") + edition +
                   re.escape(f" {v['CSDVersion']} x64"))
        assert re.fullmatch(pattern, uname), uname
    else:
        u = os.uname()
        assert arch == u.machine
        assert uname.startswith(f"Linux {u.nodename} {u.release} ") and uname.endswith(" " + u.machine), uname


def test_wine_processes_and_wmi(agent, running):
    if not agent.is_windows:
        pytest.skip("Toolhelp and WMI are the Windows agent's")
    assert int(value(running, "proc.num[kelvor_agentd.exe]")) >= 1
    assert value(running, "proc.num[KELVOR_AGENTD.EXE]") == value(running, "proc.num[kelvor_agentd.exe]")
    assert int(value(running, "proc.num")) >= int(value(running, "proc.num[kelvor_agentd.exe]"))
    assert float(value(running, "proc_info[kelvor_agentd.exe,wkset,max]")) > 100
    assert float(value(running, "proc_info[kelvor_agentd.exe,vmsize,sum]")) > 0
    assert value(running, "proc_info[kvr_no_such_process.exe]") == "0.000000"
    assert value(running, "wmi.get[root\\cimv2,select Caption from Win32_OperatingSystem]") == \
        "Microsoft Windows 7 Professional"
    for query in ["select Caption from Win32_OperatingSystem where Caption='none'", "select nonsense"]:
        assert ask(running, f"wmi.get[root\\cimv2,\"{query}\"]") == NOT_SUPPORTED + b"Cannot obtain WMI information."


CURRENT_VERSION = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"
PRODUCT_OPTIONS = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\ProductOptions"


def import_registry(agent, tmp_path, keys):
    """Writes {key: {name: value text}} into the prefix with one regedit run."""
    text = "REGEDIT4\r\n"
    for key, values in keys.items():
        text += f"\r\n[{key}]\r\n" + "".join(f'"{n}"={v}\r\n' for n, v in values.items())
    path = tmp_path / "version.reg"
    path.write_text(text)
    subprocess.run(["wine", "regedit", "/S", agent.path_for(path)], capture_output=True, env=agent.env(),
                   timeout=120, stdin=subprocess.DEVNULL, check=True)


def uname_by_t(agent):
    out = agent.run("-c", "nul", "-t", "system.uname").stdout.decode()
    m = re.fullmatch(r"system\.uname +\[s\|(.*)\]\r\n", out)
    assert m, out
    return m.group(1)


def ten(build, product_type="WinNT"):
    """A Windows 10 or later as it really keeps its registry: CurrentVersion
    stays at 6.3 and the numbers are DWORD values of their own."""
    return {CURRENT_VERSION: {"CurrentVersion": '"6.3"', "CurrentMajorVersionNumber": "dword:0000000a",
                              "CurrentMinorVersionNumber": "dword:00000000", "CurrentBuildNumber": f'"{build}"',
                              "CSDVersion": '""'},
            PRODUCT_OPTIONS: {"ProductType": f'"{product_type}"'}}


# Windows itself reports Windows 8 to a program that declares no support for
# later versions; the version must come from the registry and the manifest.
@pytest.mark.parametrize("winecfg, keys, expected", [
    ("win81", {}, r"6\.3\.9600 Microsoft Windows 8\.1( \w+)* x64"),
    ("win10", {}, r"10\.0\.\d+ Microsoft Windows 10( \w+)* x64"),
    (None, ten(19045), r"10\.0\.19045 Microsoft Windows 10( \w+)* x64"),
    (None, ten(22631), r"10\.0\.22631 Microsoft Windows 11( \w+)* x64"),
    (None, ten(14393, "ServerNT"), r"10\.0\.14393 Microsoft Windows Server 2016( [\w()]+)* x64"),
    (None, ten(17763, "ServerNT"), r"10\.0\.17763 Microsoft Windows Server 2019( [\w()]+)* x64"),
    (None, ten(20348, "ServerNT"), r"10\.0\.20348 Microsoft Windows Server 2022( [\w()]+)* x64"),
    (None, ten(26100, "ServerNT"), r"10\.0\.26100 Microsoft Windows Server 2025( [\w()]+)* x64"),
], ids=["8.1", "10-wine", "10", "11", "server2016", "server2019", "server2022", "server2025"])
def test_uname_names_the_windows_version(agent, tmp_path, winecfg, keys, expected):
    if not agent.is_windows:
        pytest.skip("the Windows version table")
    try:
        if winecfg:
            subprocess.run(["wine", "winecfg", "-v", winecfg], capture_output=True, env=agent.env(), timeout=120,
                           stdin=subprocess.DEVNULL, check=True)
        if keys:
            import_registry(agent, tmp_path, keys)
        uname = uname_by_t(agent)
    finally:
        # Back to the Windows 7 the other tests expect.
        subprocess.run(["wine", "winecfg", "-v", "win7"], capture_output=True, env=agent.env(), timeout=120,
                       stdin=subprocess.DEVNULL, check=True)
        import_registry(agent, tmp_path, {CURRENT_VERSION: {"CurrentMajorVersionNumber": "-",
                                                            "CurrentMinorVersionNumber": "-"},
                                          PRODUCT_OPTIONS: {"ProductType": '"WinNT"'}})
    assert re.fullmatch(r"Windows \S+ " + expected, uname), uname
