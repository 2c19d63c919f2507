"""Who may use the workbench: the optional access token (pages, scripts, the tunnel), the admin
rows and the live feed only for a Host naming this machine and never through the forwarder,
foreign pages kept from the forwarder, pages that cannot be framed, and the start-up warning
about a listener open to the network."""
import asyncio
import json
import subprocess

import pytest
import requests
import websockets

from conftest import free_port, wait_port
from workbench_peers import Target, Workbench, multipart, raw_request

TOKEN = "t0k-en_with.Symbols~42"


@pytest.fixture
def wb(kestrove, workdir):
    return Workbench(kestrove, workdir)


@pytest.fixture
def target():
    t = Target()
    yield t
    t.close()


def forward(wb, fields, headers=None):
    body, ctype = multipart(fields)
    return requests.post(wb.url("/api/forward"), data=body, headers={"Content-Type": ctype, **(headers or {})},
                         timeout=30)


# ---- admin rows and feed: the Host must name this machine ---------------------------------------

@pytest.mark.parametrize("host,allowed", [
    ("127.0.0.1:{port}", True),
    ("localhost:{port}", True),
    ("127.0.0.2:{port}", True),
    ("[::1]:{port}", True),
    ("attacker.example:{port}", False),
    ("attacker.example", False),
    ("localhost.attacker.example:{port}", False),
    ("", False),
])
def test_admin_rows_answer_only_hosts_of_this_machine(wb, host, allowed):
    # A page on a rebound name sends an Origin equal to its Host: that alone must not let it in.
    h = host.format(port=wb.port)
    hdrs = {"Host": h, "Origin": f"http://{h}"} if h else {"Host": ""}
    r = requests.get(wb.url("/mock/api/config"), headers=hdrs, timeout=10)
    if allowed:
        assert r.status_code == 200, r.text
        assert "config" in r.json()
    else:
        assert r.status_code == 403, r.text
        r = requests.post(wb.url("/mock/api/stop"), headers=hdrs, timeout=10)
        assert r.status_code == 403
    # The console page itself and other rows are not affected by the Host.
    assert requests.get(wb.url("/api/mode"), headers=hdrs, timeout=10).status_code == 200


def test_feed_refuses_a_rebound_host(wb):
    def handshake(host):
        head = raw_request(wb.port, (f"GET /mock/ws HTTP/1.1\r\nHost: {host}\r\nOrigin: http://{host}\r\n"
                                     "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode(),
                           read_until=b"\r\n\r\n")
        return int(head.split(b" ")[1])

    assert handshake(f"rebound.example:{wb.port}") == 403
    assert handshake(f"127.0.0.1:{wb.port}") == 101


# ---- the forwarder ------------------------------------------------------------------------------

def test_forwarder_refuses_pages_of_other_sites(wb, target):
    fields = [("method", "GET"), ("url", target.url("/echo"))]
    r = forward(wb, fields, {"Origin": "http://evil.example"})
    assert r.status_code == 403
    assert target.requests == []
    # The workbench's own page and clients without an Origin go through.
    assert forward(wb, fields, {"Origin": f"http://127.0.0.1:{wb.port}"}).status_code == 200
    assert forward(wb, fields).status_code == 200
    seen = target.requests
    assert len(seen) == 2 and all("lumbra" in s["headers"].get("Via", "") for s in seen)


@pytest.mark.parametrize("method,path", [("GET", "/mock/api/config"), ("POST", "/mock/api/stop"),
                                         ("POST", "/mock/api/reload")])
def test_forwarder_cannot_drive_the_admin_rows(kestrove, workdir, method, path):
    mock_port = free_port()
    cfg = json.dumps({"listen": [{"host": "127.0.0.1", "port": mock_port}],
                      "routes": [{"method": "GET", "path": "/x", "responses": [{"body": "ok"}]}]})
    (workdir / "mock.json").write_text(cfg)
    wb = Workbench(kestrove, workdir)
    wait_port(mock_port)
    for host in ("127.0.0.1", "localhost"):
        r = forward(wb, [("method", method), ("url", f"http://{host}:{wb.port}{path}"),
                         ("body_type", "JSON"), ("body", json.dumps({"config": "{}"}))])
        assert r.status_code == 403, (host, r.status_code, r.text)
    # The mock server is still running its configuration: nothing was stopped or replaced.
    assert requests.get(wb.url("/mock/api/config"), timeout=10).json() == {"config": cfg, "running": True}
    assert requests.get(f"http://127.0.0.1:{mock_port}/x", timeout=10).text == "ok"


def test_ws_forwarder_cannot_reach_the_feed(wb):
    r = forward(wb, [("method", "WS"), ("url", f"ws://127.0.0.1:{wb.port}/mock/ws")])
    cid = r.json()["connect_id"]

    async def go():
        ws = await websockets.connect(f"ws://127.0.0.1:{wb.port}/api/forward-ws?connect_id={cid}")
        try:
            return await asyncio.wait_for(ws.recv(), 15)
        finally:
            # After the message the forwarder drops the connection; our close may find it gone.
            try:
                await ws.close()
            except websockets.ConnectionClosed:
                pass

    msg = asyncio.run(go())
    assert "403" in msg or "bad handshake" in msg, msg


# ---- framing ------------------------------------------------------------------------------------

@pytest.mark.parametrize("path,framed_ok", [("/", False), ("/mock/", False), ("/doc", False),
                                            ("/api/echo", True), ("/api/mode", True)])
def test_pages_cannot_be_framed(wb, path, framed_ok):
    r = requests.get(wb.url(path), timeout=10)
    assert r.status_code == 200
    if framed_ok:
        assert "X-Frame-Options" not in r.headers
    else:
        assert r.headers["X-Frame-Options"] == "DENY"
        assert r.headers["Content-Security-Policy"] == "frame-ancestors 'none'"


# ---- the access token ---------------------------------------------------------------------------

@pytest.fixture(params=["flag", "env"])
def guarded(request, kestrove, workdir):
    if request.param == "flag":
        return Workbench(kestrove, workdir, "--token", TOKEN)
    return Workbench(kestrove, workdir, env={"LUMBRA_TOKEN": TOKEN})


def test_token_is_asked_of_every_route(guarded):
    for path in ("/", "/api/mode", "/mock/", "/mock/api/config", "/api/echo", "/doc"):
        r = requests.get(guarded.url(path), timeout=10, allow_redirects=False)
        assert r.status_code == 401, path
        assert "X-Lumbra-Token" in r.text
    for headers in ({"X-Lumbra-Token": TOKEN}, {"Authorization": f"Bearer {TOKEN}"},
                    {"Cookie": f"lumbra_token={TOKEN}"}):
        assert requests.get(guarded.url("/api/mode"), headers=headers, timeout=10).status_code == 200, headers
    for headers in ({"X-Lumbra-Token": TOKEN + "x"}, {"Authorization": "Bearer " + TOKEN[:-1]},
                    {"Cookie": "lumbra_token="}):
        assert requests.get(guarded.url("/api/mode"), headers=headers, timeout=10).status_code == 401, headers


def test_page_takes_the_token_from_its_address_into_a_strict_cookie(guarded):
    r = requests.get(guarded.url("/mock/?a=1&token=wrong"), timeout=10, allow_redirects=False)
    assert r.status_code == 401
    r = requests.get(guarded.url(f"/mock/?a=1&token={TOKEN}"), timeout=10, allow_redirects=False)
    assert r.status_code == 303
    assert r.headers["Location"] == "/mock/?a=1"
    cookie = r.headers["Set-Cookie"]
    assert cookie.startswith(f"lumbra_token={TOKEN};")
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie and "Path=/" in cookie
    # A browser-like session keeps it and reaches the page and the feed.
    s = requests.Session()
    r = s.get(guarded.url(f"/?token={TOKEN}"), timeout=10)
    assert r.status_code == 200 and r.url == guarded.url("/")
    assert s.get(guarded.url("/mock/api/config"), timeout=10).status_code == 200


def test_tunnel_asks_for_proxy_credentials(guarded, target):
    head = raw_request(guarded.port, f"CONNECT 127.0.0.1:{target.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode(),
                       read_until=b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 407 "), head
    assert b"Proxy-Authenticate: Basic" in head
    url = target.url("/echo")
    bad = subprocess.run(["curl", "-sS", "-p", "-x", f"http://u:nope@127.0.0.1:{guarded.port}", url],
                         capture_output=True, text=True, timeout=30)
    assert bad.returncode != 0
    good = subprocess.run(["curl", "-sS", "-p", "-x", f"http://u:{TOKEN}@127.0.0.1:{guarded.port}", url],
                          capture_output=True, text=True, timeout=30)
    assert good.returncode == 0, good.stderr
    assert json.loads(good.stdout)["path"] == "/echo"


def test_token_stays_out_of_output_and_log(kestrove, workdir):
    w = Workbench(kestrove, workdir, "--token", TOKEN)
    w.wait_log("已启用访问令牌")
    assert TOKEN not in w.proc.stdout() and TOKEN not in w.log()
    assert "****** (已设置)" in w.proc.stdout()


@pytest.mark.parametrize("bad", ["has space", "semi;colon", "x" * 257])
def test_unusable_token_stops_start_up(kestrove, bad):
    done = kestrove.run(["lumbra", "--port", str(free_port()), "--token", bad], timeout=30)
    assert done.returncode == 2
    assert "invalid token" in done.stderr


# ---- start-up warning ---------------------------------------------------------------------------

def test_listener_open_to_the_network_is_announced(kestrove, workdir):
    port = free_port()
    p = kestrove.start(["lumbra", "--host", "0.0.0.0", "--port", str(port), "--log-file", str(workdir / "w.log")],
                       port=port)
    out = p.wait_stdout("未设置访问令牌")
    warning = [line for line in out.splitlines() if "未设置访问令牌" in line]
    assert len(warning) == 1 and "转发器" in warning[0] and "CONNECT" in warning[0], warning
    assert p.stop() == 0


def test_loopback_listener_has_no_warning(wb):
    wb.wait_log("HTTP服务启动")
    assert "未设置访问令牌" not in wb.proc.stdout()
