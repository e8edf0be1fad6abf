"""What start-up tells its user: addresses that could not be served, and where
the log goes when there is no log file."""
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from agentproc import RunningAgent, frame, free_port, parse_frame

ROOT = Path(__file__).resolve().parents[2]


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def ping(family, host, port):
    with socket.socket(family) as s:
        s.settimeout(10)
        s.connect((host, port))
        s.sendall(frame(b"agent.ping"))
        data = b""
        while chunk := s.recv(4096):
            data += chunk
    return parse_frame(data)


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback on this machine")
def test_an_address_in_use_is_named_and_the_others_are_served(agent, tmp_path):
    if agent.is_windows:
        pytest.skip("Wine refuses a bind to a port held by another program with WSAEACCES, not "
                    "WSAEADDRINUSE, which fails the whole listen; the skip is the same portable code")
    with socket.socket() as holder:
        port = free_port()
        holder.bind(("127.0.0.1", port))
        holder.listen()
        a = RunningAgent(agent, tmp_path, port=port, listen=False)
        # The holder answers on 127.0.0.1, so the start is told by the log.
        a.conf.write_text(a.conf.read_text().replace("Server=127.0.0.1\n", "Server=127.0.0.1,::1\n")
                          .replace("ListenIP=127.0.0.1\n", "ListenIP=127.0.0.1,::1\n"))
        with a:
            a.wait_log("started [listener #3]")
            assert ping(socket.AF_INET6, "::1", port) == b"1"
            skipped = [line for line in a.log_lines() if line.startswith("listening address skipped: ")]
            # The system's reason follows the call that failed.
            assert len(skipped) == 1, a.log_lines()
            assert skipped[0].startswith(f"listening address skipped: bind() for [[127.0.0.1]:{port}] failed: ")
            assert len(skipped[0]) > len(f"listening address skipped: bind() for [[127.0.0.1]:{port}] failed: [")
            assert "::1" not in skipped[0]
