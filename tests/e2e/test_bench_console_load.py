"""The live-feed console load client of the mock benchmark (bench/mock/console_load)
against a stand-in feed on python websockets: consoles connect, read and discard records,
report what they saw, and a refused feed is told apart from a failure."""
import os
import pathlib
import re
import signal
import subprocess
import time

import pytest

from conftest import Peer

ROOT = pathlib.Path(__file__).resolve().parents[2]
PY = "/usr/bin/python3"
STANDIN = str(ROOT / "tests" / "e2e" / "peers" / "feed_standin_server.py")


def console_load():
    candidates = []
    if os.environ.get("KESTROVE_BIN"):
        candidates.append(pathlib.Path(os.environ["KESTROVE_BIN"]).parent / "console_load")
    candidates += [ROOT / "build" / "console_load", ROOT / "build" / "bench" / "mock" / "console_load"]
    for c in candidates:
        if c.is_file() and os.access(c, os.X_OK):
            return str(c)
    pytest.fail("console_load not built (looked at %s)" % ", ".join(map(str, candidates)))


@pytest.fixture
def standin():
    started = []

    def start(*flags):
        p = Peer([PY, STANDIN, *flags])
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


def stats(out):
    line = [l for l in out.splitlines() if l.startswith("connected=")][-1]
    return {k: float(v) for k, v in re.findall(r"(\w+)=([0-9.]+)", line)}


def wait_count(path, want):
    deadline = time.time() + 10
    while time.time() < deadline and (not path.exists() or path.read_text() != want):
        time.sleep(0.05)
    assert path.read_text() == want


def feed_url(p):
    return "ws://127.0.0.1:%d/mock/ws" % p.port


def test_consoles_connect_and_read_until_time_is_up(standin, tmp_path):
    p = standin()
    ready = tmp_path / "ready"
    r = subprocess.run([console_load(), feed_url(p), "--conns", "300", "--seconds", "2", "--ready-file", str(ready)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "READY connected=300 failed=0" in r.stdout
    assert ready.read_text().strip() == "READY connected=300 failed=0"
    s = stats(r.stdout)
    assert (s["connected"], s["failed"], s["dropped"], s["status"]) == (300, 0, 0, 0)
    # Every console received records the whole time: at least a few per console.
    assert s["messages"] >= 300 * 5, r.stdout
    assert s["bytes"] > s["messages"] * 40
    assert 1.5 <= s["seconds"] <= 4
    assert s["client_cpu_us"] > 0


def test_refused_feed_is_reported_with_its_status(standin):
    p = standin("--refuse", "501")
    r = subprocess.run([console_load(), feed_url(p), "--conns", "20", "--seconds", "30"],
                       capture_output=True, text=True, timeout=60)
    # It ends at once rather than waiting out the time, and says why.
    assert r.returncode == 3, r.stdout + r.stderr
    s = stats(r.stdout)
    assert (s["connected"], s["failed"], s["status"]) == (0, 20, 501)


def test_consoles_closed_by_the_server_count_as_dropped(standin):
    p = standin("--close-after", "3")
    r = subprocess.run([console_load(), feed_url(p), "--conns", "40", "--seconds", "2"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1, r.stdout + r.stderr
    s = stats(r.stdout)
    assert (s["connected"], s["dropped"]) == (40, 40)
    assert s["messages"] == 40 * 3


def test_nothing_listening_is_a_failure_without_status(tmp_path):
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    r = subprocess.run([console_load(), "ws://127.0.0.1:%d/mock/ws" % port, "--conns", "5", "--seconds", "1"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1, r.stdout + r.stderr
    st = stats(r.stdout)
    assert (st["connected"], st["failed"], st["status"]) == (0, 5, 0)


def test_sigterm_ends_the_run_and_closes_every_console(standin, tmp_path):
    count = tmp_path / "clients"
    p = standin("--count-file", str(count))
    proc = subprocess.Popen([console_load(), feed_url(p), "--conns", "100", "--seconds", "3600"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline().startswith("READY connected=100 failed=0")
    wait_count(count, "100")
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, out + err
    s = stats(out)
    assert (s["connected"], s["dropped"]) == (100, 0)
    # The stand-in sees every console go.
    wait_count(count, "0")
