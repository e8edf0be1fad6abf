"""The vfs.file items through the real binary, compared with the system's own
tools: md5sum and cksum for the digests, stat for size and times, iconv for the
encodings of vfs.file.contents; and the failures (missing file, directory,
unreadable file, a file that grows while it is read, a non-ASCII name)."""
import contextlib
import hashlib
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import tty
import uuid
import zlib

from pathlib import Path

import pytest

from agentproc import RunningAgent, parse_frame

NOT_SUPPORTED = b"KVR_NOTSUPPORTED\0"
MIB = 1 << 20
# The sizes compared with the tools; the 100 MiB file only with the native
# binaries (under Wine every read goes through the Wine server).
SIZES = {"empty": 0, "one_byte": 1, "1MiB": MIB, "100MiB": 100 * MIB}


@pytest.fixture(scope="session")
def samples(tmp_path_factory):
    """The sample files, made once, with what md5sum and cksum say of them."""
    base = tmp_path_factory.mktemp("vfs_file_samples")
    out = {}
    for name, size in SIZES.items():
        path = base / f"{name}.bin"
        with open(path, "wb") as f:
            left = size
            while left:
                chunk = os.urandom(min(left, 4 * MIB))
                f.write(chunk)
                left -= len(chunk)
        md5 = subprocess.run(["md5sum", str(path)], check=True, capture_output=True, text=True).stdout.split()[0]
        ck = subprocess.run(["cksum", str(path)], check=True, capture_output=True, text=True).stdout.split()
        assert int(ck[1]) == size
        out[name] = (path, md5, int(ck[0]))
    return out


_running = {}


@pytest.fixture(scope="module", autouse=True)
def _stop_running_agents():
    yield
    for ra in _running.values():
        ra.__exit__(None, None, None)
    _running.clear()


@pytest.fixture
def running(agent, tmp_path_factory):
    """One listening agent per binary for the whole module (Timeout=30, so that
    the big files under the sanitizer build are not cut short)."""
    if agent.name not in _running:
        ra = RunningAgent(agent, tmp_path_factory.mktemp(f"vfs_agent_{agent.name}"), ["Timeout=30"])
        _running[agent.name] = ra.__enter__()
    return _running[agent.name]


def ask(ra, key, timeout=60):
    """(True, value) or (False, message) of one passive check."""
    reply = parse_frame(ra.request(key.encode(), timeout=timeout))
    if reply.startswith(NOT_SUPPORTED):
        return False, reply[len(NOT_SUPPORTED):].decode()
    return True, reply.decode("utf-8", errors="surrogateescape")


def q(text):
    """A key parameter in quotes (paths hold backslashes and colons under Wine)."""
    assert '"' not in text
    return f'"{text}"'


def stat_fields(path):
    size, mtime, atime, ctime = subprocess.run(["stat", "-c", "%s %Y %X %Z", str(path)], check=True,
                                               capture_output=True, text=True).stdout.split()
    return int(size), int(mtime), int(atime), int(ctime)


@pytest.mark.parametrize("name", list(SIZES))
def test_matches_coreutils(agent, running, samples, name):
    if agent.is_windows and SIZES[name] > MIB:
        pytest.skip("the 100 MiB file is for the native binaries")
    path, md5, ck = samples[name]
    p = q(agent.path_for(path))
    size, mtime, atime, ctime = stat_fields(path)
    assert ask(running, f"vfs.file.size[{p}]") == (True, str(size))
    assert ask(running, f"vfs.file.time[{p}]") == (True, str(mtime))
    assert ask(running, f"vfs.file.time[{p},modify]") == (True, str(mtime))
    assert ask(running, f"vfs.file.time[{p},access]") == (True, str(atime))
    ok, change = ask(running, f"vfs.file.time[{p},change]")
    if agent.is_windows:
        # The C run time reports the creation time there, which Wine derives from
        # the Unix times: no later than the change time.
        assert ok and 0 < int(change) <= ctime, change
    else:
        assert (ok, change) == (True, str(ctime))
    assert ask(running, f"vfs.file.exists[{p}]") == (True, "1")
    assert ask(running, f"vfs.file.md5sum[{p}]") == (True, md5)
    assert ask(running, f"vfs.file.cksum[{p}]") == (True, str(ck))


# Text in several encodings, made by iconv from UTF-8; vfs.file.contents must give
# what iconv gives back, trailing line ends removed.
TEXT = "Grüße, Привет — 東京\r\nzweite Zeile\nthird line\r\n\r\n"
ENCODINGS = [
    # (encoding parameter, iconv name, text)
    ("UTF-16", "UTF-16LE", TEXT),
    ("WINDOWS-1251", "CP1251", "Привет, мир\r\nвторая строка\r\n"),
    ("cp1251", "CP1251", "Привет, мир\nвторая строка\n"),
    ("KOI8-R", "KOI8-R", "Привет, мир\r\n"),
    ("SHIFT_JIS", "SHIFT_JIS", "東京の天気\r\n二行目\r\n"),
    ("ISO-8859-2", "ISO-8859-2", "Zażółć gęślą jaźń\n"),
    ("28591", "ISO-8859-1", "Grüße aus Köln\r\n"),
]


@pytest.mark.parametrize("encoding,iconv_name,text", ENCODINGS, ids=[e[0] for e in ENCODINGS])
def test_contents_matches_iconv(agent, running, tmp_path, encoding, iconv_name, text):
    src = tmp_path / "utf8.txt"
    src.write_bytes(text.encode())
    encoded = subprocess.run(["iconv", "-f", "UTF-8", "-t", iconv_name, str(src)], check=True,
                             capture_output=True).stdout
    path = tmp_path / "encoded.txt"
    path.write_bytes(encoded)
    back = subprocess.run(["iconv", "-f", iconv_name, "-t", "UTF-8", str(path)], check=True,
                          capture_output=True).stdout.decode()
    assert ask(running, f"vfs.file.contents[{q(agent.path_for(path))},{encoding}]") == (True, back.rstrip("\r\n"))


def test_contents_size_limit_and_search(agent, running, tmp_path):
    exact = tmp_path / "exact.txt"
    exact.write_bytes(b"x" * 65535 + b"\n")
    over = tmp_path / "over.txt"
    over.write_bytes(b"x" * 65537)
    lines = tmp_path / "lines.txt"
    lines.write_bytes(b"a1\r\nb2\r\nc3\r\n")
    p = q(agent.path_for(lines))
    assert ask(running, f"vfs.file.contents[{q(agent.path_for(exact))}]") == (True, "x" * 65535)
    assert ask(running, f"vfs.file.contents[{q(agent.path_for(over))}]") == (False, "File is too large for this check.")
    assert ask(running, f"vfs.file.contents[{p}]") == (True, "a1\r\nb2\r\nc3")
    assert ask(running, f'vfs.file.regexp[{p},"[bc]([0-9])",,3,,\\1]') == (True, "3")
    assert ask(running, f'vfs.file.regexp[{p},"[bc]([0-9])",,,1,\\1]') == (True, "")
    assert ask(running, f'vfs.file.regexp[{p},"[bc]([0-9])"]') == (True, "b2")
    assert ask(running, f'vfs.file.regmatch[{p},"c3$"]') == (True, "1")
    assert ask(running, f'vfs.file.regmatch[{p},"[bc]",,5,4]') == (False, "Start line must not exceed end line.")
    assert ask(running, f'vfs.file.regexp[{p},"[bc]",,5,4]') == (
        False, "Start line parameter must not exceed end line.")


def test_missing_file_and_directory(agent, running, tmp_path):
    missing = q(agent.path_for(tmp_path / "missing.txt"))
    enoent = "[2] No such file or directory"
    for key in ("size", "time", "contents"):
        assert ask(running, f"vfs.file.{key}[{missing}]") == (False, "Cannot obtain file information: " + enoent)
    for key in ("md5sum", "cksum", "regexp", "regmatch"):
        param = ",x" if key.startswith("reg") else ""
        assert ask(running, f"vfs.file.{key}[{missing}{param}]") == (False, "Cannot open file: " + enoent)
    assert ask(running, f"vfs.file.exists[{missing}]") == (True, "0")

    d = q(agent.path_for(tmp_path))
    assert ask(running, f"vfs.file.exists[{d}]") == (True, "0")
    # Linux opens a directory and fails at the first read; Windows refuses to open it.
    failure = ((False, "Cannot open file: [13] Permission denied") if agent.is_windows
               else (False, "Cannot read from file."))
    for key in ("md5sum", "cksum", "contents", "regmatch"):
        param = ",x" if key.startswith("reg") else ""
        assert ask(running, f"vfs.file.{key}[{d}{param}]") == failure, key


def test_non_ascii_path(agent, running, tmp_path):
    path = tmp_path / "Grüße файл 東京.txt"
    path.write_bytes(b"caf\xc3\xa9\n")
    p = q(agent.path_for(path))
    assert ask(running, f"vfs.file.size[{p}]") == (True, "6")
    assert ask(running, f"vfs.file.exists[{p}]") == (True, "1")
    assert ask(running, f"vfs.file.contents[{p}]") == (True, "café")
    assert ask(running, f"vfs.file.regexp[{p},é]") == (True, "café")
    assert ask(running, f"vfs.file.md5sum[{p}]") == (True, hashlib.md5(b"caf\xc3\xa9\n").hexdigest())
    ck = subprocess.run(["cksum", str(path)], check=True, capture_output=True, text=True).stdout.split()[0]
    assert ask(running, f"vfs.file.cksum[{p}]") == (True, ck)


def share_lock(agent):
    build = agent.path.parents[2]
    return build / "tests/unit/kvrsysinfo/share_lock.exe"


def test_unreadable_file(agent, tmp_path, request):
    """Linux: the agent runs as nobody on a file only root may read. Windows: a
    second process holds the file open without sharing, which is how a file is
    unreadable there whoever asks."""
    path = tmp_path / "secret.txt"
    path.write_bytes(b"secret\n")
    keys = ["vfs.file.md5sum[{}]", "vfs.file.cksum[{}]", "vfs.file.contents[{}]", "vfs.file.regmatch[{},s]"]
    if agent.is_windows:
        locker = subprocess.Popen(["wine", str(share_lock(agent)), agent.path_for(path)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, env=agent.env())
        try:
            assert locker.stdout.readline().strip() == b"locked"
            results = []
            for key in keys:
                r = agent.run("-t", key.format(q(agent.path_for(path))))
                results.append(r.stdout.decode())
        finally:
            locker.stdin.close()
            locker.wait(timeout=20)
        expected = "[m|KVR_NOTSUPPORTED] [Cannot open file: [13] Permission denied]"
    else:
        if os.geteuid() != 0:
            pytest.skip("needs root to make a file that nobody cannot read")
        # A directory of its own that anyone may enter, holding a file only root reads.
        open_dir = Path(tempfile.mkdtemp(prefix="kvr_unreadable_"))
        request.addfinalizer(lambda: shutil.rmtree(open_dir, ignore_errors=True))
        open_dir.chmod(0o755)
        path = open_dir / "secret.txt"
        path.write_bytes(b"secret\n")
        path.chmod(0o600)
        results = []
        for key in keys:
            r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                str(agent.path), "-t", key.format(q(str(path)))],
                               capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
            results.append(r.stdout.decode())
        expected = "[m|KVR_NOTSUPPORTED] [Cannot open file: [13] Permission denied]"
        # The status can still be read: size and existence answer.
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            str(agent.path), "-t", f"vfs.file.size[{q(str(path))}]"],
                           capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        assert r.stdout.decode().rstrip().endswith("[u|7]"), r
    for key, out in zip(keys, results):
        assert out.rstrip().endswith(expected), (key, out)


# zlib's CRC-32 is the bit-reflected form of the cksum polynomial: fed with
# bit-reversed bytes, its register is the bit reverse of cksum's.
_REVERSED = bytes(int(f"{b:08b}"[::-1], 2) for b in range(256))


def _cksum_finish(state, length):
    tail = bytearray()
    while length:
        tail.append(length & 0xFF)
        length >>= 8
    register = ~zlib.crc32(bytes(tail).translate(_REVERSED), state) & 0xFFFFFFFF
    return ~int(f"{register:032b}"[::-1], 2) & 0xFFFFFFFF


def prefix_values(data, start, step):
    """{md5 digest or cksum value: length} of every prefix of data from `start`
    bytes on, in steps."""
    md5 = hashlib.md5(data[:start])
    crc = zlib.crc32(data[:start].translate(_REVERSED), 0xFFFFFFFF)
    out = {}
    length = start
    while True:
        out[md5.hexdigest()] = length
        out[str(_cksum_finish(crc, length))] = length
        if length + step > len(data):
            return out
        piece = data[length:length + step]
        md5.update(piece)
        crc = zlib.crc32(piece.translate(_REVERSED), crc)
        length += step


@pytest.mark.parametrize("item", ["md5sum", "cksum"])
def test_file_growing_while_hashed(agent, running, tmp_path, item):
    """A writer appends whole pages while the agent reads: the value is the digest
    of a prefix the agent read to the end it found, past the size the file had
    before the writer started; the checksum counts the bytes read."""
    for sample in (b"", b"abc", os.urandom(70000)):  # the Python cksum agrees with the tool
        assert prefix_values(sample, len(sample), 1) == {hashlib.md5(sample).hexdigest(): len(sample),
                                                          str(cksum_of(sample)): len(sample)}
    page = 4096
    initial = (4 if agent.is_windows else 32) * MIB
    path = tmp_path / "growing.bin"
    path.write_bytes(os.urandom(initial))
    stop = threading.Event()

    def append():
        with open(path, "ab", buffering=0) as f:
            deadline = time.monotonic() + 20
            while not stop.is_set() and time.monotonic() < deadline:
                f.write(os.urandom(page))
                time.sleep(0.0005)

    writer = threading.Thread(target=append)
    writer.start()
    try:
        time.sleep(0.05)
        ok, value = ask(running, f"vfs.file.{item}[{q(agent.path_for(path))}]")
    finally:
        stop.set()
        writer.join()
    assert ok, value
    data = path.read_bytes()
    # Pages written before the request are part of the file the agent opens.
    read = prefix_values(data, initial + page, page).get(value)
    assert read is not None, value


def cksum_of(data):
    return int(subprocess.run(["cksum"], input=data, check=True, capture_output=True).stdout.split()[0])


READING_ITEMS = ["md5sum", "cksum", "contents", "regexp", "regmatch"]


def reading_key(item, path):
    pattern = ",x" if item in ("regexp", "regmatch") else ""
    return f"vfs.file.{item}[{q(path)}{pattern}]"


@contextlib.contextmanager
def stream_files(agent, tmp_path):
    """What can only be read as a stream, as (kind, path the agent is given):
    on Linux a FIFO nobody writes to, one held open for writing and never
    written, and a socket; on Windows a named pipe that is never written."""
    if agent.is_windows:
        name = f"kvr-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        build = agent.path.parents[2]
        helper = subprocess.Popen(["wine", str(build / "tests/unit/kvrexec/exec_child.exe"), "pipe", "60", name],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=agent.env())
        try:
            assert helper.stdout.readline().strip() == b"ready"
            yield [("named pipe", "\\\\.\\pipe\\" + name)]
        finally:
            helper.kill()
            helper.wait()
        return
    lonely, held = tmp_path / "lonely.fifo", tmp_path / "held.fifo"
    os.mkfifo(lonely)
    os.mkfifo(held)
    writer = os.open(held, os.O_RDWR | os.O_NONBLOCK)  # a writer that never writes
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(str(tmp_path / "unix.sock"))
    listening.listen(1)
    try:
        yield [("FIFO", str(lonely)), ("FIFO with a writer", str(held)), ("socket", str(tmp_path / "unix.sock"))]
    finally:
        os.close(writer)
        listening.close()


def test_streams_are_refused_at_once(agent, running, tmp_path):
    """Reading a FIFO or a pipe could wait for ever for a writer or for data,
    with Timeout=30 the agent would hold the request that long."""
    with stream_files(agent, tmp_path) as streams:
        for kind, path in streams:
            for item in READING_ITEMS:
                start = time.monotonic()
                refusal = f'"{path}" is not a regular file.'
                if item == "contents" and agent.is_windows:
                    # Its file status comes first, and the run time has none for a pipe.
                    refusal = "Cannot obtain file information: [2] No such file or directory"
                assert ask(running, reading_key(item, path)) == (False, refusal), kind
                assert time.monotonic() - start < 5, (kind, item)
        assert ask(running, "agent.ping") == (True, "1")


def test_fifo_requests_leave_the_listeners_free(agent, tmp_path):
    """Three listeners, three requests for the digest of a FIFO, then
    agent.ping: all four are answered."""
    with RunningAgent(agent, tmp_path, ["StartAgents=3", "Timeout=10"]) as ra, \
            stream_files(agent, tmp_path) as streams:
        path = streams[0][1]
        replies = {}

        def digest(i):
            try:
                replies[i] = ask(ra, f"vfs.file.md5sum[{q(path)}]", timeout=15)
            except OSError as e:
                replies[i] = e

        threads = [threading.Thread(target=digest, args=(i,)) for i in range(3)]
        for t in threads:
            t.start()
        time.sleep(2)
        start = time.monotonic()
        assert ask(ra, "agent.ping", timeout=6) == (True, "1")
        assert time.monotonic() - start < 6
        for t in threads:
            t.join(timeout=20)
        assert replies == {i: (False, f'"{path}" is not a regular file.') for i in range(3)}


@contextlib.contextmanager
def raw_terminal():
    """A pseudo-terminal: a device whose reads wait until its other side writes.
    Yields the master descriptor and the device's path."""
    master, slave = os.openpty()
    tty.setraw(slave)
    try:
        yield master, os.ttyname(slave)
    finally:
        os.close(slave)
        os.close(master)


def feed(master, piece, pause, stop):
    """Writes the piece to the terminal with a pause after each, until told to stop."""
    def run():
        while not stop.wait(pause):
            try:
                os.write(master, piece)
            except OSError:
                return
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


@pytest.mark.parametrize("fed", [False, True], ids=["silent", "trickling"])
def test_device_reads_end_at_timeout(agent, tmp_path, fed):
    """A device that never has data (as /proc/kmsg for most of the time), or
    one fed slower than it is read: the digests stop at Timeout, the line
    readers need a file they can seek in and say so at once, and the agent
    answers the next request at once."""
    if agent.is_windows:
        pytest.skip("Windows devices are refused as streams")
    with RunningAgent(agent, tmp_path, ["Timeout=2"]) as ra, raw_terminal() as (master, device):
        stop = threading.Event()
        writer = feed(master, b"y", 0.05, stop) if fed else None
        try:
            for item in READING_ITEMS:
                start = time.monotonic()
                reply = ask(ra, reading_key(item, device))
                took = time.monotonic() - start
                if item in ("md5sum", "cksum"):
                    assert reply == (False, "Timeout while processing item."), item
                    assert 1.9 <= took < 6, (item, took)
                else:
                    assert reply == (False, "Cannot read from file."), item
                    assert took < 2, (item, took)
                assert ask(ra, "agent.ping") == (True, "1")
        finally:
            stop.set()
            if writer:
                writer.join(timeout=5)


def test_endless_device_ends_at_timeout(agent, tmp_path):
    """/dev/zero always has data: the digests read it until Timeout."""
    if agent.is_windows:
        pytest.skip("Windows devices are refused as streams")
    with RunningAgent(agent, tmp_path, ["Timeout=2"]) as ra:
        for item in ("md5sum", "cksum"):
            start = time.monotonic()
            assert ask(ra, f"vfs.file.{item}[/dev/zero]") == (False, "Timeout while processing item."), item
            assert 1.9 <= time.monotonic() - start < 8, item
