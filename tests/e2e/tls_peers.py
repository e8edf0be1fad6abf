"""Real TLS peers for the black-box tests: certificates made with openssl
(a CA, its agent and server certificates, a revoked one with its CRL, an
expired one and one from another CA), `openssl s_client` as a passive-check
client, and `stunnel` as a TLS server in front of the fake server. Everything
lives in the test's temporary directory and listens on loopback only."""
import subprocess
import time
from pathlib import Path

from agentproc import free_port, wait_tcp

OPENSSL = "openssl"
CA_CONFIG = """[ca]
default_ca = kvr
[kvr]
dir = {dir}
database = {dir}/index.txt
new_certs_dir = {dir}/issued
serial = {dir}/serial
crlnumber = {dir}/crlnumber
default_md = sha256
default_days = 30
default_crl_days = 30
policy = anything
copy_extensions = none
unique_subject = no
[anything]
commonName = supplied
organizationName = optional
countryName = optional
"""


def run(*args, cwd=None, input=None):
    r = subprocess.run([str(a) for a in args], cwd=cwd, input=input, capture_output=True, timeout=60)
    assert r.returncode == 0, (args, r.stderr.decode(errors="replace"))
    return r.stdout


def name_text(cert: Path, which: str) -> str:
    """The certificate's subject or issuer as RFC 4514 writes it, in openssl's words."""
    out = run(OPENSSL, "x509", "-in", cert, "-noout", f"-{which}", "-nameopt", "RFC2253").decode().strip()
    return out.split("=", 1)[1]


class Pki:
    """A CA and the certificates of every case, made once per test module."""

    def __init__(self, root: Path):
        self.root = root
        root.mkdir(parents=True, exist_ok=True)
        (root / "issued").mkdir(exist_ok=True)
        (root / "index.txt").write_text("")
        (root / "serial").write_text("1000\n")
        (root / "crlnumber").write_text("1000\n")
        self.config = root / "ca.cnf"
        self.config.write_text(CA_CONFIG.format(dir=root))
        self.ca = self._self_signed("ca", "/C=LV/O=Kelvor Test/CN=Kelvor Test CA")
        self.rogue_ca = self._self_signed("rogue", "/C=LV/O=Elsewhere/CN=Rogue CA")
        self.agent = self._issued("agent", "/C=LV/O=Kelvor Test/CN=agent")
        self.server = self._issued("server", "/C=LV/O=Kelvor Test/CN=server")
        self.revoked = self._issued("revoked", "/C=LV/O=Kelvor Test/CN=revoked")
        self.expired = self._issued("expired", "/C=LV/O=Kelvor Test/CN=expired",
                                    dates=("20200101000000Z", "20210101000000Z"))
        self.stranger = self._issued("stranger", "/C=LV/O=Elsewhere/CN=stranger", ca="rogue")
        run(OPENSSL, "ca", "-batch", "-config", self.config, "-revoke", self.revoked,
            "-keyfile", root / "ca.key", "-cert", self.ca)
        self.crl = root / "ca.crl"
        run(OPENSSL, "ca", "-batch", "-config", self.config, "-gencrl", "-keyfile", root / "ca.key",
            "-cert", self.ca, "-out", self.crl)

    def key(self, name):
        return self.root / f"{name}.key"

    def _new_key(self, name):
        path = self.key(name)
        run(OPENSSL, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
        path.chmod(0o600)
        return path

    def _self_signed(self, name, subject):
        cert = self.root / f"{name}.crt"
        run(OPENSSL, "req", "-x509", "-new", "-key", self._new_key(name), "-subj", subject, "-days", "30",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-out", cert)
        return cert

    def _issued(self, name, subject, ca="ca", dates=None):
        csr = self.root / f"{name}.csr"
        cert = self.root / f"{name}.crt"
        run(OPENSSL, "req", "-new", "-key", self._new_key(name), "-subj", subject, "-out", csr)
        args = [OPENSSL, "ca", "-batch", "-config", self.config, "-keyfile", self.root / f"{ca}.key",
                "-cert", self.root / f"{ca}.crt", "-in", csr, "-out", cert, "-notext"]
        if dates:
            args += ["-startdate", dates[0], "-enddate", dates[1]]
        run(*args)
        return cert


def s_client(port, args, data=b"agent.ping", timeout=15):
    """What `openssl s_client` received from the agent for `data`, and its stderr."""
    r = subprocess.run([OPENSSL, "s_client", "-connect", f"127.0.0.1:{port}", "-quiet", *map(str, args)],
                       input=data, capture_output=True, timeout=timeout)
    return r.stdout, r.stderr.decode(errors="replace")


class Stunnel:
    """stunnel in server mode on a port of its own, forwarding the plain
    stream to `target_port`: PSK through PSKsecrets, or certificates."""

    def __init__(self, tmp: Path, target_port, *, psk=None, cert=None, key=None, ca=None, extra=(), debug=5,
                 port=None):
        self.port = port or free_port()
        self.dir = tmp
        lines = ["foreground = yes", "pid =", f"output = {tmp / 'stunnel.log'}", f"debug = {debug}",
                 "[kvr]", f"accept = 127.0.0.1:{self.port}", f"connect = 127.0.0.1:{target_port}"]
        if psk is not None:
            identity, secret = psk
            secrets = tmp / "stunnel.psk"
            secrets.write_text(f"{identity}:{secret}\n")
            secrets.chmod(0o600)
            lines += [f"PSKsecrets = {secrets}", "ciphers = PSK"]
        if cert is not None:
            lines += [f"cert = {cert}", f"key = {key}"]
        if ca is not None:
            lines += [f"CAfile = {ca}", "verifyChain = yes", "requireCert = yes"]
        lines += list(extra)
        self.conf = tmp / "stunnel.conf"
        self.conf.write_text("\n".join(lines) + "\n")
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(["stunnel", str(self.conf)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_tcp(self.port, self.proc)
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def log_text(self):
        try:
            return (self.dir / "stunnel.log").read_text(errors="replace")
        except FileNotFoundError:
            return ""
