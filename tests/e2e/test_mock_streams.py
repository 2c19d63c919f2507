"""Scripted SSE streams and WebSocket conversations of the mock server, against a real
`kestrove lumbra` with a mock configuration: python websockets for the scripts, curl and
requests for the event streams."""
import asyncio
import socket
import subprocess
import time

import pytest
import requests
import websockets

from conftest import free_port, stopped_after, wait_until
from test_mock_server import Mock, listen


@pytest.fixture
def mock(kestrove, workdir):
    def make(sse=None, websockets=None):
        port = free_port()
        cfg = {"listen": listen(port)}
        if sse is not None:
            cfg["sse"] = sse
        if websockets is not None:
            cfg["websockets"] = websockets
        return Mock(kestrove, workdir, cfg, mock_port=port)

    yield from stopped_after(make)


def ws_url(m, path):
    return f"ws://127.0.0.1:{m.port}{path}"


def connect(url, **kw):
    kw.setdefault("ping_interval", None)
    kw.setdefault("open_timeout", 10)
    kw.setdefault("close_timeout", 5)
    return websockets.connect(url, **kw)


async def ending(ws, timeout=10):
    """The messages still arriving, then how the connection ended: (messages, code, reason);
    code 1006 means the TCP connection closed without a close frame."""
    got = []
    try:
        while True:
            got.append(await asyncio.wait_for(ws.recv(), timeout))
    except websockets.ConnectionClosed as e:
        return got, e.code, e.reason


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


# ---- SSE ------------------------------------------------------------------------------------

def test_two_events_exact_bytes_and_end(mock):
    m = mock(sse=[{"path": "/events", "events": [
        {"id": "1", "event": "tick", "retry": 3000, "data": "a"}, {"data": "b"}]}])
    r = subprocess.run(["curl", "-sS", "-N", "-D", "-", "--max-time", "10", m.url("/events")], capture_output=True)
    assert r.returncode == 0, r.stderr  # the stream ended by itself
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ")
    headers = {k.lower(): v for k, _, v in (l.partition(": ") for l in head.decode().split("\r\n")[1:])}
    assert headers["content-type"] == "text/event-stream"
    assert headers["cache-control"] == "no-cache"
    assert body == b"id: 1\nevent: tick\nretry: 3000\ndata: a\n\ndata: b\n\n"
    # The connection stays usable for a further request.
    with requests.Session() as s:
        for _ in range(2):
            assert s.get(m.url("/events"), timeout=10).content.endswith(b"data: b\n\n")


def test_post_entry_matches_on_body_and_placeholders(mock):
    m = mock(sse=[
        {"path": "/feed/{room}", "method": "POST", "match": {"body": {"user": "^alice$"}},
         "headers": {"X-Room": "{{param.room}}", "Cache-Control": "no-store"}, "status": 201,
         "cookies": [{"name": "seen", "value": "{{body.user}}", "path": "/feed", "same_site": " Strict "}],
         "events": [{"data": "hi {{body.user}} in {{param.room}}"}]},
        {"path": "/q", "events": [{"data": "{{query.name}}"}, {"data": "{{@int:query.n}}"},
                                   {"data": "n={{@int:query.n}} {{header.User-Agent}}"}]},
    ])
    r = requests.post(m.url("/feed/lobby"), json={"user": "alice"}, timeout=10)
    assert r.status_code == 201
    assert r.text == "data: hi alice in lobby\n\n"
    assert r.headers["Content-Type"] == "text/event-stream"
    assert r.headers["Cache-Control"] == "no-store"  # a configured header replaces the default
    assert r.headers["X-Room"] == "lobby"
    assert r.headers["Set-Cookie"] == "seen=alice; Path=/feed; SameSite=Strict"
    r = requests.post(m.url("/feed/lobby"), json={"user": "bob"}, timeout=10)
    assert (r.status_code, r.text) == (404, "")
    r = requests.post(m.url("/feed/lobby"), data="user=alice", timeout=10)
    assert (r.status_code, r.text) == (404, "")
    r = requests.get(m.url("/feed/lobby"), timeout=10)
    assert (r.status_code, r.text) == (405, "")
    r = requests.get(m.url("/q"), params={"name": "bob", "n": "42"}, headers={"User-Agent": "probe"}, timeout=10)
    assert r.text == "data: bob\n\ndata: 42\n\ndata: n=42 probe\n\n"
    r = requests.get(m.url("/q"), params={"name": "x y", "n": "007"}, timeout=10)
    assert r.text.startswith("data: x y\n\ndata: 7\n\n")


def server_side_open(port, client_port):
    """Whether the server still holds its end of the connection from client_port."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            local, remote, state = parts[1], parts[2], parts[3]
            if int(local.split(":")[1], 16) == port and int(remote.split(":")[1], 16) == client_port:
                if state in ("01", "08"):  # established, or the client's end closed
                    return True
    return False


def open_loop(m):
    """Opens the repeating stream on a raw socket and reads until it went round once."""
    s = socket.create_connection(("127.0.0.1", m.port), timeout=10)
    s.sendall(b"GET /loop HTTP/1.1\r\nHost: x\r\n\r\n")
    got = b""
    while got.count(b"data: ") < 3:  # around the list and back to its start
        chunk = s.recv(4096)
        assert chunk, got
        got += chunk
    text = got.split(b"\r\n\r\n", 1)[1]
    assert b"event: tick\ndata: one\n\n" in text and b"data: two\n\n" in text
    assert text.index(b"data: one") < text.index(b"data: two")
    return s


LOOP = [{"path": "/loop", "repeat": True, "events": [
    {"event": "tick", "data": "one", "delay_ms": 1000}, {"data": "two", "delay_ms": 1000}]}]


def test_repeat_streams_until_the_client_closes(mock):
    m = mock(sse=LOOP)
    s = open_loop(m)
    client_port = s.getsockname()[1]
    assert server_side_open(m.port, client_port)
    s.close()
    # Noticed within about a second; the server lets its end of the connection go.
    assert wait_until(lambda: not server_side_open(m.port, client_port), 5)
    assert m.wb.proc.running()


def test_repeat_stream_ends_its_answer_when_the_client_stops_sending(mock):
    # A client that half-closes still reads: the stream stops at once and the answer ends
    # properly (last chunk) before the connection closes.
    m = mock(sse=LOOP)
    s = open_loop(m)
    s.shutdown(socket.SHUT_WR)
    rest = b""
    start = time.monotonic()
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        rest += chunk
    s.close()
    assert rest.endswith(b"0\r\n\r\n"), rest
    assert time.monotonic() - start < 5


def test_repeat_without_events_ends_at_once(mock):
    m = mock(sse=[{"path": "/none", "repeat": True, "status": 202, "headers": {"X-A": "1"}},
                  {"path": "/fast", "method": "ANY", "repeat": True, "events": [{"data": "x"}]}])
    # A HEAD answer carries no body, so a repeating stream has nothing to deliver either.
    r = requests.head(m.url("/fast"), timeout=10)
    assert (r.status_code, r.headers["Content-Type"]) == (200, "text/event-stream")
    start = time.monotonic()
    r = requests.get(m.url("/none"), timeout=10)
    assert (r.status_code, r.text, r.headers["X-A"]) == (202, "", "1")
    assert time.monotonic() - start < 5
    # No stream is left spinning behind the answer.
    with open(f"/proc/{m.wb.proc.pid}/stat") as f:
        before = sum(int(x) for x in f.read().rsplit(")", 1)[1].split()[11:13])
    time.sleep(0.5)
    with open(f"/proc/{m.wb.proc.pid}/stat") as f:
        after = sum(int(x) for x in f.read().rsplit(")", 1)[1].split()[11:13])
    assert after - before < 25, "busy after the answer"  # clock ticks of 10 ms in half a second


# ---- WebSocket scripts -----------------------------------------------------------------------

def test_send_steps_fill_placeholders_and_close_with_1000(mock):
    m = mock(websockets=[{"path": "/ws/{id}", "script": [
        {"send": "hello {{param.id}} {{id}} {{query.q}} {{header.X-Who}}"},
        {"send": {"type": "welcome", "n": "{{@int:param.id}}", "tags": ["<{{id}}>"], "ok": True}},
        {"send": 12.5},
        {"delay_ms": 50.9, "send": None},
        {"close": True},
        {"send": "never"},
    ]}])

    async def go():
        async with connect(ws_url(m, "/ws/7?q=x"), extra_headers={"X-Who": "me"}) as ws:
            return await ending(ws)

    got, code, reason = run(go())
    assert got == ["hello 7 7 x me", '{"n":7,"ok":true,"tags":["\\u003c7\\u003e"],"type":"welcome"}', "12.5", "null"]
    assert (code, reason) == (1000, "mock closed")


def test_script_end_without_close_drops_the_connection(mock):
    m = mock(websockets=[{"path": "/bye", "script": [{"send": "only"}]}])

    async def go():
        async with connect(ws_url(m, "/bye")) as ws:
            return await ending(ws)

    assert run(go()) == (["only"], 1006, "")


@pytest.mark.parametrize("reply,want", [
    ("ping", ["pong"]),
    ("ping\n", ['{"error":"match failed"}']),
    (None, ['{"error":"await timeout or read error"}']),
])
def test_await_pattern_with_timeout(mock, reply, want):
    m = mock(websockets=[{"path": "/p", "script": [
        {"await": "^ping$", "timeout_ms": 500}, {"send": "pong"}, {"delay_ms": 100}]}])

    async def go():
        async with connect(ws_url(m, "/p")) as ws:
            if reply is not None:
                await ws.send(reply)
            start = time.monotonic()
            res = await ending(ws)
            return res, time.monotonic() - start

    (got, code, _), took = run(go())
    assert (got, code) == (want, 1006)
    if reply is None:
        assert took >= 0.4  # the silent client was given its half second


@pytest.mark.parametrize("message,want", [
    ('{"action":"join","x":1}', "joined"),
    ('{"action":"leave"}', '{"error":"match failed"}'),
    ("join", '{"error":"match failed"}'),
    (b'{"action":"join"}', "joined"),  # a binary message is checked the same way
])
def test_await_object_members(mock, message, want):
    m = mock(websockets=[{"path": "/o", "script": [
        {"await": {"action": "join"}}, {"send": "joined"}, {"close": True}]}])

    async def go():
        async with connect(ws_url(m, "/o")) as ws:
            await ws.send(message)
            return await ending(ws)

    got, code, reason = run(go())
    assert got == [want]
    assert code == (1000 if want == "joined" else 1006)


def test_await_answers_pings_and_nonboolean_close_is_no_action(mock):
    m = mock(websockets=[{"path": "/c", "script": [
        {"await": "go"}, {"close": False}, {"close": "yes"}, {"close": 1}, {"send": "still here"},
        {"await": {"n": 3}, "timeout_ms": 5000}, {"send": "done"}]}])

    async def go():
        async with connect(ws_url(m, "/c")) as ws:
            pong = await ws.ping(b"p1")
            await asyncio.wait_for(pong, 5)  # answered while the script waits to read
            await ws.send("let's go")
            first = await asyncio.wait_for(ws.recv(), 5)
            await ws.send('{"n":3.0}')
            return first, await ending(ws)

    first, (got, code, _) = run(go())
    assert first == "still here"
    assert (got, code) == (["done"], 1006)


def test_subprotocol_match_and_refused_handshakes(mock):
    m = mock(websockets=[
        {"path": "/sub", "script": [{"send": "hi"}, {"close": True}]},
        {"path": "/guarded", "match": {"headers": {"X-Token": "^abc$"}, "query": {"v": "2"},
                                        "body": {"never": "checked"}},
         "script": [{"send": "in"}]},
    ])

    async def go(path, **kw):
        async with connect(ws_url(m, path), **kw) as ws:
            return ws.subprotocol, (await ending(ws))[0]

    assert run(go("/sub", subprotocols=["chat.v2", "chat.v1"])) == ("chat.v2", ["hi"])
    assert run(go("/sub")) == (None, ["hi"])
    assert run(go("/guarded?v=2", extra_headers={"X-Token": "abc"})) == (None, ["in"])
    for path, headers in [("/guarded?v=2", {"X-Token": "abcd"}), ("/guarded?v=3", {"X-Token": "abc"}),
                          ("/guarded", {})]:
        with pytest.raises(websockets.InvalidStatusCode) as e:
            run(go(path, extra_headers=headers))
        assert e.value.status_code == 404, path
    # The refusal is a plain 404 with an empty body and no handshake.
    r = requests.get(m.url("/guarded?v=3"), headers={
        "Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "X-Token": "abc"}, timeout=10)
    assert (r.status_code, r.text) == (404, "")
    assert "Sec-WebSocket-Accept" not in r.headers
    # Only GET reaches a WebSocket entry.
    assert requests.post(m.url("/sub"), timeout=10).status_code == 405


def test_plain_get_is_refused_and_logged(mock):
    m = mock(websockets=[{"path": "/ws", "script": [{"send": "x"}]}])
    r = requests.get(m.url("/ws"), timeout=10)
    assert 400 <= r.status_code < 500
    err = m.wait_stderr("ws upgrade fail")
    line = [l for l in err.splitlines() if "ws upgrade fail" in l][0]
    assert " ERROR ws upgrade fail error=" in line
    # The listener goes on serving.
    assert run(_first_message(ws_url(m, "/ws"))) == "x"


async def _first_message(url):
    async with connect(url) as ws:
        return await asyncio.wait_for(ws.recv(), 10)
