"""TLS on both channels against real, independent peers: openssl s_client asks
passive checks with pre-shared keys (TLS 1.3 and 1.2) and certificates, and
stunnel serves the active exchanges in front of the fake server. Every refusal
leaves its line in the log and gives no answer. Under Wine the core rows run
(PSK and certificates on both channels, the wrong key); everything runs on the
Linux builds."""
import socket
import subprocess
import time

import pytest

from agentproc import RunningAgent, frame
from conftest import ROOT
from fake_server import FakeServer, check
from tls_peers import OPENSSL, Pki, Stunnel, name_text, s_client

IDENTITY = "agent one"
# stunnel takes the key as the bytes of its text; the agent as hexadecimal digits.
SECRET = "kelvor-test-secret-0123456789abc"
KEY_HEX = SECRET.encode().hex()
OTHER_HEX = "00" * 32
QUERY = ROOT / "build" / "linux" / "src" / "kvr_query" / "kvr_query"
QUERY_EXE = ROOT / "build" / "windows" / "src" / "kvr_query" / "kvr_query.exe"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


def psk_file(tmp_path, digits=KEY_HEX, name="agent.psk"):
    path = tmp_path / name
    path.write_text(digits + "\n")
    path.chmod(0o600)
    return path


def psk_lines(agent, tmp_path, accept="psk"):
    return [f"TLSAccept={accept}", f"TLSPSKIdentity={IDENTITY}",
            f"TLSPSKFile={agent.path_for(psk_file(tmp_path))}"]


def cert_lines(agent, pki, accept="cert", connect=None, cert="agent", extra=()):
    lines = [f"TLSCAFile={agent.path_for(pki.ca)}", f"TLSCertFile={agent.path_for(pki.root / (cert + '.crt'))}",
             f"TLSKeyFile={agent.path_for(pki.key(cert))}", f"TLSCRLFile={agent.path_for(pki.crl)}"]
    if accept:
        lines.append(f"TLSAccept={accept}")
    if connect:
        lines.append(f"TLSConnect={connect}")
    return lines + list(extra)


def client_cert(pki, name):
    return ["-cert", pki.root / f"{name}.crt", "-key", pki.key(name), "-CAfile", pki.ca]


def stop_clean(a, within=None):
    """Stops the agent; it exits with 0, the sanitizers silent, in time when asked.
    (Wine ends a Windows program on SIGTERM without its own stop: no status then.)"""
    start = time.monotonic()
    rc, _, err = a.stop()
    took = time.monotonic() - start
    assert rc == 0 or a.agent.is_windows, err
    assert b"ERROR: AddressSanitizer" not in err and b"runtime error:" not in err, err
    if within is not None:
        assert took < within, took


def skip_on_wine(agent):
    if agent.is_windows:
        pytest.skip("a Linux row: under Wine only the core rows run")


# ---- passive checks: what each client gets --------------------------------------------------------

PSK_CLIENT = ["-psk_identity", IDENTITY, "-psk", KEY_HEX]


@pytest.mark.parametrize("client,core", [
    (["-tls1_3"] + PSK_CLIENT, True),
    (["-tls1_2"] + PSK_CLIENT, False),
], ids=["psk-tls1.3", "psk-tls1.2"])
def test_passive_psk_answers(agent, tmp_path, client, core):
    if not core:
        skip_on_wine(agent)
    with RunningAgent(agent, tmp_path, psk_lines(agent, tmp_path) + ["DebugLevel=4"]) as a:
        out, err = s_client(a.port, client)
        assert out == frame(b"1"), err
        a.wait_log(f'done: TLSv1.{3 if "-tls1_3" in client else 2}')
        assert f'PSK identity "{IDENTITY}"' in a.log_text()
        assert KEY_HEX not in a.log_text()
        stop_clean(a)


def test_passive_psk_prefers_dhe(agent, tmp_path):
    """Offered both TLS 1.3 PSK modes, the agent takes psk_dhe_ke: the client
    sees a server key share."""
    skip_on_wine(agent)
    with RunningAgent(agent, tmp_path, psk_lines(agent, tmp_path)) as a:
        r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{a.port}", "-tls1_3", "-brief",
                            "-allow_no_dhe_kex", *PSK_CLIENT], input=b"agent.ping", capture_output=True, timeout=15)
        assert "Server Temp Key: X25519" in r.stderr.decode(), r.stderr


@pytest.mark.parametrize("version,core", [("-tls1_3", True), ("-tls1_2", False)])
def test_passive_certificate_answers(agent, tmp_path, pki, version, core):
    if not core:
        skip_on_wine(agent)
    subject = name_text(pki.server, "subject")
    issuer = name_text(pki.server, "issuer")
    lines = cert_lines(agent, pki, extra=[f"TLSServerCertSubject={subject}", f"TLSServerCertIssuer={issuer}",
                                          "DebugLevel=4"])
    with RunningAgent(agent, tmp_path, lines) as a:
        out, err = s_client(a.port, [version, "-verify_return_error"] + client_cert(pki, "server"))
        assert out == frame(b"1"), err
        a.wait_log(f'certificate "{subject}"')
        stop_clean(a)


def test_passive_accepts_several_kinds(agent, tmp_path, pki):
    skip_on_wine(agent)
    lines = psk_lines(agent, tmp_path, accept="unencrypted, psk,cert") + cert_lines(agent, pki, accept=None)
    with RunningAgent(agent, tmp_path, lines) as a:
        for version in ("-tls1_3", "-tls1_2"):
            # A TLS 1.2 client with a key offers the certificate suites as well:
            # the PSK ones come first for it.
            assert s_client(a.port, [version] + PSK_CLIENT)[0] == frame(b"1"), version
            assert s_client(a.port, [version] + client_cert(pki, "server"))[0] == frame(b"1"), version
        assert a.request(b"agent.ping") == frame(b"1")


# ---- passive refusals: a log line each, and not a byte of answer -----------------------------------

def plain_request(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(frame(b"agent.ping"))
        s.settimeout(10)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def good_answer(a, accept, pki):
    """The answer to a client of the kind the agent accepts."""
    if accept == "psk":
        return s_client(a.port, ["-tls1_3"] + PSK_CLIENT)[0]
    if accept == "cert":
        return s_client(a.port, ["-tls1_3"] + client_cert(pki, "server"))[0]
    return plain_request(a.port)


PASSIVE_REFUSALS = [
    # id, accepted kinds, client, expected log text, a core row
    ("wrong key", "psk", ["-tls1_3", "-psk_identity", IDENTITY, "-psk", OTHER_HEX], 'TLS handshake with "127.0.0.1" failed: ', True),
    ("wrong key tls1.2", "psk", ["-tls1_2", "-psk_identity", IDENTITY, "-psk", OTHER_HEX], 'TLS handshake with "127.0.0.1" failed: ', False),
    ("unknown identity", "psk", ["-tls1_3", "-psk_identity", "someone", "-psk", KEY_HEX], 'failed: unknown PSK identity "someone"', False),
    ("plain text when only TLS", "psk", None, 'connection from "127.0.0.1" rejected: unencrypted connections are not accepted', False),
    ("TLS when only plain text", "unencrypted", ["-tls1_3"] + PSK_CLIENT, 'connection from "127.0.0.1" rejected: TLS connections are not accepted', False),
    ("TLS 1.1", "psk", ["-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"] + PSK_CLIENT, "Handshake protocol not within min/max boundaries", False),
    ("expired certificate", "cert", "expired", "certificate verification failed: The certificate validity has expired", False),
    ("revoked certificate", "cert", "revoked", "certificate verification failed: The certificate has been revoked (is on a CRL)", False),
    ("other issuer", "cert", "stranger", "certificate verification failed: The certificate is not correctly signed by the trusted CA", False),
    ("no client certificate", "cert", [], 'TLS handshake with "127.0.0.1" failed: ', False),
]


@pytest.mark.parametrize("accept,client,logged,core", [r[1:] for r in PASSIVE_REFUSALS],
                         ids=[r[0] for r in PASSIVE_REFUSALS])
def test_passive_refusals(agent, tmp_path, pki, accept, client, logged, core):
    if not core:
        skip_on_wine(agent)
    lines = {"psk": psk_lines(agent, tmp_path), "cert": cert_lines(agent, pki),
             "unencrypted": ["TLSAccept=unencrypted"]}[accept]
    with RunningAgent(agent, tmp_path, lines) as a:
        if client is None:
            out, err = plain_request(a.port), ""
        elif isinstance(client, str):
            out, err = s_client(a.port, ["-tls1_3"] + client_cert(pki, client))
        else:
            out, err = s_client(a.port, client)
        assert out == b"", err
        a.wait_log(logged)
        # The agent keeps answering.
        assert good_answer(a, accept, pki) == frame(b"1")
        stop_clean(a)


def test_renegotiation_is_refused(agent, tmp_path):
    """A TLS 1.2 client that asks for a new handshake on its connection
    (s_client's "R" command) gets the no_renegotiation alert and no answer;
    the agent makes no second handshake and goes on answering."""
    lines = psk_lines(agent, tmp_path) + ["DebugLevel=4"]
    with RunningAgent(agent, tmp_path, lines) as a:
        p = subprocess.Popen([OPENSSL, "s_client", "-connect", f"127.0.0.1:{a.port}", "-tls1_2", *PSK_CLIENT],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            a.wait_log('TLS handshake with "127.0.0.1" done: TLSv1.2')
            p.stdin.write(b"R\n")
            p.stdin.flush()
            # The alert ends the client by itself; the pipe stays open meanwhile.
            rc = p.wait(20)
            out, err = p.stdout.read(), p.stderr.read().decode(errors="replace")
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdin.close()
        assert rc != 0 and "RENEGOTIATING" in err and "no renegotiation" in err, err
        assert b"KVRD" not in out
        assert good_answer(a, "psk", None) == frame(b"1")
        assert a.log_text().count('TLS handshake with "127.0.0.1" done') == 2
        stop_clean(a)


@pytest.mark.parametrize("parameter,which", [("TLSServerCertSubject", "subject"), ("TLSServerCertIssuer", "issuer")])
def test_passive_name_mismatch(agent, tmp_path, pki, parameter, which):
    skip_on_wine(agent)
    expected = "CN=someone else,O=Kelvor Test,C=LV"
    with RunningAgent(agent, tmp_path, cert_lines(agent, pki, extra=[f"{parameter}={expected}"])) as a:
        out, err = s_client(a.port, ["-tls1_3"] + client_cert(pki, "server"))
        assert out == b"", err
        shown = name_text(pki.server, which)
        a.wait_log(f'certificate {which} "{shown}" does not match "{parameter}" "{expected}"')


def test_stalled_handshake_is_cut_at_timeout(agent, tmp_path):
    """A client that starts a handshake and goes silent holds one listener for
    Timeout seconds at most; the others answer meanwhile."""
    skip_on_wine(agent)
    lines = psk_lines(agent, tmp_path) + ["Timeout=3", "StartAgents=2"]
    with RunningAgent(agent, tmp_path, lines) as a:
        stalled = socket.create_connection(("127.0.0.1", a.port), timeout=10)
        with stalled:
            stalled.sendall(b"\x16\x03\x01\x00\x80")  # a record header, then nothing
            start = time.monotonic()
            # The other listener answers while this one waits.
            assert s_client(a.port, ["-tls1_3"] + PSK_CLIENT)[0] == frame(b"1")
            stalled.settimeout(10)
            assert stalled.recv(100) == b""  # closed by the agent, unanswered
            took = time.monotonic() - start
        assert 2.5 < took < 6, took
        a.wait_log('TLS handshake with "127.0.0.1" failed: no complete handshake within 3 seconds')


@pytest.mark.parametrize("data,close", [
    (b"\x16\x03\x01\x00\x80\x01\x00\x00\x7c\x03\x03", True),   # cut inside the hello
    (b"\x16\x03\x01\xff\xff" + b"\xaa" * (1 << 20), False),       # a record beyond the limit, and a flood
    (b"\x16" + bytes(range(256)) * 4, False),                         # no handshake at all after the first byte
], ids=["cut", "flood", "garbage"])
def test_broken_handshakes_are_refused_at_once(agent, tmp_path, data, close):
    """A broken handshake fails at once, not at Timeout, unanswered; the agent goes on."""
    skip_on_wine(agent)
    with RunningAgent(agent, tmp_path, psk_lines(agent, tmp_path) + ["Timeout=20", "StartAgents=1"]) as a:
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", a.port), timeout=10) as s:
            try:
                s.sendall(data)
                if close:
                    s.shutdown(socket.SHUT_WR)
                s.settimeout(10)
                got = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            except (ConnectionResetError, BrokenPipeError):
                got = b""
        # An alert record at most, never a framed answer.
        assert b"KVRD" not in got
        a.wait_log('TLS handshake with "127.0.0.1" failed: ')
        assert time.monotonic() - start < 10
        # The one listener is free again at once.
        assert s_client(a.port, ["-tls1_3"] + PSK_CLIENT)[0] == frame(b"1")


def test_stop_ends_a_stalled_handshake(agent, tmp_path):
    """A stop request ends a handshake that waits for its peer, long before Timeout."""
    skip_on_wine(agent)
    with RunningAgent(agent, tmp_path, psk_lines(agent, tmp_path) + ["Timeout=30", "StartAgents=1"]) as a:
        with socket.create_connection(("127.0.0.1", a.port), timeout=10) as stalled:
            stalled.sendall(b"\x16\x03\x01\x00\x80")
            time.sleep(0.5)
            stop_clean(a, within=3)


class SilentServer:
    """Accepts connections on loopback and never says a byte: a server whose
    TLS side hangs. Bounded by its own deadline."""

    def __init__(self, lifetime=60):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.deadline = time.monotonic() + lifetime
        self.done = False
        import threading
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.done and time.monotonic() < self.deadline:
            try:
                conn, _ = self.sock.accept()
                self.conns.append(conn)
            except OSError:
                continue

    def close(self):
        self.done = True
        self.thread.join(5)
        for c in self.conns:
            c.close()
        self.sock.close()


@pytest.mark.parametrize("timeout", [2, 30])
def test_active_handshake_with_a_silent_server(agent, tmp_path, timeout):
    """A server that takes the connection and never answers the handshake
    fails the exchange at Timeout; a stop ends the wait long before."""
    skip_on_wine(agent)
    server = SilentServer()
    try:
        lines = ["TLSConnect=psk", f"TLSPSKIdentity={IDENTITY}", f"TLSPSKFile={agent.path_for(psk_file(tmp_path))}",
                 f"Timeout={timeout}"]
        with active_agent(agent, tmp_path, server.port, lines) as a:
            if timeout == 2:
                a.wait_log("started to fail (TLS handshake failed: no complete handshake within 2 seconds)")
            else:
                wait_for(lambda: server.conns, "the agent did not connect")
                time.sleep(0.5)
            stop_clean(a, within=3)
            assert "no complete handshake within 30" not in a.log_text()
    finally:
        server.close()


# ---- active checks through stunnel -----------------------------------------------------------------

def active_agent(agent, tmp_path, server_port, lines):
    return RunningAgent(agent, tmp_path, [f"ServerActive=127.0.0.1:{server_port}", "RefreshActiveChecks=60",
                                          "BufferSend=1", "DebugLevel=4"] + lines, passive=False)


def wait_for(predicate, what, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError(what)


def test_active_psk_through_stunnel(agent, tmp_path):
    with FakeServer([check("agent.ping")]) as server, \
            Stunnel(tmp_path, server.port, psk=(IDENTITY, SECRET)) as tunnel, \
            active_agent(agent, tmp_path, tunnel.port, ["TLSConnect=psk", f"TLSPSKIdentity={IDENTITY}",
                                                        f"TLSPSKFile={agent.path_for(psk_file(tmp_path))}"]) as a:
        wait_for(lambda: any(r.kind == "agent data" for r in server.requests), "no upload: " + a.log_text())
        kinds = [r.kind for r in server.requests]
        assert kinds[0] == "active checks", kinds
        upload = next(r for r in server.requests if r.kind == "agent data")
        assert upload.doc["data"][0]["key"] == "agent.ping" and upload.doc["data"][0]["value"] == "1"
        assert 'done: TLSv1.3' in a.log_text()
        stop_clean(a)


def test_active_certificate_through_stunnel(agent, tmp_path, pki):
    subject = name_text(pki.server, "subject")
    lines = cert_lines(agent, pki, accept=None, connect="cert", extra=[f"TLSServerCertSubject={subject}"])
    with FakeServer([check("agent.ping")]) as server, \
            Stunnel(tmp_path, server.port, cert=pki.server, key=pki.key("server"), ca=pki.ca) as tunnel, \
            active_agent(agent, tmp_path, tunnel.port, lines) as a:
        wait_for(lambda: any(r.kind == "agent data" for r in server.requests), "no upload: " + a.log_text())
        assert f'certificate "{subject}"' in a.log_text()
        stop_clean(a)


def test_failed_handshake_keeps_the_values(agent, tmp_path):
    """Uploads that fail in the handshake keep their values for the next one."""
    skip_on_wine(agent)
    lines = ["TLSConnect=psk", f"TLSPSKIdentity={IDENTITY}", f"TLSPSKFile={agent.path_for(psk_file(tmp_path))}"]
    good = tmp_path / "good"
    bad = tmp_path / "bad"
    good.mkdir()
    bad.mkdir()
    with FakeServer([check("agent.ping")]) as server:
        tunnel = Stunnel(good, server.port, psk=(IDENTITY, SECRET))
        port = tunnel.port
        with tunnel, active_agent(agent, tmp_path, port, lines) as a:
            wait_for(lambda: server.uploads(), "no first upload: " + a.log_text())
            # The same port, now with a key the agent does not have.
            tunnel.__exit__(None, None, None)
            with Stunnel(bad, server.port, psk=(IDENTITY, "y" * 32), port=port):
                a.wait_log(f"active check data upload to [127.0.0.1:{port}] started to fail ([connect] TLS handshake failed: ")
                failing_from = time.time()
                time.sleep(2)
            uploads_before = len(server.uploads())
            with Stunnel(good, server.port, psk=(IDENTITY, SECRET), port=port):
                a.wait_log(f"active check data upload to [127.0.0.1:{port}] is working again", timeout=40)
                wait_for(lambda: len(server.uploads()) > uploads_before, "no upload after the failure")
                kept = [v for u in server.uploads()[uploads_before:] for v in u.doc["data"]
                        if v["clock"] < failing_from + 1]
                assert kept, [u.doc for u in server.uploads()]


ACTIVE_REFUSALS = [
    # id, stunnel, agent lines maker, expected log text, core row
    ("wrong key", "psk-other", "psk", "TLS handshake failed: ", True),
    ("server of another CA", "cert-stranger", "cert",
     "TLS handshake failed: certificate verification failed: The certificate is not correctly signed by the trusted CA", False),
    ("expired server certificate", "cert-expired", "cert",
     "TLS handshake failed: certificate verification failed: The certificate validity has expired", False),
    ("revoked server certificate", "cert-revoked", "cert",
     "TLS handshake failed: certificate verification failed: The certificate has been revoked (is on a CRL)", False),
    ("server subject mismatch", "cert-server", "cert-subject", 'does not match "TLSServerCertSubject"', False),
]


@pytest.mark.parametrize("tunnel_kind,agent_kind,logged,core", [r[1:] for r in ACTIVE_REFUSALS],
                         ids=[r[0] for r in ACTIVE_REFUSALS])
def test_active_refusals(agent, tmp_path, pki, tunnel_kind, agent_kind, logged, core):
    if not core:
        skip_on_wine(agent)
    if tunnel_kind == "psk-other":
        tunnel_args = {"psk": (IDENTITY, "x" * 32)}
    else:
        name = tunnel_kind.split("-")[1]
        tunnel_args = {"cert": pki.root / f"{name}.crt", "key": pki.key(name)}
    if agent_kind == "psk":
        lines = ["TLSConnect=psk", f"TLSPSKIdentity={IDENTITY}", f"TLSPSKFile={agent.path_for(psk_file(tmp_path))}"]
    else:
        extra = ["TLSServerCertSubject=CN=someone else"] if agent_kind == "cert-subject" else []
        lines = cert_lines(agent, pki, accept=None, connect="cert", extra=extra)
    with FakeServer([check("agent.ping")]) as server, Stunnel(tmp_path, server.port, **tunnel_args) as tunnel, \
            active_agent(agent, tmp_path, tunnel.port, lines) as a:
        a.wait_log(f"active check configuration update from [127.0.0.1:{tunnel.port}] started to fail (")
        a.wait_log(logged)
        # Not a byte of a request reached the server behind the tunnel.
        assert all(r.raw == b"" for r in server.requests), server.requests


# ---- the query client ------------------------------------------------------------------------------

def query(client, agent, *args):
    command = (["wine", str(QUERY_EXE)] if client == "windows" else [str(QUERY)]) + [str(x) for x in args]
    return subprocess.run(command, capture_output=True, timeout=60, stdin=subprocess.DEVNULL, env=agent.env())


@pytest.mark.parametrize("kind", ["psk", "cert"])
def test_query_client_over_tls(agent, tmp_path, pki, kind):
    """The client built for the agent's own target talks to it over TLS."""
    client = "windows" if agent.is_windows else "linux"
    if kind == "psk":
        lines = psk_lines(agent, tmp_path)
        key_path = psk_file(tmp_path, name="client.psk")
        shown = agent.path_for(key_path)
        args = ["--tls-connect", "psk", "--tls-psk-identity", IDENTITY, "--tls-psk-file", shown]
    else:
        lines = cert_lines(agent, pki, extra=[f"TLSServerCertSubject={name_text(pki.server, 'subject')}"])
        args = ["--tls-connect", "cert", "--tls-ca-file", agent.path_for(pki.ca),
                "--tls-cert-file", agent.path_for(pki.server), "--tls-key-file", agent.path_for(pki.key("server")),
                "--tls-server-cert-subject", name_text(pki.agent, "subject")]
    with RunningAgent(agent, tmp_path, lines) as a:
        r = query(client, agent, "-p", a.port, "-t", 20, *args, "agent.ping")
        assert (r.returncode, r.stdout) == (0, b"1\n"), r.stderr
        r = query(client, agent, "-p", a.port, "-t", 20, *args, "no.such.key")
        assert (r.returncode, r.stdout) == (1, b"KVR_NOTSUPPORTED: Unsupported item key.\n"), r.stderr
        # Without TLS the agent closes the connection unanswered.
        r = query(client, agent, "-p", a.port, "-t", 20, "agent.ping")
        assert (r.returncode, r.stdout) == (2, b"")
        assert "closed the connection without an answer" in r.stderr.decode(errors="replace")


# ---- refusals at start: the run task and -t alike -------------------------------------------------

def refusal_cases(tmp_path, agent, pki):
    def path(p):
        return agent.path_for(p)
    short = psk_file(tmp_path, "0" * 30, "short.psk")
    text = psk_file(tmp_path, "not hex digits but words, and many", "text.psk")
    empty_ca = tmp_path / "empty-ca.pem"
    empty_ca.write_text("no certificate\n")
    psk = [f"TLSPSKIdentity={IDENTITY}"]
    return [
        (["TLSConnect=psk"], '"TLSPSKIdentity" and "TLSPSKFile" must both be set'),
        (["TLSAccept=cert", f"TLSCAFile={path(pki.ca)}"], '"TLSCAFile", "TLSCertFile" and "TLSKeyFile" must all be set'),
        (["TLSAccept=psk,tls"] + psk, "invalid \"TLSAccept\" configuration parameter: 'psk,tls'"),
        (["TLSAccept=psk", f"TLSPSKFile={path(tmp_path / 'absent.psk')}"] + psk, 'cannot read "TLSPSKFile" file'),
        (["TLSAccept=psk", f"TLSPSKFile={path(short)}"] + psk, 'invalid "TLSPSKFile" file'),
        (["TLSAccept=psk", f"TLSPSKFile={path(text)}"] + psk, "not a hexadecimal digit"),
        (cert_lines(agent, pki, cert="agent")[:1] + [f"TLSCertFile={path(pki.agent)}", f"TLSKeyFile={path(pki.key('server'))}",
                                                     "TLSAccept=cert"], 'does not match the key of "TLSKeyFile"'),
        ([f"TLSCAFile={path(empty_ca)}", f"TLSCertFile={path(pki.agent)}", f"TLSKeyFile={path(pki.key('agent'))}",
          "TLSConnect=cert"], '"TLSCAFile" file'),
    ]


def test_refusals_at_start_and_in_test_mode(agent, tmp_path, pki):
    for lines, message in refusal_cases(tmp_path, agent, pki):
        conf = tmp_path / "refused.conf"
        conf.write_text("\n".join(["Hostname=e2e-host", "Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=20999",
                                   f"LogFile={agent.path_for(tmp_path / 'refused.log')}", *lines]) + "\n")
        for args in (["-c", agent.path_for(conf)], ["-c", agent.path_for(conf), "-t", "agent.ping"]):
            r = agent.run(*args, timeout=60)
            assert r.returncode == 1 and message in r.stderr.decode(errors="replace"), (lines, args, r.stderr)
            assert b"agent.ping" not in r.stdout, (lines, args)


def test_readable_key_file_is_warned_about(agent, tmp_path):
    skip_on_wine(agent)
    key = psk_file(tmp_path)
    key.chmod(0o644)
    lines = ["TLSAccept=psk", f"TLSPSKIdentity={IDENTITY}", f"TLSPSKFile={agent.path_for(key)}"]
    conf = tmp_path / "warned.conf"
    conf.write_text("\n".join(["Hostname=e2e-host", *lines]) + "\n")
    r = agent.run("-c", agent.path_for(conf), "-t", "agent.ping")
    assert r.returncode == 0, r.stderr
    assert f'"TLSPSKFile" file "{key}" can be read by other users' in r.stderr.decode(), r.stderr
    with RunningAgent(agent, tmp_path, lines) as a:
        a.wait_log(f'"TLSPSKFile" file "{key}" can be read by other users')
