"""Host items (CPU, memory, swap, uptime, file systems, interfaces, TCP
listeners): value kinds and messages on every target, and on Linux the
values against the system's own tools read in the same moment."""
import json
import os
import socket
import subprocess
import sys
import time

import pytest

from agentproc import RunningAgent, parse_frame

MIB = 1024 * 1024


def ask(running, key):
    return parse_frame(running.request(key.encode())).decode()


def ask_uint(running, key):
    reply = ask(running, key)
    assert reply.isdigit(), (key, reply)
    return int(reply)


def ask_float(running, key):
    reply = ask(running, key)
    try:
        return float(reply)
    except ValueError:
        raise AssertionError((key, reply))


def tool(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=True, timeout=30).stdout


def linux_only(agent):
    if agent.is_windows:
        pytest.skip("compares with the Linux tools")


@pytest.fixture
def running(agent, tmp_path):
    with RunningAgent(agent, tmp_path) as r:
        yield r


MESSAGES = [
    ("system.cpu.num[max]", "Invalid first parameter."),
    ("system.cpu.num[online,x]", "Too many parameters."),
    ("vm.memory.size[bogus]", "Invalid first parameter."),
    ("vm.memory.size[total,x]", "Too many parameters."),
    ("system.swap.size[sda2]", "Invalid first parameter."),
    ("system.swap.size[,pused]", "Invalid second parameter."),
    ("vfs.fs.size[,free]", "Invalid first parameter."),
    ("vfs.fs.size[/no/such/kvr/dir,bogus]", "Cannot obtain filesystem information."),
    ("net.if.in[kvr-no-such-interface]", "Cannot obtain network interface information."),
    ("net.if.total[127.0.0.1,octets]", "Invalid second parameter."),
    ("net.if.out[,bytes]", "Invalid first parameter."),
    ("net.tcp.listen[65536]", "Invalid first parameter."),
    ("net.tcp.listen[]", "Invalid first parameter."),
    ("net.tcp.listen[1,2]", "Too many parameters."),
]


def test_values_and_messages(agent, running):
    """Every item answers its kind of value on this target; bad parameters get
    their message and the agent goes on answering."""
    fs = "C:\\" if agent.is_windows else "/"
    total = ask_uint(running, "vm.memory.size")
    assert total > 16 * MIB
    assert ask_uint(running, "vm.memory.size[free]") <= total
    assert 0 < ask_float(running, "vm.memory.size[pavailable]") <= 100
    # Found without PSAPI.DLL on Windows (Wine reports a cache of 0).
    assert ask_uint(running, "vm.memory.size[cached]") <= total
    assert ask_uint(running, "system.swap.size[,free]") <= ask_uint(running, "system.swap.size")
    assert ask_uint(running, "system.cpu.num") == os.cpu_count()
    assert ask_uint(running, f"vfs.fs.size[{fs},free]") <= ask_uint(running, f"vfs.fs.size[{fs}]")
    assert 0 <= ask_float(running, f"vfs.fs.size[{fs},pused]") <= 100
    fs_names = [d["{#FSNAME}"] for d in json.loads(ask(running, "vfs.fs.discovery"))["data"]]
    assert ("C:" if agent.is_windows else "/") in fs_names, fs_names
    names = [d["{#IFNAME}"] for d in json.loads(ask(running, "net.if.discovery"))["data"]]
    assert names, names
    listing = ask(running, "net.if.list")
    assert "Software Loopback" in listing and "127.0.0.1" in listing, listing
    assert ask_uint(running, "net.if.total[127.0.0.1,packets]") >= ask_uint(running, "net.if.in[127.0.0.1,packets]")
    # The listener's own port is being listened on.
    assert ask_uint(running, f"net.tcp.listen[{running.port}]") == 1
    if agent.is_windows:
        # Wine's PDH refuses the System object by index, so the up time
        # counter cannot be read there.
        assert ask(running, "system.uptime") == "KVR_NOTSUPPORTED\0Cannot obtain system information."
    else:
        assert ask_uint(running, "system.uptime") > 0
    for key, message in MESSAGES:
        assert ask(running, key) == "KVR_NOTSUPPORTED\0" + message, key
    assert ask(running, "agent.ping") == "1"


def test_cpu_items_before_and_after_the_collector(agent, running):
    if agent.is_windows:
        # Wine refuses the per-processor and queue counters: the collector
        # cannot start there.
        for key, message in [("system.cpu.util", "Collector is not started."),
                             ("system.cpu.load[percpu]", "Collector is not started."),
                             ("system.cpu.discovery", "Collector in not started.")]:
            assert ask(running, key) == "KVR_NOTSUPPORTED\0" + message
        return
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        reply = ask(running, "system.cpu.discovery")
        if reply == "KVR_NOTSUPPORTED\0Collector in not started.":  # its thread is still starting
            states = []
            time.sleep(0.2)
            continue
        states = [d["{#CPU.STATUS}"] for d in json.loads(reply)["data"]]
        if set(states) == {"online"}:
            break
        assert set(states) <= {"online", "offline", "unknown"}, states
        time.sleep(0.2)
    assert states == ["online"] * os.cpu_count()
    assert 0 <= ask_float(running, "system.cpu.util[all,system,avg15]") <= 100
    n = os.cpu_count()
    assert ask(running, f"system.cpu.util[{n}]") == "KVR_NOTSUPPORTED\0Invalid first parameter."
    assert ask(running, "system.cpu.util[,user]") == "KVR_NOTSUPPORTED\0Invalid second parameter."
    assert ask(running, "system.cpu.load[,avg2]") == "KVR_NOTSUPPORTED\0Invalid second parameter."
    # A pass of the collector may fall between two readings, and on a busy
    # machine the queue length moves a lot from one sample to the next: the
    # per-processor average counts when the whole average read before it and
    # after it is the same.
    for _ in range(5):
        load_all = ask_float(running, "system.cpu.load[all,avg5]")
        load_per = ask_float(running, "system.cpu.load[percpu,avg5]")
        if ask_float(running, "system.cpu.load[all,avg5]") == load_all:
            assert load_per == pytest.approx(load_all / n, abs=2e-6)
            break
    else:
        pytest.fail("the load average changed during each of five readings")


# --- Linux: against the system's tools ----------------------------------------

def free_b():
    rows = {}
    for line in tool("free", "-b").splitlines()[1:]:
        name, *values = line.split()
        rows[name.rstrip(":")] = [int(v) for v in values]
    return rows


def test_memory_and_swap_against_free(agent, running):
    linux_only(agent)
    before = free_b()
    got = {m: ask_uint(running, f"vm.memory.size[{m}]") for m in ("total", "available", "used")}
    swap = {m: ask_uint(running, f"system.swap.size[,{m}]") for m in ("total", "free")}
    after = free_b()
    # Totals do not move: exact. Available memory and free swap move with
    # every allocation on the machine: within the range seen by the two
    # readings of free, widened by 64 MiB.
    assert got["total"] == before["Mem"][0] == after["Mem"][0]
    lo = min(before["Mem"][5], after["Mem"][5]) - 64 * MIB
    hi = max(before["Mem"][5], after["Mem"][5]) + 64 * MIB
    assert lo <= got["available"] <= hi
    assert got["used"] == pytest.approx(got["total"] - got["available"], abs=64 * MIB)
    assert swap["total"] == before["Swap"][0]
    assert abs(swap["free"] - before["Swap"][2]) <= 64 * MIB
    if swap["total"] == 0:
        assert ask(running, "system.swap.size[,pfree]") == \
            "KVR_NOTSUPPORTED\0Cannot calculate percentage because total is zero."
    else:
        assert ask_float(running, "system.swap.size[,pfree]") == pytest.approx(
            100 * before["Swap"][2] / before["Swap"][0], abs=1)


def df(path):
    size, avail = tool("df", "-B1", "--output=size,avail", path).splitlines()[1].split()
    return int(size), int(avail)


def test_file_systems_against_df(agent, running):
    linux_only(agent)
    entries = json.loads(ask(running, "vfs.fs.discovery"))["data"]
    mounts = [d["{#FSNAME}"] for d in entries]
    assert "/" in mounts
    types = {d["{#FSTYPE}"] for d in entries}
    assert not types & {"proc", "sysfs", "cgroup", "cgroup2", "devpts", "mqueue"}, types
    for path in dict.fromkeys(mounts):
        if not os.access(path, os.R_OK):
            continue
        size0, avail0 = df(path)
        got = {m: ask(running, f"vfs.fs.size[{path},{m}]") for m in ("total", "free", "used", "pfree", "pused")}
        size1, avail1 = df(path)
        # The size is fixed: exact. Free space moves with every write on the
        # machine (builds run beside this test): within the two df readings
        # widened by 256 MiB. "used" is total - free, which is not df's Used
        # column (that leaves out blocks reserved from unprivileged callers).
        assert int(got["total"]) == size0 == size1, path
        free = int(got["free"])
        assert min(avail0, avail1) - 256 * MIB <= free <= max(avail0, avail1) + 256 * MIB, path
        assert abs(int(got["used"]) - (size0 - avail0)) <= 256 * MIB + abs(avail1 - avail0), path
        if size0 == 0:
            assert got["pfree"].endswith("Cannot calculate percentage because total is zero."), path
            continue
        # Percentages: 256 MiB of drift is at most this share of the size.
        tolerance = 100 * (256 * MIB + abs(avail1 - avail0)) / size0 + 0.01
        assert float(got["pfree"]) == pytest.approx(100 * avail0 / size0, abs=tolerance), path
        assert float(got["pused"]) == pytest.approx(100 - 100 * avail0 / size0, abs=tolerance), path


def test_uptime_against_proc(agent, running):
    linux_only(agent)
    before = float(open("/proc/uptime").read().split()[0])
    got = ask_uint(running, "system.uptime")
    after = float(open("/proc/uptime").read().split()[0])
    # Whole seconds, read between the two readings.
    assert int(before) <= got <= int(after)


def lo_stats():
    stats = json.loads(tool("ip", "-s", "-j", "link", "show", "dev", "lo"))[0]["stats64"]
    return stats["rx"]["bytes"], stats["rx"]["packets"], stats["tx"]["bytes"]


def test_loopback_counters_against_ip(agent, running):
    linux_only(agent)
    before = lo_stats()
    got_before = ask_uint(running, "net.if.in[lo,bytes]"), ask_uint(running, "net.if.in[127.0.0.1,packets]")
    # A known amount over loopback.
    amount = 4 * MIB
    server = socket.create_server(("127.0.0.1", 0))
    with server, socket.create_connection(server.getsockname(), timeout=10) as c:
        peer, _ = server.accept()
        with peer:
            peer.settimeout(10)
            chunk = b"x" * (64 * 1024)
            for _ in range(amount // len(chunk)):
                c.sendall(chunk)
                received = 0
                while received < len(chunk):
                    data = peer.recv(len(chunk) - received)
                    assert data
                    received += len(data)
    middle = lo_stats()
    got = (ask_uint(running, "net.if.in[lo,bytes]"), ask_uint(running, "net.if.in[127.0.0.1,packets]"),
           ask_uint(running, "net.if.out[lo,bytes]"))
    after = lo_stats()
    # Other processes share the loopback: each value lies between the ip
    # readings taken just before and after it.
    assert before[0] <= got_before[0] <= middle[0]
    assert before[1] <= got_before[1] <= middle[1]
    assert middle[0] <= got[0] <= after[0]
    assert middle[1] <= got[1] <= after[1]
    assert middle[2] <= got[2] <= after[2]
    assert got[0] - got_before[0] >= amount
    total = ask_uint(running, "net.if.total[lo,bytes]")
    assert total >= got[0] + got[2]


def ss_ports():
    ports = set()
    for line in tool("ss", "-ltnH").splitlines():
        local = line.split()[3]
        ports.add(int(local.rsplit(":", 1)[1]))
    return ports


@pytest.mark.parametrize("family,address", [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")])
def test_tcp_listen_against_ss(agent, running, family, address):
    linux_only(agent)
    s = socket.socket(family, socket.SOCK_STREAM)
    s.bind((address, 0))
    s.listen(1)
    port = s.getsockname()[1]
    key = f"net.tcp.listen[{port}]"
    assert port in ss_ports()
    assert ask_uint(running, key) == 1
    s.close()
    assert port not in ss_ports()
    assert ask_uint(running, key) == 0


def test_cpu_num_against_nproc(agent, running):
    linux_only(agent)
    online = int(tool("getconf", "_NPROCESSORS_ONLN"))
    got = ask_uint(running, "system.cpu.num")
    assert got == online
    # nproc counts the processors this process may run on: the same unless
    # an affinity mask restricts it.
    if len(os.sched_getaffinity(0)) == online:
        assert got == int(tool("nproc"))


BURNER = "import time\nend = time.monotonic() + {seconds}\nwhile time.monotonic() < end: pass\n"


def test_cpu_util_under_a_burner(agent, tmp_path):
    linux_only(agent)
    cpu = sorted(os.sched_getaffinity(0))[-1]
    # The burner starts before the agent, so every sample of the processor's
    # one-minute average falls inside the burn; it lasts longer than any
    # start on a busy machine, and is stopped at the end.
    seconds = 120
    burner = subprocess.Popen([sys.executable, "-c", BURNER.format(seconds=seconds)],
                              preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    try:
        with RunningAgent(agent, tmp_path) as running:
            deadline = time.monotonic() + 30
            while True:
                reply = ask(running, f"system.cpu.util[{cpu}]")
                if not reply.startswith("KVR_NOTSUPPORTED"):
                    break
                # The collector thread starts, then waits for a second sample.
                assert reply in ("KVR_NOTSUPPORTED\0Collector is not started.",
                                 "KVR_NOTSUPPORTED\0Performance counter is not ready."), reply
                assert time.monotonic() < deadline, reply
                time.sleep(0.2)
            time.sleep(2)
            assert burner.poll() is None, "the burner ended before the reading"
            # A processor that is busy all the time: at least 80 percent, as
            # sampling at one-second edges may catch a moment of the start.
            assert float(ask(running, f"system.cpu.util[{cpu},system,avg1]")) >= 80
            assert float(ask(running, "system.cpu.util[all]")) >= 80 / os.cpu_count()
    finally:
        burner.kill()
        burner.wait()


# Runs inside a private network namespace made for the test: a tun device
# with an IPv4 address and no hardware address, held open by this script so
# that packets written to it are received by the interface; a second tun that
# stays down without an address; two tuns named like IPv4 addresses, one of
# them like tun9's own address. Then the agent answers each key with -t.
NAMESPACE_DRIVER = r'''
import fcntl, json, os, struct, subprocess, sys
keys = json.loads(sys.argv[1])
agent = sys.argv[2:]
def ip(*args):
    subprocess.run(["ip", *args], check=True, timeout=30)
ip("link", "set", "lo", "up")
tun = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(tun, 0x400454CA, struct.pack("16sH", b"tun9", 0x0001 | 0x1000))  # TUNSETIFF: IFF_TUN | IFF_NO_PI
ip("addr", "add", "10.78.0.1/24", "dev", "tun9")
ip("link", "set", "tun9", "up")
ip("tuntap", "add", "mode", "tun", "tun8")
ip("tuntap", "add", "mode", "tun", "10.78.0.1")
ip("tuntap", "add", "mode", "tun", "10.78.0.200")
packet = bytes([0x45, 0, 0, 60]) + bytes(56)
for _ in range(5):
    os.write(tun, packet)
lines = {}
for key in keys:
    r = subprocess.run(agent + ["-t", key], capture_output=True, timeout=60)
    lines[key] = r.stdout.decode()
stats = json.loads(subprocess.run(["ip", "-s", "-j", "link"], capture_output=True, check=True, timeout=30).stdout)
print(json.dumps({"lines": lines, "stats": {s["ifname"]: s["stats64"] for s in stats}}))
'''


def test_interfaces_without_hardware_address_in_a_private_namespace(agent, tmp_path):
    """Every interface the kernel has is listed and found by name and by
    address, also a tun device, which has no hardware address."""
    linux_only(agent)
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        pytest.skip("needs root and /dev/net/tun for a private network namespace with a tun device")
    values = {
        "net.if.in[tun9,packets]": "5",
        "net.if.in[tun9]": "300",
        "net.if.in[10.78.0.1,packets]": "5",  # tun9's address, before the interface of that name
        "net.if.total[10.78.0.1,packets]": None,  # checked against ip below
        "net.if.in[10.78.0.200,packets]": "0",  # found by its name alone
        "net.if.out[tun8,errors]": "0",
        "net.if.in[10.78.0.2]": "KVR_NOTSUPPORTED] [Cannot obtain network interface information.",
        "net.if.in[tun7]": "KVR_NOTSUPPORTED] [Cannot obtain network interface information.",
    }
    keys = ["net.if.discovery", "net.if.list", *values]
    driver = tmp_path / "namespace_driver.py"
    driver.write_text(NAMESPACE_DRIVER)
    r = subprocess.run(["unshare", "-n", sys.executable, str(driver), json.dumps(keys), *agent.command([])],
                       capture_output=True, timeout=300, env=agent.env(), stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    lines, stats = got["lines"], got["stats"]

    def value(key):
        line = lines[key]
        assert line.startswith(key) and line.endswith("]\n"), line
        return line.split("|", 1)[1][:-2]

    document = json.loads(value("net.if.discovery"))
    assert sorted(d["{#IFNAME}"] for d in document["data"]) == sorted(stats), document
    listing = value("net.if.list").splitlines()
    assert f"{'Tunnel type encapsulation':25} {'enabled':8} {'10.78.0.1':15} tun9" in listing, listing
    assert f"{'Tunnel type encapsulation':25} {'disabled':8} - tun8" in listing, listing
    assert f"{'Software Loopback':25} {'enabled':8} {'127.0.0.1':15} lo" in listing, listing
    assert len(listing) == len(stats), listing
    for key, expected in values.items():
        if expected is not None:
            assert value(key) == expected, key
    tun9 = stats["tun9"]
    assert stats["tun9"]["rx"]["packets"] == 5 and tun9["rx"]["bytes"] == 300
    # Nothing else reads or writes the tun device, but the kernel may send on
    # it (IPv6 router solicitations): the total lies between the packets
    # received and those received plus sent when the namespace was read last.
    total = int(value("net.if.total[10.78.0.1,packets]"))
    assert 5 <= total <= 5 + tun9["tx"]["packets"]
