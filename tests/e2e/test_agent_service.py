"""The agent service (`kestrove server`) driven with curl and requests: route table edges,
cross-origin headers, logs in both formats, failures, listen errors and shutdown."""
import json
import re
import signal
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import free_port, wait_until

CORS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Headers": "Content-Type,AccessToken,X-CSRF-Token,Authorization,Token",
    "Access-Control-Allow-Methods": "POST,GET,PUT,DELETE,OPTIONS",
    "Access-Control-Expose-Headers": "Content-Length,Access-Control-Allow-Origin,Access-Control-Allow-Headers,Content-Type",
    "Access-Control-Allow-Credentials": "True",
}
ANSI = re.compile(r"\x1b\[[0-9;]*m")


@pytest.fixture
def agent(kestrove):
    port = free_port()
    return kestrove.start(["server", "-p", str(port)], port=port, env={"KESTROVE_TEST_FAULTS": "1"})


def curl(*args):
    r = subprocess.run(["curl", "-s", "-S", "-i", *args], capture_output=True, timeout=30)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for l in lines[1:]:
        k, _, v = l.partition(": ")
        headers[k.lower()] = v
    return status, headers, body


def log_records(p):
    path = p.cwd / "logs" / "app.log"
    if not path.exists():
        return []
    return [json.loads(l) for l in path.read_text().splitlines() if l]


def wait_record(p, pred, timeout=10):
    found = wait_until(lambda: [r for r in log_records(p) if pred(r)], timeout)
    assert found, f"no matching record in {log_records(p)}"
    return found


def test_ping_answers_pong_with_cross_origin_headers(agent):
    r = requests.get(agent.url("/ping"), timeout=10)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.json() == {"message": "pong"}
    for k, v in CORS.items():
        assert r.headers[k] == v


@pytest.mark.parametrize("method,path,status,location", [
    ("GET", "/ping/", 301, "/ping"),
    ("GET", "/ping/?x=1", 301, "/ping?x=1"),
    ("POST", "/formatData/", 307, "/formatData"),
    ("GET", "/static/", None, None),  # no route either way: 404
])
def test_trailing_slash_redirects(agent, method, path, status, location):
    code, headers, _ = curl("-X", method, agent.url(path))
    if status is None:
        assert code == 404
        return
    assert code == status
    assert headers["location"] == location


@pytest.mark.parametrize("method,path", [("GET", "/unknown"), ("POST", "/ping"), ("PUT", "/ping"),
                                          ("GET", "/static/a/b/c"), ("DELETE", "/formatData")])
def test_unmatched_requests_get_plain_404_with_cross_origin_headers(agent, method, path):
    code, headers, body = curl("-X", method, agent.url(path))
    assert code == 404
    assert body == b"404 page not found"
    assert headers["content-type"].startswith("text/plain")
    for k, v in CORS.items():
        assert headers[k.lower()] == v


@pytest.mark.parametrize("path", ["/formatData", "/ping", "/nowhere", "/start"])
def test_options_is_answered_204_without_body(agent, path):
    code, headers, body = curl("-X", "OPTIONS", agent.url(path))
    assert code == 204
    assert body == b""
    for k, v in CORS.items():
        assert headers[k.lower()] == v


def test_control_without_name_answers_json_400(agent):
    for verb in ("start", "stop"):
        r = requests.get(agent.url(f"/{verb}"), timeout=10)
        assert r.status_code == 400
        assert r.headers["Content-Type"] == "application/json; charset=utf-8"
        assert r.json() == {"error": "appName 参数不能为空"}


def test_request_log_in_file_and_console(agent):
    requests.get(agent.url("/ping?x=1"), headers={"X-Forwarded-For": "10.9.8.7"}, timeout=10)
    rec = wait_record(agent, lambda r: r.get("msg") == "HTTP请求" and r.get("path") == "/ping?x=1")[0]
    assert list(rec) == ["level", "time", "caller", "msg", "status", "method", "path", "ip", "latency", "error"]
    assert rec["level"] == "INFO"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}([+-]\d{4}|Z)", rec["time"])
    assert re.fullmatch(r"[a-z_]+/[a-z_]+\.cpp:\d+", rec["caller"])
    assert (rec["status"], rec["method"], rec["ip"], rec["error"]) == (200, "GET", "127.0.0.1", "")
    assert isinstance(rec["latency"], float) and 0 <= rec["latency"] < 10

    # The console carries the same record within moments; standard output is a file here,
    # so without colour codes.
    out = agent.wait_stdout('"path": "/ping?x=1"', timeout=2)
    line = next(l for l in out.splitlines() if '"path": "/ping?x=1"' in l)
    parts = line.split("\t")
    assert parts[1] == "INFO"
    assert "\x1b[" not in out
    assert parts[3] == "HTTP请求"
    fields = json.loads(parts[4])
    assert fields["status"] == 200 and fields["ip"] == "127.0.0.1"
    assert '{"status": 200, "method": "GET", "path": "/ping?x=1", "ip": "127.0.0.1", "latency": ' in parts[4]
    # And the access line.
    access = next(l for l in out.splitlines() if l.startswith("[AGENT]") and '"/ping?x=1"' in l)
    assert re.fullmatch(r'\[AGENT\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| +\S+ \| +127\.0\.0\.1 \| GET +"/ping\?x=1"',
                        ANSI.sub("", access))


def test_handler_failure_answers_500_and_logs_stack_with_masked_credentials(agent):
    r = requests.get(agent.url("/__fault"), headers={"Authorization": "Bearer secret-token", "Cookie": "sid=abc"},
                     timeout=30)
    assert r.status_code == 500
    assert r.content == b""
    rec = wait_record(agent, lambda r: r.get("msg") == "服务器内部错误")[0]
    assert rec["level"] == "ERROR"
    assert rec["error"] == "injected failure"
    assert rec["request"].startswith("GET /__fault HTTP/1.1\r\n")
    assert "Authorization: *\r\n" in rec["request"] and "Cookie: *\r\n" in rec["request"]
    assert "secret-token" not in json.dumps(log_records(agent)) and "sid=abc" not in agent.stdout()
    # The stack starts where the failure was thrown.
    first = rec["stack"].split("\n")[0]
    assert re.fullmatch(r".*agent/service\.cpp:\d+ \(0x[0-9a-f]+\)", first), rec["stack"]
    assert 'throw std::runtime_error("injected failure");' in rec["stack"]
    log = wait_record(agent, lambda r: r.get("msg") == "HTTP请求" and r.get("path") == "/__fault")[0]
    assert log["status"] == 500
    # The server keeps serving.
    assert requests.get(agent.url("/ping"), timeout=10).status_code == 200


def test_broken_connection_is_a_warning_without_500(agent):
    code, _, _ = curl(agent.url("/__fault/broken"))
    rec = wait_record(agent, lambda r: r.get("msg") == "连接关闭错误")[0]
    assert rec["level"] == "WARN" and "broken pipe" in rec["error"].lower()
    assert "stack" not in rec
    assert not [r for r in log_records(agent) if r.get("msg") == "服务器内部错误"]
    log = wait_record(agent, lambda r: r.get("path") == "/__fault/broken")[0]
    assert "Error #01: " in log["error"]


def test_fault_routes_are_absent_by_default(kestrove):
    port = free_port()
    p = kestrove.start(["server", "-p", str(port)], port=port)
    assert requests.get(p.url("/__fault"), timeout=10).status_code == 404


def test_sigterm_waits_for_requests_in_progress_then_exits_0(agent):
    # A request whose body is still arriving is in progress when the signal comes.
    s = socket.create_connection(("127.0.0.1", agent.port))
    s.sendall(b"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab")
    time.sleep(0.2)
    agent.send_signal(signal.SIGTERM)

    def refused():
        try:
            socket.create_connection(("127.0.0.1", agent.port), timeout=1).close()
            return False
        except OSError:
            return True

    # Once the listener is closed the signal has been handled; the request keeps it alive.
    assert wait_until(refused)
    assert agent.running()
    # New connections are no longer accepted.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", agent.port), timeout=1).recv(1)
    s.sendall(b"cde")
    reply = s.recv(4096)
    assert reply.startswith(b"HTTP/1.1 404")
    s.close()
    assert agent.wait(35) == 0
    out = agent.stdout()
    assert "停止服务..." in out
    assert any(r.get("msg") == "停止服务..." for r in log_records(agent))


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signals_stop_an_idle_agent(agent, sig):
    requests.get(agent.url("/ping"), timeout=10)
    assert agent.stop(sig, timeout=10) == 0
    assert agent.stdout().rstrip().endswith("停止服务...")


def test_port_in_use_logs_failure_and_exits_1(kestrove):
    holder = socket.socket()
    holder.bind(("0.0.0.0", 0))
    holder.listen()
    port = holder.getsockname()[1]
    try:
        p = kestrove.start(["server", "-p", str(port)], wait=False)
        err = p.wait_stderr("Server failed to start:  ")
        line = next(l for l in err.splitlines() if l.startswith("Server failed to start:"))
        assert "address already in use" in line.lower()
        rec = wait_record(p, lambda r: r.get("msg") == "服务器启动失败")[0]
        assert rec["level"] == "ERROR" and "address already in use" in rec["error"].lower()
        # No listener, no service: the process ends so that a supervisor restarts it.
        assert p.proc.wait(timeout=10) == 1
    finally:
        holder.close()


def test_concurrent_requests_write_whole_lines(agent):
    def hit():
        with requests.Session() as s:
            for i in range(50):
                s.get(agent.url(f"/ping?n={i}"), timeout=10)

    ts = [threading.Thread(target=hit) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    recs = wait_until(lambda: len([r for r in log_records(agent) if r.get("msg") == "HTTP请求"]) >= 200 and
                      log_records(agent))
    assert recs, "not every request was logged"
