"""The mock server's own listeners: routes, matching, templates and delivery, checked with
curl and requests against `kestrove lumbra` started with a mock configuration."""
import gzip
import json
import os
import socket
import subprocess
import time
import zlib

import pytest
import requests

from conftest import free_port, stopped_after, wait_port, wait_until
from workbench_peers import Workbench, gen_cert


class Mock:
    def __init__(self, kestrove, workdir, config, mock_port=None, wait=True, extra_args=()):
        self.dir = workdir
        self.port = mock_port or free_port()
        self.config = config
        text = json.dumps(config, indent=2) if not isinstance(config, str) else config
        (workdir / "mock.json").write_text(text)
        self.wb = Workbench(kestrove, workdir, *extra_args)
        if wait:
            wait_port(self.port, self.wb.proc.proc)

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def stderr(self):
        return self.wb.proc.stderr()

    def wait_stderr(self, text, timeout=10.0):
        return self.wb.proc.wait_stderr(text, timeout)


def listen(port):
    return [{"host": "127.0.0.1", "port": port}]


@pytest.fixture
def mock(kestrove, workdir):
    def make(routes=None, **kw):
        port = free_port()
        cfg = {"listen": listen(port)}
        if routes is not None:
            cfg["routes"] = routes
        cfg.update(kw)
        return Mock(kestrove, workdir, cfg, mock_port=port)

    yield from stopped_after(make)


def curl(*args):
    r = subprocess.run(["curl", "-sS", "--max-time", "20", *args], capture_output=True)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_json_route_with_typed_path_variable_and_fall_through(mock):
    m = mock([
        {"method": "GET", "path": "/users/{id}",
         "responses": [{"headers": {"Content-Type": "application/json"},
                        "body": {"id": "{{@int:param.id}}", "name": "demo"}}]},
        {"method": "get", "path": "/lower", "responses": [{"body": "lower ok"}]},
        {"method": "ANY", "path": "/any", "responses": [{"status": 202, "body": "any {{header.User-Agent}}"}]},
        {"method": "GET,POST", "path": "/two", "responses": [{"body": "never"}]},
    ])
    r = requests.get(m.url("/users/42"))
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    assert r.text == '{"id":42,"name":"demo"}'
    assert requests.get(m.url("/lower")).text == "lower ok"
    r = requests.delete(m.url("/any"), headers={"User-Agent": "probe"})
    assert (r.status_code, r.text) == (202, "any probe")
    # Unknown paths answer 404, even for methods the preflight route does not take.
    for method in ("GET", "POST", "DELETE"):
        r = requests.request(method, m.url("/nowhere"))
        assert (r.status_code, r.text) == (404, "404 page not found\n"), method
    # A path that matches a route but not its method answers 405 with an empty body.
    r = requests.post(m.url("/users/1"))
    assert (r.status_code, r.text) == (405, "")
    r = requests.get(m.url("/two"))
    assert r.status_code == 405
    # Unclean paths are redirected first.
    r = requests.get(m.url("/a//b/../users/7"), allow_redirects=False)
    assert r.status_code == 301 and r.headers["Location"] == "/a/users/7"


def test_preflight_answers_options_for_any_path_no_route_took(mock):
    m = mock([
        {"method": "GET", "path": "/get-only", "responses": [{"body": "g"}]},
        {"method": "ANY", "path": "/any", "responses": [{"status": 200, "body": "own handler"}]},
    ])
    r = requests.options(m.url("/get-only"))
    assert r.status_code == 204 and r.text == ""
    assert r.headers["Access-Control-Allow-Origin"] == "*"
    assert r.headers["Vary"] == "Origin"
    assert r.headers["Access-Control-Allow-Credentials"] == "true"
    assert r.headers["Access-Control-Allow-Headers"] == "Content-Type, Authorization"
    assert r.headers["Access-Control-Allow-Methods"] == "GET,POST,PUT,DELETE,PATCH,OPTIONS"
    r = requests.options(m.url("/unknown/path"), headers={
        "Origin": "http://app.test", "Access-Control-Request-Headers": "X-A",
        "Access-Control-Request-Method": "PUT"})
    assert r.status_code == 204
    assert r.headers["Access-Control-Allow-Origin"] == "http://app.test"
    assert r.headers["Access-Control-Allow-Headers"] == "X-A"
    assert r.headers["Access-Control-Allow-Methods"] == "PUT, OPTIONS"
    r = requests.options(m.url("/any"))
    assert (r.status_code, r.text) == (200, "own handler")
    assert "Access-Control-Allow-Origin" not in requests.get(m.url("/get-only")).headers


def test_match_when_extract_and_failures(mock):
    m = mock([
        {"method": "POST", "path": "/login",
         "match": {"headers": {"X-Token": "abc"}, "body": {"user.id": 7}},
         "extract": {"from": "body", "rules": {"name": "user.name"}},
         "responses": [{"body": "hi {{extract.name}} {{body.user}}"}]},
        {"method": "GET", "path": "/page", "when": {"query.page": ">2"}, "responses": [{"body": "page {{query.page}}"}]},
        {"method": "GET", "path": "/late", "when": {"extract.user": "x"}, "extract": {"from": "query", "rules": {"user": "u"}},
         "responses": [{"body": "never"}]},
        {"method": "GET", "path": "/empty"},
        {"method": "GET", "path": "/getbody", "match": {"body": {"a": 1}},
         "extract": {"from": "body", "rules": {"a": "a"}}, "responses": [{"body": "a={{extract.a}} b={{body.a}}"}]},
    ])
    body = {"user": {"id": 7, "name": "bob"}}
    r = requests.post(m.url("/login"), json=body, headers={"X-Token": "xxabcxx"})
    assert (r.status_code, r.text) == (200, "hi bob map[id:7 name:bob]")
    r = requests.post(m.url("/login"), json={"user": {"id": 8}}, headers={"X-Token": "abc"})
    assert (r.status_code, r.text) == (404, "")
    r = requests.post(m.url("/login"), json=body)
    assert r.status_code == 404
    assert requests.get(m.url("/page?page=3")).text == "page 3"
    r = requests.get(m.url("/page?page=abc"))
    assert (r.status_code, r.text) == (403, "route when failed")
    assert requests.get(m.url("/late?u=x")).status_code == 403
    r = requests.get(m.url("/empty"))
    assert (r.status_code, r.text) == (404, "no response configured")
    # A GET with a JSON body: match sees the body, but no body variables are made.
    r = requests.get(m.url("/getbody"), data='{"a": 1}')
    assert (r.status_code, r.text) == (200, "a=<nil> b={{body.a}}")


def test_counter_modes_and_shared_keys(mock):
    resp = lambda n: {"body": f"r{n} {{{{counter}}}}"}
    m = mock([
        {"path": "/loop", "responses": [dict(resp(1), counter={"key": "L", "loop": True}), resp(2), resp(3)]},
        {"path": "/stay", "responses": [dict(resp(1), counter={"key": "S"}), resp(2), resp(3)]},
        {"path": "/max", "responses": [dict(resp(1), counter={"key": "M", "max": 2, "loop": True}), resp(2), resp(3)]},
        {"path": "/reset", "responses": [dict(resp(1), counter={"key": "R", "reset": True}), resp(2)]},
        {"path": "/a", "responses": [dict(resp(1), counter={"key": "shared"}), resp(2), resp(3), resp(4)]},
        {"path": "/b", "responses": [dict(resp(1), counter={"key": "shared"}), resp(2), resp(3), resp(4)]},
    ])
    get = lambda p: requests.get(m.url(p)).text
    assert [get("/loop") for _ in range(5)] == ["r1 1", "r2 2", "r3 3", "r1 4", "r2 5"]
    assert [get("/stay") for _ in range(5)] == ["r1 1", "r2 2", "r3 3", "r3 4", "r3 5"]
    assert [get("/max") for _ in range(4)] == ["r1 1", "r2 2", "r1 1", "r2 2"]
    assert [get("/reset") for _ in range(3)] == ["r1 1"] * 3
    assert [get("/a"), get("/b"), get("/a")] == ["r1 1", "r2 2", "r3 3"]


def test_weighted_and_when_choice(mock):
    m = mock([
        {"path": "/w10", "responses": [{"body": "a", "probability": 1}, {"body": "b", "probability": 0}]},
        {"path": "/w13", "responses": [{"body": "a", "probability": 1}, {"body": "b", "probability": 3}]},
        {"path": "/when", "responses": [{"body": "first", "when": {"query.x": "1"}}, {"body": "second"}]},
        {"path": "/none", "responses": [{"body": "first", "when": {"query.x": "1"}},
                                       {"body": "second", "when": {"query.x": "2"}}]},
    ])
    s = requests.Session()
    assert {s.get(m.url("/w10")).text for _ in range(30)} == {"a"}
    counts = {"a": 0, "b": 0}
    for _ in range(400):
        counts[s.get(m.url("/w13")).text] += 1
    assert 40 <= counts["a"] <= 170, counts  # about a quarter
    assert s.get(m.url("/when?x=1")).text == "first"
    assert s.get(m.url("/when?x=9")).text == "second"
    assert s.get(m.url("/none?x=2")).text == "second"
    assert s.get(m.url("/none?x=3")).text == "first"


def test_headers_cookies_status_and_sniffing(mock):
    m = mock([
        {"path": "/h", "responses": [{"status": 201, "headers": {"X-Id": "{{query.id}}", "X-Typed": "{{@int:query.id}}"},
                                      "cookies": [{"name": "sid", "value": "{{query.id}}", "path": "/", "max_age": 60,
                                                   "http_only": True, "same_site": " Strict "},
                                                  {"name": "", "value": "dropped"},
                                                  {"name": "old", "value": "x", "max_age": -1,
                                                   "expires": "2030-01-02T03:04:05+08:00"}],
                                      "body": {"b": 1, "a": "<&>", "n": 2500000, "f": 0.5}}]},
        {"path": "/html", "responses": [{"body": "<!DOCTYPE html><html><body>x</body></html>"}]},
        {"path": "/empty", "responses": [{"body": ""}]},
        {"path": "/zero", "responses": [{"body": 0}]},
        {"path": "/null", "responses": [{"status": 204}]},
        {"path": "/neg", "responses": [{"status": -5, "body": "x"}]},
        {"path": "/odd", "responses": [{"status": 42, "body": "x"}]},
    ])
    r = requests.get(m.url("/h?id=007"))
    assert r.status_code == 201
    assert r.headers["X-Id"] == "007" and r.headers["X-Typed"] == "7"
    assert r.text == '{"a":"\\u003c\\u0026\\u003e","b":1,"f":0.5,"n":2500000}'
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    cookies = r.raw.headers.getlist("Set-Cookie")
    assert cookies == ["sid=007; Path=/; Max-Age=60; HttpOnly; SameSite=Strict",
                       "old=x; Expires=Tue, 01 Jan 2030 19:04:05 GMT; Max-Age=0"]
    r = requests.get(m.url("/html"))
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    r = requests.get(m.url("/empty"))
    assert (r.status_code, r.text) == (200, "")
    assert requests.get(m.url("/zero")).text == "0"
    assert requests.get(m.url("/null")).status_code == 204
    r = requests.get(m.url("/neg"))
    assert r.status_code == 200 and r.text == "x"
    # A status the protocol cannot carry is answered 500 and logged, never sent as is.
    assert requests.get(m.url("/odd")).status_code == 500
    m.wait_stderr("invalid status code")


def test_chunks_arrive_as_separate_pieces(mock):
    m = mock([{"path": "/c", "responses": [{"status": 206, "headers": {"X-A": "1"},
                                            "chunks": [{"data": "one {{query.n}}\n"},
                                                       {"data": "two\n", "delay_ms": 300},
                                                       {"data": "{{@int:query.n}}\n", "delay_ms": 300}]}]}])
    with socket.create_connection(("127.0.0.1", m.port), timeout=10) as s:
        s.sendall(b"GET /c?n=5 HTTP/1.1\r\nHost: x\r\n\r\n")
        first = b""
        while b"one 5" not in first:
            first += s.recv(4096)
        t0 = time.time()
        rest = b""
        while not rest.endswith(b"0\r\n\r\n"):
            chunk = s.recv(4096)
            assert chunk
            rest += chunk
        elapsed = time.time() - t0
    head = first.split(b"\r\n\r\n")[0].decode()
    assert head.startswith("HTTP/1.1 206")
    assert "Transfer-Encoding: chunked" in head and "Content-Type" not in head
    assert b"two\n" in rest and b"5\n" in rest
    assert elapsed >= 0.5
    assert curl(m.url("/c?n=5")) == b"one 5\ntwo\n5\n"


def test_compression(mock):
    big = "hello " * 2000
    m = mock([
        {"path": "/g", "responses": [{"compress": "gzip", "body": big}]},
        {"path": "/d", "responses": [{"compress": "DEFLATE", "body": big}]},
        {"path": "/auto", "responses": [{"compress": "auto", "body": {"k": big}}]},
        {"path": "/other", "responses": [{"compress": "br", "body": "plain"}]},
        {"path": "/nothing", "responses": [{"compress": "gzip", "body": ""}]},
    ])
    raw = requests.get(m.url("/g"), stream=True)
    assert raw.headers["Content-Encoding"] == "gzip"
    assert "Content-Type" not in raw.headers
    assert gzip.decompress(raw.raw.read()) == big.encode()
    raw = requests.get(m.url("/d"), stream=True)
    assert raw.headers["Content-Encoding"] == "DEFLATE"
    assert zlib.decompress(raw.raw.read(), -15) == big.encode()
    raw = requests.get(m.url("/auto"), headers={"Accept-Encoding": "deflate, gzip"}, stream=True)
    assert raw.headers["Content-Encoding"] == "gzip"
    assert json.loads(gzip.decompress(raw.raw.read())) == {"k": big}
    raw = requests.get(m.url("/auto"), headers={"Accept-Encoding": "br"})
    assert "Content-Encoding" not in raw.headers and raw.json() == {"k": big}
    assert curl("--compressed", m.url("/auto")) == json.dumps({"k": big}, separators=(",", ":")).encode()
    r = requests.get(m.url("/other"))
    assert "Content-Encoding" not in r.headers and r.text == "plain"
    r = requests.get(m.url("/nothing"))
    assert "Content-Encoding" not in r.headers and r.text == ""


def test_files_templates_and_confinement(mock, workdir):
    (workdir / "data").mkdir()
    (workdir / "data" / "a.json").write_text('{"a": 1}')
    (workdir / "secret.txt").write_text("secret")
    (workdir / "t.tpl").write_text("Hello {{query.name}} {{func.nosuch()}}")
    (workdir / "typed.tpl").write_text("{{@int:query.n}}")
    m = mock([
        {"path": "/f/{name}", "responses": [{"status": 203, "file": "data/{{param.name}}.json"}]},
        {"path": "/q", "responses": [{"file": "data/{{query.p}}"}]},
        {"path": "/t", "responses": [{"status": 201, "template": "t.tpl", "body": "ignored"}]},
        {"path": "/typed", "responses": [{"template": "typed.tpl"}]},
        {"path": "/missing-t", "responses": [{"status": 202, "template": "nope.tpl"}]},
        {"path": "/tq", "responses": [{"template": "{{query.t}}"}]},
    ])
    r = requests.get(m.url("/f/a"), headers={"Range": "bytes=0-1"})
    assert (r.status_code, r.text) == (203, '{"a": 1}')  # ranges are not honoured here
    assert r.headers["Content-Length"] == "8"
    r = requests.get(m.url("/f/zz"))
    assert (r.status_code, r.text) == (404, "response file not found\n")
    for bad in ("../secret.txt", "..%2Fsecret.txt", "a%00b", "x/../../secret.txt"):
        r = requests.get(m.url("/q?p=" + bad))
        assert (r.status_code, r.text) == (404, "response file not found\n"), bad
    r = requests.get(m.url("/tq?t=../secret.txt"))
    assert r.status_code == 404
    m.wait_stderr("response file path refused")
    assert "secret" not in requests.get(m.url("/tq?t=..%2Fsecret.txt")).text
    r = requests.get(m.url("/t?name=bob"))
    assert (r.status_code, r.text) == (201, "Hello bob {{func.nosuch()}}")
    assert requests.get(m.url("/typed?n=12")).text == "12"
    r = requests.get(m.url("/missing-t"))
    assert (r.status_code, r.text) == (202, "template file not found")


def test_throttled_buffered_file_goes_in_pieces(mock, workdir):
    (workdir / "big.bin").write_bytes(os.urandom(2560))
    m = mock([{"path": "/slow", "responses": [{"file": "big.bin", "speed_kbps": 1, "buffered": True}]},
              {"path": "/slow2", "responses": [{"file": "big.bin", "speed_kbps": 2}]}])
    t0 = time.time()
    r = requests.get(m.url("/slow"))
    elapsed = time.time() - t0
    assert r.content == (workdir / "big.bin").read_bytes()
    assert elapsed >= 1.8  # three pieces, a second apart
    t0 = time.time()
    assert requests.get(m.url("/slow2")).content == (workdir / "big.bin").read_bytes()
    assert time.time() - t0 >= 0.9


def test_static_mounts(mock, workdir):
    pub = workdir / "pub"
    (pub / "sub").mkdir(parents=True)
    (pub / "a.txt").write_text("0123456789")
    (pub / "sub" / "index.html").write_text("<html>sub</html>")
    m = mock([{"method": "ANY", "path": "/files/route", "responses": [{"body": "route wins"}]}],
             static=[{"mount": "/files", "dir": "pub", "allow_methods": ["get"], "headers": {"X-Static": "1"}},
                     {"mount": "/dl/", "dir": "pub", "download": True},
                     {"mount": "/bad", "dir": ""}])
    r = requests.get(m.url("/files"), allow_redirects=False)
    assert r.status_code == 301 and r.headers["Location"] == "/files/"
    r = requests.get(m.url("/files/a.txt"))
    assert r.text == "0123456789" and r.headers["X-Static"] == "1"
    assert r.headers["Content-Type"].startswith("text/plain")
    assert "Last-Modified" in r.headers
    assert requests.delete(m.url("/files/a.txt")).status_code == 405
    assert requests.get(m.url("/files/route")).text == "route wins"
    assert requests.get(m.url("/files/sub/")).text == "<html>sub</html>"
    assert requests.get(m.url("/files/nope")).status_code == 404
    r = requests.get(m.url("/files/sub"), allow_redirects=False)
    assert r.status_code == 301
    out = curl("-H", "Range: bytes=2-5", "-D", "-", m.url("/files/a.txt")).decode()
    assert out.startswith("HTTP/1.1 206") and out.endswith("2345")
    assert requests.get(m.url("/dl/a.txt")).headers["Content-Disposition"] == "attachment"
    r = requests.get(m.url("/bad/x"))
    assert (r.status_code, r.text) == (500, "500 Internal Server Error\n")


def test_form_and_body_variables(mock):
    m = mock([{"method": "ANY", "path": "/up",
               "responses": [{"body": "{{form.name}} {{form.doc.filename}} {{form.doc.size}} {{body.k}}"}]}])
    r = requests.post(m.url("/up"), files={"doc": ("a.txt", b"hello world!")}, data={"name": "x"})
    assert r.text == "x a.txt 12 {{body.k}}"
    r = requests.put(m.url("/up"), data={"name": "y"})
    assert r.text == "y {{form.doc.filename}} {{form.doc.size}} {{body.k}}"
    r = requests.delete(m.url("/up"), json={"k": [1, 2]})
    assert r.text == "{{form.name}} {{form.doc.filename}} {{form.doc.size}} [1 2]"
    # A large body is read and answered like any other.
    r = requests.post(m.url("/up"), data=b"x" * (8 << 20), headers={"Content-Type": "application/octet-stream"})
    assert r.status_code == 200


def test_tls_listener_with_generated_certificate(kestrove, workdir):
    cert, key = gen_cert(kestrove, workdir)
    port = free_port()
    cfg = {"listen": [{"host": "127.0.0.1", "port": port, "protocols": ["HTTPS"], "cert_file": cert, "key_file": key}],
           "routes": [{"path": "/s", "responses": [{"body": "secure {{query.x}}"}]}]}
    m = Mock(kestrove, workdir, cfg, mock_port=port)
    assert curl("-k", f"https://127.0.0.1:{port}/s?x=1") == b"secure 1"
    assert curl("--cacert", cert, "--resolve", f"localhost:{port}:127.0.0.1", f"https://localhost:{port}/s") == b"secure {{query.x}}"
    m.wait_stderr("Listening (HTTPS)")
    m.wb.stop()


def test_port_occupancy_and_missing_tls_files(kestrove, workdir):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    busy_port = busy.getsockname()[1]
    free = free_port()
    tls_port = free_port()
    cfg = {"listen": [{"host": "127.0.0.1", "port": busy_port}, {"host": "127.0.0.1", "port": free},
                      {"host": "127.0.0.1", "port": tls_port, "protocols": ["https"]}],
           "routes": [{"path": "/", "responses": [{"body": "ok"}]}]}
    m = Mock(kestrove, workdir, cfg, mock_port=free)
    assert requests.get(m.url("/")).text == "ok"
    err = m.wait_stderr("部分端口被占用")
    assert f"ports={busy_port}" in err
    assert "WARN 端口已被占用" in err
    assert "ERROR HTTPS 需要配置 cert_file 与 key_file" in err
    line = next(l for l in err.splitlines() if "Listening (HTTP)" in l)
    assert line[:4].isdigit() and line[4] == "/" and " INFO Listening (HTTP) addr=127.0.0.1:" in line
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", tls_port), timeout=1).close()
    m.wb.stop()

    other = socket.socket()
    other.bind(("127.0.0.1", 0))
    other.listen(1)
    p2 = other.getsockname()[1]
    cfg = {"listen": [{"host": "127.0.0.1", "port": busy_port}, {"host": "127.0.0.1", "port": p2}, {"host": "::1", "port": 1}]}
    m = Mock(kestrove, workdir, cfg, wait=False)
    err = m.wait_stderr("初始启动失败")
    assert f"端口被占用: {busy_port}, {p2}, 1" in err
    requests.get(m.wb.url("/api/mode"))  # the workbench itself keeps serving
    m.wb.stop()
    busy.close()
    other.close()


def test_bad_configurations_do_not_stop_the_workbench(kestrove, workdir):
    m = Mock(kestrove, workdir, '{"listen": [{"port": 80.5}]}', wait=False)
    m.wait_stderr("初始启动失败")
    assert requests.get(m.wb.url("/api/mode")).status_code == 200
    m.wb.stop()
    port = free_port()
    cfg = {"listen": listen(port), "routes": [{"path": "/x/{id", "responses": [{"body": "never"}]},
                                              {"path": "/x/{id:(a|b)}", "responses": [{"body": "never"}]},
                                              {"path": "/ok", "responses": [{"body": "ok"}]}]}
    m = Mock(kestrove, workdir, cfg, mock_port=port)
    assert requests.get(m.url("/ok")).text == "ok"
    assert requests.get(m.url("/x/a")).status_code == 404
    m.wait_stderr("route refused")
    m.wb.stop()


def test_no_listen_entries(kestrove, workdir):
    m = Mock(kestrove, workdir, "{}", wait=False)
    m.wait_stderr("没有可用的监听配置")
    m.wb.stop()
    (workdir / "mock.json").unlink()
    w = Workbench(kestrove, workdir)
    w.proc.wait_stderr("没有可用的监听配置")
    assert not (workdir / "mock.json").exists()
    w.stop()


def test_route_file_that_disappears(mock, workdir):
    (workdir / "gone.txt").write_text("here")
    m = mock([{"path": "/g", "responses": [{"file": "gone.txt", "buffered": True}]}])
    assert requests.get(m.url("/g")).text == "here"
    (workdir / "gone.txt").unlink()
    r = requests.get(m.url("/g"))
    assert (r.status_code, r.text) == (404, "response file not found\n")


def test_delay(mock):
    m = mock([{"path": "/d", "responses": [{"delay_ms": 400, "body": "late"}]}])
    t0 = time.time()
    assert requests.get(m.url("/d")).text == "late"
    assert time.time() - t0 >= 0.38
