"""TCP service checks and web page items against real daemons started on
loopback ports (each with its own configuration in a temporary directory) and
against scripted servers that misbehave. Nothing here talks beyond 127.0.0.1."""
import calendar
import os
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

from agentproc import RunningAgent, free_port, parse_frame, wait_tcp

NOT_SUPPORTED = b"KVR_NOTSUPPORTED\x00"


def spare_port():
    for _ in range(200):
        port = free_port()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            try:
                u.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no spare port")


class Daemon:
    """A server process that is always stopped, with its output kept in a file."""

    def __init__(self, name, args, tmp, port, udp=False, cwd=None):
        self.name, self.port = name, port
        self.out = open(tmp / f"{name}.out", "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT,
                                     start_new_session=True, cwd=cwd)
        if udp:
            time.sleep(0.5)
            assert self.proc.poll() is None, (tmp / f"{name}.out").read_text()
        else:
            wait_tcp(port, self.proc)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.out.close()


def start_sshd(tmp):
    port = spare_port()
    key = tmp / "host_ed25519"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    os.makedirs("/run/sshd", exist_ok=True)
    conf = tmp / "sshd_config"
    conf.write_text(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {key}\nPidFile {tmp}/sshd.pid\n"
                    "UsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n")
    return Daemon("sshd", ["/usr/sbin/sshd", "-D", "-e", "-f", str(conf)], tmp, port)


def start_nginx(tmp):
    port = spare_port()
    root = tmp / "www"
    root.mkdir()
    (root / "index.html").write_text("<html><body>kelvor page OK</body></html>\r\n")
    (root / "slow.html").write_text("s" * 3000)
    with open(root / "large.bin", "wb") as f:
        f.write(b"L" * (10 * 1024 * 1024))
    for d in ("client", "proxy", "fastcgi", "uwsgi", "scgi"):
        (tmp / d).mkdir()
    conf = tmp / "nginx.conf"
    conf.write_text(f"""
pid {tmp}/nginx.pid;
error_log {tmp}/nginx.err;
worker_processes 1;
user root root;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/client; proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi; uwsgi_temp_path {tmp}/uwsgi; scgi_temp_path {tmp}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    location = /redirect {{ return 301 /index.html; }}
    location = /slow.html {{ limit_rate 1000; }}
  }}
}}
""")
    return Daemon("nginx", ["/usr/sbin/nginx", "-c", str(conf), "-p", str(tmp), "-g", "daemon off;"], tmp, port)


def start_vsftpd(tmp):
    port = spare_port()
    empty = tmp / "empty"
    empty.mkdir()
    empty.chmod(0o555)
    anon = tmp / "ftproot"
    anon.mkdir()
    anon.chmod(0o555)
    conf = tmp / "vsftpd.conf"
    conf.write_text(f"listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port={port}\nbackground=NO\n"
                    f"anonymous_enable=YES\nanon_root={anon}\nlocal_enable=NO\nwrite_enable=NO\n"
                    f"secure_chroot_dir={empty}\nseccomp_sandbox=NO\nftpd_banner=kelvor test ftp\n"
                    f"xferlog_enable=NO\nvsftpd_log_file={tmp}/vsftpd.log\n")
    conf.chmod(0o600)
    return Daemon("vsftpd", ["/usr/sbin/vsftpd", str(conf)], tmp, port)


def start_dovecot(tmp):
    pop, imap = spare_port(), spare_port()
    base = tmp / "dovecot-run"
    base.mkdir()
    conf = tmp / "dovecot.conf"
    conf.write_text(f"""
base_dir = {base}
state_dir = {tmp}/dovecot-state
protocols = pop3 imap
listen = 127.0.0.1
ssl = no
log_path = {tmp}/dovecot.log
mail_location = maildir:{tmp}/mail/%u
passdb {{
  driver = static
  args = password=unused
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home={tmp}/mail/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {pop}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {imap}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
""")
    (tmp / "dovecot-state").mkdir()
    d = Daemon("dovecot", ["/usr/sbin/dovecot", "-F", "-c", str(conf)], tmp, pop)
    wait_tcp(imap, d.proc)
    d.imap_port = imap
    return d


def start_smtp(tmp):
    """Exim answering one SMTP session on standard input per connection."""
    port = spare_port()
    return Daemon("exim", ["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                           "EXEC:/usr/sbin/exim4 -bs,nofork"], tmp, port)


def start_telnetd(tmp):
    port = spare_port()
    return Daemon("telnetd", ["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                              "EXEC:/usr/sbin/telnetd -h,nofork"], tmp, port)


def start_chrony(tmp):
    port = spare_port()
    conf = tmp / "chrony.conf"
    conf.write_text(f"port {port}\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\n"
                    f"pidfile {tmp}/chronyd.pid\ndriftfile {tmp}/chrony.drift\n")
    return Daemon("chronyd", ["/usr/sbin/chronyd", "-d", "-x", "-f", str(conf)], tmp, port, udp=True)


class Scripted:
    """A TCP server in a thread: each connection gets `handler(conn)`; what the
    peer sends afterwards is kept until it closes (at most 5 seconds)."""

    def __init__(self, handler):
        self.handler = handler
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.received = []
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self.one, args=(conn,), daemon=True).start()

    def one(self, conn):
        with conn:
            conn.settimeout(5)
            got = b""
            try:
                if self.handler(conn) is not False:
                    deadline = time.monotonic() + 5
                    while time.monotonic() < deadline:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        got += chunk
            except OSError:
                pass
            self.received.append(got)

    def stop(self):
        self.running = False
        self.thread.join(timeout=2)
        self.sock.close()


class ScriptedNtp:
    def __init__(self, version, stratum):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.version, self.stratum = version, stratum
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                data, peer = self.sock.recvfrom(512)
            except OSError:
                continue
            if len(data) != 48:
                continue
            now = time.time() + 2208988800
            ts = struct.pack(">II", int(now), int((now % 1) * 2**32))
            reply = bytes([(self.version << 3) | 4, self.stratum, 6, 0xEC]) + bytes(20) + data[40:48] + ts + ts
            self.sock.sendto(reply, peer)

    def stop(self):
        self.running = False
        self.thread.join(timeout=2)
        self.sock.close()


def send_then_close(data):
    def handler(conn):
        conn.sendall(data)
        return False
    return handler


def send_then_listen(data):
    def handler(conn):
        conn.sendall(data)
    return handler


def never_answer(conn):
    time.sleep(6)
    return False


REQUIRED = ["sshd", "nginx", "vsftpd", "dovecot", "exim4", "telnetd", "chronyd", "socat", "ssh-keygen"]


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    missing = [p for p in REQUIRED if shutil.which(p) is None and not Path("/usr/sbin", p).exists()]
    if missing or os.geteuid() != 0:
        pytest.skip(f"needs root and {missing} (scripts/setup installs them)")
    tmp = tmp_path_factory.mktemp("net-servers")
    started = {}
    scripted = {}
    try:
        for name, start in (("ssh", start_sshd), ("http", start_nginx), ("ftp", start_vsftpd),
                            ("dovecot", start_dovecot), ("smtp", start_smtp), ("telnet", start_telnetd),
                            ("ntp", start_chrony)):
            d = tmp / name
            d.mkdir()
            started[name] = start(d)
        scripted["smtp554"] = Scripted(send_then_listen(b"554 no service here\r\n"))
        scripted["ftpdash"] = Scripted(send_then_close(b"220-hello\r\n220-still going\r\n"))
        scripted["sshnolf"] = Scripted(send_then_listen(b"SSH-2.0-NoLineFeed"))
        scripted["telnetnoprompt"] = Scripted(send_then_close(bytes([255, 253, 1, 255, 251, 3]) + b"Welcome\r\n"))
        scripted["silent"] = Scripted(never_answer)
        scripted["ntp4"] = ScriptedNtp(4, 2)
        scripted["ntp16"] = ScriptedNtp(3, 16)
        scripted["ntp3"] = ScriptedNtp(3, 2)
        yield {"daemons": started, "scripted": scripted, "tmp": tmp}
    finally:
        for s in scripted.values():
            s.stop()
        for d in started.values():
            d.stop()


_agents = {}


@pytest.fixture(scope="module")
def agents(tmp_path_factory):
    yield _agents
    for running in _agents.values():
        running.__exit__(None, None, None)
    _agents.clear()


@pytest.fixture
def running(agent, agents, tmp_path_factory):
    """One agent per binary for the whole module, Timeout 2, debug log."""
    if agent.name not in agents:
        tmp = tmp_path_factory.mktemp(f"agent-{agent.name}")
        agents[agent.name] = RunningAgent(agent, tmp, ["Timeout=2", "DebugLevel=4", "StartAgents=8"]).__enter__()
    return agents[agent.name]


def ask(running, key, timeout=15):
    return parse_frame(running.request(key.encode(), timeout=timeout))


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def core_or_linux(agent, core):
    if agent.is_windows and not core:
        pytest.skip("the Windows agent runs the core cases")


SERVICE_CASES = [
    # (id, service, server, expected, core case under Wine)
    ("ssh", "ssh", "ssh", b"1", True),
    ("http", "http", "http", b"1", True),
    ("tcp", "tcp", "http", b"1", True),
    ("ftp", "ftp", "ftp", b"1", False),
    ("pop", "pop", "dovecot", b"1", False),
    ("imap", "imap", "dovecot:imap", b"1", False),
    ("smtp", "smtp", "smtp", b"1", False),
    ("telnet", "telnet", "telnet", b"1", False),
    ("ntp", "ntp", "ntp", b"1", False),
    ("service.ntp", "service.ntp", "ntp", b"1", False),
    ("nntp-not-nntp", "nntp", "ssh", b"0", False),
    ("smtp554", "smtp", "smtp554", b"0", False),
    ("ftp-dashes", "ftp", "ftpdash", b"0", False),
    ("ssh-no-lf", "ssh", "sshnolf", b"0", False),
    ("telnet-no-prompt", "telnet", "telnetnoprompt", b"0", False),
    ("ntp-v4", "ntp", "ntp4", b"0", False),
    ("ntp-stratum16", "ntp", "ntp16", b"0", False),
    ("ntp-scripted-v3", "ntp", "ntp3", b"1", False),
]


def port_of(servers, name):
    base, _, sub = name.partition(":")
    if base in servers["daemons"]:
        d = servers["daemons"][base]
        return d.imap_port if sub == "imap" else d.port
    return servers["scripted"][base].port


@pytest.mark.parametrize("case", SERVICE_CASES, ids=[c[0] for c in SERVICE_CASES])
def test_service_check(agent, servers, running, case):
    _, service, server, expected, core = case
    core_or_linux(agent, core)
    port = port_of(servers, server)
    assert ask(running, f"net.tcp.service[{service},127.0.0.1,{port}]") == expected
    perf = ask(running, f"net.tcp.service.perf[{service},127.0.0.1,{port}]")
    if expected == b"1":
        assert 0.0001 <= float(perf) < 2.5, perf
    else:
        assert float(perf) == 0, perf


def test_dialogue_messages_and_replies(agent, servers, running):
    """The scripted servers see what the agent answers; the log says why a check failed."""
    core_or_linux(agent, False)
    sc = servers["scripted"]
    before = len(sc["sshnolf"].received)
    assert ask(running, f"net.tcp.service[ssh,127.0.0.1,{sc['sshnolf'].port}]") == b"0"
    deadline = time.monotonic() + 5
    while len(sc["sshnolf"].received) == before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert sc["sshnolf"].received[-1] == b"0\n"
    assert ask(running, f"net.tcp.service[smtp,127.0.0.1,{sc['smtp554'].port}]") == b"0"
    running.wait_log("TCP expect content error, received [554 no service here")
    assert ask(running, f"net.tcp.service[ntp,127.0.0.1,{sc['ntp4'].port}]") == b"0"
    running.wait_log("invalid NTP version in the response: 4")
    assert ask(running, f"net.tcp.service[ntp,127.0.0.1,{sc['ntp16'].port}]") == b"0"
    running.wait_log("invalid stratum in the response: 16")
    assert ask(running, f"net.tcp.service[telnet,127.0.0.1,{sc['telnetnoprompt'].port}]") == b"0"
    running.wait_log("Telnet check error: no login prompt")


def test_silent_peers_do_not_hold_the_agent(agent, servers, running):
    """A server that accepts and never speaks costs one Timeout, and the agent
    answers other requests meanwhile."""
    core = ["http"] if agent.is_windows else ["ssh", "smtp", "telnet", "http"]
    port = servers["scripted"]["silent"].port
    results = {}

    def check(service):
        key = f"web.page.get[127.0.0.1,,{port}]" if service == "http" else f"net.tcp.service[{service},127.0.0.1,{port}]"
        start = time.monotonic()
        results[service] = (ask(running, key), time.monotonic() - start)

    threads = [threading.Thread(target=check, args=(s,)) for s in core]
    for t in threads:
        t.start()
    time.sleep(0.3)
    start = time.monotonic()
    assert ask(running, "agent.ping") == b"1"
    assert time.monotonic() - start < 1.5
    for t in threads:
        t.join(timeout=20)
    for service, (value, took) in results.items():
        assert value in (b"0", b""), (service, value)
        assert took < 4.5, (service, took)


def test_closed_ports_and_parameters(agent, running):
    port = closed_port()
    assert ask(running, f"net.tcp.port[,{port}]") == b"0"
    assert ask(running, f"net.tcp.service.perf[http,,{port}]") == b"0.000000"
    assert ask(running, f"web.page.get[127.0.0.1,,{port}]") == b""
    for key, message in [("net.tcp.port[,65536]", b"Invalid second parameter."),
                         ("net.tcp.service[tcp]", b"Invalid third parameter."),
                         ("net.tcp.service[https]", b"Support for HTTPS check was not compiled in."),
                         ("net.tcp.service[ldap]", b"Support for LDAP check was not compiled in."),
                         ("web.page.regexp[localhost,,80]", b"Invalid number of parameters."),
                         ("system.localtime[gmt]", b"Invalid first parameter.")]:
        assert ask(running, key) == NOT_SUPPORTED + message, key


def test_tcp_port_defaults_to_loopback(agent, servers, running):
    port = servers["daemons"]["http"].port
    assert ask(running, f"net.tcp.port[,{port}]") == b"1"
    assert ask(running, f"net.tcp.port[127.0.0.1,{port}]") == b"1"


@pytest.mark.parametrize("path,status,core", [("", b"200", True), ("index.html", b"200", True),
                                              ("redirect", b"301", False), ("missing", b"404", False)])
def test_web_page_status(agent, servers, running, path, status, core):
    core_or_linux(agent, core)
    port = servers["daemons"]["http"].port
    page = ask(running, f"web.page.get[127.0.0.1,{path},{port}]")
    assert page.startswith(b"HTTP/1.1 " + status), page[:80]
    assert ask(running, f"web.page.regexp[127.0.0.1,{path},{port},^HTTP/1.1 ([0-9]+),,\\1]") == status
    if status == b"200":
        assert page.endswith(b"kelvor page OK</body></html>"), page[-60:]
        assert ask(running, f"web.page.regexp[127.0.0.1,{path},{port},(page OK).*html>$,,\\1]") == b"page OK"
    if status == b"301":
        assert b"\r\nLocation: " in page


def test_web_page_perf_and_slow_page(agent, servers, running):
    core_or_linux(agent, False)
    port = servers["daemons"]["http"].port
    assert 0 < float(ask(running, f"web.page.perf[127.0.0.1,,{port}]")) < 1
    # 3000 bytes at 1000 a second: about two seconds, within no Timeout slice.
    took = float(ask(running, f"web.page.perf[127.0.0.1,slow.html,{port}]"))
    assert 1.0 < took < 4.0, took


def peak_memory_kb(running):
    for line in open(f"/proc/{running.proc.pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def test_large_page_is_cut_to_the_buffer(agent, servers, running):
    core_or_linux(agent, False)
    port = servers["daemons"]["http"].port
    hwm_before = peak_memory_kb(running)
    for _ in range(3):
        page = ask(running, f"web.page.get[127.0.0.1,large.bin,{port}]", timeout=30)
        assert page.startswith(b"HTTP/1.1 200")
        assert len(page) == 65535
    if agent.name == "linux":
        # Only the item's buffer is kept, not the 10 MB the server sends.
        assert peak_memory_kb(running) - hwm_before < 4096
    assert ask(running, f"web.page.regexp[127.0.0.1,large.bin,{port},^Content-Length: ([0-9]+),,\\1]",
               timeout=30) == b"10485760"


def test_header_injection_is_refused(agent, servers, running):
    port = servers["daemons"]["http"].port
    for key, message in [(f"web.page.get[\"127.0.0.1\r\nX: 1\",,{port}]", b"Invalid first parameter."),
                         (f"web.page.get[127.0.0.1,\"a HTTP/1.1\r\nX: 1\r\n\",{port}]",
                          b"Invalid second parameter.")]:
        assert ask(running, key) == NOT_SUPPORTED + message, key


def test_users_and_localtime(agent, running):
    now = time.time()
    assert abs(int(ask(running, "system.localtime")) - now) < 5
    local = ask(running, "system.localtime[local]").decode()
    assert len(local) == 30 and local[10] == "," and local[23] == ",", local
    if not agent.is_windows:
        # who(1) lists the same utmp sessions.
        sessions = subprocess.run(["who"], capture_output=True, text=True, check=True).stdout.splitlines()
        assert int(ask(running, "system.users.num")) == len(sessions)


@pytest.mark.parametrize("zone", ["Australia/Lord_Howe", "Asia/Kolkata", "America/St_Johns", "UTC"])
def test_local_time_and_its_offset_give_utc(agent, zone):
    """The offset is the one in force, whatever its size: the local time less
    the offset is the current UTC time (Lord Howe Island shifts by 30 minutes)."""
    if not Path("/usr/share/zoneinfo", zone).exists():
        pytest.skip(f"no time zone data for {zone}")
    env = dict(agent.env(), TZ=zone)
    before = time.time()
    out = subprocess.run(agent.command(["-c", "nul" if agent.is_windows else "/dev/null", "-t",
                                        "system.localtime[local]"]), capture_output=True, env=env, timeout=60,
                         stdin=subprocess.DEVNULL).stdout.decode()
    after = time.time()
    local = out.split("[s|", 1)[1].split("]", 1)[0]
    stamp = time.strptime(local[:19], "%Y-%m-%d,%H:%M:%S")
    sign = -1 if local[24] == "-" else 1
    offset = sign * (int(local[25:27]) * 3600 + int(local[28:30]) * 60)
    utc = calendar.timegm(stamp) - offset
    assert before - 2 <= utc <= after + 2, (zone, local)
    if not agent.is_windows:
        expected = subprocess.run(["date", "+%z"], capture_output=True, text=True, env=env).stdout.strip()
        assert local[24:] == expected[:3] + ":" + expected[3:], (zone, local, expected)


def test_agent_stops_promptly_during_a_stalled_check(agent, servers, tmp_path):
    """A check waiting on a peer that never answers does not hold up the stop."""
    core_or_linux(agent, False)
    port = servers["scripted"]["silent"].port
    with RunningAgent(agent, tmp_path, ["Timeout=30"]) as own:
        keys = [f"net.tcp.service[telnet,127.0.0.1,{port}]", f"web.page.get[127.0.0.1,,{port}]"]
        for key in keys:
            threading.Thread(target=lambda k=key: own.request(k.encode(), timeout=10), daemon=True).start()
        time.sleep(0.5)
        start = time.monotonic()
        own.stop(timeout=10)
        assert time.monotonic() - start < 2.5
