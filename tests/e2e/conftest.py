"""Black-box fixtures: every test that takes `agent` runs once per built binary
(the Linux agent, the sanitizer build, the Windows agent under Wine)."""
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


class Agent:
    def __init__(self, name, path):
        self.name = name
        self.path = Path(path)
        if not self.path.is_absolute():
            self.path = ROOT / self.path
        self.is_windows = self.path.suffix == ".exe"
        # The C run time of the Windows agent writes text mode: CR LF line ends.
        self.eol = b"\r\n" if self.is_windows else b"\n"
        self.program = self.path.name

    def command(self, args):
        prefix = ["wine"] if self.is_windows else []
        return prefix + [str(self.path)] + [str(a) for a in args]

    def env(self):
        env = dict(os.environ)
        if self.is_windows:
            env.setdefault("WINEPREFIX", str(ROOT / "build/windows/wineprefix"))
            env["WINEDEBUG"] = "-all"
        return env

    def path_for(self, host_path):
        """How the agent names a file of this machine (Wine maps / to Z:)."""
        p = str(Path(host_path).resolve())
        return "Z:" + p.replace("/", "\\") if self.is_windows else p

    def run(self, *args, timeout=60, **kw):
        return subprocess.run(self.command(args), capture_output=True, timeout=timeout,
                              env=self.env(), stdin=subprocess.DEVNULL, **kw)

    def lines(self, data):
        """Splits output into lines, requiring the platform's line end on each."""
        assert data.endswith(self.eol) or data == b"", data
        parts = data.split(self.eol)
        return [p.decode() for p in parts[:-1]]

    def __repr__(self):
        return self.name


def pytest_addoption(parser):
    parser.addoption("--agent", action="append", default=[],
                     help="NAME=PATH of an agent binary to test (repeatable)")


def _agents(config):
    agents = []
    for given in config.getoption("--agent"):
        name, _, path = given.partition("=")
        agents.append(Agent(name, path))
    if not agents:
        agents.append(Agent("linux", "build/linux/src/kelvor_agent/kelvor_agentd"))
    return agents


def pytest_generate_tests(metafunc):
    if "agent" in metafunc.fixturenames:
        agents = _agents(metafunc.config)
        metafunc.parametrize("agent", agents, ids=[a.name for a in agents])
