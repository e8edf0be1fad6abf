"""eventlog[] items under active checks: on Linux against journal files that
systemd-journal-remote writes from export text made here, and on every build
an eventlog[Application] item that is answered without harm to the agent."""
import subprocess

import pytest

from agentproc import RunningAgent
from fake_server import FakeServer, check, cut

JOURNAL_REMOTE = "/lib/systemd/systemd-journal-remote"


def write_journal(journal, entries, first_second):
    """Appends entries (message, priority, identifier, message id) to the journal file."""
    export = journal.with_suffix(".export")
    blocks = []
    for n, (message, priority, identifier, message_id) in enumerate(entries):
        fields = [f"__REALTIME_TIMESTAMP={(first_second + n) * 1000000}", f"__MONOTONIC_TIMESTAMP={n + 1}",
                  "_BOOT_ID=0123456789abcdef0123456789abcdef", f"MESSAGE={message}", f"PRIORITY={priority}",
                  f"SYSLOG_IDENTIFIER={identifier}"]
        if message_id:
            fields.append(f"MESSAGE_ID={message_id}")
        blocks.append("\n".join(fields) + "\n\n")
    export.write_text("".join(blocks))
    subprocess.run([JOURNAL_REMOTE, f"--output={journal}", str(export)], check=True, capture_output=True,
                   timeout=30)


def event_values(server, key, count, timeout=20):
    def collected(srv):
        found = [e for u in srv.snapshot("agent data") if u.done for e in u.doc["data"] if e["key"] == key]
        return found if len(found) >= count else None
    return server.wait(collected, timeout, f"{count} values of {key}")


def run_pass(agent, tmp_path, checks, count, key):
    with FakeServer(checks) as server, \
            RunningAgent(agent, tmp_path, [f"ServerActive={server.server_active}", "BufferSend=1"],
                         passive=False):
        values = event_values(server, key, count)
        ping = event_values(server, "agent.ping", 1)
    assert ping[0]["value"] == "1"
    return values


@pytest.fixture
def linux_only(agent):
    if agent.is_windows:
        pytest.skip("the journal is read on Linux")


def test_journal_values_filters_and_positions(agent, tmp_path, linux_only):
    journal = tmp_path / "events.journal"
    write_journal(journal, [("disk failed", 3, "smartd", "7"),
                            ("all well", 6, "cron", ""),
                            ("temperature high", 4, "sensors", "12"),
                            ("panic", 0, "kernel", "abc")], 1700000100)
    key = f"eventlog[{journal},,\"^(error|WARNING|critical)$\",,,,all]"
    values = run_pass(agent, tmp_path, [check(key, delay=60), check("agent.ping", delay=60)], 3, key)
    got = [(v["value"], v["lastlogsize"], v["timestamp"], v["source"], v["severity"], v.get("eventid", 0))
           for v in values]
    assert got == [("disk failed", 1, 1700000100, "smartd", 4, 7),
                   ("temperature high", 3, 1700000102, "sensors", 2, 12),
                   ("panic", 4, 1700000103, "kernel", 9, 0)], values

    # A restarted agent goes on from the position the server sends back.
    write_journal(journal, [("after restart", 3, "smartd", "")], 1700000200)
    values = run_pass(agent, tmp_path, [check(key, delay=60, lastlogsize=4), check("agent.ping", delay=60)], 1, key)
    assert [(v["value"], v["lastlogsize"]) for v in values] == [("after restart", 5)]

    # A cleared journal (a new file, a new numbering) restarts at its first entry.
    journal.unlink()
    write_journal(journal, [("fresh start", 2, "init", "")], 1700000300)
    values = run_pass(agent, tmp_path, [check(key, delay=60, lastlogsize=5), check("agent.ping", delay=60)], 1, key)
    assert [(v["value"], v["lastlogsize"], v["severity"]) for v in values] == [("fresh start", 1, 9)]


def test_journal_values_held_back_by_a_full_buffer_all_arrive(agent, tmp_path, linux_only):
    """Uploads fail at first and the buffer holds two log values: the values
    refused meanwhile are read again later, none lost and none twice."""
    journal = tmp_path / "busy.journal"
    write_journal(journal, [(f"line {n}", 3, "app", "") for n in range(1, 8)], 1700000000)
    key = f"eventlog[{journal}]"
    with FakeServer([check(key, delay=1)]) as server:
        server.upload_replies = [cut({"response": "success"}, 0) for _ in range(3)]
        with RunningAgent(agent, tmp_path, [f"ServerActive={server.server_active}", "BufferSend=1",
                                            "BufferSize=4", "Timeout=1"], passive=False):
            def accepted(srv):
                done = [e for u in srv.uploads() if u.done and u.reply != "cut" for e in u.doc["data"]]
                return done if len(done) >= 7 else None
            values = server.wait(accepted, 30, "seven accepted values")
            assert len([u for u in server.uploads() if u.reply == "cut"]) == 3
    assert [(v["value"], v["lastlogsize"]) for v in values] == [(f"line {n}", n) for n in range(1, 8)]


def test_journal_skip_and_bad_names(agent, tmp_path, linux_only):
    journal = tmp_path / "skip.journal"
    write_journal(journal, [("old one", 3, "a", ""), ("old two", 3, "a", "")], 1700000000)
    skip = f"eventlog[{journal},,,,,,skip]"
    bad = ["eventlog[Application]", f"eventlog[{tmp_path / 'missing'}]", "eventlog[System,,,,,0]",
           "eventlog[a,b,c,d,e,1,all,x]"]
    checks = [check(skip, delay=1)] + [check(k, delay=60, lastlogsize=9) for k in bad]
    checks.append(check("agent.ping", delay=60))
    with FakeServer(checks) as server, \
            RunningAgent(agent, tmp_path, [f"ServerActive={server.server_active}", "BufferSend=1"],
                         passive=False) as running:
        for k in bad:
            (value,) = event_values(server, k, 1)
            assert (value["value"], value["state"], value["lastlogsize"]) == ("KVR_NOTSUPPORTED", 1, 9), value
            assert f'active check "{k}" is not supported' in running.log_lines()
        write_journal(journal, [("new one", 4, "b", "")], 1700000500)
        (value,) = event_values(server, skip, 1)
    # Existing entries were skipped; the one written later was sent.
    assert (value["value"], value["lastlogsize"], value["severity"]) == ("new one", 3, 2), value


def test_application_event_log_is_answered(agent, tmp_path):
    """Whatever the system keeps (Wine keeps no records; Linux has no such log),
    the item gets an answer and the agent goes on checking."""
    key = "eventlog[Application]"
    with FakeServer([check(key, delay=60), check("agent.ping", delay=60)]) as server, \
            RunningAgent(agent, tmp_path, [f"ServerActive={server.server_active}", "BufferSend=1"],
                         passive=False) as running:
        ping = event_values(server, "agent.ping", 1)
        assert ping[0]["value"] == "1"
        if agent.is_windows:
            # With no records there is nothing to send, or the log cannot be opened.
            server.wait(lambda srv: len([u for u in srv.uploads() if u.done]) >= 1, 20, "an upload")
        else:
            (value,) = event_values(server, key, 1)
            assert (value["value"], value["state"]) == ("KVR_NOTSUPPORTED", 1)
        assert running.proc.poll() is None, running.log_text()
        values = [e for u in server.uploads() for e in u.doc["data"] if e["key"] == key]
    for v in values:
        if v.get("state", 0) == 1:
            assert v["value"] == "KVR_NOTSUPPORTED", v
        else:
            assert "lastlogsize" in v and "severity" in v, v
