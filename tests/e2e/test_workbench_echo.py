"""/api/echo and /api/sse/echo driven by curl and python requests."""
import base64
import json
import os
import random
import socket
import subprocess
import time

import pytest
import requests

from conftest import assert_memory_under
from workbench_peers import Workbench, multipart


@pytest.fixture
def wb(kestrove, workdir):
    w = Workbench(kestrove, workdir, "--upload-dir", str(workdir / "uploads"))
    yield w
    w.stop()


def test_echo_record_with_curl(wb):
    out = subprocess.run(["curl", "-s", "-H", "X-Thing: <&>", wb.url("/api/echo?b=2&a=1")], capture_output=True,
                         text=True).stdout
    assert out.endswith("}\n") and out.count("\n") == 1
    rec = json.loads(out)
    assert rec["method"] == "GET"
    assert rec["url"] == f"http://127.0.0.1:{wb.port}/api/echo?b=2&a=1"
    assert {"key": "X-Thing", "value": "<&>"} in rec["headers"]
    assert "Host" not in [h["key"] for h in rec["headers"]]
    assert "body" not in rec
    assert "\\u003c\\u0026\\u003e" in out


def test_reply_controls_with_requests(wb):
    h = {"X-Response-Status-Code": "201", "X-Response-Type": "XML", "X-Response-Sleep": "1.5",
         "X-Response-Headers": json.dumps({"x-extra": "yes", "Content-Type": "bogus"}),
         "X-Response-Download": "r.xml", "X-Response-Location": "/there"}
    r = requests.post(wb.url("/api/echo"), data=b"\x00\x01\x02binary", headers={"Content-Type": "image/png", **h},
                      allow_redirects=False)
    assert r.status_code == 201
    assert r.headers["Content-Type"] == "application/xml; charset=utf-8"
    assert r.headers["X-Extra"] == "yes" and r.headers["Location"] == "/there"
    assert r.headers["Content-Disposition"] == 'attachment; filename="r.xml"'
    assert "<binary>\n    <size>9</size>\n    <size_human>9 B</size_human>\n    <content_hex>00010262696e617279</content_hex>" in r.text
    r = requests.get(wb.url("/api/echo?X-Response-Status-Code=418&x-response-status-code=500"))
    assert r.status_code == 418
    r = requests.get(wb.url("/api/echo?X-Response-Body=" + base64.b64encode(b"fixed!").decode()))
    assert r.text == "fixed!"
    r = requests.get(wb.url("/api/echo"), headers={"X-Response-Body": "%%%"})
    assert r.json()["method"] == "GET"
    wb.wait_log("msg=\"X-Response-Body base64 decoding failed\" error=\"illegal base64 data at input byte 0\"")
    r = requests.head(wb.url("/api/echo"), headers={"X-Response-Status-Code": "202"})
    assert r.status_code == 202 and r.text == ""
    r = requests.options(wb.url("/api/echo"))
    assert r.status_code == 204 and r.headers["Access-Control-Max-Age"] == "3600"
    # A delay is honoured before anything is sent.
    t0 = time.time()
    requests.get(wb.url("/api/echo"), headers={"X-Response-Sleep": "300"})
    assert time.time() - t0 >= 0.29


def test_uploads_are_described_and_saved(wb, workdir):
    (workdir / "uploads").mkdir()
    files = {"f1": ("../../escape.txt", b"hello"), "f2": ("b.bin", os.urandom(3000), "application/x-thing")}
    r = requests.post(wb.url("/api/echo?q=1"), data={"field": ["v1", "v2"]}, files=files)
    body = r.json()["body"]
    assert body["fields"] == [{"name": "field", "value": "v1"}, {"name": "field", "value": "v2"}]
    assert {"filename": "escape.txt", "size": 5, "size_human": "5 B", "content_type": "application/octet-stream"} \
        in body["files"] or {"filename": "escape.txt", "size": 5, "size_human": "5 B", "content_type": ""} in body["files"]
    assert {"filename": "b.bin", "size": 3000, "size_human": "2.9 KB", "content_type": "application/x-thing"} in body["files"]
    assert (workdir / "uploads" / "escape.txt").read_bytes() == b"hello"
    assert not (workdir / "escape.txt").exists() and not (workdir.parent / "escape.txt").exists()
    assert (workdir / "uploads" / "b.bin").stat().st_size == 3000


def test_upload_dir_missing_is_not_created(kestrove, workdir):
    w = Workbench(kestrove, workdir, "--upload-dir", str(workdir / "nowhere"))
    r = requests.post(w.url("/api/echo"), files={"f": ("a.txt", b"x")})
    assert r.json()["body"]["files"][0]["filename"] == "a.txt"
    assert not (workdir / "nowhere").exists()
    w.stop()


def test_echo_survives_any_body_and_headers(wb):
    rnd = random.Random(7)
    types = [None, "", "text/plain", "application/json", "multipart/form-data", "multipart/form-data; boundary=zz",
             "application/x-www-form-urlencoded", "image/png", ";;;", "text/", "x/y; a=\"", "application/xml"]
    for i in range(60):
        body = bytes(rnd.getrandbits(8) for _ in range(rnd.choice([0, 1, 17, 1000, 70000])))
        headers = {"X-Junk-%d" % i: "".join(chr(rnd.randint(0x20, 0x7e)) for _ in range(20))}
        ct = rnd.choice(types)
        if ct is not None:
            headers["Content-Type"] = ct
        kind = rnd.choice(["json", "xml", "text"])
        headers["X-Response-Type"] = kind
        r = requests.request(rnd.choice(["POST", "PUT", "PATCH", "DELETE", "GET"]), wb.url("/api/echo"), data=body,
                             headers=headers)
        assert r.status_code == 200, (ct, len(body))
        if kind == "json":
            rec = r.json()
            if len(body) and ct in (None, "text/plain", "application/json", "application/xml"):
                assert isinstance(rec["body"], str), "text bodies are echoed as text (bad UTF-8 replaced)"
    # Chunked upload with curl.
    out = subprocess.run(["curl", "-s", "-H", "Transfer-Encoding: chunked", "-H", "Content-Type: text/plain",
                          "--data-binary", "chunked body", wb.url("/api/echo")], capture_output=True, text=True).stdout
    assert json.loads(out)["body"] == "chunked body"


def test_huge_multipart_upload_keeps_memory_bounded(wb):
    # Four times the parser's 32 MiB memory allowance: held whole, it could not stay under the bound.
    size = 128 << 20
    before = wb.rss_peak_kib()
    boundary = "hugeboundary"
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"big\"; filename=\"big.bin\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    block = os.urandom(1 << 20)

    def gen():
        yield head
        for _ in range(size // len(block)):
            yield block
        yield tail

    # Sent chunked, as a generator body is.
    r = requests.post(wb.url("/api/echo"), data=gen(), headers={"Content-Type": f"multipart/form-data; boundary={boundary}"},
                      timeout=600)
    files = r.json()["body"]["files"]
    assert files[0]["size"] == size and files[0]["size_human"] == "128.0 MB"
    grown = wb.rss_peak_kib() - before
    assert_memory_under(grown, 80 * 1024, "peak RSS growth (the upload must not be held in memory)")
    # Spilled parts are removed afterwards.
    import tempfile
    leftovers = [n for n in os.listdir(tempfile.gettempdir()) if n.startswith("multipart-")
                 and os.path.getsize(os.path.join(tempfile.gettempdir(), n)) >= size]
    assert leftovers == []


def read_events(resp, n):
    """Reads n events (blocks separated by a blank line) from a streaming response."""
    events, buf = [], b""
    for chunk in resp.iter_content(chunk_size=None):
        buf += chunk
        while b"\n\n" in buf and len(events) < n:
            block, buf = buf.split(b"\n\n", 1)
            events.append(block.decode())
        if len(events) >= n:
            break
    return events


def test_sse_default_mode(wb):
    r = requests.post(wb.url("/api/sse/echo?X-Response-Sse-Count=3&X-Response-Sleep=10"), data="hi",
                      headers={"Content-Type": "text/plain"}, stream=True)
    assert r.headers["Content-Type"] == "text/event-stream" and r.headers["Cache-Control"] == "no-cache"
    assert r.headers["X-Accel-Buffering"] == "no"
    text = r.content.decode()
    events = [e for e in text.split("\n\n") if e]
    assert len(events) == 3
    for i, e in enumerate(events):
        lines = e.split("\n")
        assert lines[0] == f"id: {i}" and lines[1] == f"event: {'message' if i % 2 else 'zorva'}"
        data = json.loads(lines[2][len("data: "):])
        assert list(data) == ["body", "headers", "method", "sse_count", "sse_index", "url"]
        assert (data["body"], data["sse_count"], data["sse_index"], data["method"]) == ("hi", 3, i + 1, "POST")


def test_sse_custom_and_user_modes_send_their_payload(wb):
    payload = base64.b64encode("line one\nline two".encode()).decode()
    r = requests.get(wb.url(f"/api/sse/echo?X-Response-Sse-Count=2&X-Response-Sleep=5&X-Response-Body={payload}"))
    assert r.text == "data: line one\ndata: line two\n\n" * 2

    r = requests.post(wb.url("/api/sse/set"), json={"value": 1})
    assert (r.status_code, r.text) == (400, "invalid json\n")
    r = requests.post(wb.url("/api/sse/set"), json=[{"value": {"b": 1, "a": "<x>"}}, {"nothing": 1}, {"value": [1, 2]},
                                                     {"value": "three"}])
    assert (r.status_code, r.text) == (200, "ok")
    r = requests.get(wb.url("/api/sse/echo"), headers={"X-Response-Mode": "REACT", "X-Response-Sse-Count": "2",
                                                       "X-Response-Sleep": "5"})
    assert r.text == 'data: {"a":"\\u003cx\\u003e","b":1}\n\ndata: [1,2]\n\n'
    r = requests.get(wb.url("/api/sse/echo"), headers={"X-Response-Mode": "user", "X-Response-Sleep": "5"})
    assert r.text.count("data: ") == 3


def test_sse_headers_and_status_controls(wb):
    extra = base64.b64encode(json.dumps({"x-one": "1", "cache-control": "private"}).encode()).decode()
    r = requests.get(wb.url("/api/sse/echo"), headers={"X-Response-Headers": extra, "X-Response-Sse-Count": "1",
                                                       "X-Response-Status-Code": "202", "X-Response-Sleep": "1"})
    assert r.status_code == 202 and r.headers["X-One"] == "1" and r.headers["Cache-Control"] == "private"
    r = requests.get(wb.url("/api/sse/echo"), headers={"X-Response-Headers": "!!"})
    assert (r.status_code, r.text) == (200, "")
    wb.wait_log("X-Response-Headers base64 decoding failed")
    r = requests.options(wb.url("/api/sse/echo"))
    assert r.status_code == 204 and "X-Response-Sse-Count" in r.headers["Access-Control-Allow-Headers"]


def test_sse_stream_stops_when_the_client_goes(wb):
    s = socket.create_connection(("127.0.0.1", wb.port))
    s.sendall(b"GET /api/sse/echo?X-Response-Sse-Count=100000&X-Response-Sleep=20 HTTP/1.1\r\nHost: x\r\n\r\n")
    s.settimeout(5)
    got = b""
    while b"id: 0" not in got:  # the head and the first event may arrive in separate reads
        chunk = s.recv(65536)
        assert chunk, got
        got += chunk
    s.close()
    wb.wait_log("msg=SSE连接断开", timeout=5)


def count_responses(data):
    n = 0
    while data.startswith(b"HTTP/1.1 "):
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            break
        n += 1
        length = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        data = rest[length:]
    return n


def raw(port, data, timeout=5):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                return out, False
            if not chunk:
                return out, True
            out += chunk


def test_interim_status_codes_are_refused(wb):
    for code in ("100", "101", "199", "99", "600"):
        r = requests.get(wb.url("/api/echo"), headers={"X-Response-Status-Code": code})
        assert r.status_code == 200, code


def test_forged_length_cannot_inject_a_response(wb):
    inner = b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ninjected"
    req = (b"GET /api/echo HTTP/1.1\r\nHost: x\r\nX-Response-Headers: {\"Content-Length\":\"0\"}\r\n"
           b"X-Response-Body: " + base64.b64encode(inner) + b"\r\n\r\n"
           b"GET /api/echo HTTP/1.1\r\nHost: x\r\n\r\n")
    out, closed = raw(wb.port, req)
    assert count_responses(out) == 1 and b"injected" not in out, out
    assert closed, "a response that broke its declared length ends the connection"
    wb.wait_log("declared Content-Length 0")


def test_head_carries_no_wrong_length(wb):
    out, _ = raw(wb.port, b"HEAD /api/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head = out.split(b"\r\n\r\n")[0].lower()
    assert out.startswith(b"HTTP/1.1 200 ") and b"content-length" not in head, out


def test_options_asterisk_is_answered_as_for_root(wb):
    star, _ = raw(wb.port, b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    root, _ = raw(wb.port, b"OPTIONS / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert star.split(b"\r\n")[0] == root.split(b"\r\n")[0]
    assert b"%2A" not in star and b"Location" not in star


def test_large_text_body_is_echoed_without_copies(wb):
    # Every "<" is written as the six bytes \u003c: built whole, the reply alone would take 120 MiB.
    size = 20 << 20
    before = wb.rss_peak_kib()
    r = requests.post(wb.url("/api/echo"), data=b"<" * size, headers={"Content-Type": "text/plain"}, timeout=120)
    assert r.status_code == 200
    assert r.content.endswith(b'"}\n') and r.content.count(b"\\u003c") == size
    assert json.loads(r.content)["body"] == "<" * size
    grown = wb.rss_peak_kib() - before
    assert_memory_under(grown, 90 * 1024, "peak RSS growth for a 20 MiB body")
