"""The configuration file as the agent reads it: every message of the parser
and of the agent's own checks with its exit status, Include of files,
directories and patterns, and the host name that -t agent.hostname shows."""
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
VALID = "Server=127.0.0.1\nHostname=e2e-host\n"


def messages(agent, data):
    """Standard-error lines with their "<program> [<thread>]: " prefix checked
    and removed. An empty line is kept as ""."""
    assert data.endswith(agent.eol), data
    out = []
    for raw in data.split(agent.eol)[:-1]:
        line = raw.decode("utf-8", "surrogateescape")
        if line == "":
            out.append("")
            continue
        m = re.fullmatch(re.escape(agent.program) + r" \[\d+\]: (.*)", line, re.S)
        assert m, line
        out.append(m.group(1))
    return out


class Files:
    """A small tree under tmp_path, named as the agent under test names it."""

    def __init__(self, agent, root):
        self.agent = agent
        self.root = root
        self.sep = "\\" if agent.is_windows else "/"

    def write(self, name, content):
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content.encode("utf-8", "surrogateescape") if isinstance(content, str) else content)
        return path

    def name(self, relative=""):
        """The agent's name of a path under the tree ("" is the tree itself)."""
        return self.agent.path_for(self.root / relative) if relative else self.agent.path_for(self.root)


@pytest.fixture
def files(agent, tmp_path):
    return Files(agent, tmp_path)


def item_line(key, rest):
    pad = 45 - len(key) if 1 <= len(key) <= 44 else 0
    return key + " " * pad + rest


def hostname_of(agent, r):
    lines = agent.lines(r.stdout)
    assert len(lines) == 1, lines
    m = re.fullmatch(re.escape(item_line("agent.hostname", "")) + r" \[s\|(.*)\]", lines[0])
    assert m, lines[0]
    return m.group(1)


# Each case: the file's text (with {dir} for the tree and {sep} for the
# separator), the extra files of the tree, and the messages on standard error;
# {conf} is the agent's name of the main file. Every case exits with status 1
# before any item is printed.
PARSER_CASES = {
    "comment after a value": ("Timeout=3 # seconds\n", {}, ["wrong value of [Timeout] in config file [{conf}], line 1: \"3 # seconds\" is not a number from 1 to 30"]),
    "lower-case suffix": ("BufferSize=2k\n", {}, ["wrong value of [BufferSize] in config file [{conf}], line 1: \"2k\" is not a number from 2 to 65535"]),
    "port below the range": ("# ports\nListenPort=80\n", {}, ["wrong value of [ListenPort] in config file [{conf}], line 2: \"80\" is not a number from 1024 to 32767"]),
    "empty number": ("Timeout=\n", {}, ["wrong value of [Timeout] in config file [{conf}], line 1: \"\" is not a number from 1 to 30"]),
    "number over the range": ("BufferSize=64K\n", {}, ["wrong value of [BufferSize] in config file [{conf}], line 1: \"64K\" is not a number from 2 to 65535"]),
    "unknown name": ("# comment\n\n   hostname = x\n", {}, ["unknown parameter [hostname] in config file [{conf}], line 3"]),
    "byte-order mark": ("\ufeffHostname=x\n", {}, ["unknown parameter [\ufeffHostname] in config file [{conf}], line 1"]),
    "no equals sign": ("Hostname=x\n\tjust words \r\n", {},
                       ["invalid entry [just words] (not following \"parameter=value\" notation) in config file [{conf}], line 2"]),
    "invalid UTF-8": ("# \udcff is fine here\nHostname=a\udcffb\n", {},
                      ["non-UTF-8 character at line 2 (Hostname=a\udcffb) in config file [{conf}]"]),
    "long line in pieces": ("Hostname=" + "x" * 2038 + "Rest of the line\n", {},
                            ["invalid entry [Rest of the line] (not following \"parameter=value\" notation) in config file [{conf}], line 2"]),
    "missing include": ("Include={dir}{sep}missing.conf\n", {},
                        ["{dir}{sep}missing.conf: [2] No such file or directory"]),
    "pattern not last": ("Include={dir}{sep}*{sep}a.conf\n", {},
                         ["{dir}{sep}*{sep}a.conf: glob pattern should be the last component of the path"]),
    "relative pattern": ("Include=*.conf\n", {}, ["*.conf: path should be absolute"]),
    "pattern on a file": ("Include={dir}{sep}part.conf{sep}*\n", {"part.conf": "Hostname=x\n"},
                          ["{dir}{sep}part.conf{sep}*: base path is not a directory"]),
    "bad line in an included file": ("Hostname=x\nInclude={dir}{sep}d{sep}*.conf\n",
                                     {"d/bad.conf": "Timeout=1\nTimeout=31\n", "d/skipped.txt": "nonsense\n"},
                                     ["wrong value of [Timeout] in config file [{dir}{sep}d{sep}bad.conf], line 2: \"31\" is not a number from 1 to 30"]),
    "include of itself": ("Include={conf}\n", {}, ["Recursion detected! Skipped processing of '{conf}'."]),
}


# Cases that repeat a message of another case with a different rule behind
# it. The rules are the same code on both targets and kvrconf_test checks them
# under Wine, so the Windows agent (a Wine start each) runs only one of each.
REPEATED_MESSAGES = {"lower-case suffix", "port below the range", "empty number", "number over the range",
                     "byte-order mark", "long line in pieces"}


def skip_repeats_under_wine(agent, case, repeated):
    if agent.is_windows and case in repeated:
        pytest.skip("message already reached by another case; the rule is unit-tested under Wine")


@pytest.mark.parametrize("case", PARSER_CASES.keys())
def test_parser_messages(agent, files, case):
    check_parser_case(agent, files, case, ["-t", "agent.ping"])


@pytest.mark.parametrize("case", ["comment after a value", "missing include"])
def test_parser_messages_in_the_run_task(agent, files, case):
    check_parser_case(agent, files, case, [])


def check_parser_case(agent, files, case, args):
    skip_repeats_under_wine(agent, case, REPEATED_MESSAGES if args else set())
    text, extra, expected = PARSER_CASES[case]
    for name, content in extra.items():
        files.write(name, content)
    conf = files.write("agent.conf", "")
    fill = {"dir": files.name(), "sep": files.sep, "conf": agent.path_for(conf)}
    files.write("agent.conf", text.format(**fill))
    r = agent.run("-c", agent.path_for(conf), *args)
    assert r.returncode == 1
    assert r.stdout == b""
    assert messages(agent, r.stderr) == [m.format(**fill) for m in expected]


def test_include_chain_of_ten_files_is_read_and_eleven_is_refused(agent, files):
    def chain(n):
        for i in range(1, n):
            files.write(f"f{i}.conf", f"Include={files.name(f'f{i + 1}.conf')}\n")
        files.write(f"f{n}.conf", "Hostname=deep-end\n")

    chain(10)
    r = agent.run("-c", files.name("f1.conf"), "-t", "agent.hostname")
    assert r.returncode == 0, r.stderr
    assert hostname_of(agent, r) == "deep-end"

    chain(11)
    r = agent.run("-c", files.name("f1.conf"), "-t", "agent.hostname")
    assert r.returncode == 1
    assert messages(agent, r.stderr) == [f"Recursion detected! Skipped processing of '{files.name('f11.conf')}'."]


@pytest.mark.parametrize("include,expected", [
    ("{dir}{sep}conf.d{sep}*.conf", {"a", "b"}),
    ("{dir}{sep}conf.d{sep}A*", {"a"}),
    ("{dir}{sep}conf.d{sep}", {"a", "b", "txt"}),
    ("{dir}{sep}conf.d", {"a", "b", "txt"}),
    ("{dir}{sep}conf.d{sep}*.none", set()),
])
def test_include_directories_and_patterns(agent, files, include, expected):
    if agent.is_windows and include in ("{dir}{sep}conf.d", "{dir}{sep}conf.d{sep}*.none"):
        pytest.skip("splitting of the value is unit-tested under Wine")
    files.write("conf.d/a.conf", "UserParameter=from.a,echo a\n")
    files.write("conf.d/B.CONF", "UserParameter=from.b,echo b\n")
    files.write("conf.d/notes.txt", "UserParameter=from.txt,echo txt\n")
    # A subdirectory is skipped even when its name matches.
    files.write("conf.d/sub.conf/inner.conf", "this is not a parameter line\n")
    conf = files.write("agent.conf", VALID + "Include=" + include.format(dir=files.name(), sep=files.sep) + "\n")
    r = agent.run("-c", agent.path_for(conf), "-p")
    assert r.returncode == 0, r.stderr
    keys = {line.split(" ")[0] for line in agent.lines(r.stdout)}
    assert {k[len("from."):] for k in keys if k.startswith("from.")} == expected


def test_mandatory_value_in_an_include_and_last_value_wins(agent, files):
    files.write("part.conf", "Hostname=second\n")
    conf = files.write("agent.conf", f"Hostname=first\nInclude={files.name('part.conf')}\n")
    r = agent.run("-c", agent.path_for(conf), "-t", "agent.hostname")
    assert r.returncode == 0
    assert hostname_of(agent, r) == "second"


@pytest.mark.skipif(not shutil.which("setpriv"), reason="needs setpriv to drop root")
def test_directory_that_cannot_be_listed_is_reported(agent):
    if agent.is_windows:
        pytest.skip("Wine lists a directory whatever its mode; the Windows listing failure is covered by kvrconf_test")
    base = Path(tempfile.mkdtemp(prefix="kvr_e2e_"))
    try:
        os.chmod(base, 0o755)
        locked = base / "locked"
        locked.mkdir(mode=0o000)
        os.chmod(locked, 0o000)
        conf = base / "agent.conf"
        conf.write_text(f"Include={locked}/*.conf\n")
        os.chmod(conf, 0o644)
        # Root lists any directory: drop to nobody, with a copy of the program
        # where nobody can reach it whatever the checkout's modes are.
        program = base / agent.path.name
        shutil.copy2(agent.path, program)
        os.chmod(program, 0o755)
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
        r = subprocess.run(prefix + [str(program), "-c", str(conf), "-t", "agent.ping"], capture_output=True,
                           timeout=60, env=agent.env(), stdin=subprocess.DEVNULL)
        assert r.returncode == 1
        assert messages(agent, r.stderr) == [f"cannot list directory [{locked}] for Include: [13] Permission denied"]
    finally:
        os.chmod(base / "locked", 0o755)
        shutil.rmtree(base)


# The agent's own checks, reached in the run task (file required, validated).
AGENT_CASES = {
    "no Server with listeners": ("Hostname=h\n", ["StartAgents is not 0, parameter Server must be defined"]),
    "ServerActive repeated": (VALID + "ServerActive=192.0.2.1, 192.0.2.2:10052 ,192.0.2.1\n",
                              ["error parsing a \"ServerActive\" option: address \"192.0.2.1\" specified more than once"]),
    "ServerActive with the default port twice": (VALID + "ServerActive=192.0.2.1:10051,192.0.2.1\n",
                                                 ["error parsing a \"ServerActive\" option: address \"192.0.2.1\" "
                                                  "specified more than once"]),
    "ServerActive invalid": (VALID + "ServerActive=[::1\n",
                             ["error parsing a \"ServerActive\" option: address \"[::1\" is invalid"]),
    "no host name from the item": ("Server=127.0.0.1\nHostnameItem=agent.pingx\n",
                                   ["Warning: failed to get system hostname from [agent.pingx])",
                                    "ERROR: \"Hostname\" configuration parameter is not defined"]),
    "host name too long": ("Server=127.0.0.1\nHostname=" + "h" * 129 + "\n",
                           ["ERROR: invalid \"Hostname\" configuration parameter: '" + "h" * 129
                            + "': name is too long (max 128 characters)"]),
    "host name with a bad character": ("Server=127.0.0.1\nHostname=a/b\n",
                                       ["ERROR: invalid \"Hostname\" configuration parameter: 'a/b': "
                                        "name contains invalid character '/'"]),
    "metadata too long": (VALID + "HostMetadata=" + "\u00e9" * 256 + "\n",
                          ["ERROR: the value of \"HostMetadata\" configuration parameter cannot be longer than 255 characters"]),
    "nothing enabled": ("Hostname=h\nStartAgents=0\n", ["ERROR: either active or passive checks must be enabled"]),
    "empty SourceIP": ("Hostname=h\nStartAgents=0\nServerActive=127.0.0.1\nSourceIP=\n",
                       ["ERROR: invalid \"SourceIP\" configuration parameter: ''"]),
    "both host name settings": (VALID + "HostnameItem=system.hostname\nSourceIP=localhost\n",
                                ["Warning: both Hostname and HostnameItem defined, using [e2e-host]",
                                 "ERROR: invalid \"SourceIP\" configuration parameter: 'localhost'"]),
    "both metadata settings": (VALID + "HostMetadata=m\nHostMetadataItem=agent.version\nSourceIP=1.2.3\n",
                               ["Warning: both HostMetadata and HostMetadataItem defined, using [m]",
                                "ERROR: invalid \"SourceIP\" configuration parameter: '1.2.3'"]),
}


@pytest.mark.parametrize("case", AGENT_CASES.keys())
def test_agent_checks(agent, files, case):
    skip_repeats_under_wine(agent, case, {"ServerActive with the default port twice", "host name with a bad character"})
    text, expected = AGENT_CASES[case]
    log = files.root / "agent.log"
    conf = files.write("agent.conf", f"LogFile={agent.path_for(log)}\n" + text)
    r = agent.run("-c", agent.path_for(conf))
    assert r.returncode == 1
    assert r.stdout == b""
    assert messages(agent, r.stderr) == expected
    # Refused before the agent starts: no log file is begun.
    assert not log.exists()


def test_missing_file_is_an_error_only_where_required(agent, files):
    missing = agent.path_for(files.root / "none.conf")
    text = f"cannot open config file [{missing}]: [2] No such file or directory"
    for args in (["-c", missing], ["-m", "-i", "-c", missing]):
        r = agent.run(*args)
        assert r.returncode == 1, args
        assert messages(agent, r.stderr) == [text], args
    # -t and -p go on with the defaults, but a -c that names nothing is told.
    r = agent.run("-c", missing, "-t", "agent.ping")
    assert r.returncode == 0
    assert agent.lines(r.stdout) == [item_line("agent.ping", " [u|1]")]
    assert messages(agent, r.stderr) == [text + ": the defaults apply"]
    # (Other items of -p may have their say on standard error too.)
    r = agent.run("-c", missing, "-p")
    assert r.returncode == 0
    assert item_line("agent.ping", " [u|1]") in agent.lines(r.stdout)
    assert (text + ": the defaults apply").encode() + agent.eol in r.stderr


def test_checks_of_the_run_task_do_not_apply_to_print(agent, files):
    conf = files.write("agent.conf", "Hostname=h\nSourceIP=\nStartAgents=0\n")
    r = agent.run("-c", agent.path_for(conf), "-t", "agent.hostname")
    assert r.returncode == 0
    assert hostname_of(agent, r) == "h"
    assert r.stderr == b""


def test_configured_host_name(agent, files):
    conf = files.write("agent.conf", "Hostname = my host_1.example \n")
    r = agent.run("-c", agent.path_for(conf), "-t", "agent.hostname")
    assert r.returncode == 0
    assert hostname_of(agent, r) == "my host_1.example"


def test_derived_host_name_is_the_computer_name(agent, files):
    empty = agent.path_for(files.write("empty.conf", ""))
    r = agent.run("-c", empty, "-t", "agent.hostname")
    assert r.returncode == 0
    assert r.stderr == b""
    derived = hostname_of(agent, r)
    r = agent.run("-t", "system.hostname", "-c", empty)
    assert agent.lines(r.stdout) == [item_line("system.hostname", f" [s|{derived}]")]
    host = os.uname().nodename
    if agent.is_windows:
        # The NetBIOS name: the host's first label, upper case, at most 15 characters.
        assert derived == host.split(".")[0].upper()[:15]
    else:
        assert derived == host


def test_host_name_from_an_item_is_cut_to_128_bytes(agent, files):
    conf = files.write("agent.conf", "HostnameItem=system.run[echo " + "a" * 100 + "b" * 100 + "]\n")
    r = agent.run("-c", agent.path_for(conf), "-t", "agent.hostname")
    assert r.returncode == 0
    name = "a" * 100 + "b" * 28
    assert hostname_of(agent, r) == name
    assert messages(agent, r.stderr) == [f"Warning: hostname truncated to [{name}])"]


@pytest.mark.parametrize("key,rest", [
    ("system.hostname[host]", None),
    ("system.hostname[netbios]", None),
    ("system.hostname[]", None),
    ("system.hostname[dns]", " [m|KVR_NOTSUPPORTED] [Invalid first parameter.]"),
    ("system.hostname[host,x]", " [m|KVR_NOTSUPPORTED] [Too many parameters.]"),
])
def test_system_hostname_parameters(agent, files, key, rest):
    if agent.is_windows and key in ("system.hostname[netbios]", "system.hostname[host,x]"):
        pytest.skip("parameter rules are the same code on both targets")
    r = agent.run("-c", agent.path_for(files.root / "none.conf"), "-t", key)
    assert r.returncode == 0
    lines = agent.lines(r.stdout)
    if rest is None:
        assert re.fullmatch(re.escape(item_line(key, "")) + r" \[s\|[^\]]+\]", lines[0]), lines
    else:
        assert lines == [item_line(key, rest)]


def test_shipped_configurations(agent):
    for name, host in (("local.conf", "kelvor-local"), ("kelvor_agentd.conf", None)):
        r = agent.run("-c", agent.path_for(ROOT / "conf" / name), "-t", "agent.hostname")
        assert r.returncode == 0, (name, r.stderr)
        assert r.stderr == b"", name
        if host:
            assert hostname_of(agent, r) == host
