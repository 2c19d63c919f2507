"""The mock server for everyday use: the configuration schema against the examples and the
configurations the tests use (checked by an independent validator), the examples themselves
served and called, faults seen by curl and requests, the request journal queried after real
requests, and reloading the configuration file when it is saved."""
import ast
import asyncio
import glob
import http.client
import json
import os
import shutil
import subprocess
import time

import jsonschema
import pytest
import requests
import websockets

from conftest import ROOT, free_port, stopped_after, wait_port, wait_until
from workbench_peers import Workbench, gen_cert

SCHEMA_PATH = os.path.join(ROOT, "docs", "mock.schema.json")
EXAMPLES = sorted(glob.glob(os.path.join(ROOT, "examples", "mock", "*.json")))


def schema():
    with open(SCHEMA_PATH) as f:
        return json.load(f)


def validator(defn=None):
    s = schema()
    if defn:
        # One record of the schema on its own (a route, a response ...), its references intact.
        s = {"$schema": s["$schema"], "$defs": s["$defs"], "$ref": "#/$defs/" + defn}
    return jsonschema.Draft202012Validator(s)


# ---- schema ----------------------------------------------------------------------------

def test_schema_is_valid_draft_2020_12_and_accepts_every_example():
    jsonschema.Draft202012Validator.check_schema(schema())
    assert schema()["$schema"] == "https://json-schema.org/draft/2020-12/schema"
    assert len(EXAMPLES) >= 6
    v = validator()
    for path in EXAMPLES:
        with open(path) as f:
            doc = json.load(f)
        errors = [f"{list(e.absolute_path)}: {e.message}" for e in v.iter_errors(doc)]
        assert not errors, f"{os.path.basename(path)}: {errors}"
        # Editors find the schema through "$schema", relative to the file.
        ref = os.path.normpath(os.path.join(os.path.dirname(path), doc["$schema"]))
        assert ref == os.path.normpath(SCHEMA_PATH), path


@pytest.mark.parametrize("doc, where", [
    ({"listen": [{"port": "8080"}]}, ["listen", 0, "port"]),
    ({"listen": [{"port": 80.5}]}, ["listen", 0, "port"]),
    ({"routes": [{"path": "/a", "responses": [{"fault": "explode"}]}]}, ["routes", 0, "responses", 0, "fault"]),
    ({"routes": [{"path": "/a", "responses": [{"stauts": 200}]}]}, ["routes", 0, "responses", 0]),
    ({"routes": [{"path": "/a", "extract": {"from": "cookie", "rules": {}}}]}, ["routes", 0, "extract", "from"]),
    ({"journal": {"max_entries": -1}}, ["journal", "max_entries"]),
    ({"sse": [{"path": "/s", "events": [{"data": 5}]}]}, ["sse", 0, "events", 0, "data"]),
    ({"routes": [{"responses": []}]}, ["routes", 0]),
])
def test_schema_refuses_mistakes_where_they_are(doc, where):
    errors = list(validator().iter_errors(doc))
    assert errors, doc
    assert any(list(e.absolute_path) == where for e in errors), [(list(e.absolute_path), e.message) for e in errors]


ANY = "\x00not a literal\x00"
TOP_KEYS = {"listen", "routes", "static", "websockets", "sse"}


def literal(node):
    """The value of a dict/list/constant expression; ANY for parts that are computed."""
    if isinstance(node, ast.Constant):
        return node.value
    if isinstance(node, ast.Dict):
        out = {}
        for k, v in zip(node.keys, node.values):
            if k is None or not isinstance(k, ast.Constant) or not isinstance(k.value, str):
                return ANY
            out[k.value] = literal(v)
        return out
    if isinstance(node, (ast.List, ast.Tuple)):
        return [literal(e) for e in node.elts]
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub) and isinstance(node.operand, ast.Constant):
        return -node.operand.value
    return ANY


def record_kind(keys):
    if keys & TOP_KEYS:
        return None  # a whole configuration
    if "responses" in keys:
        return "route"
    if "script" in keys:
        return "websocket"
    if "events" in keys:
        return "sse"
    if "enable" in keys or "max_files" in keys:
        return "log"
    if "mount" in keys or "dir" in keys:
        return "static"
    return ""


def test_schema_accepts_the_configurations_the_tests_use():
    """Every configuration (or route, stream, script, mount, log record) written as a literal in
    the mock tests validates; computed parts (ports, paths built at run time) are skipped."""
    checked = 0
    problems = []
    for path in sorted(glob.glob(os.path.join(ROOT, "tests", "e2e", "test_mock_*.py"))):
        if path.endswith("test_mock_everyday.py"):
            continue  # this file's deliberate mistakes are above
        with open(path) as f:
            tree = ast.parse(f.read())
        for node in ast.walk(tree):
            if not isinstance(node, ast.Dict):
                continue
            keys = {k.value for k in node.keys if isinstance(k, ast.Constant)}
            kind = record_kind(keys)
            if kind == "":
                continue
            value = literal(node)
            if value == ANY:
                continue
            checked += 1
            for e in validator(kind).iter_errors(value):
                if e.instance == ANY or (isinstance(e.instance, str) and ANY in e.instance):
                    continue
                problems.append(f"{os.path.basename(path)}:{node.lineno}: {list(e.absolute_path)} {e.message[:200]}")
    assert checked > 50, checked
    assert not problems, "\n".join(problems)


# ---- the examples, served --------------------------------------------------------------

def start_example(kestrove, workdir, name, *extra):
    """Serves examples/mock/NAME.json from a copy of the examples, on a free port."""
    shutil.copytree(os.path.join(ROOT, "examples", "mock"), workdir / "examples" / "mock")
    shutil.copy(SCHEMA_PATH, workdir / "mock.schema.json")
    with open(os.path.join(ROOT, "examples", "mock", name + ".json")) as f:
        doc = json.load(f)
    port = free_port()
    doc["listen"][0]["port"] = port
    (workdir / "mock.json").write_text(json.dumps(doc, indent=2))
    wb = Workbench(kestrove, workdir, *extra)
    wait_port(port, wb.proc.proc)
    return wb, f"http://127.0.0.1:{port}"


@pytest.fixture
def example(kestrove, workdir):
    yield from stopped_after(lambda name, *extra: Box(*start_example(kestrove, workdir, name, *extra)))


class Box:
    def __init__(self, wb, base):
        self.wb, self.base = wb, base


def test_example_rest_resource(example):
    e = example("rest-resource")
    assert requests.get(e.base + "/api/users?page=2").json()["page"] == 2
    r = requests.get(e.base + "/api/users/7")
    assert r.json() == {"id": 7, "name": "User 7"} and len(r.headers["X-Request-Id"]) == 36
    r = requests.get(e.base + "/api/users/404")
    assert (r.status_code, r.json()) == (404, {"error": "user 404 not found"})
    # {id:[0-9]+} refuses abc; only the DELETE route takes that path.
    assert requests.get(e.base + "/api/users/abc").status_code == 405
    r = requests.post(e.base + "/api/users", json={"name": "Ada", "email": "ada@example.test"})
    assert r.status_code == 201 and r.json()["name"] == "Ada" and r.headers["Location"].startswith("/api/users/")
    assert requests.post(e.base + "/api/users", data="name=Ada").status_code == 404  # match: JSON only
    assert requests.delete(e.base + "/api/users/3").status_code == 204


def test_example_cors_api_for_a_browser_app(example):
    e = example("cors-api")
    origin = "http://localhost:5173"
    pre = requests.options(e.base + "/api/todos", headers={
        "Origin": origin, "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "Content-Type"})
    assert pre.status_code == 204
    assert pre.headers["Access-Control-Allow-Origin"] == origin
    assert pre.headers["Access-Control-Allow-Methods"] == "POST, OPTIONS"
    r = requests.get(e.base + "/api/todos", headers={"Origin": origin})
    assert r.headers["Access-Control-Allow-Origin"] == origin and r.headers["Access-Control-Allow-Credentials"] == "true"
    assert [t["id"] for t in r.json()] == [1, 2]
    r = requests.post(e.base + "/api/todos", json={"title": "ship"}, headers={"Origin": origin})
    assert r.status_code == 201 and r.json()["title"] == "ship" and "session" in r.cookies


def test_example_sse_ticker(example):
    e = example("sse-ticker")
    with requests.get(e.base + "/events/ticker/ACME", stream=True, timeout=10) as r:
        assert r.headers["Content-Type"] == "text/event-stream"
        lines = []
        for line in r.iter_lines(decode_unicode=True):
            lines.append(line)
            if line.startswith("data:"):
                break
    assert lines[:3] == ["id: 1", "event: price", "retry: 3000"]
    data = json.loads(lines[3][len("data: "):])
    assert data["symbol"] == "ACME" and 100 <= data["price"] <= 110


def test_example_websocket_chat(example):
    e = example("websocket-chat")
    url = e.base.replace("http://", "ws://") + "/chat/lobby?user=ann"

    async def talk():
        async with websockets.connect(url) as ws:
            assert json.loads(await asyncio.wait_for(ws.recv(), 5)) == {"room": "lobby", "type": "welcome", "user": "ann"}
            await ws.send(json.dumps({"type": "join"}))
            assert json.loads(await asyncio.wait_for(ws.recv(), 5)) == {"members": ["ann", "bot"], "type": "joined"}
            await ws.send("hello everyone")
            assert await asyncio.wait_for(ws.recv(), 5) == "bot: hello ann, welcome to lobby"
            with pytest.raises(websockets.ConnectionClosedOK):
                await asyncio.wait_for(ws.recv(), 5)
            assert ws.close_code == 1000
    asyncio.run(talk())


def test_example_static_site(example):
    e = example("static-site")
    r = requests.get(e.base + "/")
    assert r.status_code == 200 and "Served by the mock server" in r.text and r.headers["Cache-Control"] == "no-cache"
    assert requests.get(e.base + "/style.css").headers["Content-Type"].startswith("text/css")
    assert requests.get(e.base + "/api/health").json() == {"ok": True}
    assert requests.delete(e.base + "/index.html").status_code == 405
    assert requests.get(e.base + "/downloads/style.css").headers["Content-Disposition"] == "attachment"


# ---- faults ------------------------------------------------------------------------------

BODY = "0123456789" * 10

FAULT_ROUTES = [
    {"method": "GET", "path": "/reset", "responses": [{"fault": "reset", "body": BODY}]},
    {"method": "GET", "path": "/empty", "responses": [{"fault": "empty", "body": BODY}]},
    {"method": "GET", "path": "/garbage", "responses": [{"fault": "garbage"}]},
    {"method": "GET", "path": "/truncate", "responses": [
        {"status": 201, "headers": {"X-Kind": "cut"}, "fault": "truncate", "body": BODY}]},
    {"method": "GET", "path": "/dribble", "responses": [{"fault": "dribble", "fault_ms": 800, "body": BODY}]},
    {"method": "GET", "path": "/unknown-fault", "responses": [{"fault": "Reset", "body": "normal"}]},
]


@pytest.fixture
def mock(kestrove, workdir):
    def make(routes, *extra, **more):
        port = free_port()
        cfg = {"listen": [{"host": "127.0.0.1", "port": port}], "routes": routes, **more}
        (workdir / "mock.json").write_text(json.dumps(cfg, indent=2))
        wb = Workbench(kestrove, workdir, *extra)
        wait_port(port, wb.proc.proc)
        wb.mock = f"http://127.0.0.1:{port}"
        wb.cfg = cfg
        return Box2(wb)

    yield from stopped_after(make)


class Box2:
    def __init__(self, wb):
        self.wb = wb
        self.base = wb.mock

    def admin(self, path):
        return self.wb.url("/mock/api" + path)


def curl_rc(*args):
    return subprocess.run(["curl", "-sS", "-o", "/dev/null", "--max-time", "10", *args], capture_output=True).returncode


@pytest.mark.parametrize("path, curl_code, error", [
    ("/reset", 56, ConnectionResetError),
    ("/empty", 52, "RemoteDisconnected"),
    ("/garbage", 1, "BadStatusLine"),
])
def test_faults_that_break_the_connection(mock, path, curl_code, error):
    m = mock(FAULT_ROUTES)
    assert curl_rc(m.base + path) == curl_code
    with pytest.raises(requests.exceptions.ConnectionError) as e:
        requests.get(m.base + path, timeout=10)
    reason = repr(e.value)
    assert (error.__name__ if isinstance(error, type) else error) in reason, reason
    # The listener itself is unharmed.
    assert requests.get(m.base + "/unknown-fault").text == "normal"


def test_truncate_promises_more_than_it_sends(mock):
    m = mock(FAULT_ROUTES)
    assert curl_rc(m.base + "/truncate") == 18
    r = requests.get(m.base + "/truncate", timeout=10)
    assert r.status_code == 201 and r.headers["X-Kind"] == "cut"
    assert int(r.headers["Content-Length"]) == len(BODY)
    assert r.content == BODY[:len(BODY) // 2].encode()
    # http.client holds the server to its Content-Length.
    conn = http.client.HTTPConnection("127.0.0.1", int(m.base.rsplit(":", 1)[1]), timeout=10)
    conn.request("GET", "/truncate")
    resp = conn.getresponse()
    with pytest.raises(http.client.IncompleteRead) as e:
        resp.read()
    assert e.value.partial == BODY[:len(BODY) // 2].encode()
    conn.close()


def test_dribble_spreads_the_body_over_the_time(mock):
    m = mock(FAULT_ROUTES)
    assert curl_rc("--max-time", "0.3", m.base + "/dribble") == 28
    t0 = time.monotonic()
    r = requests.get(m.base + "/dribble", timeout=5)
    took = time.monotonic() - t0
    assert r.status_code == 200 and r.text == BODY
    assert took >= 0.7, took
    # The body arrives in pieces: the first bytes well before the end.
    with requests.get(m.base + "/dribble", stream=True, timeout=5) as s:
        t0 = time.monotonic()
        first = s.raw.read(1)
        first_at = time.monotonic() - t0
        rest = s.raw.read()
        total = time.monotonic() - t0
    assert first + rest == BODY.encode()
    assert first_at < total / 2, (first_at, total)


def test_faults_over_tls_and_http2(kestrove, workdir):
    """Over TLS with HTTP/1.1 the faults act as on plain HTTP; an HTTP/2 stream cannot be taken
    over, so those answer 502 (and dribble works as usual)."""
    (workdir / "certs").mkdir()
    cert, key = gen_cert(kestrove, workdir / "certs")
    port = free_port()
    cfg = {"listen": [{"host": "127.0.0.1", "port": port, "protocols": ["https"], "cert_file": cert, "key_file": key}],
           "routes": FAULT_ROUTES}
    (workdir / "mock.json").write_text(json.dumps(cfg))
    wb = Workbench(kestrove, workdir)
    wait_port(port, wb.proc.proc)
    base = f"https://127.0.0.1:{port}"
    assert curl_rc("-k", "--http1.1", base + "/empty") == 52
    assert curl_rc("-k", "--http1.1", base + "/truncate") == 18
    r = subprocess.run(["curl", "-sS", "-k", "--http2", "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
                        base + "/reset"], capture_output=True, text=True)
    assert (r.returncode, r.stdout) == (0, "2 502"), r
    wb.proc.wait_stderr("fault needs an HTTP/1.1 connection")
    r = subprocess.run(["curl", "-sS", "-k", "--http2", "-w", "\n%{http_version}", base + "/dribble"],
                       capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout == BODY + "\n2", r
    assert wb.stop() == 0


def test_faults_are_journaled_without_a_status(mock):
    m = mock(FAULT_ROUTES)
    curl_rc(m.base + "/reset")
    curl_rc(m.base + "/truncate")
    entries = requests.get(m.admin("/journal")).json()["entries"]
    assert [(e["path"], e["status"]) for e in entries] == [("/reset", 0), ("/truncate", 201)]


# ---- journal -----------------------------------------------------------------------------

ORDER_ROUTES = [
    {"method": "POST", "path": "/orders", "responses": [{"status": 201, "body": "created"}]},
    {"method": "ANY", "path": "/orders/{id}", "responses": [{"body": "order {{param.id}}"}]},
    {"method": "GET", "path": "/health", "responses": [{"body": "ok"}]},
]


def test_journal_filters_and_counts_what_the_mock_received(mock):
    m = mock(ORDER_ROUTES, journal={"max_body": 8})
    before = requests.get(m.admin("/journal")).json()
    assert before["enabled"] and before["count"] == 0 and before["entries"] == []
    requests.post(m.base + "/orders", data='{"item":"book"}', headers={"X-Key": "abc", "Content-Type": "application/json"})
    requests.post(m.base + "/orders?src=web", data="x", headers={"X-Key": "abc"})
    mark = requests.get(m.admin("/journal")).json()["last_id"]
    t_mark = int(time.time() * 1000)
    requests.post(m.base + "/orders", data="y", headers={"X-Key": "other"})
    requests.get(m.base + "/orders/17")
    requests.delete(m.base + "/orders/18")
    requests.get(m.base + "/health")
    requests.get(m.base + "/nowhere")  # no route: not journaled

    def count(**params):
        r = requests.get(m.admin("/journal/count"), params=params)
        assert r.status_code == 200, r.text
        return r.json()["count"]

    assert count() == 6
    assert count(method="POST", path="/orders", header="X-Key:abc") == 2
    assert count(method="post", path="/orders") == 3
    assert count(header="x-key") == 3
    assert count(header="X-Key: other") == 1
    assert count(path="/orders/*") == 2
    assert count(path="/orders*") == 5
    assert count(path="/orders/1?") == 2
    assert count(method="DELETE", path="/orders/*") == 1
    assert count(status=201) == 3
    assert count(after=mark) == 4
    assert count(since=t_mark - 1000 * 3600) == 6 and count(since="2200-01-01T00:00:00Z") == 0
    assert count(body="item") == 1

    listed = requests.get(m.admin("/journal"), params={"method": "POST", "header": "X-Key:abc"}).json()
    assert listed["count"] == 2
    first, second = listed["entries"]
    assert first["id"] < second["id"]
    assert first["method"] == "POST" and first["url"] == "/orders" and first["status"] == 201
    assert first["headers"]["X-Key"] == "abc"
    # Bodies are kept up to max_body, with the full size noted.
    assert first["body"] == '{"item":' and first["body_size"] == 15 and first["body_truncated"] is True
    assert second["url"] == "/orders?src=web" and second["path"] == "/orders" and second["body"] == "x"
    assert "body_truncated" not in second
    newest = requests.get(m.admin("/journal"), params={"limit": 2}).json()["entries"]
    assert [e["path"] for e in newest] == ["/orders/18", "/health"]

    assert requests.delete(m.admin("/journal")).json() == {"ok": True}
    assert count() == 0
    requests.get(m.base + "/health")
    after_clear = requests.get(m.admin("/journal")).json()["entries"]
    assert len(after_clear) == 1 and after_clear[0]["id"] > mark + 4  # ids are never reused


@pytest.mark.parametrize("query, text", [
    ("bogus=1", "unknown filter"),
    ("since=yesterday", "since"),
    ("after=-1", "after"),
    ("limit=x", "limit"),
    ("header=:v", "header"),
    ("status=abc", "status"),
])
def test_journal_refuses_bad_filters(mock, query, text):
    m = mock(ORDER_ROUTES)
    for path in ("/journal", "/journal/count"):
        r = requests.get(m.admin(path) + "?" + query)
        assert r.status_code == 400 and r.json()["ok"] is False and text in r.json()["error"], r.text


def test_journal_guards_and_bounds(mock):
    m = mock(ORDER_ROUTES, journal={"max_entries": 3})
    for i in range(5):
        requests.get(m.base + f"/orders/{i}")
    j = requests.get(m.admin("/journal")).json()
    assert [e["path"] for e in j["entries"]] == ["/orders/2", "/orders/3", "/orders/4"] and j["dropped"] == 2
    # Another site's page may neither read nor clear it; the methods are fixed.
    foreign = {"Origin": "http://evil.example"}
    assert requests.get(m.admin("/journal"), headers=foreign).status_code == 403
    assert requests.delete(m.admin("/journal"), headers=foreign).status_code == 403
    assert requests.get(m.admin("/journal/count"), headers=foreign).status_code == 403
    assert requests.post(m.admin("/journal")).status_code == 405
    assert requests.delete(m.admin("/journal/count")).status_code == 405
    assert len(requests.get(m.admin("/journal")).json()["entries"]) == 3


def test_journal_records_reusing_old_buffers_hold_only_their_own_request(mock):
    m = mock(ORDER_ROUTES, journal={"max_entries": 1})
    requests.post(m.base + "/orders?first=1", data="a long first body " * 10, headers={"X-Only-First": "yes"})
    for i in range(3):
        requests.get(m.base + f"/orders/{i}", headers={"X-N": str(i)})
        (entry,) = requests.get(m.admin("/journal")).json()["entries"]
        assert entry["url"] == f"/orders/{i}" and entry["method"] == "GET" and entry["body"] == ""
        assert entry["headers"].get("X-N") == str(i) and "X-Only-First" not in entry["headers"]


def test_journal_off(mock):
    m = mock(ORDER_ROUTES, journal={"max_entries": 0})
    requests.get(m.base + "/health")
    j = requests.get(m.admin("/journal")).json()
    assert j["enabled"] is False and j["entries"] == []


# ---- reloading on save -------------------------------------------------------------------

def route_cfg(port, text, path="/hello"):
    return {"listen": [{"host": "127.0.0.1", "port": port}],
            "routes": [{"method": "GET", "path": path, "responses": [{"body": text}]}]}


def save_by_rename(path, text):
    """As editors save: a new file beside the old one, renamed over it."""
    tmp = path.with_name("." + path.name + ".swp")
    tmp.write_text(text)
    os.rename(tmp, path)


def answer(url):
    try:
        r = requests.get(url, timeout=2)
        return f"{r.status_code} {r.text}"
    except requests.RequestException as e:
        return repr(e)


def serve_watched_route(kestrove, workdir):
    """A workbench serving mock.json with one route answering "one": (port, file, workbench, route URL)."""
    port = free_port()
    cfg_path = workdir / "mock.json"
    cfg_path.write_text(json.dumps(route_cfg(port, "one")))
    wb = Workbench(kestrove, workdir)
    wait_port(port, wb.proc.proc)
    return port, cfg_path, wb, f"http://127.0.0.1:{port}/hello"


def test_saved_file_is_reloaded_and_a_bad_save_keeps_the_running_routes(kestrove, workdir):
    port, cfg_path, wb, url = serve_watched_route(kestrove, workdir)
    assert answer(url) == "200 one"

    save_by_rename(cfg_path, json.dumps(route_cfg(port, "two"), indent=2))
    assert wait_until(lambda: answer(url) == "200 two", 10), answer(url)

    # In-place writes are followed too.
    cfg_path.write_text(json.dumps(route_cfg(port, "three")))
    assert wait_until(lambda: answer(url) == "200 three", 10), answer(url)

    async def bad_save_reaches_the_console():
        async with websockets.connect(wb.url("/mock/ws").replace("http://", "ws://")) as ws:
            # The console has joined once it receives the record of a request.
            requests.get(url)
            await asyncio.wait_for(ws.recv(), 5)
            save_by_rename(cfg_path, '{"listen": [{"port": 80.5}], "routes": [')
            while True:
                msg = json.loads(await asyncio.wait_for(ws.recv(), 10))
                if msg.get("type") == "config_reload":
                    return msg

    notice = asyncio.run(bad_save_reaches_the_console())
    assert notice["ok"] is False and notice["file"] == "mock.json" and notice["error"]
    wb.proc.wait_stderr("mock config reload failed")
    assert answer(url) == "200 three"
    status = requests.get(wb.url("/mock/api/config")).json()
    assert status["running"] is True and '"three"' in status["config"]

    # A file whose type is wrong is refused the same way, naming the member.
    save_by_rename(cfg_path, json.dumps({"listen": [{"host": "127.0.0.1", "port": str(port)}]}))
    wait_until(lambda: wb.proc.stderr().count("mock config reload failed") >= 2, 10)
    assert wb.proc.stderr().count("mock config reload failed") >= 2
    assert answer(url) == "200 three"

    # Fixed and saved again: applied.
    save_by_rename(cfg_path, json.dumps(route_cfg(port, "four")))
    assert wait_until(lambda: answer(url) == "200 four", 10), answer(url)
    assert wb.stop() == 0


def test_console_save_is_not_reloaded_twice_and_the_flag_turns_watching_off(kestrove, workdir):
    port, cfg_path, wb, url = serve_watched_route(kestrove, workdir)
    starts = lambda: wb.proc.stderr().count("Mock servers started")  # noqa: E731
    assert wait_until(lambda: starts() == 1, 5)
    r = requests.post(wb.url("/mock/api/reload"), json={"config": json.dumps(route_cfg(port, "console"))})
    assert r.json() == {"ok": True}
    assert answer(url) == "200 console" and starts() == 2
    # The watcher sees the file the reload wrote; a later real save shows it has looked.
    save_by_rename(cfg_path, json.dumps(route_cfg(port, "editor")))
    assert wait_until(lambda: answer(url) == "200 editor", 10)
    assert starts() == 3, wb.proc.stderr()
    assert wb.stop() == 0

    port2 = free_port()
    cfg_path.write_text(json.dumps(route_cfg(port2, "fixed")))
    wb2 = Workbench(kestrove, workdir, "--mock-watch=false")
    wait_port(port2, wb2.proc.proc)
    url2 = f"http://127.0.0.1:{port2}/hello"
    save_by_rename(cfg_path, json.dumps(route_cfg(port2, "changed")))
    # The running configuration is asked for the file's text: it still holds the first one.
    time_limit = time.monotonic() + 0.8
    while time.monotonic() < time_limit:
        assert answer(url2) == "200 fixed"
        time.sleep(0.1)
    assert "watching the mock config file" not in wb2.proc.stderr()
    assert wb2.stop() == 0
