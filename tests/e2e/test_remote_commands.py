"""LogRemoteCommands names what system.run really starts, and nothing else."""
import pytest

from test_cli import item_line, stderr_messages


@pytest.mark.parametrize("mode,rest,runs", [
    ("", " [t|ran]", True),
    (",wait", " [t|ran]", True),
    (",bogus", " [m|KVR_NOTSUPPORTED] [Invalid second parameter.]", False),
])
def test_logged_command_is_the_one_started(agent, tmp_path, mode, rest, runs):
    conf = tmp_path / "agent.conf"
    conf.write_text("Hostname=e2e-host\nEnableRemoteCommands=1\nLogRemoteCommands=1\n")
    key = f"system.run[echo ran{mode}]"
    # Without a log file the test mode logs to standard error, warnings included.
    r = agent.run("-c", agent.path_for(conf), "-t", key)
    assert r.returncode == 0, r.stderr
    assert agent.lines(r.stdout) == [item_line(key, rest)]
    logged = [m for m in stderr_messages(agent, r.stderr) if "Executing command" in m]
    assert logged == (["Warning: Executing command 'echo ran'"] if runs else [])
