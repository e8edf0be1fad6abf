"""DNS items against unbound, both inside a private network namespace made by
the test: only loopback is up there, so a query that went anywhere else would
fail instead of leaving the machine. The agent runs in the same namespace, with
/etc/resolv.conf bound to the namespace's own server."""
import os
import shutil
import signal
import subprocess
import time

import pytest

ZONE = """
  local-zone: "kvr.test." static
  local-data: "kvr.test. 3600 IN SOA ns.kvr.test. admin.kvr.test. 2026122201 3600 600 86400 300"
  local-data: "kvr.test. 3600 IN NS ns.kvr.test."
  local-data: "kvr.test. 3600 IN MX 10 mx1.kvr.test."
  local-data: "kvr.test. 3600 IN MX 20 mx2.kvr.test."
  local-data: "www.kvr.test. 3600 IN A 127.0.0.5"
  local-data: "www.kvr.test. 3600 IN AAAA ::5"
  local-data: 'txt.kvr.test. 3600 IN TXT "hello world" "second"'
  local-data: "_ldap._tcp.kvr.test. 3600 IN SRV 1 5 389 dir.kvr.test."
  local-zone: "0.0.127.in-addr.arpa." static
  local-data: "5.0.0.127.in-addr.arpa. 3600 IN PTR www.kvr.test."
"""

# Holds 127.0.0.3:53 and never answers.
STALL = """
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.3", 53))
end = time.monotonic() + 120
while time.monotonic() < end:
    s.settimeout(1)
    try:
        s.recvfrom(512)
    except OSError:
        pass
"""


@pytest.fixture(scope="module")
def namespace(tmp_path_factory):
    if os.geteuid() != 0 or shutil.which("unbound") is None or shutil.which("unshare") is None:
        pytest.skip("needs root, unshare and unbound (scripts/setup installs them)")
    tmp = tmp_path_factory.mktemp("dns")
    tmp.chmod(0o755)
    conf = tmp / "unbound.conf"
    conf.write_text(f"""server:
  interface: 127.0.0.1
  interface: ::1
  port: 53
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "{tmp}"
  pidfile: "{tmp}/unbound.pid"
  use-syslog: no
  logfile: "{tmp}/unbound.log"
  access-control: 127.0.0.0/8 allow
  access-control: ::1 allow
{ZONE}
remote-control:
  control-enable: no
""")
    resolv = tmp / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    script = (f"ip link set lo up && mount --bind {resolv} /etc/resolv.conf && "
              f"exec unbound -d -c {conf}")
    proc = subprocess.Popen(["unshare", "-n", "-m", "--propagation", "private", "sh", "-c", script],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    stall = None
    try:
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            assert proc.poll() is None, (tmp / "unbound.log").read_text() if (tmp / "unbound.log").exists() else ""
            probe = subprocess.run(["nsenter", "-t", str(proc.pid), "-n", "ss", "-lun"], capture_output=True, text=True)
            if "127.0.0.1:53" in probe.stdout:
                break
            time.sleep(0.1)
        else:
            raise AssertionError("unbound did not start")
        stall = subprocess.Popen(["nsenter", "-t", str(proc.pid), "-n", "/usr/bin/python3", "-c", STALL],
                                 stdin=subprocess.DEVNULL, start_new_session=True)
        yield proc.pid
    finally:
        for p in (stall, proc):
            if p is not None and p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()


def run_inside(agent, pid, *args, timeout=60):
    if agent.is_windows:
        # The Wine server of the prefix stays outside the namespace; only the
        # agent's own process (and its resolver) is inside.
        subprocess.run(["wineserver", "-p5"], env=agent.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
    cmd = ["nsenter", "-t", str(pid), "-n", "-m", "--"] + agent.command(args)
    return subprocess.run(cmd, capture_output=True, timeout=timeout, env=agent.env(), stdin=subprocess.DEVNULL)


def value(agent, pid, key):
    out = run_inside(agent, pid, "-t", key).stdout.decode().replace("\r\n", "\n")
    assert out.startswith(key), out
    rest = out[len(key):].strip()
    assert rest.startswith("[") and rest.endswith("]"), out
    return rest


def lines(text):
    """The record lines of a [t|...] value, in a stable order."""
    assert text.startswith("[t|"), text
    return sorted(text[3:-1].split("\n"))


RECORD_CASES = [
    # (key, sorted lines, core case under Wine)
    ("net.dns.record[127.0.0.1,kvr.test,MX]",
     ["kvr.test             MX       10 mx1.kvr.test", "kvr.test             MX       20 mx2.kvr.test"], True),
    ("net.dns.record[127.0.0.1,www.kvr.test,A]", ["www.kvr.test         A        127.0.0.5"], True),
    ("net.tcp.dns.query[127.0.0.1,kvr.test,mx]",
     ["kvr.test             MX       10 mx1.kvr.test", "kvr.test             MX       20 mx2.kvr.test"], False),
    ("net.dns.record[127.0.0.1,kvr.test]",
     ["kvr.test             SOA      ns.kvr.test admin.kvr.test 2026122201 3600 600 86400 300"], False),
    ("net.dns.record[127.0.0.1,kvr.test,NS]", ["kvr.test             NS       ns.kvr.test"], False),
    ("net.dns.record[127.0.0.1,txt.kvr.test,TXT]", ["txt.kvr.test         TXT      \"hello world second\""], False),
    ("net.dns.record[127.0.0.1,_ldap._tcp.kvr.test,SRV]",
     ["_ldap._tcp.kvr.test  SRV      1 5 389 dir.kvr.test"], False),
    ("net.dns.record[127.0.0.1,5.0.0.127.in-addr.arpa,PTR]",
     ["5.0.0.127.in-addr.arpa PTR      www.kvr.test"], False),
    ("net.dns.record[::1,www.kvr.test,A]", ["www.kvr.test         A        127.0.0.5"], False),
    ("net.dns.record[,www.kvr.test,A]", ["www.kvr.test         A        127.0.0.5"], False),
]


@pytest.mark.parametrize("case", RECORD_CASES, ids=[c[0] for c in RECORD_CASES])
def test_records(agent, namespace, case):
    key, expected, core = case
    if agent.is_windows and not core:
        pytest.skip("the Windows agent runs the core cases")
    assert lines(value(agent, namespace, key)) == expected


@pytest.mark.parametrize("key,expected", [
    ("net.dns[127.0.0.1,kvr.test,MX]", "[u|1]"),
    ("net.tcp.dns[127.0.0.1,www.kvr.test,A]", "[u|1]"),
    ("net.dns[127.0.0.1,absent.kvr.test,A]", "[u|0]"),
    ("net.dns[127.0.0.1,kvr.test,AAAA]", "[m|KVR_NOTSUPPORTED] [Invalid third parameter.]"),
    ("net.dns.record[127.0.0.1,absent.kvr.test,A]", "[m|KVR_NOTSUPPORTED] [Cannot perform DNS query: [9003]]"),
    ("net.dns[127.0.0.1,kvr.test,A,0]", "[m|KVR_NOTSUPPORTED] [Invalid fourth parameter.]"),
])
def test_status(agent, namespace, key, expected):
    if agent.is_windows and "AAAA" not in key and "kvr.test,MX" not in key:
        pytest.skip("the Windows agent runs the core cases")
    assert value(agent, namespace, key) == expected


@pytest.mark.parametrize("server,limit", [("127.0.0.2", 3.0), ("127.0.0.3", 4.0)], ids=["refusing", "silent"])
def test_dead_servers_cost_timeout_times_count(agent, namespace, server, limit):
    """Nothing on 127.0.0.2; 127.0.0.3 takes queries and never answers."""
    if agent.is_windows:
        pytest.skip("the Windows resolver keeps its own waits")
    start = time.monotonic()
    assert value(agent, namespace, f"net.dns[{server},kvr.test,A,1,2]") == "[u|0]"
    assert time.monotonic() - start < limit


def test_print_all_items(agent, namespace):
    """-p queries the default domain through the default resolver: only here."""
    out = run_inside(agent, namespace, "-p", timeout=120).stdout.decode().replace("\r\n", "\n")
    keys = [line[:46].rstrip() for line in out.splitlines() if line and not line.startswith(" ")]
    for key in ("system.localtime[utc]", "web.page.get[localhost,,80]", "net.dns[,example.com]",
                "net.dns.record[,example.com]", "net.tcp.dns[,example.com]", "net.tcp.dns.query[,example.com]",
                "net.tcp.port[,80]", "system.users.num", "net.tcp.service[ssh,127.0.0.1,22]",
                "net.tcp.service.perf[ssh,127.0.0.1,22]"):
        assert key in keys, (key, out)
    assert keys.index("net.tcp.service[ssh,127.0.0.1,22]") < keys.index("system.hostname")
    assert keys.index("system.localtime[utc]") < keys.index("system.run[echo test]") < keys.index("web.page.get[localhost,,80]")
