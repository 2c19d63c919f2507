"""POST /api/forward against real local targets: a python http.server target and nginx (TLS with a
self-signed pair made by the workbench itself)."""
import gzip
import json
import re
import socket
import threading
import time

import pytest
import requests

from workbench_peers import Nginx, Target, Workbench, gen_cert


@pytest.fixture(scope="module")
def target():
    t = Target()
    yield t
    t.close()


@pytest.fixture
def wb(kestrove, workdir):
    w = Workbench(kestrove, workdir)
    yield w
    w.stop()


def forward(wb, fields=None, files=None, query=""):
    """Posts a multipart form; fields is a dict or list of (name, value)."""
    items = list((fields or {}).items()) if isinstance(fields, dict) else list(fields or [])
    parts = [(k, (None, v)) for k, v in items] + list(files or [])
    if not parts:
        parts = [("dummy", (None, ""))]
    return requests.post(wb.url("/api/forward" + query), files=parts, timeout=60, allow_redirects=False)


def test_refusals(wb, target):
    r = requests.get(wb.url("/api/forward"))
    assert (r.status_code, r.text) == (405, "只支持POST方法\n")
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8" and r.headers["X-Content-Type-Options"] == "nosniff"
    r = requests.post(wb.url("/api/forward"), data={"url": target.url("/echo")})
    assert r.status_code == 400 and r.text.startswith("解析请求失败: ")
    url = target.url("/echo")
    cases = [
        ({}, "缺少目标URL\n"),
        ({"url": url, "time_out": "1.5"}, "无效的超时时间\n"),
        ({"url": url, "retry_count": "x"}, "无效的重试次数\n"),
        ({"url": url, "retry_delay": "2s"}, "无效的重试延迟\n"),
        ({"url": url, "headers": "[{"}, "解析请求头失败: "),
        ({"url": url, "method": "WS", "headers": "{\"name\":1}"}, "解析请求头失败: "),
        ({"url": url, "file_info": "nope"}, "解析文件信息失败: "),
        ({"url": url, "body_type": "raw"}, "不支持的请求体类型: raw\n"),
        ({"url": url, "body_type": "form-data", "file_info": '[{"field_name":"f","file_name":"a.txt"}]'},
         "文件未上传: a.txt\n"),
        ({"url": "not a url"}, "无效的目标URL: "),
        ({"url": "ftp://127.0.0.1/x"}, "无效的目标URL: "),
        ({"url": "http://[::1"}, "无效的目标URL: "),
        ({"url": "http://[::1]x/"}, "无效的目标URL: "),
        ({"url": "http://127.0.0.1:80x/"}, "无效的目标URL: "),
    ]
    for fields, msg in cases:
        r = forward(wb, fields)
        assert r.status_code == 400, (fields, r.text)
        assert r.text.startswith(msg), (fields, r.text)
    r = forward(wb, {"url": url, "retry_count": "-1"})
    assert (r.status_code, r.text) == (500, "转发请求失败: 没有有效的响应\n")
    r = forward(wb, {"url": "http://127.0.0.1:1/"})
    assert r.status_code == 500 and r.text.startswith("转发请求失败: ")
    wb.wait_log("msg=转发请求失败 err=")  # the log file is written by its own thread


def test_stream_preparation(wb, target):
    seen = set()
    for method, table in (("WS", "ws"), ("SSE", "sse")):
        r = forward(wb, {"url": "ws://127.0.0.1:9/x", "method": method})
        assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
        m = re.fullmatch(r'\{"connect_id":"([A-Za-z0-9]{32})","code":0,"msg":"OK"\}', r.text)
        assert m, r.text
        seen.add(m.group(1))
    assert len(seen) == 2
    assert target.requests == [] or all(q["method"] not in ("WS", "SSE") for q in target.requests)
    # Lower-case ws is an ordinary method sent to the target.
    r = forward(wb, {"url": target.url("/echo"), "method": "ws"})
    assert r.status_code == 200 and r.json()["method"] == "ws"


def test_body_kinds_and_headers_reach_the_target(wb, target):
    url = target.url("/echo")
    headers = json.dumps([{"name": "x-a", "value": "1"}, {"name": "X-A", "value": "2"},
                          {"name": "Host", "value": "evil.example"}, {"name": "content-type", "value": "text/x-mine"}])
    r = forward(wb, {"url": url, "method": "PUT", "body_type": "JSON", "body": '{"k":"v"}', "headers": headers})
    got = r.json()
    h = dict(got["headers"])
    assert got["method"] == "PUT" and got["body"] == '{"k":"v"}'
    assert h["X-A"] == "2" and [k for k, _ in got["headers"]].count("X-A") == 1
    assert h["Host"] == f"127.0.0.1:{target.port}"
    assert h["Content-Type"] == "text/x-mine", "a header entry may replace the body's type"

    for kind, ctype in (("xml", "application/xml"), ("text", "text/plain")):
        got = forward(wb, {"url": url, "method": "POST", "body_type": kind, "body": "<a/>"}).json()
        assert dict(got["headers"])["Content-Type"] == ctype and got["body"] == "<a/>"

    got = forward(wb, {"url": url, "method": "POST", "body_type": "none", "body": "ignored"}).json()
    assert got["body"] == "" and "Content-Type" not in dict(got["headers"])

    blob = bytes(range(256)) * 4
    got = forward(wb, {"url": url, "method": "POST", "body_type": "binary"},
                  files=[("files", ("one.bin", blob)), ("files", ("two.bin", b"second"))]).json()
    assert got["body"].encode("latin-1") == blob
    assert dict(got["headers"])["Content-Type"] == "application/octet-stream"

    got = forward(wb, [("url", url), ("method", "POST"), ("body_type", "x-www-form-urlencoded"), ("b", "2 3"),
                       ("a", "1"), ("a", "&"), ("verify_ssl", "Y")]).json()
    assert got["body"] == "a=1&a=%26&b=2+3"
    assert dict(got["headers"])["Content-Type"] == "application/x-www-form-urlencoded"

    info = json.dumps([{"field_name": "doc", "file_name": "same.txt"}, {"field_name": "other", "file_name": "x.txt"},
                       {"field_name": "doc", "file_name": "same.txt"}])
    got = forward(wb, [("url", url), ("method", "POST"), ("body_type", "form-data"), ("note", "hello"),
                       ("file_info", info)],
                  files=[("files", ("same.txt", b"FIRST")), ("files", ("same.txt", b"SECOND")),
                         ("files", ("x.txt", b"XX")), ("files", ("unused.txt", b"never"))]).json()
    body = got["body"]
    ctype = dict(got["headers"])["Content-Type"]
    assert ctype.startswith("multipart/form-data; boundary=")
    boundary = ctype.split("boundary=")[1]
    parts = [p for p in body.split("--" + boundary) if p not in ("", "--\r\n")]
    names = [re.search(r'name="([^"]+)"(; filename="([^"]+)")?', p).groups()[::2] for p in parts]
    assert names == [("note", None), ("doc", "same.txt"), ("doc", "same.txt"), ("other", "x.txt")]
    # Two different files that share a name both arrive, in the order they were posted.
    assert body.count("FIRST") == 1 and body.count("SECOND") == 1 and body.index("FIRST") < body.index("SECOND")
    assert "never" not in body
    assert "url" not in [n for n, _ in names]

    # An entry beyond the uploads of its name gets the first of them.
    got = forward(wb, [("url", url), ("method", "POST"), ("body_type", "form-data"), ("file_info", info)],
                  files=[("files", ("same.txt", b"ONLY")), ("files", ("x.txt", b"XX"))]).json()
    assert got["body"].count("ONLY") == 2


def test_query_field_is_read_first(wb, target):
    r = forward(wb, {"url": target.url("/status/418")}, query="?url=" + target.url("/status/201"))
    assert r.status_code == 201


def test_response_relay_with_header_summary(wb, target):
    r = forward(wb, {"url": target.url("/cookies")})
    assert r.status_code == 200 and r.text == "ok"
    assert r.raw.headers.getlist("Set-Cookie") == ["a=1; Path=/", "b=2; Path=/"]
    summary = json.loads(r.headers["X-Response-Headers"])
    assert summary["Set-Cookie"] == ["a=1; Path=/", "b=2; Path=/"]
    assert list(summary) == sorted(summary)
    assert r.headers["X-Html"] == "<b>&</b>"
    assert '"X-Html":["\\u003cb\\u003e\\u0026\\u003c/b\\u003e"]' in r.headers["X-Response-Headers"]
    r = forward(wb, {"url": target.url("/status/404")})
    assert (r.status_code, r.text) == (404, "status 404")


def test_retries(wb, target):
    r = forward(wb, {"url": target.url("/flaky/always/99"), "retry_count": "2", "retry_delay": "1"})
    assert (r.status_code, r.text) == (503, "attempt 3 failed")
    times = [q["time"] for q in target.requests if q["path"] == "/flaky/always/99"]
    assert len(times) == 3
    assert times[1] - times[0] >= 0.9 and times[2] - times[1] >= 0.9, "the delay comes before each retry"
    r = forward(wb, {"url": target.url("/flaky/once/1"), "retry_count": "2"})
    assert (r.status_code, r.text) == (200, "attempt 2 ok")
    assert len([q for q in target.requests if q["path"] == "/flaky/once/1"]) == 2
    # 4xx ends the attempts at once.
    r = forward(wb, {"url": target.url("/status/429"), "retry_count": "3"})
    assert r.status_code == 429
    assert len([q for q in target.requests if q["path"] == "/status/429"]) == 1


def test_time_limit(wb, target):
    r = forward(wb, {"url": target.url("/slow/3"), "time_out": "1"})
    assert r.status_code == 500 and r.text.startswith("转发请求失败: ")
    r = forward(wb, {"url": target.url("/slow/0.2"), "time_out": "-3"})
    assert (r.status_code, r.text) == (200, "slow done")


def test_redirect_switch(wb, target):
    r = forward(wb, {"url": target.url("/redirect/3"), "method": "POST", "body_type": "text", "body": "x"})
    assert r.status_code == 200 and r.json()["path"] == "/echo"
    assert r.json()["method"] == "GET", "302 turns a POST into a GET"
    r = forward(wb, {"url": target.url("/redirect/1"), "follow_redirect": "N"})
    assert (r.status_code, r.text, r.headers["Location"]) == (302, "moved", "/echo")
    r = forward(wb, {"url": target.url("/redirect/12")})
    assert r.status_code == 500 and "stopped after 10 redirects" in r.text
    r = forward(wb, {"url": target.url("/redirect/1"), "follow_redirect": "n"})
    assert r.status_code == 200


def test_transparent_gzip(wb, target):
    r = forward(wb, {"url": target.url("/gzip")})
    assert r.content == b"hello gzip " * 100
    assert "Content-Encoding" not in r.headers
    sent = [q for q in target.requests if q["path"] == "/gzip"][-1]
    assert sent["headers"]["Accept-Encoding"] == "gzip"
    # A caller that names its own encodings gets the body as it came.
    r = requests.post(wb.url("/api/forward"), files={"url": (None, target.url("/gzip")),
                      "headers": (None, json.dumps([{"name": "Accept-Encoding", "value": "gzip"}]))}, stream=True)
    raw = r.raw.read(decode_content=False)
    assert r.headers["Content-Encoding"] == "gzip" and gzip.decompress(raw) == b"hello gzip " * 100


def test_streaming_relay(wb, target):
    r = requests.post(wb.url("/api/forward"), files={"url": (None, target.url("/chunks/5")), "stream": (None, "true")},
                      stream=True)
    pieces = r.iter_content(chunk_size=None)
    first = next(pieces)
    assert first.startswith(b"piece 0\n"), "the first piece arrives before the target has finished"
    rest = first + b"".join(pieces)
    assert rest == b"".join(f"piece {i}\n".encode() for i in range(5))


def test_tls_target_and_verification_switch(kestrove, workdir, wb, tmp_path):
    cert, key = gen_cert(kestrove, tmp_path / "pair")
    ng = Nginx(tmp_path, tls=(cert, key))
    try:
        r = forward(wb, {"url": ng.url("/fixed")})
        assert r.status_code == 500 and r.text.startswith("转发请求失败: "), "self-signed is refused by default"
        r = forward(wb, {"url": ng.url("/fixed"), "verify_ssl": "n"})
        assert r.status_code == 500, "only N switches verification off"
        r = forward(wb, {"url": ng.url("/fixed"), "verify_ssl": "N"})
        assert (r.status_code, r.text) == (200, "fixed\n")
        assert "nginx" in r.headers["Server"]
        r = forward(wb, {"url": ng.url("/error"), "verify_ssl": "N", "retry_count": "1"})
        assert (r.status_code, r.text) == (502, "bad gateway here\n")
        r = forward(wb, {"url": ng.url("/"), "verify_ssl": "N", "method": "HEAD"})
        assert r.status_code == 200 and r.text == ""
    finally:
        ng.close()


def test_proxy_from_environment(kestrove, workdir):
    """Requests for non-loopback hosts go through HTTP_PROXY; loopback targets never do."""
    seen = []
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen()
    port = srv.getsockname()[1]

    def serve():
        conn, _ = srv.accept()
        data = b""
        while b"\r\n\r\n" not in data:
            data += conn.recv(4096)
        seen.append(data.decode())
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nvia proxy!")
        conn.close()

    th = threading.Thread(target=serve, daemon=True)
    th.start()
    w = Workbench(kestrove, workdir, env={"HTTP_PROXY": f"http://127.0.0.1:{port}", "NO_PROXY": ""})
    try:
        r = forward(w, {"url": "http://origin.invalid/page?x=1"})
        assert (r.status_code, r.text) == (200, "via proxy!")
        assert seen and seen[0].startswith("GET http://origin.invalid/page?x=1 HTTP/1.1\r\n")
        # verify_ssl=N uses a client without any proxy: the made-up host cannot be resolved.
        r = forward(w, {"url": "http://origin.invalid/page", "verify_ssl": "N"})
        assert r.status_code == 500
    finally:
        w.stop()
        srv.close()


def test_oversized_stream_preparation_is_refused(wb):
    r = forward(wb, {"url": "ws://127.0.0.1/" + "a" * (1 << 20), "method": "WS"})
    assert r.status_code == 413
    r = forward(wb, {"url": "ws://127.0.0.1/", "method": "SSE", "headers": "[]"})
    assert r.status_code == 200 and r.json()["code"] == 0
