"""The command line: help, version and usage texts, option errors, -p and -t,
checked byte for byte on every target."""
import os
import re
import subprocess

import pytest

USAGE = "usage: {prog} [-Vhp] [-idsx] [-m] [-c <config-file>] [-t <item key>]"
OPTION_LINES = [
    "Options:",
    "  -c --config <config-file>       Absolute path to the configuration file",
    "  -p --print                      Print known items and exit",
    "  -t --test <item key>            Test specified item and exit",
    "     --check-config               Check the configuration file and exit",
    "  -h --help                       Display help information",
    "  -V --version                    Display version number",
    "",
    "Functions:",
    "",
    "  -i --install          Install Kelvor agent as service",
    "  -d --uninstall        Uninstall Kelvor agent from service",
    "  -s --start            Start Kelvor agent service",
    "  -x --stop             Stop Kelvor agent service",
    "  -m --multiple-agents  Service name will include hostname",
]
VERSION_LINE = r"Kelvor Agent {target} v\d+\.\d+\.\d+ \(revision (?:[0-9a-f]+|unknown)\) \(\d+ \w+ \d{{4}}\)"


def assert_version_line(agent, line):
    target = r"Win64 \(service\)" if agent.is_windows else r"Linux \(daemon\)"
    assert re.fullmatch(VERSION_LINE.format(target=target), line), line


def item_line(key, rest):
    pad = 45 - len(key) if 1 <= len(key) <= 44 else 0
    return key + " " * pad + rest


def stderr_messages(agent, data):
    """The messages of standard error, each checked for the program/thread prefix."""
    out = []
    for line in agent.lines(data):
        m = re.fullmatch(re.escape(agent.program) + r" \[\d+\]: (.*)", line)
        assert m, line
        out.append(m.group(1))
    return out


@pytest.fixture
def named_host(tmp_path):
    conf = tmp_path / "agent.conf"
    conf.write_text("Hostname=e2e-host\n")
    return conf


def test_test_agent_ping_is_exact(agent):
    r = agent.run("-t", "agent.ping")
    assert r.returncode == 0
    assert r.stdout == b"agent.ping" + b" " * 35 + b" [u|1]" + agent.eol
    assert r.stderr == b""


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["-z", "-h"], ["-h", "-z"], ["-p", "-h", "-t", "x"]])
def test_help(agent, args):
    r = agent.run(*args)
    assert r.returncode == 0
    lines = agent.lines(r.stdout)
    assert_version_line(agent, lines[0])
    assert lines[1:] == ["", USAGE.format(prog=agent.program), ""] + OPTION_LINES
    expected_err = ["illegal kvr_option -- z"] if args[0] == "-z" else []
    assert stderr_messages(agent, r.stderr) == expected_err


def test_version(agent):
    r = agent.run("-V", "-z")
    assert r.returncode == 0
    lines = agent.lines(r.stdout)
    assert len(lines) == 2
    assert_version_line(agent, lines[0])
    assert re.fullmatch(r"Compilation time: \w{3} [ \d]\d \d{4} \d\d:\d\d:\d\d", lines[1]), lines[1]


@pytest.mark.parametrize("args,message", [
    (["-z"], "illegal kvr_option -- z"),
    (["-p", "-z"], "illegal kvr_option -- z"),
    (["-c"], "kvr_option requires an argument -- c"),
    (["--conf=/tmp/x"], "unrecognized kvr_option `--conf=/tmp/x'"),
    (["--print=yes"], "kvr_option `--print' doesn't allow an argument"),
    (["--test"], "kvr_option `--test' requires an argument"),
])
def test_option_errors_print_usage_and_fail(agent, args, message):
    r = agent.run(*args)
    assert r.returncode == 1
    assert stderr_messages(agent, r.stderr) == [message]
    assert agent.lines(r.stdout) == [USAGE.format(prog=agent.program)]


@pytest.mark.parametrize("key,rest", [
    ("agent.ping[]", " [m|KVR_NOTSUPPORTED] [Item does not allow parameters.]"),
    ("agent.pingx", " [m|KVR_NOTSUPPORTED] [Unsupported item key.]"),
    ("agent ping", " [m|KVR_NOTSUPPORTED] [Invalid item key format.]"),
    ("system.run[echo test]", " [m|KVR_NOTSUPPORTED] [Remote commands are not enabled.]"),
    ("logrt[/var/log/x.log]", " [m|KVR_NOTSUPPORTED] [Accessible only as active check.]"),
    ("a" * 44, " [m|KVR_NOTSUPPORTED] [Unsupported item key.]"),
    ("a" * 45, " [m|KVR_NOTSUPPORTED] [Unsupported item key.]"),
    ("agent.hostname", " [s|e2e-host]"),
])
def test_unsupported_keys_still_exit_zero(agent, named_host, key, rest):
    r = agent.run("-c", agent.path_for(named_host), "-t", key)
    assert r.returncode == 0
    assert agent.lines(r.stdout) == [item_line(key, rest)]


def test_first_of_print_and_test_wins(agent, named_host):
    r = agent.run("-t", "agent.ping", "-p", "-c", agent.path_for(named_host))
    assert agent.lines(r.stdout) == [item_line("agent.ping", " [u|1]")]


def run_print_offline(agent, *args):
    """-p evaluates the network items with their test parameters (a DNS query
    through the default resolver among them): it runs in a private network
    namespace with only loopback up, so nothing leaves the machine."""
    if os.geteuid() != 0:
        pytest.skip("-p runs in a private network namespace, which needs root")
    if agent.is_windows:
        # The prefix's Wine server stays outside the namespace.
        subprocess.run(["wineserver", "-p5"], env=agent.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + agent.command(args)
    return subprocess.run(cmd, capture_output=True, timeout=120, env=agent.env(), stdin=subprocess.DEVNULL)


def test_print_lists_the_registry_in_order(agent, named_host):
    r = run_print_offline(agent, "-p", "-c", agent.path_for(named_host))
    assert r.returncode == 0
    lines = agent.lines(r.stdout)
    active_only = " [m|KVR_NOTSUPPORTED] [Accessible only as active check.]"
    expected_head = [
        item_line("agent.hostname", " [s|e2e-host]"),
        item_line("agent.ping", " [u|1]"),
    ]
    assert lines[:2] == expected_head
    assert re.fullmatch(re.escape(item_line("agent.version", "")) + r" \[s\|\d+\.\d+\.\d+\]", lines[2])
    for key in ("log[logfile]", "logrt[logfile]", "eventlog[system]"):
        assert item_line(key, active_only) in lines
    # No line may come from a key without a handler.
    assert not [line for line in lines if "Unsupported item key." in line]
    # The built-in items end with system.hostname; the program's own follow.
    assert re.fullmatch(re.escape(item_line("system.hostname", "")) + r" \[s\|[^\]]+\]", lines[-5]), lines[-5]
    assert [line.split(" ")[0] for line in lines[-4:]] == ["agent.buffer[used]", "agent.logs", "agent.threads",
                                                            "agent.uptime"]
