"""--check-config: a configuration file checked as a start checks it, with
every problem told by file and line, nothing started and nothing sent."""
import socket

import pytest

from agentproc import free_port

VALID = "Server=127.0.0.1\nHostname=e2e-host\n"

# Each case: the main file (with {dir} for the tree and {sep} for the
# separator), the extra files of the tree, and the lines on standard error;
# {conf} is the agent's name of the main file. No lines: the file is valid.
CASES = {
    "valid": (VALID + "Timeout=30\nUserParameter=u[*],echo $1\nAlias=a:u[x]\n", {}, []),
    "valid with includes": (VALID + "Include={dir}{sep}d{sep}*.conf\n", {"d/a.conf": "Timeout=5\n", "d/x.txt": "bad\n"},
                            []),
    "every parser problem": (VALID + "Timeout=99\nhostname=x\njust words\nInclude={dir}{sep}nodir{sep}*.conf\n"
                             "Include={dir}{sep}d{sep}*.conf\nBufferSize=2k\n",
                             {"d/bad.conf": "Timeout=1\nListenPort=80\n"},
                             ['{conf}:3: wrong value of [Timeout]: "99" is not a number from 1 to 30',
                              "{conf}:4: unknown parameter [hostname]",
                              '{conf}:5: invalid entry [just words] (not following "parameter=value" notation)',
                              "{conf}:6: {dir}{sep}nodir: [2] No such file or directory",
                              '{dir}{sep}d{sep}bad.conf:2: wrong value of [ListenPort]: "80" is not a number '
                              "from 1024 to 32767",
                              '{conf}:8: wrong value of [BufferSize]: "2k" is not a number from 2 to 65535']),
    "start checks": ("Hostname=a/b\nServerActive=192.0.2.1,192.0.2.1\nUserParameter=broken\n", {},
                     ["StartAgents is not 0, parameter Server must be defined",
                      'error parsing a "ServerActive" option: address "192.0.2.1" specified more than once',
                      "invalid \"Hostname\" configuration parameter: 'a/b': name contains invalid character '/'",
                      'cannot add user parameter "broken": not comma-separated']),
    "alias": (VALID + "Alias=a:agent.ping\nAlias=a:agent.version\n", {}, ['failed to add Alias "a": duplicate name']),
    "TLS": (VALID + "TLSConnect=psk\n", {},
            ['"TLSPSKIdentity" and "TLSPSKFile" must both be set when "TLSConnect" or "TLSAccept" uses psk']),
    "TLS key file": (VALID + "TLSAccept=psk\nTLSPSKIdentity=id\nTLSPSKFile={dir}{sep}none.psk\n", {}, None),
}


@pytest.mark.parametrize("case", CASES.keys())
def test_check_config(agent, tmp_path, case):
    text, extra, expected = CASES[case]
    sep = "\\" if agent.is_windows else "/"
    for name, content in extra.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(content)
    conf = tmp_path / "agent.conf"
    fill = {"dir": agent.path_for(tmp_path), "sep": sep, "conf": agent.path_for(conf)}
    conf.write_text(text.format(**fill))
    r = agent.run("--check-config", "-c", agent.path_for(conf))
    if expected == []:
        assert r.returncode == 0, r.stderr
        assert agent.lines(r.stdout) == [f"configuration file [{fill['conf']}] is valid"]
        assert r.stderr == b""
        return
    assert r.returncode == 1
    assert r.stdout == b""
    lines = agent.lines(r.stderr)
    if expected is None:  # the TLS layer's own message about the key file
        assert len(lines) == 1 and "none.psk" in lines[0], lines
    else:
        assert lines == [e.format(**fill) for e in expected]


def test_missing_file_and_default_path(agent, tmp_path):
    missing = agent.path_for(tmp_path / "none.conf")
    r = agent.run("--check-config", "-c", missing)
    assert r.returncode == 1
    assert agent.lines(r.stderr) == [f"cannot open config file [{missing}]: [2] No such file or directory"]


def test_nothing_is_started_or_sent(agent, tmp_path):
    # A listener of ours stands where the active server and the listening port
    # are: the check must neither connect to it nor bind the agent's port.
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(4)
        server.settimeout(0.5)
        port = free_port()
        log = tmp_path / "agent.log"
        conf = tmp_path / "agent.conf"
        conf.write_text(VALID + f"ServerActive=127.0.0.1:{server.getsockname()[1]}\nListenIP=127.0.0.1\n"
                        f"ListenPort={port}\nLogFile={agent.path_for(log)}\n")
        r = agent.run("--check-config", "-c", agent.path_for(conf))
        assert r.returncode == 0, r.stderr
        with pytest.raises(socket.timeout):
            server.accept()
    assert not log.exists()
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", port))  # free: nobody listened there
