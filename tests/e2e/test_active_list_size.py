"""A list of a million checks: parsed in seconds, and a stop in the middle of
the parse ends the agent at once, cleanly."""
import functools
import signal
import threading
import time

import pytest

from agentproc import RunningAgent
from fake_server import FakeServer, Reply

STOPPED = "Kelvor Agent stopped. Kelvor "
ITEMS = 1000000


@functools.lru_cache(maxsize=1)
def huge_list(items):
    element = b'{"key":"agent.ping","delay":600,"lastlogsize":0,"mtime":0,"key_orig":"ping.%07d"}'
    return b'{"response":"success","data":[' + b",".join(element % i for i in range(items)) + b"]}"


class MarkedReply(Reply):
    """An answer that tells when its last byte has been handed to the kernel."""

    def __init__(self, payload):
        super().__init__("huge list", payload)
        self.sent = threading.Event()

    def send(self, conn, deadline):
        super().send(conn, deadline)
        self.sent.set()


def test_stop_during_the_parse_of_a_million_checks(agent, tmp_path):
    if agent.is_windows:
        pytest.skip("under Wine a signal ends the agent without its stop")
    reply = MarkedReply(huge_list(ITEMS))
    with FakeServer([]) as server:
        server.list_replies.append(reply)
        with RunningAgent(agent, tmp_path, [f"ServerActive={server.server_active}"], passive=False) as running:
            assert reply.sent.wait(60), "the list was not taken"
            # The rest of the answer is in the socket buffers: the agent reads
            # it in milliseconds, then parses for a second or more.
            time.sleep(0.2)
            began = time.monotonic()
            rc, _, err = running.stop(signal.SIGTERM, timeout=20)
            took = time.monotonic() - began
            assert b"ERROR: AddressSanitizer" not in err and b"runtime error:" not in err, err
            assert rc == 0, err
            lines = running.log_lines()
            assert any(m.startswith("parsing of the list of active checks from [") for m in lines), lines[-8:]
            assert lines[-1].startswith(STOPPED), lines[-8:]
            assert took < 2.0, f"the stop took {took:.2f} s"


def test_a_million_checks_are_parsed_in_seconds(agent, tmp_path):
    reply = MarkedReply(huge_list(ITEMS))
    with FakeServer([]) as server:
        server.list_replies.append(reply)
        with RunningAgent(agent, tmp_path, [f"ServerActive={server.server_active}"], passive=False) as running:
            assert reply.sent.wait(60), "the list was not taken"
            sent = time.monotonic()
            # Every check is due at once: the first upload comes once the whole list is in.
            uploads = server.wait(lambda s: [u for u in s.uploads() if u.doc and u.doc.get("data")], 30,
                                  "the first value after the list")
            took = time.monotonic() - sent
            assert uploads[0].doc["data"][0]["key"] == "ping.0000000"
            print(f"first value {took:.2f} s after the list was sent")
            rc, _, err = running.stop(signal.SIGTERM, timeout=20)
            assert b"ERROR: AddressSanitizer" not in err and b"runtime error:" not in err, err
            if not agent.is_windows:
                assert rc == 0, err
