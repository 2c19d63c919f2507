"""The streaming features of the workbench against real peers: /api/forward-ws relaying to
python websockets and node ws targets, /api/forward-sse relaying local event streams, and the
WebSocket echo /api/ws/echo. Misbehaving targets and browsers are raw sockets."""
import asyncio
import base64
import json
import os
import pathlib
import signal
import socket
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import requests
import websockets

from conftest import Peer, free_port, wait_until
from workbench_peers import Workbench

ROOT = pathlib.Path(__file__).resolve().parents[2]
PEERS = ROOT / "tests" / "e2e" / "peers"
FAVICON = (ROOT / "web" / "workbench" / "favicon.ico")
LIMIT = 16 << 20


@pytest.fixture
def wb(kestrove, workdir):
    w = Workbench(kestrove, workdir)
    yield w
    w.stop()


@pytest.fixture(scope="module", params=["python", "node"])
def echo_target(request):
    if request.param == "python":
        p = Peer(["/usr/bin/python3", str(PEERS / "ws_py_echo_server.py")])
    else:
        p = Peer(["node", str(PEERS / "ws_node_echo_server.js")])
    yield p
    p.stop()


def prepare(wb, method, url, headers=None, **extra):
    fields = {"method": method, "url": url}
    if headers is not None:
        fields["headers"] = json.dumps(headers)
    fields.update({k: str(v) for k, v in extra.items()})
    r = requests.post(wb.url("/api/forward"), files=[(k, (None, v)) for k, v in fields.items()], timeout=10)
    assert r.status_code == 200, r.text
    return r.json()["connect_id"]


def ws_url(wb, cid):
    return f"ws://127.0.0.1:{wb.port}/api/forward-ws?connect_id={cid}"


def connect(url, **kw):
    kw.setdefault("ping_interval", None)
    kw.setdefault("max_size", None)
    kw.setdefault("open_timeout", 10)
    return websockets.connect(url, **kw)


async def closed_code(ws, timeout=10):
    """Waits for the connection to end; the close code seen (1006 for a drop)."""
    try:
        while True:
            await asyncio.wait_for(ws.recv(), timeout)
    except websockets.ConnectionClosed as e:
        return e.code


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# ---- raw sockets --------------------------------------------------------------------------

def raw_upgrade(port, path, extra=b""):
    """A hand-made WebSocket handshake; returns the socket and the response head."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + extra + b"\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    return s, head.decode("latin-1")


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        c = s.recv(n - len(out))
        if not c:
            raise EOFError
        out += c
    return out


def read_frame(s):
    """(opcode, payload) of one unmasked frame."""
    b0, b1 = recv_exact(s, 2)
    n = b1 & 0x7F
    if n == 126:
        n = int.from_bytes(recv_exact(s, 2), "big")
    elif n == 127:
        n = int.from_bytes(recv_exact(s, 8), "big")
    return b0 & 0x0F, recv_exact(s, n)


def client_frame(opcode, payload):
    key = b"\x01\x02\x03\x04"
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class RawTarget:
    """A TCP target whose behaviour is a function of the accepted socket."""

    def __init__(self, behave):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.behave = behave
        self.conns = []
        self.accepted = threading.Event()
        self.ended = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            self.accepted.set()
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            self.behave(c)
        except OSError:
            pass
        self.ended.set()

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def read_head(c):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = c.recv(4096)
        if not chunk:
            break
        head += chunk
    return head


def ws_accept_reply(head):
    import hashlib
    key = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
    acc = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    return b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + acc + b"\r\n\r\n"


# ---- /api/forward-ws ------------------------------------------------------------------------

def test_ws_relay_with_real_targets(wb, echo_target):
    cid = prepare(wb, "WS", echo_target.url)

    async def go():
        async with connect(ws_url(wb, cid)) as ws:
            hello = json.loads(await ws.recv())
            assert hello["type"] == "headers"
            assert hello["headers"]["Upgrade"] == ["websocket"]
            assert list(hello["headers"]) == sorted(hello["headers"])
            for msg in ["hi", "", "中文 text", b"\x00\x01\xff", b"", "x" * 70000, os.urandom(200000)]:
                await ws.send(msg)
                back = await asyncio.wait_for(ws.recv(), 10)
                assert type(back) is type(msg) and back == msg
            # The target closes: the browser's connection is dropped.
            await ws.send("close-me:4001:bye")
            return await closed_code(ws)

    assert asyncio.run(go()) == 1006
    r = requests.get(wb.url(f"/api/forward-ws?connect_id={cid}"))
    assert (r.status_code, r.text) == (400, "无效的connect_id\n")


def test_ws_relay_sends_headers_and_browser_close_reaches_browser_only(wb):
    seen = {}

    async def go():
        done = asyncio.Event()

        async def handler(ws, path=None):
            seen["headers"] = {k: ws.request_headers.get(k) for k in ("X-Token", "Authorization")}
            seen["path"] = path
            try:
                async for m in ws:
                    await ws.send(m)
            except websockets.ConnectionClosed:
                pass
            seen["target_code"] = ws.close_code
            done.set()

        async with websockets.serve(handler, "127.0.0.1", 0, extra_headers=[("Set-Cookie", "a=1"), ("Set-Cookie", "b=2")]) as srv:
            port = srv.sockets[0].getsockname()[1]
            cid = prepare(wb, "WS", f"ws://127.0.0.1:{port}/chat?room=1",
                          [{"name": "x-token", "value": "one"}, {"name": "X-Token", "value": "two"},
                           {"name": "Authorization", "value": "Bearer t"}])
            async with connect(ws_url(wb, cid)) as ws:
                hello = json.loads(await ws.recv())
                assert hello["headers"]["Set-Cookie"] == ["a=1", "b=2"]
                await ws.send("ping?")
                assert await ws.recv() == "ping?"
                await ws.close(1000, "done")
                browser_code = ws.close_code
            await asyncio.wait_for(done.wait(), 10)
            return browser_code

    assert asyncio.run(go()) == 1000
    assert seen["headers"]["X-Token"] == "two"
    assert seen["headers"]["Authorization"] == "Bearer t"
    assert seen["path"] in (None, "/chat?room=1")
    assert seen["target_code"] == 1006  # dropped without a close frame


def test_ws_connect_id_refusals(wb):
    sse_id = prepare(wb, "SSE", "http://127.0.0.1:1/")
    for path, want in [("/api/forward-ws", "缺少connect_id"), ("/api/forward-ws?connect_id=", "缺少connect_id"),
                       ("/api/forward-ws?connect_id=nope", "无效的connect_id"),
                       (f"/api/forward-ws?connect_id={sse_id}", "无效的connect_id"),
                       ("/api/forward-sse", "缺少connect_id"), ("/api/forward-sse?connect_id=nope", "无效的connect_id")]:
        r = requests.get(wb.url(path), timeout=10)
        assert (r.status_code, r.text) == (400, want + "\n"), path
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    # A request that is no WebSocket handshake is refused by the upgrade itself.
    cid = prepare(wb, "WS", "ws://127.0.0.1:1/")
    r = requests.get(wb.url(f"/api/forward-ws?connect_id={cid}"), timeout=10)
    assert r.status_code == 400


def test_ws_unreachable_target_with_retries(wb):
    port = free_port()
    cid = prepare(wb, "WS", f"ws://127.0.0.1:{port}/", retry_count=2, retry_delay=1)

    async def go():
        t0 = time.time()
        async with connect(ws_url(wb, cid)) as ws:
            msg = await asyncio.wait_for(ws.recv(), 20)
            elapsed = time.time() - t0
            code = await closed_code(ws)
            return msg, elapsed, code

    msg, elapsed, code = asyncio.run(go())
    assert msg.startswith("连接目标WS失败: ") and "refused" in msg
    assert elapsed >= 2.0  # two delays of one second between three attempts
    assert code == 1006
    assert wait_until(lambda: wb.log().count("attempt=") >= 3), wb.log()


def test_ws_negative_retry_count_closes_with_1011(wb, echo_target):
    cid = prepare(wb, "WS", echo_target.url, retry_count=-1)

    async def go():
        async with connect(ws_url(wb, cid)) as ws:
            code = await closed_code(ws)
            return code, ws.close_reason

    code, reason = asyncio.run(go())
    assert code == 1011 and reason


def refuse_upgrade(c):
    read_head(c)
    c.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope")
    time.sleep(0.5)


def answer_garbage(c):
    read_head(c)
    c.sendall(b"\x00\x01garbage that is no HTTP\r\n\r\n")
    time.sleep(0.5)


def never_answer(c):
    read_head(c)
    time.sleep(5)


@pytest.mark.parametrize("behave,timeout,want", [
    (refuse_upgrade, 0, "bad handshake"),
    (answer_garbage, 0, "malformed HTTP response"),
    (never_answer, 1, "连接目标WS失败: "),
], ids=["refuses", "garbage", "silent"])
def test_ws_misbehaving_targets_get_the_failure_message(wb, behave, timeout, want):
    t = RawTarget(behave)
    try:
        cid = prepare(wb, "WS", f"ws://127.0.0.1:{t.port}/", time_out=timeout)

        async def go():
            async with connect(ws_url(wb, cid)) as ws:
                msg = await asyncio.wait_for(ws.recv(), 15)
                return msg, await closed_code(ws)

        msg, code = asyncio.run(go())
        assert msg.startswith("连接目标WS失败: ") and want in msg, msg
        assert code == 1006
    finally:
        t.close()


def test_ws_target_closing_mid_frame_drops_the_browser(wb):
    def half_frame(c):
        head = read_head(c)
        c.sendall(ws_accept_reply(head))
        c.sendall(b"\x81\x7e\x10\x00" + b"only part of it")
        time.sleep(0.2)
        c.close()

    t = RawTarget(half_frame)
    try:
        cid = prepare(wb, "WS", f"ws://127.0.0.1:{t.port}/")

        async def go():
            async with connect(ws_url(wb, cid)) as ws:
                hello = json.loads(await ws.recv())
                assert hello["type"] == "headers"
                return await closed_code(ws)

        assert asyncio.run(go()) == 1006
    finally:
        t.close()


def test_ws_message_size_limit(wb, echo_target):
    cid = prepare(wb, "WS", echo_target.url)

    async def go():
        async with connect(ws_url(wb, cid)) as ws:
            await ws.recv()
            big = os.urandom(LIMIT)
            await ws.send(big)
            assert await asyncio.wait_for(ws.recv(), 30) == big
            try:
                await ws.send(b"\x00" * (LIMIT + 1))
            except websockets.ConnectionClosed as e:
                return e.code  # refused while the message was still being sent
            return await closed_code(ws, 30)

    assert asyncio.run(go()) == 1009


def test_ws_ping_flood_answered_and_other_sessions_unaffected(wb, echo_target):
    async def go():
        a_id = prepare(wb, "WS", echo_target.url)
        b_id = prepare(wb, "WS", echo_target.url)
        async with connect(ws_url(wb, a_id)) as a, connect(ws_url(wb, b_id)) as b:
            await a.recv()
            await b.recv()
            waiters = [await a.ping(f"p{i}") for i in range(2000)]
            # The other session keeps flowing meanwhile.
            for i in range(20):
                await b.send(f"m{i}")
                assert await asyncio.wait_for(b.recv(), 10) == f"m{i}"
            await asyncio.wait_for(asyncio.gather(*waiters), 20)
            await a.send("still alive")
            assert await asyncio.wait_for(a.recv(), 10) == "still alive"

    asyncio.run(go())


def test_ws_vanishing_browsers_free_their_sockets(wb, echo_target):
    """Browsers that drop in every stage of a session leave no descriptor behind and no
    count that would hold up the shutdown."""
    pid = wb.proc.pid
    # Warm up (first connections allocate long-lived descriptors such as the curl thread's).
    requests.get(wb.url("/api/mode"), timeout=10)
    before = fd_count(pid)

    silent = RawTarget(never_answer)
    try:
        async def go():
            for _ in range(5):
                cid = prepare(wb, "WS", echo_target.url)
                ws = await connect(ws_url(wb, cid))
                await ws.recv()
                await ws.send("x")
                ws.transport.abort()  # mid-relay, no close frame
            for _ in range(3):
                cid = prepare(wb, "WS", f"ws://127.0.0.1:{silent.port}/", time_out=2)
                ws = await connect(ws_url(wb, cid))
                ws.transport.abort()  # while the target is being dialed
            for _ in range(3):
                cid = prepare(wb, "WS", echo_target.url)
                s, head = raw_upgrade(wb.port, f"/api/forward-ws?connect_id={cid}")
                assert " 101 " in head
                s.sendall(client_frame(1, b"abc")[:5])  # half a frame, then gone
                s.close()

        asyncio.run(go())
        assert wait_until(lambda: fd_count(pid) <= before, timeout=15), (before, fd_count(pid))
    finally:
        silent.close()
    # Nothing is left running: the shutdown does not wait.
    t0 = time.time()
    assert wb.stop() == 0
    assert time.time() - t0 < 10
    assert "等待后台任务超时" not in wb.log()


def test_shutdown_waits_for_a_running_relay(kestrove, workdir, echo_target):
    w = Workbench(kestrove, workdir)
    cid = prepare(w, "WS", echo_target.url)

    async def go():
        async with connect(ws_url(w, cid)) as ws:
            await ws.recv()
            w.proc.send_signal(signal.SIGTERM)
            w.wait_log("等待后台任务结束")
            await asyncio.sleep(0.5)
            assert w.proc.running()
            await ws.send("during shutdown")
            assert await ws.recv() == "during shutdown"
        # The relay ends with the browser's close; the shutdown then completes.

    asyncio.run(go())
    assert w.proc.wait(15) == 0
    log = w.log()
    assert log.index("等待后台任务结束") < log.index("WebSocket转发结束") < log.index("优雅退出完成")


# ---- /api/forward-sse -----------------------------------------------------------------------

class SseHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        srv = self.server
        srv.seen.append(dict(self.headers.items()))
        path = self.path.split("?")[0]
        if path == "/missing":
            body = b"not here\r\nstill not\r\n\r\ntail without end"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("X-Target", "sse")
        self.send_header("Connection", "close")  # the body ends when the connection does
        self.close_connection = True
        self.end_headers()
        try:
            if path == "/crlf":
                self.wfile.write(b"id: 1\r\nevent: a\r\ndata: one\r\n\r\n\r\n: comment\r\ndata: two\r\ndata: more\r\n\r\n")
                self.wfile.write(b"data: lost")
            elif path == "/endless":
                i = 0
                while True:
                    self.wfile.write(b"data: tick %d\n\n" % i)
                    self.wfile.flush()
                    i += 1
                    time.sleep(0.05)
        except OSError:
            srv.broken.set()


@pytest.fixture
def sse_target():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), SseHandler)
    srv.daemon_threads = True
    srv.seen = []
    srv.broken = threading.Event()
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    yield srv
    srv.shutdown()
    srv.server_close()


def sse_url(srv, path):
    return f"http://127.0.0.1:{srv.server_address[1]}{path}"


def test_sse_relay_reframes_lines(wb, sse_target):
    cid = prepare(wb, "SSE", sse_url(sse_target, "/crlf"), [{"name": "last-event-id", "value": "7"}])
    r = requests.get(wb.url(f"/api/forward-sse?connect_id={cid}"), timeout=10)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/event-stream"
    assert r.headers["Cache-Control"] == "no-cache"
    head, rest = r.text.split("\n\n", 1)
    assert head.startswith("event: x-lumbra-headers\ndata: ")
    hdrs = json.loads(head.split("data: ", 1)[1])
    assert hdrs["X-Target"] == ["sse"] and hdrs["Content-Type"] == ["text/event-stream"]
    assert rest == "id: 1\nevent: a\ndata: one\n\n: comment\ndata: two\ndata: more\n\n"
    assert sse_target.seen[-1]["Last-Event-Id"] == "7"
    r = requests.get(wb.url(f"/api/forward-sse?connect_id={cid}"), timeout=10)
    assert (r.status_code, r.text) == (400, "无效的connect_id\n")


def test_sse_error_status_is_still_a_stream(wb, sse_target):
    cid = prepare(wb, "SSE", sse_url(sse_target, "/missing"))
    r = requests.get(wb.url(f"/api/forward-sse?connect_id={cid}"), timeout=10)
    assert r.status_code == 200
    assert r.text.startswith("event: x-lumbra-headers\ndata: {")
    assert r.text.endswith("\n\nnot here\nstill not\n\n")


def test_sse_through_the_workbench_echo(wb):
    cid = prepare(wb, "SSE", wb.url("/api/sse/echo?X-Response-Sse-Count=3&X-Response-Sleep=10"))
    r = requests.get(wb.url(f"/api/forward-sse?connect_id={cid}"), timeout=10)
    blocks = [b for b in r.text.split("\n\n") if b]
    assert blocks[0].startswith("event: x-lumbra-headers")
    assert [b.split("\n")[:2] for b in blocks[1:]] == [["id: 0", "event: zorva"], ["id: 1", "event: message"],
                                                      ["id: 2", "event: zorva"]]


def test_sse_timeout_cuts_a_flowing_stream(wb, sse_target):
    cid = prepare(wb, "SSE", sse_url(sse_target, "/endless"), time_out=2)
    t0 = time.time()
    r = requests.get(wb.url(f"/api/forward-sse?connect_id={cid}"), timeout=20)
    elapsed = time.time() - t0
    assert 1.5 <= elapsed < 10
    assert r.text.count("data: tick") >= 5


@pytest.mark.parametrize("fields,status,prefix", [
    ({"retry_count": 1, "retry_delay": 1}, 500, "连接目标SSE失败: "),
    ({"retry_count": -1}, 500, "SSE response is null"),
], ids=["unreachable", "no-attempt"])
def test_sse_failures(wb, fields, status, prefix):
    cid = prepare(wb, "SSE", f"http://127.0.0.1:{free_port()}/", **fields)
    t0 = time.time()
    r = requests.get(wb.url(f"/api/forward-sse?connect_id={cid}"), timeout=20)
    assert r.status_code == status and r.text.startswith(prefix), r.text
    if fields.get("retry_delay"):
        assert time.time() - t0 >= 1.0


def test_sse_bad_url_cannot_be_built(wb):
    cid = prepare(wb, "SSE", "http://127.0.0.1:1/a b")
    r = requests.get(wb.url(f"/api/forward-sse?connect_id={cid}"), timeout=10)
    assert r.status_code == 500 and r.text.startswith("创建SSE请求失败: ")


def test_sse_vanishing_browser_stops_the_relay(wb, sse_target):
    pid = wb.proc.pid
    # Warm up the outgoing client (its thread and wake-up descriptors live for the process).
    cid = prepare(wb, "SSE", sse_url(sse_target, "/crlf"))
    requests.get(wb.url(f"/api/forward-sse?connect_id={cid}"), timeout=10)
    before = wait_until(lambda: fd_count(pid), timeout=1)
    cid = prepare(wb, "SSE", sse_url(sse_target, "/endless"))
    s = socket.create_connection(("127.0.0.1", wb.port), timeout=10)
    s.sendall(f"GET /api/forward-sse?connect_id={cid} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert b"tick" in s.recv(65536) or b"tick" in s.recv(65536)
    s.close()
    # The target's stream is dropped at once, not when it ends (it never does).
    assert sse_target.broken.wait(10)
    wb.wait_log("SSE转发结束")
    assert wait_until(lambda: fd_count(pid) <= before, timeout=10), (before, fd_count(pid))
    t0 = time.time()
    assert wb.stop() == 0
    assert time.time() - t0 < 10


# ---- /api/ws/echo -----------------------------------------------------------------------------

def echo_url(wb, **q):
    from urllib.parse import urlencode
    return f"ws://127.0.0.1:{wb.port}/api/ws/echo" + ("?" + urlencode(q) if q else "")


def test_ws_echo_default_mode(wb):
    async def go():
        async with connect(echo_url(wb, **{"X-Response-Websocket-Count": 4, "X-Response-Sleep": 20}),
                           extra_headers={"X-Check": "yes"}) as ws:
            msgs = [await asyncio.wait_for(ws.recv(), 10) for _ in range(4)]
            code = await closed_code(ws)
            return msgs, code

    msgs, code = asyncio.run(go())
    assert isinstance(msgs[0], str) and isinstance(msgs[2], str)
    first, third = json.loads(msgs[0]), json.loads(msgs[2])
    assert list(first) == ["body", "headers", "method", "url", "ws_count", "ws_index"]
    assert (first["ws_index"], third["ws_index"], first["ws_count"], first["method"]) == (1, 3, 4, "GET")
    assert first["body"] is None
    assert {"key": "X-Check", "value": "yes"} in first["headers"]
    assert msgs[1] == msgs[3] == FAVICON.read_bytes()
    assert code == 1006  # the handler ends without a close frame
    log = wb.wait_log("WebSocket连接断开")
    assert "WebSocket连接建立" in log


@pytest.mark.parametrize("query,want", [
    ({"X-Response-Body": base64.b64encode(b"abc").decode(), "X-Response-Websocket-Count": 2, "X-Response-Sleep": 1},
     ["abc", "abc"]),
    ({"X-Response-Body": base64.b64encode("中文".encode()).decode(), "X-Response-Websocket-Count": "x",
      "X-Response-Sleep": 1}, ["中文"] * 3),
], ids=["abc", "default-count"])
def test_ws_echo_custom_body(wb, query, want):
    async def go():
        async with connect(echo_url(wb, **query)) as ws:
            return [await asyncio.wait_for(ws.recv(), 10) for _ in range(len(want))]

    assert asyncio.run(go()) == want


def test_ws_echo_user_mode(wb):
    items = [{"value": {"a": 1}}, {"skip": True}, {"value": "two"}, {"value": [3]}]
    assert requests.post(wb.url("/api/ws/set"), data=json.dumps(items), timeout=10).text == "ok"

    async def go():
        async with connect(echo_url(wb, **{"X-Response-Mode": "USER", "X-Response-Websocket-Count": 2,
                                           "X-Response-Sleep": 1})) as ws:
            got = [await asyncio.wait_for(ws.recv(), 10) for _ in range(2)]
            return got, await closed_code(ws)

    got, code = asyncio.run(go())
    assert got == ['{"a":1}', '"two"']
    assert code == 1006


def test_ws_echo_react_mode(wb):
    async def go():
        async with connect(echo_url(wb, **{"X-Response-Mode": "react", "X-Response-Websocket-Count": 3,
                                           "X-Response-Sleep": 1})) as ws:
            got = []
            for m in ["hi", 'q"uote', b"bin"]:
                await ws.send(m)
                got.append(await asyncio.wait_for(ws.recv(), 10))
            return got, await closed_code(ws)

    got, code = asyncio.run(go())
    assert got == ['"hi"', '"q\\"uote"', '"bin"']
    assert code == 1006
    # The log is written by a background writer: wait for the last message's line.
    log = wb.wait_log("message_type=2")
    assert "WebSocket收到客户端消息" in log and "message_type=1" in log


def test_ws_echo_extra_headers(wb):
    hdrs = base64.b64encode(json.dumps({"x-extra": "1", "Sec-WebSocket-Protocol": "chat"}).encode()).decode()
    s, head = raw_upgrade(wb.port, "/api/ws/echo?X-Response-Websocket-Count=1&X-Response-Sleep=1&X-Response-Headers="
                          + hdrs, b"Sec-WebSocket-Protocol: chat\r\n")
    s.close()
    assert head.startswith("HTTP/1.1 101 ")
    assert "X-Extra: 1\r\n" in head
    assert head.count("Sec-WebSocket-Protocol: chat") == 1

    bad = base64.b64encode(json.dumps({"Sec-WebSocket-Extensions": "permessage-deflate"}).encode()).decode()
    s, head = raw_upgrade(wb.port, "/api/ws/echo?X-Response-Headers=" + bad)
    s.close()
    assert head.startswith("HTTP/1.1 500 ")

    for val, msg in [("!!!!", "X-Response-Headers base64 decoding failed"),
                     (base64.b64encode(b'{"a":1}').decode(), "Unmarshal X-Response-Headers failed")]:
        s, head = raw_upgrade(wb.port, "/api/ws/echo?X-Response-Headers=" + val)
        s.close()
        assert head.startswith("HTTP/1.1 200 "), head
        wb.wait_log(msg)


def test_ws_echo_heartbeat_and_pong(wb):
    s, head = raw_upgrade(wb.port, "/api/ws/echo?X-Response-Websocket-Count=1&X-Response-Sleep=60000")
    try:
        assert " 101 " in head
        op, _ = read_frame(s)
        assert op == 1
        s.sendall(client_frame(9, b"are you there"))
        s.settimeout(12)
        frames = []
        deadline = time.time() + 12
        while time.time() < deadline and not ((10, b"are you there") in frames and (9, b"my-heartbeat") in frames):
            frames.append(read_frame(s))
        assert (10, b"are you there") in frames
        assert (9, b"my-heartbeat") in frames
    finally:
        s.close()
    log = wb.wait_log("send_ping")
    assert "收到 Ping,回复 Pong:" in log
