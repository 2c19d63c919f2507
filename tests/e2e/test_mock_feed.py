"""Records of requests to mock routes: the live feed on /mock/ws (python websockets and raw
sockets as consoles) and the request log files, watched from outside the process."""
import asyncio
import base64
import json
import os
import re
import socket
import time

import pytest
import requests
import websockets

from conftest import assert_memory_under, free_port, proc_status_kib, stopped_after, wait_port, wait_until
from workbench_peers import Workbench


def mock_config(port, log=None, body="ok"):
    cfg = {"listen": [{"host": "127.0.0.1", "port": port}],
           "routes": [{"method": "ANY", "path": "/echo", "responses": [{"body": body}]},
                      {"method": "GET", "path": "/teapot", "responses": [{"status": 418}]}]}
    if log is not None:
        cfg["log"] = log
    return json.dumps(cfg)


class Feed:
    def __init__(self, kestrove, workdir, log=None):
        self.dir = workdir
        self.mock_port = free_port()
        (workdir / "mock.json").write_text(mock_config(self.mock_port, log))
        self.wb = Workbench(kestrove, workdir)
        wait_port(self.mock_port, self.wb.proc.proc)
        self.pid = self.wb.proc.pid

    @property
    def ws_url(self):
        return f"ws://127.0.0.1:{self.wb.port}/mock/ws"

    def mock(self, path):
        return f"http://127.0.0.1:{self.mock_port}{path}"

    def fds(self):
        return os.listdir(f"/proc/{self.pid}/fd")

    def open_paths(self):
        out = set()
        for fd in self.fds():
            try:
                out.add(os.readlink(f"/proc/{self.pid}/fd/{fd}"))
            except OSError:
                pass
        return out

    def rss_kib(self):
        return proc_status_kib(self.pid, "VmRSS")

    def holds_connection_from(self, client_port):
        """True while the process has a descriptor for its end of the TCP connection that
        comes from client_port on 127.0.0.1."""
        inodes = set()
        with open(f"/proc/{self.pid}/net/tcp") as f:
            next(f)
            for line in f:
                parts = line.split()
                rem_port = int(parts[2].split(":")[1], 16)
                loc_port = int(parts[1].split(":")[1], 16)
                if rem_port == client_port and loc_port == self.wb.port and parts[9] != "0":
                    inodes.add(f"socket:[{parts[9]}]")
        return bool(inodes & self.open_paths())


@pytest.fixture
def feed(kestrove, workdir):
    def make(log=None):
        return Feed(kestrove, workdir, log)

    yield from stopped_after(make)


def raw_console(port, rcvbuf=None):
    """A console on a plain socket: completes the handshake and returns the socket."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /mock/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        assert chunk, head
        head += chunk
    assert head.startswith(b"HTTP/1.1 101 "), head
    return s


async def collect(ws, into):
    try:
        async for m in ws:
            into.append(m)
    except websockets.ConnectionClosed:
        pass


async def wait_for(pred, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        await asyncio.sleep(0.02)
    return pred()


async def until_joined(f, *inboxes):
    """Sends probe requests until every console has a probe's record: the hub has then taken
    each in. Removes what the probes brought, so the inboxes start empty."""
    for k in range(200):
        marker = f'"url":"/teapot?probe={k}"'
        await asyncio.to_thread(requests.get, f.mock(f"/teapot?probe={k}"))
        if await wait_for(lambda: all(any(marker in m for m in box) for box in inboxes), 0.25):
            for box in inboxes:
                # Records reach each console in request order, so nothing of the probes follows k.
                del box[:next(i for i, m in enumerate(box) if marker in m) + 1]
            return
    raise AssertionError("consoles did not join the feed")


RECORD_KEYS = ["time", "method", "url", "headers", "body", "status"]


def test_two_consoles_each_get_every_record_and_one_leaving_spares_the_other(feed):
    f = feed()

    async def go():
        a_msgs, b_msgs = [], []
        async with websockets.connect(f.ws_url, max_queue=None) as a, \
                websockets.connect(f.ws_url, max_queue=None, origin=f"http://127.0.0.1:{f.wb.port}") as b:
            ta = asyncio.create_task(collect(a, a_msgs))
            tb = asyncio.create_task(collect(b, b_msgs))
            await until_joined(f, a_msgs, b_msgs)
            for i in range(5):
                r = await asyncio.to_thread(requests.post, f.mock(f"/echo?i={i}"), data=f"a={i}&b=<&>",
                                            headers={"Content-Type": "application/x-www-form-urlencoded",
                                                     "X-Multi": "first"})
                assert r.status_code == 200
            await asyncio.to_thread(requests.get, f.mock("/teapot"))
            assert await wait_for(lambda: len(a_msgs) >= 6 and len(b_msgs) >= 6, 10), (a_msgs, b_msgs)
            assert a_msgs == b_msgs
            await b.close()
            await tb
            for i in range(5, 8):
                await asyncio.to_thread(requests.post, f.mock(f"/echo?i={i}"), data=f"a={i}&b=<&>")
            assert await wait_for(lambda: len(a_msgs) >= 9, 10), a_msgs
            await a.close()
            await ta
            return a_msgs, b_msgs

    a_msgs, b_msgs = asyncio.run(go())
    assert len(b_msgs) == 6 and len(a_msgs) == 9
    for i, text in enumerate(a_msgs):
        assert isinstance(text, str) and text.endswith("\n") and text.count("\n") == 1, text
        rec = json.loads(text)
        if i == 5:
            assert list(rec) == ["time", "method", "url", "headers", "status"], rec
            assert (rec["method"], rec["url"], rec["status"]) == ("GET", "/teapot", 418)
            continue
        n = i if i < 5 else i - 1
        assert list(rec) == RECORD_KEYS, rec
        assert re.fullmatch(r"\d\d:\d\d:\d\d", rec["time"])
        assert (rec["method"], rec["url"], rec["body"], rec["status"]) == \
            ("POST", f"/echo?i={n}", f"a={n}&b=<&>", 200)
        assert list(rec["headers"]) == sorted(rec["headers"])
        assert rec["headers"]["Content-Length"] == str(len(f"a={n}&b=<&>"))
        # Page-safe escaping on the wire.
        assert "<" not in text and ">" not in text and "&" not in text
        assert "\\u003c\\u0026\\u003e" in text


def test_console_that_stops_reading_is_dropped_and_others_keep_receiving(feed):
    f = feed()
    stalled = raw_console(f.wb.port, rcvbuf=4096)
    stalled_port = stalled.getsockname()[1]
    big = "x" * (256 << 10)

    async def go():
        msgs = []
        async with websockets.connect(f.ws_url, max_queue=None, max_size=None) as good:
            task = asyncio.create_task(collect(good, msgs))
            await until_joined(f, msgs)
            assert f.holds_connection_from(stalled_port)
            # Far more than the socket buffers of the stalled console can take.
            for i in range(40):
                await asyncio.to_thread(requests.post, f.mock(f"/echo?flood={i}"), data=big)
            flood_end = time.time()
            assert await wait_for(lambda: not f.holds_connection_from(stalled_port), 15), \
                "the stalled console was not dropped"
            dropped_after = time.time() - flood_end
            # The feed goes on for the console that reads.
            await asyncio.to_thread(requests.post, f.mock("/echo?after=1"), data="after")
            assert await wait_for(lambda: any('"url":"/echo?after=1"' in m for m in msgs), 10), len(msgs)
            await good.close()
            await task
            return msgs, dropped_after

    msgs, dropped_after = asyncio.run(go())
    stalled.close()
    assert dropped_after < 10, dropped_after
    urls = [json.loads(m)["url"] for m in msgs]
    # What the good console got is in request order (records beyond the queue may be dropped).
    flood = [int(u.split("=")[1]) for u in urls if u.startswith("/echo?flood=")]
    assert flood == sorted(flood) and flood and flood[0] == 0, flood
    assert urls[-1] == "/echo?after=1"


def test_many_consoles_coming_and_going_leave_no_descriptors_or_memory(feed):
    f = feed()
    port = f.wb.port

    async def ws_round(n):
        conns = []
        for _ in range(n // 100):
            conns += await asyncio.gather(*[websockets.connect(f.ws_url) for _ in range(100)])
        # A record reaches the consoles that are connected now.
        await asyncio.to_thread(requests.get, f.mock("/echo?churn=1"))
        first = await asyncio.wait_for(conns[-1].recv(), 10)
        assert '"url":"/echo?churn=1"' in first
        await asyncio.gather(*[c.close() for c in conns[: n // 2]])
        for c in conns[n // 2:]:
            c.transport.abort()  # vanish without a close frame

    def raw_round(n):
        socks = [raw_console(port) for _ in range(n)]
        for i, s in enumerate(socks):
            if i % 2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")  # RST
            s.close()

    def churn():
        asyncio.run(ws_round(500))
        raw_round(500)

    base_fds = len(f.fds())
    churn()  # warms up allocator caches
    assert wait_until(lambda: len(f.fds()) <= base_fds, 20), (base_fds, len(f.fds()))
    rss_after_first = f.rss_kib()
    churn()
    assert wait_until(lambda: len(f.fds()) <= base_fds, 20), (base_fds, len(f.fds()))
    grown = f.rss_kib() - rss_after_first
    assert_memory_under(grown, 8 * 1024, "RSS growth over 1,000 consoles")
    # The feed still works afterwards.

    async def after():
        async with websockets.connect(f.ws_url) as ws:
            msgs = []
            task = asyncio.create_task(collect(ws, msgs))
            await until_joined(f, msgs)
            await asyncio.to_thread(requests.get, f.mock("/echo?final=1"))
            assert await wait_for(lambda: msgs, 10)
            await ws.close()
            await task
            return msgs[0]

    assert '"url":"/echo?final=1"' in asyncio.run(after())


def test_feed_upgrade_failure_is_answered_and_logged(feed):
    f = feed()
    r = requests.get(f"http://127.0.0.1:{f.wb.port}/mock/ws")
    assert r.status_code == 400
    f.wb.proc.wait_stderr("WebSocket upgrade failed")


def log_files(d):
    return sorted(p for p in os.listdir(d) if p.startswith("mock_") and p.endswith(".log")) if os.path.isdir(d) else []


def test_text_log_lines_and_persister_replacement_and_switch_off(feed):
    f = feed(log={"enable": True, "dir": "reqlogs", "format": "text"})
    d = f.dir / "reqlogs"
    assert wait_until(lambda: log_files(d), 10)
    assert oct(os.stat(d).st_mode & 0o777) == oct(0o755 & ~current_umask())
    first = d / log_files(d)[0]
    assert str(first) in f.open_paths()
    r = requests.post(f.mock("/echo"), data="a=1", headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert r.status_code == 200
    assert wait_until(lambda: "---" in first.read_text(), 10)
    lines = first.read_text().split("\n")
    assert re.fullmatch(r"\[\d\d:\d\d:\d\d\] POST /echo - 200", lines[0]), lines
    assert lines[1:4] == ["a=1", "---", ""]

    # A reload to json logs in another directory: the old file is closed, the new one used.
    cfg = mock_config(f.mock_port, {"enable": True, "dir": "jsonlogs"})
    r = requests.post(f"http://127.0.0.1:{f.wb.port}/mock/api/reload", json={"config": cfg})
    assert r.json() == {"ok": True}
    assert wait_until(lambda: str(first) not in f.open_paths(), 10), "replaced persister kept its file open"
    jd = f.dir / "jsonlogs"
    second = jd / log_files(jd)[0]
    assert str(second) in f.open_paths()
    assert wait_until(lambda: requests.get(f.mock("/teapot")).status_code == 418, 10)
    assert wait_until(lambda: second.read_text().endswith("\n"), 10)
    rec = json.loads(second.read_text().splitlines()[-1])
    assert list(rec) == ["time", "method", "url", "headers", "status"]
    assert rec["status"] == 418
    text_before = first.read_text()

    # A restart with logging switched off closes the file and logs nothing more.
    cfg = mock_config(f.mock_port, {"enable": False, "dir": "jsonlogs"})
    r = requests.post(f"http://127.0.0.1:{f.wb.port}/mock/api/reload", json={"config": cfg})
    assert r.json() == {"ok": True}
    assert wait_until(lambda: str(second) not in f.open_paths(), 10), "switched-off persister kept its file open"
    json_before = second.read_text()
    assert wait_until(lambda: requests.get(f.mock("/teapot")).status_code == 418, 10)
    time.sleep(0.3)
    assert second.read_text() == json_before and first.read_text() == text_before
    # Only files of the mock's own naming were made.
    assert all(re.fullmatch(r"mock_\d{8}_\d{6}\.log", n) for n in log_files(d) + log_files(jd))


def test_log_directory_that_cannot_be_made_is_a_warning_and_the_mock_serves(feed, workdir):
    (workdir / "blocker").write_text("x")
    f = feed(log={"enable": True, "dir": "blocker/sub"})
    err = f.wb.proc.wait_stderr("日志持久化初始化失败")
    assert "Not a directory" in err
    assert requests.get(f.mock("/echo")).text == "ok"


def current_umask():
    m = os.umask(0)
    os.umask(m)
    return m


def test_consoles_of_another_site_are_refused(feed):
    # The feed carries the headers of mock requests: another site's page must not read it.
    f = feed()

    async def go():
        with pytest.raises(websockets.InvalidStatusCode) as refused:
            await websockets.connect(f.ws_url, origin="http://elsewhere.example")
        return refused.value.status_code

    assert asyncio.run(go()) == 403
