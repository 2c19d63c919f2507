"""The WebSocket layer against real peers: python websockets and node ws as servers for
our dialer and as clients of our upgrade, with and without permessage-deflate; and the
frame reader's fuzz target."""
import asyncio
import os
import pathlib
import random
import subprocess

import pytest
import websockets

from conftest import Peer

ROOT = pathlib.Path(__file__).resolve().parents[2]
PEERS = ROOT / "tests" / "e2e" / "peers"
PY = "/usr/bin/python3"


def ws_tool():
    """The test program built with the project (bench/ws/ws_tool)."""
    candidates = []
    if os.environ.get("KESTROVE_WS_TOOL"):
        candidates.append(pathlib.Path(os.environ["KESTROVE_WS_TOOL"]))
    if os.environ.get("KESTROVE_BIN"):
        candidates.append(pathlib.Path(os.environ["KESTROVE_BIN"]).parent / "ws_tool")
    candidates += [ROOT / "build" / "ws_tool", ROOT / "build" / "bench" / "ws" / "ws_tool"]
    for c in candidates:
        if c.is_file() and os.access(c, os.X_OK):
            return str(c)
    pytest.fail("ws_tool not built (looked at %s)" % ", ".join(map(str, candidates)))


@pytest.fixture
def peer():
    started = []

    def start(argv, cwd=None):
        p = Peer(argv, cwd)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


def run_script(argv, cwd=None):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=120, cwd=cwd)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    assert "0 failures" in out and "FAIL" not in out, out
    return out


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "deflate"])
@pytest.mark.parametrize("server", ["python", "node"])
def test_dial_against_real_servers(peer, server, compress):
    flag = ["--compress"] if compress else []
    if server == "python":
        p = peer([PY, str(PEERS / "ws_py_echo_server.py")] + flag)
    else:
        p = peer(["node", str(PEERS / "ws_node_echo_server.js")] + flag)
    out = run_script([ws_tool(), "client", p.url] + flag)
    assert "ok large binary (5242880 bytes)" in out
    assert "ok compression negotiated: %d" % int(compress) in out


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "deflate"])
def test_node_client_against_upgrade(peer, compress):
    flag = ["--compress"] if compress else []
    p = peer([ws_tool(), "serve"] + flag)
    out = run_script(["node", str(PEERS / "ws_node_client.js"), p.url] + flag)
    assert "ok server close 4003" in out
    assert "ok client close answered with 4004" in out


async def python_client_exchange(url, compress):
    compression = "deflate" if compress else None
    async with websockets.connect(url, compression=compression, max_size=None) as ws:
        extensions = [e.name for e in ws.extensions]
        assert ("permessage-deflate" in extensions) == compress
        rng = random.Random(5)
        large = bytes(rng.randrange(97, 113) for _ in range(4 << 20))
        for msg in ["hello, 世界", b"\x00\x01\xff", "", b"", large, "x" * 70000]:
            await ws.send(msg)
            got = await ws.recv()
            assert type(got) is type(msg) and got == msg
        # A fragmented message: an iterable is sent as one message over several frames.
        await ws.send(["part-%d|" % i * 500 for i in range(4)])
        assert await ws.recv() == "".join("part-%d|" % i * 500 for i in range(4))
        pong = await ws.ping(b"are-you-there")
        await asyncio.wait_for(pong, 5)
        # The server closes with a code and a reason.
        await ws.send("close-me:4005:server says bye")
        with pytest.raises(websockets.ConnectionClosed):
            await ws.recv()
        assert ws.close_code == 4005
        assert ws.close_reason == "server says bye"
    # We close with a code; the server answers with the same code.
    async with websockets.connect(url, compression=compression) as ws:
        await ws.close(4006, "client says bye")
        assert ws.close_code == 4006


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "deflate"])
def test_python_client_against_upgrade(peer, compress):
    p = peer([ws_tool(), "serve"] + (["--compress"] if compress else []))
    asyncio.run(python_client_exchange(p.url, compress))


def test_upgrade_refuses_a_plain_request(peer):
    import requests

    p = peer([ws_tool(), "serve"])
    r = requests.get("http://127.0.0.1:%d/echo" % p.port, timeout=5)
    assert r.status_code == 400
    assert r.text == "Bad Request\n"
    assert r.headers["Sec-Websocket-Version"] == "13"


def test_frame_reader_fuzz_target():
    # A short run proves the target builds and survives its seeds and their neighbours;
    # long sessions are run by hand: FUZZ_SECONDS=3600 fuzz/ws_frame/run
    env = dict(os.environ, FUZZ_SECONDS=os.environ.get("FUZZ_SECONDS", "5"))
    r = subprocess.run([str(ROOT / "fuzz" / "ws_frame" / "run")], capture_output=True, text=True, timeout=900, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Done" in r.stdout + r.stderr, r.stdout + r.stderr
