"""The mock admin interface under /mock on the workbench listener: the console page row, the
redirect, config/reload/start/stop/restart with their JSON answers and error texts, and bad
admin bodies that must change nothing (configuration file and running state)."""
import json
import socket
import subprocess

import pytest
import requests

from conftest import free_port, stopped_after, wait_port, wait_until
from workbench_peers import Workbench


def config(port, body="one"):
    return json.dumps({"listen": [{"host": "127.0.0.1", "port": port}],
                       "routes": [{"method": "GET", "path": "/hello", "responses": [{"body": body}]}]},
                      indent=2)


class Admin:
    def __init__(self, kestrove, workdir, text=None):
        self.dir = workdir
        self.cfg = workdir / "mock.json"
        if text is not None:
            self.cfg.write_text(text)
        self.wb = Workbench(kestrove, workdir)

    def url(self, path):
        return self.wb.url(path)

    def get(self, path, **kw):
        return requests.get(self.url(path), allow_redirects=False, timeout=20, **kw)

    def post(self, path, **kw):
        return requests.post(self.url(path), allow_redirects=False, timeout=20, **kw)

    def status(self):
        r = self.get("/mock/api/config")
        assert r.status_code == 200, r.text
        return r.json()


@pytest.fixture
def admin(kestrove, workdir):
    def make(text=None):
        return Admin(kestrove, workdir, text)

    yield from stopped_after(make)


def serves(port, body):
    try:
        return requests.get(f"http://127.0.0.1:{port}/hello", timeout=5).text == body
    except requests.RequestException:
        return False


def down(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return False
    except OSError:
        return True


def assert_json(r, status, obj):
    assert r.status_code == status, r.text
    assert r.headers["Content-Type"] == "application/json"
    # Sorted keys, compact, HTML-safe, one line feed.
    assert r.text == json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False) \
        .replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026") + "\n"


def test_config_before_any_file_exists(admin):
    a = admin()
    assert_json(a.get("/mock/api/config"), 200, {"config": "{}", "running": False})
    # Start without listen entries fails with the manager's text.
    assert_json(a.post("/mock/api/start"), 400, {"error": "没有可用的监听配置", "ok": False})


def test_redirect_page_rows_and_methods(admin):
    a = admin()
    for method in ("GET", "POST", "DELETE"):
        r = requests.request(method, a.url("/mock"), allow_redirects=False, timeout=10)
        assert r.status_code == 301, method
        assert r.headers["Location"] == "/mock/"
    # The page row takes /mock/ and whatever below it has no row of its own.
    page = a.get("/mock/")
    assert page.status_code in (200, 501)
    if page.status_code == 200:
        assert page.headers["Content-Type"] == "text/html; charset=utf-8"
    for path in ("/mock/anything", "/mock/api/unknown", "/mock/a/b/c"):
        r = a.get(path)
        assert (r.status_code, r.content) == (page.status_code, page.content), path
    # Every other method on the page and the five API rows: 405 with an empty body.
    cases = [("POST", "/mock/"), ("POST", "/mock/anything"), ("HEAD", "/mock/"), ("PUT", "/mock/"),
             ("POST", "/mock/api/config"), ("PUT", "/mock/api/config"), ("DELETE", "/mock/api/config"),
             ("GET", "/mock/api/reload"), ("PUT", "/mock/api/reload"),
             ("GET", "/mock/api/start"), ("GET", "/mock/api/stop"), ("GET", "/mock/api/restart")]
    for method, path in cases:
        r = requests.request(method, a.url(path), allow_redirects=False, timeout=10)
        assert r.status_code == 405, (method, path, r.status_code)
        assert r.content == b"", (method, path)
    # Method names are compared exactly (requests would upper-case them, so a raw socket).
    with socket.create_connection(("127.0.0.1", a.wb.port), timeout=10) as s:
        s.sendall(b"get /mock/api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        head = s.recv(4096)
    assert head.startswith(b"HTTP/1.1 405 "), head
    assert a.status()["running"] is False


def test_curl_start_twice_stop_and_restart(admin):
    port = free_port()
    text = config(port)
    a = admin(text)
    wait_port(port)
    assert a.status() == {"config": text, "running": True}

    def curl(*args):
        out = subprocess.run(["curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}", *args],
                             capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        body, code = out.stdout.rsplit("\n", 1)
        return int(code), body

    # A body sent to start, stop or restart is ignored.
    assert curl("-X", "POST", "-d", "junk", a.url("/mock/api/start")) == \
        (400, '{"error":"servers already running","ok":false}\n')
    assert curl("-X", "POST", "--data-binary", "@" + str(a.cfg), a.url("/mock/api/stop")) == (200, '{"ok":true}\n')
    assert wait_until(lambda: down(port), 10)
    assert a.status()["running"] is False
    assert curl("-X", "POST", a.url("/mock/api/stop")) == (200, '{"ok":true}\n')
    assert curl("-X", "POST", a.url("/mock/api/restart")) == (200, '{"ok":true}\n')
    assert wait_until(lambda: serves(port, "one"), 10)
    assert a.status()["running"] is True
    assert curl("-X", "POST", a.url("/mock/api/stop")) == (200, '{"ok":true}\n')
    assert curl("-X", "POST", a.url("/mock/api/start")) == (200, '{"ok":true}\n')
    assert wait_until(lambda: serves(port, "one"), 10)


def test_reload_saves_the_text_as_sent_and_serves_it(admin):
    port = free_port()
    a = admin(config(port, "one"))
    wait_port(port)
    assert serves(port, "one")
    new = "  " + config(port, "two <b>&amp;") + "\n\n"  # same address as the running listener
    assert_json(a.post("/mock/api/reload", json={"config": new, "ignored": 1}), 200, {"ok": True})
    assert a.cfg.read_text() == new
    assert wait_until(lambda: serves(port, "two <b>&amp;"), 10)
    r = a.get("/mock/api/config")
    assert_json(r, 200, {"config": new, "running": True})
    assert "\\u003cb\\u003e\\u0026amp;" in r.text
    # While stopped, a reload saves and starts.
    assert_json(a.post("/mock/api/stop"), 200, {"ok": True})
    port2 = free_port()
    assert_json(a.post("/mock/api/reload", data=json.dumps({"Config": config(port2, "three")})), 200, {"ok": True})
    assert wait_until(lambda: serves(port2, "three"), 10)
    assert a.status()["running"] is True


def test_bad_reload_bodies_change_nothing(admin):
    port = free_port()
    text = config(port, "one")
    a = admin(text)
    wait_port(port)
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        busy_port = busy.getsockname()[1]
        cases = [
            (b"", "config 不能为空"),
            (b'{"config": ""}', "config 不能为空"),
            (b'{"config": " \\t\\n "}', "config 不能为空"),
            (b'{"config": null}', "config 不能为空"),
            (b'{"other": "x"}', "config 不能为空"),
            (b"null", "config 不能为空"),
            (b'{"config": 5}', "json: cannot unmarshal number into field config of type string"),
            (b'{"config": {"listen": []}}', "json: cannot unmarshal object into field config of type string"),
            (b'["config"]', "json: cannot unmarshal array into the reload request"),
            (b"not json", None),
            (b'{"config": "x"', None),
            (b'{"config": "x"} trailing', None),
            (json.dumps({"config": "{bad"}).encode(), None),
            (json.dumps({"config": '{"listen": "x"}'}).encode(), "json: cannot unmarshal"),
            (json.dumps({"config": config(busy_port)}).encode(), f"端口被占用: {busy_port}"),
            (json.dumps({"config": "x" * (11 << 20)}).encode(), "http: request body too large"),
        ]
        for body, want in cases:
            r = a.post("/mock/api/reload", data=body, headers={"Content-Type": "application/json"})
            assert r.status_code == 400, (body[:60], r.text)
            assert r.headers["Content-Type"] == "application/json"
            got = r.json()
            assert list(got) == ["error", "ok"] and got["ok"] is False, got
            assert got["error"], body[:60]
            if want is not None:
                assert got["error"].startswith(want), (body[:60], got)
            assert a.cfg.read_text() == text, body[:60]
            assert a.status() == {"config": text, "running": True}, body[:60]
            assert serves(port, "one"), body[:60]
    # A parse failure reports the decoder's position.
    r = a.post("/mock/api/reload", data=b"not json")
    assert "parse error" in r.json()["error"]


def test_reload_whose_start_fails_keeps_the_file_and_the_previous_text(admin):
    port = free_port()
    text = config(port)
    a = admin(text)
    wait_port(port)
    new = json.dumps({"routes": []})
    assert_json(a.post("/mock/api/reload", json={"config": new}), 400, {"error": "没有可用的监听配置", "ok": False})
    assert a.cfg.read_text() == new
    assert a.status() == {"config": text, "running": False}
    assert_json(a.post("/mock/api/restart"), 200, {"ok": True})
    assert wait_until(lambda: serves(port, "one"), 10)


def test_operations_from_another_site_are_refused_and_change_nothing(admin):
    # A page of another site could post to these through the developer's browser; only the
    # console (same origin) and clients without an Origin may change the mock server.
    port = free_port()
    a = admin(config(port))
    assert wait_until(lambda: serves(port, "one"), 10)
    before = a.cfg.read_text()
    foreign = {"Origin": "http://elsewhere.example"}
    for path, kw in [("/mock/api/reload", {"data": json.dumps({"config": config(port, "two")}),
                                            "headers": {**foreign, "Content-Type": "text/plain"}}),
                     ("/mock/api/stop", {"headers": foreign}),
                     ("/mock/api/restart", {"headers": foreign}),
                     ("/mock/api/start", {"headers": foreign})]:
        assert_json(a.post(path, **kw), 403, {"error": "request origin not allowed", "ok": False})
    assert a.cfg.read_text() == before and serves(port, "one") and a.status()["running"] is True
    same = {"Origin": a.url("").rstrip("/")}
    assert_json(a.post("/mock/api/reload", data=json.dumps({"config": config(port, "two")}), headers=same),
                200, {"ok": True})
    assert wait_until(lambda: serves(port, "two"), 10)
