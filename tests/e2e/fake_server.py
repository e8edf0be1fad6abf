"""A monitoring server of the suite's own for active checks: it hands out a
list of checks, records every request byte for byte, and can be told to
refuse, stall, cut an answer short, answer garbage, "failed", or slowly.

Everything runs on loopback in daemon threads; every loop has a deadline."""
import json
import select
import socket
import struct
import threading
import time

from agentproc import frame

HEADER = b"KVRD\x01"


def check(key, delay=1, key_orig=None, lastlogsize=0, mtime=0):
    """One element of a list of checks, with numbers as numbers."""
    item = {"key": key, "delay": delay, "lastlogsize": lastlogsize, "mtime": mtime}
    if key_orig is not None:
        item["key_orig"] = key_orig
    return item


def list_document(checks, regexps=None):
    doc = {"response": "success", "data": list(checks)}
    if regexps is not None:
        doc["regexp"] = regexps
    return doc


def encode(doc):
    """A document as the payload bytes of an answer (a dict, bytes or text)."""
    if isinstance(doc, bytes):
        return doc
    if isinstance(doc, str):
        return doc.encode()
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()


class Reply:
    """How the server answers one request. `name` shows up in the records."""

    def __init__(self, name, payload=b"", *, keep=None, pieces=1, gap=0.0, stall=False):
        self.name = name
        self.payload = payload
        self.keep = keep        # send only this many payload bytes, then close
        self.pieces = pieces    # the framed answer split into this many sends
        self.gap = gap          # seconds between the pieces
        self.stall = stall      # answer nothing; hold the line until the peer gives up

    def send(self, conn, deadline):
        if self.stall:
            return
        data = frame(self.payload)
        if self.keep is not None:
            data = data[:13 + self.keep]
        step = max(1, -(-len(data) // self.pieces))
        for i in range(0, len(data), step):
            if i and self.gap:
                time.sleep(min(self.gap, max(0.0, deadline - time.monotonic())))
            conn.sendall(data[i:i + step])


def ok(doc):
    return Reply("ok", encode(doc))


def failed(info=None):
    doc = {"response": "failed"}
    if info is not None:
        doc["info"] = info
    return Reply("failed", encode(doc))


def garbage(data=b"<html>not json</html>"):
    return Reply("garbage", encode(data))


def cut(doc, keep):
    """A framed header that announces the whole document, `keep` bytes of it, then close."""
    return Reply("cut", encode(doc), keep=keep)


def slow(doc, pieces=5, gap=0.3):
    return Reply("slow", encode(doc), pieces=pieces, gap=gap)


def stall():
    return Reply("stall", stall=True)


def upload_accepted(count):
    return ok({"response": "success",
               "info": f"processed: {count}; failed: 0; total: {count}; seconds spent: 0.000100"})


class Request:
    """One connection as the server saw it."""

    def __init__(self, started):
        self.started = started   # time.time() when the whole request had arrived
        self.raw = b""           # every byte the peer sent on this connection
        self.payload = b""
        self.doc = None          # the parsed JSON, when the payload was JSON
        self.reply = None        # name of the Reply used
        self.done = False        # the connection is over

    @property
    def kind(self):
        return self.doc.get("request") if isinstance(self.doc, dict) else None

    def __repr__(self):
        return f"<{self.kind} at {self.started:.3f} reply={self.reply} raw={self.raw[:80]!r}>"


class FakeServer:
    """Listens on 127.0.0.1 (or ::1) on a port of its own. `checks` is the list
    answered to "active checks"; `list_replies` and `upload_replies` hold
    replies used one each, in order, before the defaults."""

    def __init__(self, checks=(), *, refusing=False, family=socket.AF_INET, lifetime=400):
        self.checks = list(checks)
        self.regexps = None
        self.list_replies = []
        self.upload_replies = []
        self.requests = []
        self.family = family
        self.address = "127.0.0.1" if family == socket.AF_INET else "::1"
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._want_listening = not refusing
        self._state_applied = threading.Event()
        self._deadline = time.monotonic() + lifetime
        self._handlers = []
        self._sock = self._bound_socket(0)
        self.port = self._sock.getsockname()[1]
        if self._want_listening:
            self._sock.listen(16)
        self._listening = self._want_listening
        self._thread = threading.Thread(target=self._serve, daemon=True)

    @property
    def server_active(self):
        """The entry of this server for the agent's ServerActive."""
        host = self.address if self.family == socket.AF_INET else f"[{self.address}]"
        return f"{host}:{self.port}"

    def _bound_socket(self, port):
        s = socket.socket(self.family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.address, port))
        return s

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join(10)
        for t in list(self._handlers):
            t.join(10)
        self._sock.close()

    # Refusing keeps the port bound without listening, so a connect is refused
    # at once and nobody else can take the port meanwhile.
    def refuse(self):
        self._set_listening(False)

    def accept(self):
        self._set_listening(True)

    def _set_listening(self, listening):
        with self._lock:
            self._want_listening = listening
            self._state_applied.clear()
        assert self._state_applied.wait(10), "server thread did not change state"

    def _apply_state(self):
        with self._lock:
            want = self._want_listening
        if want != self._listening:
            if want:
                self._sock.listen(16)
            else:
                # A listening socket cannot stop listening: close it and bind anew.
                self._sock.close()
                self._sock = self._bound_socket(self.port)
            self._listening = want
        self._state_applied.set()

    def _serve(self):
        while not self._stop.is_set() and time.monotonic() < self._deadline:
            self._apply_state()
            if not self._listening:
                time.sleep(0.05)
                continue
            readable, _, _ = select.select([self._sock], [], [], 0.1)
            if not readable:
                continue
            try:
                conn, _ = self._sock.accept()
            except OSError:
                continue
            t = threading.Thread(target=self._handle, args=(conn,), daemon=True)
            self._handlers.append(t)
            t.start()

    def _read_exact(self, conn, n, deadline):
        data = b""
        while len(data) < n and time.monotonic() < deadline:
            chunk = conn.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def _read_request(self, conn, deadline):
        head = self._read_exact(conn, 13, deadline)
        if len(head) == 13 and head[:5] == HEADER:
            (length,) = struct.unpack("<Q", head[5:])
            return head, self._read_exact(conn, min(length, 1 << 24), deadline)
        return head, b""

    def _choose_reply(self, req):
        with self._lock:
            if req.kind == "active checks":
                if self.list_replies:
                    return self.list_replies.pop(0)
                return ok(list_document(self.checks, self.regexps))
            if req.kind == "agent data":
                if self.upload_replies:
                    return self.upload_replies.pop(0)
                return upload_accepted(len(req.doc.get("data", [])))
        return failed("unknown request")

    def _handle(self, conn):
        deadline = min(self._deadline, time.monotonic() + 120)
        req = None
        with conn:
            try:
                conn.settimeout(10)
                head, payload = self._read_request(conn, deadline)
                req = Request(time.time())
                req.raw = head + payload
                req.payload = payload
                try:
                    req.doc = json.loads(payload)
                except ValueError:
                    req.doc = None
                reply = self._choose_reply(req)
                req.reply = reply.name
                with self._lock:
                    self.requests.append(req)
                reply.send(conn, deadline)
                if reply.keep is not None:
                    return
                # Whatever else the peer sends is part of what it sent; it
                # closes once it has the answer (or gives up waiting for one).
                conn.settimeout(0.5)
                while time.monotonic() < deadline and not self._stop.is_set():
                    try:
                        chunk = conn.recv(65536)
                    except socket.timeout:
                        continue
                    if not chunk:
                        break
                    req.raw += chunk
            except OSError:
                pass
            finally:
                if req is not None:
                    req.done = True

    # What the agent sent, in arrival order.
    def snapshot(self, kind=None):
        with self._lock:
            return [r for r in self.requests if kind is None or r.kind == kind]

    def list_requests(self):
        return self.snapshot("active checks")

    def uploads(self):
        return self.snapshot("agent data")

    def wait(self, predicate, timeout, what="condition"):
        """Polls `predicate(server)` until it holds; returns its value."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate(self)
            if value:
                return value
            assert time.monotonic() < deadline, f"{what} not reached; requests: {self.snapshot()}"
            time.sleep(0.05)

    def wait_requests(self, kind, count, timeout=15):
        """The first `count` finished requests of a kind, once there are that many."""
        def finished(server):
            done = [r for r in server.snapshot(kind) if r.done]
            return done[:count] if len(done) >= count else None
        return self.wait(finished, timeout, f"{count} finished {kind!r} request(s)")
