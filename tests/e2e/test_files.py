"""The vfs.file items through the real binary, compared with the system's own
tools: md5sum and cksum for the digests, stat for size and times, iconv for the
encodings of vfs.file.contents; and the failures (missing file, directory,
unreadable file, a file that grows while it is read, a non-ASCII name)."""
import hashlib
import os
import shutil
import subprocess
import tempfile
import threading
import time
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


def feed_fifo(path, pieces, pause, stop):
    """Writes the pieces to the FIFO with a pause after each, until told to stop."""
    def run():
        with open(path, "wb", buffering=0) as f:
            for piece in pieces:
                if stop.is_set():
                    return
                try:
                    f.write(piece)
                except BrokenPipeError:
                    return
                time.sleep(pause)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def end_feed(path, writer, stop):
    """Stops the writer, also when no reader ever opened the FIFO."""
    stop.set()
    if writer.is_alive():
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        writer.join(timeout=5)
        os.close(fd)
    writer.join(timeout=5)
    assert not writer.is_alive()


def test_input_that_keeps_growing(agent, tmp_path):
    """A FIFO: its size reads as 0 but more keeps coming. The line readers need a
    file they can seek in and say so; a digest fed slower than it reads stops at
    Timeout; the agent answers the next request at once."""
    if agent.is_windows:
        pytest.skip("a FIFO is a POSIX file")
    with RunningAgent(agent, tmp_path, ["Timeout=1"]) as ra:
        fifo = tmp_path / "growing.fifo"
        os.mkfifo(fifo)
        stop = threading.Event()
        for key in (f"vfs.file.contents[{q(str(fifo))}]", f"vfs.file.regmatch[{q(str(fifo))},x]"):
            stop = threading.Event()
            writer = feed_fifo(fifo, [b"x" * 1000 + b"\n"] * 70, 0, stop)
            try:
                assert ask(ra, key) == (False, "Cannot read from file.")
            finally:
                end_feed(fifo, writer, stop)

        for item in ("md5sum", "cksum"):
            stop = threading.Event()
            writer = feed_fifo(fifo, [b"y\n"] * 100, 0.05, stop)
            try:
                start = time.monotonic()
                assert ask(ra, f"vfs.file.{item}[{q(str(fifo))}]") == (False, "Timeout while processing item.")
                assert time.monotonic() - start < 2.5
            finally:
                end_feed(fifo, writer, stop)
            assert ask(ra, "agent.ping") == (True, "1")
