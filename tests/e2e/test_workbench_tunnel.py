"""The CONNECT tunnel with curl -p -x, raw sockets and a local TLS server (nginx)."""
import os
import socket
import subprocess
import threading

import pytest

from workbench_peers import Nginx, Workbench, gen_cert, raw_request
from conftest import free_port, wait_until


@pytest.fixture
def wb(kestrove, workdir):
    w = Workbench(kestrove, workdir)
    yield w
    w.stop()


def test_curl_through_the_tunnel_to_tls(kestrove, wb, tmp_path):
    cert, key = gen_cert(kestrove, tmp_path / "pair")
    ng = Nginx(tmp_path, tls=(cert, key), body=b"secret page\n" * 1000)
    try:
        r = subprocess.run(["curl", "-sS", "-p", "-x", f"http://127.0.0.1:{wb.port}", "--cacert", cert,
                            f"https://localhost:{ng.port}/index.html"], capture_output=True, timeout=30)
        assert r.returncode == 0, r.stderr
        assert r.stdout == b"secret page\n" * 1000
        log = wb.wait_log("msg=\"Connection closed\"")
        assert f"msg=\"Connect Proxy:\" target=localhost:{ng.port}" in log
        assert "msg=\"HTTP CONNECT PROXY\"" in log
        assert f"msg=\"Connection established\" target=localhost:{ng.port}" in log
    finally:
        ng.close()


def test_exact_reply_and_relay_both_ways(wb):
    """A raw target: the client first reads exactly the 39-byte reply, then relays both ways;
    bytes sent right behind the request are passed on too."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen()
    port = srv.getsockname()[1]
    got = []

    def serve():
        conn, _ = srv.accept()
        data = b""
        while not data.endswith(b"PING"):
            chunk = conn.recv(100)
            if not chunk:
                break
            data += chunk
        got.append(data)
        conn.sendall(b"PONG")
        conn.close()

    th = threading.Thread(target=serve, daemon=True)
    th.start()
    with socket.create_connection(("127.0.0.1", wb.port), timeout=10) as c:
        c.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\nEAGER-".encode())
        reply = b""
        while len(reply) < 39:
            reply += c.recv(39 - len(reply))
        assert reply == b"HTTP/1.1 200 Connection Established\r\n\r\n"
        c.sendall(b"PING")
        rest = b""
        while True:
            chunk = c.recv(100)
            if not chunk:
                break
            rest += chunk
        assert rest == b"PONG", "the target's close also closes the client side"
    th.join(5)
    assert got == [b"EAGER-PING"]
    srv.close()


def test_closed_port_gets_503(wb):
    port = free_port()
    out = raw_request(wb.port, f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    head, _, body = out.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 503 ")
    assert body.decode().startswith(f"Failed to connect to target: dial tcp 127.0.0.1:{port}: ")
    assert b"refused" in body


def test_targets_without_port(wb):
    out = raw_request(wb.port, b"CONNECT 127.0.0.1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    wb.wait_log('msg="Connect Proxy Http:" target=127.0.0.1:80')
    assert out.startswith(b"HTTP/1.1 ")
    out = raw_request(wb.port, b"CONNECT ::1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    wb.wait_log('msg="Connect Proxy Https:" target=[::1]:443')
    assert "target-A->: [::1]:443" in wb.proc.stdout()


def test_origin_form_connect_goes_to_the_path_table(wb):
    out = raw_request(wb.port, b"CONNECT /api/mode HTTP/1.1\r\nHost: x\r\n\r\n", read_until=b'"proxy"}')
    assert out.startswith(b"HTTP/1.1 200 ") and out.endswith(b'{"mode": "proxy"}')


def test_tunnel_on_a_tls_listener(kestrove, workdir, tmp_path):
    """With the workbench on HTTPS the CONNECT itself arrives over TLS (curl's HTTPS proxy)."""
    cert, key = gen_cert(kestrove, tmp_path / "pair")
    w = Workbench(kestrove, workdir, "--ssl-cert", cert, "--ssl-cert-key", key)
    ng = Nginx(tmp_path, tls=(cert, key), body=b"0123456789" * 300000)
    try:
        r = subprocess.run(["curl", "-sS", "-p", "-x", f"https://localhost:{w.port}", "--proxy-cacert", cert,
                            "--cacert", cert, f"https://localhost:{ng.port}/index.html"], capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert r.stdout == b"0123456789" * 300000
    finally:
        ng.close()
        w.stop()


SMUGGLE = b"GET /api/echo?smuggled=1 HTTP/1.1\r\nHost: x\r\n\r\n"


def read_all(sock, timeout=10):
    sock.settimeout(timeout)
    out = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        out += chunk
    return out


@pytest.mark.parametrize("authority", ["127.0.0.1:87626", "127.0.0.1:4294989386", "127.0.0.1:0", "127.0.0.1:",
                                       "user@127.0.0.1:443", "127.0.0.1:+443", "a b:443"])
def test_bad_authority_is_refused_and_closes(wb, authority):
    with socket.create_connection(("127.0.0.1", wb.port), timeout=10) as c:
        c.sendall(f"CONNECT {authority} HTTP/1.1\r\nHost: x\r\n\r\n".encode() + SMUGGLE)
        out = read_all(c)
    assert out.startswith(b"HTTP/1.1 400 "), out[:200]
    assert out.count(b"HTTP/1.1 ") == 1 and b"smuggled" not in out, "bytes behind a refused CONNECT never run"


def test_failed_dial_closes_the_connection(wb):
    port = free_port()
    with socket.create_connection(("127.0.0.1", wb.port), timeout=10) as c:
        c.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: x\r\n\r\n".encode() + SMUGGLE)
        out = read_all(c)
    assert out.startswith(b"HTTP/1.1 503 ") and out.count(b"HTTP/1.1 ") == 1


def pipe_fds(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("pipe:"):
                n += 1
        except OSError:
            pass
    return n


def test_plain_tunnels_hold_at_most_one_pipe_pair(wb):
    """Each tunnel moves data both ways at once; none holds more than one pipe pair."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    port = srv.getsockname()[1]

    def echo_target():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=lambda c=conn: [c.sendall(d) for d in iter(lambda: c.recv(65536), b"")],
                             daemon=True).start()

    threading.Thread(target=echo_target, daemon=True).start()
    base = pipe_fds(wb.proc.pid)
    clients = []
    for _ in range(5):
        c = socket.create_connection(("127.0.0.1", wb.port), timeout=10)
        c.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        reply = b""
        while len(reply) < 39:
            reply += c.recv(39 - len(reply))
        clients.append(c)
    payload = os.urandom(1 << 20)
    for c in clients:
        c.sendall(payload[:300000])
    most = 0
    for c in clients:
        got = b""
        while len(got) < 300000:
            got += c.recv(65536)
            most = max(most, pipe_fds(wb.proc.pid) - base)
        assert got == payload[:300000]
    assert most <= 2 * len(clients), f"{most} pipe ends for {len(clients)} tunnels"
    for c in clients:
        c.close()
    srv.close()
    assert wait_until(lambda: pipe_fds(wb.proc.pid) <= base, 10), "pipes are released with their tunnels"
