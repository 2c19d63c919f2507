"""What one client can do to the mock server, against a real `kestrove lumbra`: bodies nested
too deep, request text that looks like template functions, long WebSocket messages, many
large bodies at once, file paths made absolute, and streams still running across a reload.
Every load here is bounded in bytes and time and stays on 127.0.0.1."""
import asyncio
import json
import socket
import subprocess
import threading
import time

import pytest
import requests
import websockets

from conftest import free_port, stopped_after, wait_port
from test_mock_server import Mock, listen
from workbench_peers import gen_cert


@pytest.fixture
def mock(kestrove, workdir):
    def make(tls=False, **kw):
        port = free_port()
        cfg = {"listen": listen(port)}
        if tls:
            cert, key = gen_cert(kestrove, workdir)
            tls_port = free_port()
            cfg["listen"].append({"host": "127.0.0.1", "port": tls_port, "protocols": ["https"],
                                  "cert_file": cert, "key_file": key})
        cfg.update(kw)
        m = Mock(kestrove, workdir, cfg, mock_port=port)
        if tls:
            m.tls_port = tls_port
            wait_port(tls_port, m.wb.proc.proc)
        return m

    yield from stopped_after(make)


def curl_h2(url, *args):
    r = subprocess.run(["curl", "-sS", "-k", "--http2", "--max-time", "20", "-w", "\n%{http_version} %{http_code}",
                        url, *args], capture_output=True)
    assert r.returncode == 0, r.stderr
    body, _, tail = r.stdout.decode().rpartition("\n")
    return tail, body


def ws_run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


def ws_connect(url, **kw):
    return websockets.connect(url, ping_interval=None, open_timeout=10, close_timeout=5, **kw)


def nested_objects(depth):
    return '{"a":' * depth + "1" + "}" * depth


def test_bodies_nested_too_deep_are_not_objects_and_the_server_keeps_serving(mock, workdir):
    m = mock(tls=True,
             routes=[{"method": "POST", "path": "/vars", "responses": [{"body": "a={{body.a}}"}]},
                     {"method": "POST", "path": "/match", "match": {"body": {"a": "1"}}, "responses": [{"body": "matched"}]}],
             sse=[{"method": "POST", "path": "/sse", "match": {"body": {"a": "1"}}, "events": [{"data": "e"}]}],
             websockets=[{"path": "/ws", "script": [{"await": {"a": "1"}}, {"send": "passed"}]}])
    deep = nested_objects(100000)  # 500 KB
    (workdir / "deep.json").write_text(deep)
    shallow = json.dumps({"a": 1})
    # HTTP/1.1
    assert requests.post(m.url("/vars"), data=deep).text == "a={{body.a}}"
    assert requests.post(m.url("/match"), data=deep).status_code == 404
    assert requests.post(m.url("/sse"), data=deep).status_code == 404
    # HTTP/2
    https = f"https://127.0.0.1:{m.tls_port}"
    assert curl_h2(https + "/vars", "--data-binary", "@" + str(workdir / "deep.json")) == ("2 200", "a={{body.a}}")
    assert curl_h2(https + "/match", "--data-binary", "@" + str(workdir / "deep.json")) == ("2 404", "")
    assert curl_h2(https + "/sse", "--data-binary", "@" + str(workdir / "deep.json")) == ("2 404", "")
    # A WebSocket "await" with an object decodes the message the same way.
    async def await_step(message):
        # The script answers and then closes its connection without a close frame: read to
        # that end, so that the client's own close does not race the server's.
        got = []
        async with ws_connect(f"ws://127.0.0.1:{m.port}/ws") as ws:
            await ws.send(message)
            try:
                while True:
                    got.append(await ws.recv())
            except websockets.ConnectionClosed:
                pass
        return got[0] if len(got) == 1 else got
    assert ws_run(await_step(deep)) == '{"error":"match failed"}'
    assert ws_run(await_step(shallow)) == "passed"
    # Bodies within the limit still work, over both protocols.
    assert requests.post(m.url("/vars"), data=json.dumps({"a": [[[["x"]]]]})).text == "a=[[[[x]]]]"
    assert curl_h2(https + "/match", "--data-binary", shallow) == ("2 200", "matched")

    # A configuration nested a million levels deep is refused with the reader's error.
    deep_config = '{"listen": ' + "[" * 1000000 + "]" * 1000000 + "}"
    r = requests.post(m.wb.url("/mock/api/reload"), json={"config": deep_config})
    assert r.status_code == 400
    assert r.json()["ok"] is False and "nests deeper than 512" in r.json()["error"]
    assert requests.post(m.url("/vars"), data=shallow).text == "a=1"


def test_request_text_never_runs_template_functions(mock):
    m = mock(routes=[
        {"method": "GET", "path": "/t", "responses": [{"body": "n={{@int:query.n}}!"}]},
        {"method": "GET", "path": "/span", "responses": [
            {"body": "{{func.random_int(-9223372036854775808,9223372036854775807)}}"}]},
        {"method": "GET", "path": "/long", "responses": [{"body": "{{func.random_string(300000000)}}"}]},
    ])
    for value in ("{{func.uuid()}}",
                  "{{func.random_int(-9223372036854775808,9223372036854775807)}}",
                  "{{func.random_string(300000000)}}",
                  "{{query.x}}"):
        r = requests.get(m.url("/t"), params={"n": value, "x": "leak"}, timeout=10)
        assert (r.status_code, r.text) == (200, f"n={value}!")
    assert requests.get(m.url("/t"), params={"n": "007"}).text == "n=7!"
    # Written in the configuration, the functions run: over the whole int64 range, and with
    # a length cut to 1 MiB.
    for _ in range(5):
        n = int(requests.get(m.url("/span")).text)
        assert -2**63 <= n < 2**63
    r = requests.get(m.url("/long"), timeout=20)
    assert r.status_code == 200 and len(r.text) == 1 << 20 and r.text.isalnum()
    assert requests.get(m.url("/t"), params={"n": "1"}).text == "n=1!"


def test_websocket_scripts_refuse_messages_over_one_mebibyte(mock):
    m = mock(websockets=[{"path": "/ws", "script": [{"await": "x"}, {"send": "ok"}, {"await": "y"}, {"send": "ok2"}]}])

    async def conversation(*messages):
        """Sends the messages in turn, each after the answer to the one before; returns the
        answers and the close code."""
        got = []
        async with ws_connect(f"ws://127.0.0.1:{m.port}/ws", max_size=None) as ws:
            try:
                for message in messages:
                    await ws.send(message)
                    got.append(await asyncio.wait_for(ws.recv(), 10))
                await asyncio.wait_for(ws.recv(), 10)
            except websockets.ConnectionClosed as e:
                return got, e.code
        return got, None

    mib = 1 << 20
    assert ws_run(conversation("x" * mib, "y" * mib)) == (["ok", "ok2"], 1006)  # the script ends, no close frame
    assert ws_run(conversation("x" * mib, "y" * (2 * mib))) == (["ok"], 1009)
    assert ws_run(conversation("x" * (mib + 1))) == ([], 1009)


def hold_body(port, declared):
    """Starts a POST that declares a body of `declared` bytes and sends one byte of it."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\nx" % declared)
    return s


def test_bodies_held_at_once_share_one_budget(mock):
    m = mock(routes=[{"method": "POST", "path": "/hold", "responses": [{"body": "held"}]},
                     {"method": "POST", "path": "/small", "responses": [{"body": "small {{body.a}}"}]}])
    # Four requests that each declare 64 MiB take the whole budget, with nothing sent yet.
    holders = [hold_body(m.port, 64 << 20) for _ in range(4)]
    try:
        time.sleep(0.3)  # let the server take their budget
        r = requests.post(m.url("/hold"), data=b"y" * 1000, timeout=10)
        assert (r.status_code, r.text) == (413, "request body too large\n")
        r = requests.post(m.url("/small"), json={"a": 1}, timeout=10)
        assert r.status_code == 413
        # A body of unknown length is refused as it comes.
        r = requests.post(m.url("/small"), data=iter([b'{"a":', b"2}"]), timeout=10)
        assert r.status_code == 413
        # One holder finishes: its share comes back.
        holders[0].close()
        deadline = time.time() + 10
        while True:
            r = requests.post(m.url("/small"), json={"a": 3}, timeout=10)
            if r.status_code == 200 or time.time() > deadline:
                break
            time.sleep(0.05)
        assert (r.status_code, r.text) == (200, "small 3")
    finally:
        for s in holders:
            s.close()


def test_file_paths_made_absolute_by_the_request_are_refused(mock, workdir):
    (workdir / "data.txt").write_text("inside")
    m = mock(routes=[{"method": "GET", "path": "/f", "responses": [{"file": "{{query.f}}"}]},
                     {"method": "GET", "path": "/g", "responses": [{"file": "{{query.d}}/hostname"}]}])
    assert requests.get(m.url("/f"), params={"f": "data.txt"}).text == "inside"
    for path, params in (("/f", {"f": "/etc/hostname"}), ("/g", {"d": "/etc"}), ("/g", {"d": ""}),
                         ("/f", {"f": "../etc/hostname"})):
        r = requests.get(m.url(path), params=params)
        assert (r.status_code, r.text) == (404, "response file not found\n"), params


def read_sse(url, out, done):
    """Collects the data lines of an event stream into out until it ends (or breaks)."""
    try:
        with requests.get(url, stream=True, timeout=30) as r:
            for line in r.iter_lines():
                if line.startswith(b"data: "):
                    out.append(line[6:].decode())
        out.append("END")
    except requests.RequestException as e:
        out.append("BROKEN " + type(e).__name__)
    done.set()


def test_streams_and_scripts_running_at_a_reload_are_left_to_finish(mock):
    # The last event leaves 6 s after the first, past the reload's 5 s wait.
    old_sse = [{"path": "/events", "events": [{"data": "e1", "delay_ms": 2000}, {"data": "e2", "delay_ms": 2000},
                                               {"data": "e3", "delay_ms": 2000}, {"data": "e4"}]}]
    old_ws = [{"path": "/ws", "script": [{"send": "hello"}, {"delay_ms": 6000}, {"send": "done"}, {"close": True}]}]
    m = mock(sse=old_sse, websockets=old_ws)
    events, ended = [], threading.Event()
    threading.Thread(target=read_sse, args=(m.url("/events"), events, ended), daemon=True).start()

    async def script():
        async with ws_connect(f"ws://127.0.0.1:{m.port}/ws") as ws:
            got = [await ws.recv()]
            try:
                while True:
                    got.append(await asyncio.wait_for(ws.recv(), 15))
            except websockets.ConnectionClosed as e:
                got.append(e.code)
            return got

    ws_result = []
    ws_thread = threading.Thread(target=lambda: ws_result.append(ws_run(script())), daemon=True)
    ws_thread.start()
    time.sleep(0.5)
    new = {"listen": listen(m.port), "sse": [{"path": "/events", "events": [{"data": "new"}]}]}
    t0 = time.time()
    r = requests.post(m.wb.url("/mock/api/reload"), json={"config": json.dumps(new)}, timeout=20)
    assert r.json() == {"ok": True}
    # The new listener serves on the same port while the old streams run.
    assert requests.get(m.url("/events"), timeout=5).text == "data: new\n\n"
    assert time.time() - t0 < 7
    assert ended.wait(15)
    ws_thread.join(15)
    assert events == ["e1", "e2", "e3", "e4", "END"]
    assert ws_result == [["hello", "done", 1000]]
