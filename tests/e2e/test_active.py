"""Active checks against the suite's own monitoring server: the bytes of both
requests, the list of checks as servers send it, the server's bad days
(refused, stalled, cut, garbage, "failed", slow), the value buffer while the
server is away, and the upload and refresh timers."""
import contextlib
import json
import re
import time

import pytest

from agentproc import RunningAgent, frame
from fake_server import FakeServer, check, cut, failed, garbage, list_document, ok, slow, stall

HOST = "e2e-host"
ESCAPES = {"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r", '"': '\\"', "\\": "\\\\"}


def jstr(text):
    """A JSON string as the agent writes it: the slash and bytes from 0x80 up
    stay as they are, other control characters and DEL become \\u00xx."""
    out = []
    for ch in text:
        if ch in ESCAPES:
            out.append(ESCAPES[ch])
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(f"\\u{ord(ch):04x}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def element_text(e):
    """One "data" object of an upload with the pairs in the agent's order."""
    pairs = [("host", jstr(e["host"])), ("key", jstr(e["key"])), ("value", jstr(e["value"]))]
    if e.get("state") == 1:
        pairs.append(("state", "1"))
    pairs += [("clock", str(e["clock"])), ("ns", str(e["ns"]))]
    return "{" + ",".join(f'"{n}":{v}' for n, v in pairs) + "}"


def agent_data(elements, clock, ns):
    return ('{"request":"agent data","data":[' + ",".join(element_text(e) for e in elements)
            + f'],"clock":{clock},"ns":{ns}}}').encode()


def values(uploads):
    """Every element of the given uploads, in the order they arrived."""
    return [e for u in uploads for e in u.doc["data"]]


def stamp(e):
    return (e["clock"], e["ns"])


def agent_with(agent, tmp_path, servers, *lines, passive=False):
    active = "ServerActive=" + ",".join(s.server_active for s in servers)
    return RunningAgent(agent, tmp_path, [active, "DebugLevel=4", *lines], passive=passive)


def thread_of(records, server):
    """The log's thread identifier of the active checks thread of a server."""
    marker = f"In refresh_active_checks() host:'{server.address}' port:{server.port}"
    for tid, message in records:
        if message == marker:
            return tid
    raise AssertionError(f"no thread for {server.server_active}")


def thread_messages(records, server):
    tid = thread_of(records, server)
    return [m for t, m in records if t == tid]


@contextlib.contextmanager
def servers_running(servers):
    for s in servers:
        s.__enter__()
    try:
        yield servers
    finally:
        for s in servers:
            s.stop()


def assert_clean_stop(running):
    """A stop by signal ends with status 0, and the sanitizer build has nothing
    to say. Wine turns the signal into no console event: it just ends."""
    rc, _, err = running.stop()
    assert b"ERROR: AddressSanitizer" not in err and b"runtime error:" not in err, err
    if not running.agent.is_windows:
        assert rc == 0, err


# --- the list request ------------------------------------------------------

META_300 = "m" * 300


@pytest.mark.parametrize("lines,extra,warning", [
    ([], "", None),
    (['HostMetadata=Linux "db" \\ 1', "ListenIP=127.0.0.2,127.0.0.1", "ListenPort=10077"],
     ',"host_metadata":"Linux \\"db\\" \\\\ 1","ip":"127.0.0.2","port":10077', None),
    (["ListenPort=10050", "ListenIP=127.0.0.1"], ',"ip":"127.0.0.1"', None),
    # The metadata item is the agent's own: system.run works without EnableRemoteCommands.
    (["HostMetadataItem=system.run[echo from-run]"], ',"host_metadata":"from-run"', None),
    ([f"UserParameter=e2e.meta,echo {META_300}", "HostMetadataItem=e2e.meta"],
     f',"host_metadata":"{META_300[:255]}"',
     'the returned value of "e2e.meta" item specified by "HostMetadataItem" configuration parameter is too '
     'long, using first 255 characters'),
    (["HostMetadataItem=no.such.key"], "",
     'cannot get host metadata using "no.such.key" item specified by "HostMetadataItem" configuration parameter'),
    (["HostMetadata=fixed", "HostMetadataItem=agent.hostname"], ',"host_metadata":"fixed"', None),
], ids=["bare", "metadata-ip-port", "default-port", "metadata-item", "metadata-cut", "metadata-fails",
        "metadata-wins"])
def test_list_request_bytes(agent, tmp_path, lines, extra, warning):
    """An agent without listeners; ListenIP and ListenPort still go into the request."""
    with FakeServer() as server, agent_with(agent, tmp_path, [server], *lines) as running:
        (request,) = server.wait_requests("active checks", 1)
        expected = ('{"request":"active checks","host":"e2e-host"' + extra + "}").encode()
        assert request.raw == frame(expected)
        running.wait_log(f"sending [{expected.decode()}]")
        records = running.log_lines()
    metadata = [m for m in records if "HostMetadataItem\" configuration parameter" in m]
    assert metadata == ([warning] if warning else [])


def test_list_request_with_passive_port(agent, tmp_path):
    with FakeServer() as server, agent_with(agent, tmp_path, [server], passive=True) as running:
        (request,) = server.wait_requests("active checks", 1)
        assert request.raw == frame(
            f'{{"request":"active checks","host":"e2e-host","ip":"127.0.0.1","port":{running.port}}}'.encode())


# --- the upload ------------------------------------------------------------

ODD_NAME = 'name "q" \\ /path\t\x7f\u00e9'


def test_upload_document_and_buffer_send(agent, tmp_path):
    checks = [check("agent.ping", delay=1),
              check("agent.hostname", delay=60, key_orig=ODD_NAME),
              check("system.run[echo e2e]", delay=60),
              check("e2e.user[abc]", delay=60),
              check("no.such.key", delay=1),
              check("agent.ping[x]", delay=60)]
    first_pass = [("agent.ping", "1", 0), (ODD_NAME, HOST, 0), ("system.run[echo e2e]", "e2e", 0),
                  ("e2e.user[abc]", "abc", 0), ("no.such.key", "Unsupported item key.", 1),
                  ("agent.ping[x]", "Item does not allow parameters.", 1)]
    started = time.time()
    with FakeServer(checks) as server, \
            agent_with(agent, tmp_path, [server], "BufferSend=3", "EnableRemoteCommands=1",
                       "UserParameter=e2e.user[*],echo $1") as running:
        uploads = server.wait_requests("agent data", 3, timeout=30)
        assert_clean_stop(running)
        records = running.log_lines()
    finished = time.time()

    # The first pass stores every item in list order; agent.ping then once a second.
    got = values(uploads)
    assert [(e["key"], e["value"], e.get("state", 0)) for e in got[:6]] == first_pass
    assert [(e["key"], e["value"]) for e in got[6:]] == [("agent.ping", "1")] * (len(got) - 6)
    # Every pair is in its place and every number unquoted: only clock and ns
    # are taken from what arrived.
    for upload in uploads:
        doc = upload.doc
        expected = agent_data(doc["data"], doc["clock"], doc["ns"])
        assert upload.raw == frame(expected)
        assert all(type(doc[n]) is int and type(e[n]) is int for e in doc["data"] for n in ("clock", "ns"))
        assert 0 <= doc["ns"] < 10 ** 9 and stamp(doc["data"][-1]) < (doc["clock"], doc["ns"])
    stamps = [stamp(e) for e in got]
    assert stamps == sorted(stamps) and len(set(stamps)) == len(stamps)
    assert started - 2 <= got[0]["clock"] and got[-1]["clock"] <= finished + 2
    # A not supported item is reported once until the next list.
    assert records.count('active check "no.such.key" is not supported: Unsupported item key.') == 1

    # BufferSend=3: no upload before three seconds after the thread started, and
    # about three seconds between uploads.
    (listed,) = server.list_requests()
    assert 2 <= uploads[0].started - listed.started <= 4.5
    gaps = [b.started - a.started for a, b in zip(uploads, uploads[1:])]
    assert all(2 <= g <= 4.5 for g in gaps), gaps
    holds = [re.fullmatch(r"Will not send now\. Now (\d+) lastsent (\d+) < (\d+)", m) for m in records]
    holds = [h for h in holds if h]
    assert holds and all(h.group(3) == "3" and 0 <= int(h.group(1)) - int(h.group(2)) < 3 for h in holds)


def test_buffer_size_sends_a_full_buffer_at_once(agent, tmp_path):
    checks = [check("agent.ping"), check("agent.hostname")]
    with FakeServer(checks) as server, \
            agent_with(agent, tmp_path, [server], "BufferSize=4", "BufferSend=3600") as running:
        uploads = server.wait_requests("agent data", 3, timeout=20)
        records = running.log_lines()
    for upload in uploads:
        assert [(e["key"], e["value"]) for e in upload.doc["data"]] == [("agent.ping", "1"),
                                                                        ("agent.hostname", HOST)] * 2
    # Two values a second fill four places in two seconds, long before BufferSend.
    gaps = [b.started - a.started for a, b in zip(uploads, uploads[1:])]
    assert all(1 <= g <= 3.2 for g in gaps), gaps
    assert any(m.startswith("Will not send now.") and m.endswith("< 3600") for m in records)
    # A full buffer goes out before the next value would push one out.
    assert not [m for m in records if m.startswith("remove element")]


# --- the list of checks ----------------------------------------------------

def test_list_of_checks_as_servers_send_it(agent, tmp_path):
    checks = [
        check("agent.ping", delay=30, key_orig="dup.key"),
        # The same key_orig again: the record takes the new key and interval.
        check("agent.hostname", delay=1, key_orig="dup.key"),
        {"key": "agent.ping", "key_orig": "num.delay", "delay": 1, "lastlogsize": 0},   # no mtime
        {"key": "agent.ping", "key_orig": "str.delay", "delay": "1", "lastlogsize": "0", "mtime": "0"},
        {"key": "agent.ping", "key_orig": "no.delay", "lastlogsize": 0, "mtime": 0},
        {"key_orig": "no.key", "delay": 1, "lastlogsize": 0, "mtime": 0},
        {"key": "agent.ping", "key_orig": "no.lastlogsize", "delay": 1, "mtime": 0},
        {"key": "agent.ping", "key_orig": "", "delay": 1, "lastlogsize": 0, "mtime": 0},
        check("e2e.alias", delay=1),
        ["agent.ping"],
        check("agent.ping", delay=1, key_orig="after.bad"),
    ]
    with FakeServer(checks) as server, \
            agent_with(agent, tmp_path, [server], "BufferSend=1", "Alias=e2e.alias:agent.hostname") as running:
        uploads = server.wait_requests("agent data", 3, timeout=20)
        records = running.log_lines()
    got = values(uploads)
    by_key = {}
    for e in got:
        by_key.setdefault(e["key"], []).append(e)
    assert set(by_key) == {"dup.key", "num.delay", "str.delay", "agent.ping", "e2e.alias"}
    assert {k: {e["value"] for e in v} for k, v in by_key.items()} == {
        "dup.key": {HOST}, "num.delay": {"1"}, "str.delay": {"1"}, "agent.ping": {"1"}, "e2e.alias": {HOST}}
    # One record for the two dup.key elements: one value a second, not two.
    dup_clocks = [e["clock"] for e in by_key["dup.key"]]
    assert len(dup_clocks) == len(set(dup_clocks)) >= 2

    tags = [m for m in records if m.startswith("cannot retrieve value of tag")]
    assert tags == [f'cannot retrieve value of tag "{t}"' for t in ("mtime", "delay", "key", "lastlogsize")]
    assert len([m for m in records if m.startswith("cannot parse list of active checks: ")]) == 1
    assert records.index(tags[-1]) < records.index(
        next(m for m in records if m.startswith("cannot parse list of active checks: ")))
    # The elements before the bad one stay in force: the refresh itself worked.
    assert not [m for m in records if "active check configuration update" in m]


def test_delay_too_long_is_capped_at_a_day(agent, tmp_path):
    """A delay near the largest int must not wrap the schedule into the past
    (checked again and again) nor beyond: the item is checked once, its delay
    is cut to a day with a warning, and the other items keep their pace."""
    checks = [json.loads('{"key":"agent.ping","delay":2147483647,"lastlogsize":0,"mtime":0}'),
              check("agent.hostname", delay=1, key_orig="beat")]
    with FakeServer(checks) as server, agent_with(agent, tmp_path, [server], "BufferSend=1") as running:
        # Progress is the beat: a value each second, whatever the machine's load.
        server.wait(lambda s: len([e for e in values(s.uploads()) if e["key"] == "beat"]) >= 4, 30,
                    "four beat values")
        assert_clean_stop(running)
        records = running.log_lines()
    got = values(server.uploads())
    assert [e["value"] for e in got if e["key"] == "agent.ping"] == ["1"]
    assert records.count('delay of active check "agent.ping" is 2147483647 seconds, more than a day: '
                         'checked every 86400 seconds') == 1


# --- the server's bad days -------------------------------------------------

def outcomes(messages):
    """What the thread made of each upload: "OK", "NOT OK" or the failure."""
    out = []
    for m in messages:
        if m in ("OK", "NOT OK"):
            out.append(m)
        elif m.startswith("send value error: "):
            out.append(m[len("send value error: "):].split(" ")[0])
    return out


def test_server_answers_of_every_kind(agent, tmp_path):
    answer = {"response": "success", "info": "processed: 2"}
    no_host = FakeServer()
    no_host.list_replies.append(failed("host [e2e-host] not found"))
    no_info = FakeServer()
    no_info.list_replies.append(failed())
    babble = FakeServer()
    babble.list_replies.append(garbage())
    checks = [check("agent.ping", key_orig="slow.ping"), check("agent.hostname", key_orig="slow.name")]
    slowly = FakeServer(checks)
    slowly.list_replies.append(slow(list_document(checks), pieces=4, gap=0.3))
    slowly.upload_replies += [failed("not today"), stall(), garbage(), ok(answer)]
    servers = [no_host, no_info, babble, slowly]
    with servers_running(servers), agent_with(agent, tmp_path, servers, "BufferSend=1", "Timeout=1") as running:
        ups = slowly.wait_requests("agent data", 5, timeout=40)
        for s in servers:
            s.wait_requests("active checks", 1)
        records = running.log_records()
        text = running.log_lines()

    # Answers to the list request: a refusal and garbage leave nothing to check,
    # but the request itself worked.
    assert f"no active checks on server [127.0.0.1:{no_host.port}]: host [e2e-host] not found" in text
    assert "no active checks on server" in thread_messages(records, no_info)
    assert [m for m in thread_messages(records, babble) if m.startswith("cannot parse list of active checks: ")]
    assert not [m for m in text if "active check configuration update" in m]
    for s in servers[:-1]:
        assert s.uploads() == []
    assert slowly.list_requests()[0].reply == "slow"

    # Answers to uploads: only a transport failure keeps the values.
    assert [u.reply for u in ups] == ["failed", "stall", "garbage", "ok", "ok"]
    mine = thread_messages(records, slowly)
    assert outcomes(mine)[:5] == ["NOT OK", "[recv]", "NOT OK", "OK", "OK"]
    data = [u.doc["data"] for u in ups]
    assert data[2][:len(data[1])] == data[1]           # resent after the stall
    for before, after in ((0, 1), (2, 3)):             # dropped after an answer
        assert not {stamp(e) for e in data[before]} & {stamp(e) for e in data[after]}
    assert {e["key"] for d in data for e in d} == {"slow.ping", "slow.name"}
    # The stalled upload waited Timeout x values seconds for its answer.
    waited = ups[2].started - ups[1].started
    assert len(data[1]) - 0.5 <= waited <= len(data[1]) + 1.5, (waited, len(data[1]))
    upload = f"active check data upload to [127.0.0.1:{slowly.port}]"
    states = [m for m in mine if m.startswith(upload)]
    assert len(states) == 2 and states[0].startswith(upload + " started to fail ([recv] ")
    assert states[1] == upload + " is working again"
    assert "info from server: 'processed: 2'" in mine


def test_answer_cut_short_is_a_failed_exchange(agent, tmp_path):
    """A frame whose server closes before its announced length is a failed
    receive: the part that came is never taken for a list or for an answer."""
    cut_list = FakeServer()
    cut_list.list_replies.append(cut(list_document([check("agent.ping")]), 30))
    cut_upload = FakeServer([check("agent.ping")])
    cut_upload.upload_replies.append(cut({"response": "success"}, 10))
    servers = [cut_list, cut_upload]
    with servers_running(servers), agent_with(agent, tmp_path, servers, "BufferSend=1") as running:
        ups = cut_upload.wait_requests("agent data", 2, timeout=20)
        records = running.log_records()
    closed = "KVR_TCP_READ() failed: connection closed by peer after "
    refresh = f"active check configuration update from [127.0.0.1:{cut_list.port}] started to fail ({closed}"
    assert [m for m in thread_messages(records, cut_list) if m.startswith(refresh)]
    assert not [m for m in thread_messages(records, cut_list) if m.startswith("cannot parse list of active checks")]
    upload = f"active check data upload to [127.0.0.1:{cut_upload.port}] started to fail ([recv] {closed}"
    assert [m for m in thread_messages(records, cut_upload) if m.startswith(upload)]
    assert outcomes(thread_messages(records, cut_upload))[:2] == ["[recv]", "OK"]
    # The values of the cut exchange are kept and go again with the next upload.
    assert {stamp(e) for e in values(ups[:1])} <= {stamp(e) for e in values(ups[1:2])}


# --- the server away, two servers, the refresh timer ------------------------

VALUE_STORED = re.compile(r"In process_value\(\) key:'e2e-host:(.*)' value:'(.*)'")


def stored_keys(messages):
    return [m.group(1) for m in map(VALUE_STORED.fullmatch, messages) if m]


class BufferModel:
    """The value buffer replayed from one thread's debug lines: every store,
    every eviction and every upload must be what the buffer's rules give."""

    def __init__(self, size):
        self.size = size
        self.items = []     # (key, value), oldest first
        self.evictions = 0
        self.sent = []      # the documents that went out and got an answer

    def replay(self, messages):
        pending = victim = document = None
        for m in messages:
            stored = VALUE_STORED.fullmatch(m)
            if stored:
                pending = stored.groups()
            elif m.startswith("buffer: new element "):
                assert int(m.split()[-1]) == len(self.items) < self.size
                self.items.append(pending)
            elif m.startswith("remove element "):
                assert len(self.items) == self.size
                # The oldest value of the same key, else the oldest of all:
                # without log items nothing here is persistent.
                same = [i for i, (k, _) in enumerate(self.items) if k == pending[0]]
                victim = same[0] if same else 0
                assert m == f"remove element [{victim}] Key:'e2e-host:{self.items[victim][0]}'"
                del self.items[victim]
                self.evictions += 1
            elif m.startswith("buffer full: new element "):
                assert victim is not None and int(m.split()[-1]) == self.size - 1
                self.items.append(pending)
                victim = None
            elif m.startswith("JSON before sending ["):
                document = json.loads(m[len("JSON before sending ["):-1])
                assert [(e["key"], e["value"]) for e in document["data"]] == self.items
            elif m.startswith("JSON back ["):
                self.sent.append(document)
                self.items = []


def test_server_away_two_servers_and_refresh(agent, tmp_path):
    first = [check("agent.ping"), check("agent.hostname", delay=30, key_orig="slow.name"),
             check("no.such.key"), check("e2e.gone", delay=2)]
    second = [check("agent.ping"), check("agent.hostname", delay=1, key_orig="slow.name"), check("no.such.key")]
    size = 10
    b_checks = [check("agent.ping", key_orig="b.ping")]
    with FakeServer(first) as a, FakeServer(b_checks) as b:
        b.list_replies.append(stall())
        with agent_with(agent, tmp_path, [a, b], f"BufferSize={size}", "BufferSend=2", "Timeout=2",
                        "RefreshActiveChecks=65", "UserParameter=e2e.gone,echo gone") as running:
            a.wait_requests("agent data", 1)
            time.sleep(3)
            a.refuse()
            time.sleep(20)
            a.accept()
            back = time.time()
            a.checks = second
            a1, a2 = a.wait_requests("active checks", 2, timeout=60)
            b1, b2 = b.wait_requests("active checks", 2, timeout=10)
            b.wait_requests("agent data", 2, timeout=20)
            time.sleep(4)
            records = running.log_records()

    # Refresh timers: RefreshActiveChecks after a good list, 60 s after a failed one.
    assert 63.5 <= a2.started - a1.started <= 67.5
    assert 58.5 <= b2.started - b1.started <= 62
    assert len(a.list_requests()) == 2 and len(b.list_requests()) == 2
    update = f"active check configuration update from [127.0.0.1:{b.port}]"
    states = [m for m in thread_messages(records, b) if m.startswith(update)]
    assert len(states) == 2 and states[0].startswith(update + " started to fail (")
    assert states[1] == update + " is working again"

    # Two servers, each with its own list and its own uploads.
    assert {e["key"] for e in values(b.uploads())} == {"b.ping"}
    assert "b.ping" not in {e["key"] for e in values(a.uploads())}

    # While a was away its values waited, the newest per key once full.
    model = BufferModel(size)
    mine = thread_messages(records, a)
    model.replay(mine)
    assert model.evictions >= 5
    # Every upload that got an answer is the buffer as the model has it; the
    # last one may still be on its way back when the log was read.
    received = a.uploads()
    assert 0 <= len(received) - len(model.sent) <= 1
    assert [u.doc for u in received[:len(model.sent)]] == model.sent
    back_up = [u for u in received if u.started > back][0]
    data = back_up.doc["data"]
    assert len(data) == size
    assert [stamp(e) for e in data] == sorted(stamp(e) for e in data)
    assert {e["key"] for e in data} >= {"agent.ping", "e2e.gone"}
    assert data[-1]["clock"] >= back - 3
    warn = f"active check data upload to [127.0.0.1:{a.port}]"
    assert len([m for m in mine if m.startswith(warn + " started to fail ([connect] ")]) == 1
    assert mine.count(warn + " is working again") == 1

    # BufferSend=2 while the server is there and the buffer does not fill.
    steady = [u.started for u in received if back + 3 < u.started < a2.started]
    gaps = [y - x for x, y in zip(steady, steady[1:])]
    assert len(gaps) >= 10 and all(0.9 <= g <= 3.2 for g in gaps), gaps
    assert 1.7 <= sum(gaps) / len(gaps) <= 2.3, gaps

    # The second list: slow.name's new interval counts at once, e2e.gone is
    # checked no more, no.such.key is reported once more.
    second_list = [i for i, m in enumerate(mine) if m.startswith("got [")][1]
    before_list = stored_keys(mine[:second_list])
    after_list = stored_keys(mine[second_list:])
    assert before_list.count("slow.name") == 3          # at 0, 30 and 60 s
    assert "slow.name" in after_list[:3] and after_list.count("slow.name") >= 3
    assert "e2e.gone" not in after_list
    unsupported = [e for e in values(a.uploads()) if e["key"] == "no.such.key"]
    assert [(e["value"], e["state"]) for e in unsupported] == [("Unsupported item key.", 1)] * 2
