"""HTTP/2 on the mock server's TLS listeners, checked with curl --http2 and nghttp: every kind
of delivery works over h2, HTTP/1.1 clients keep working on the same port, and clients that
break the protocol get GOAWAY without harming the server."""
import gzip
import json
import os
import re
import socket
import ssl
import struct
import subprocess
import time

import pytest

from conftest import free_port, stopped_after, wait_port, wait_until
from workbench_peers import Workbench, gen_cert


class TlsMock:
    def __init__(self, kestrove, workdir, routes=(), sse=()):
        self.cert, self.key = gen_cert(kestrove, workdir)
        self.port = free_port()
        self.plain_port = free_port()
        cfg = {"listen": [{"host": "127.0.0.1", "port": self.port, "protocols": ["HTTPS"],
                           "cert_file": self.cert, "key_file": self.key},
                          {"host": "127.0.0.1", "port": self.plain_port}],
               "routes": list(routes), "sse": list(sse)}
        (workdir / "mock.json").write_text(json.dumps(cfg, indent=2))
        self.wb = Workbench(kestrove, workdir)
        wait_port(self.port, self.wb.proc.proc)
        wait_port(self.plain_port, self.wb.proc.proc)

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"


ROUTES = [
    {"method": "GET", "path": "/users/{id}",
     "responses": [{"status": 201, "headers": {"Content-Type": "application/json", "X-User": "{{param.id}}"},
                    "cookies": [{"name": "sid", "value": "s{{param.id}}", "path": "/"}],
                    "body": {"id": "{{@int:param.id}}", "name": "demo"}}]},
    {"method": "GET", "path": "/gz",
     "responses": [{"compress": "gzip", "headers": {"Content-Type": "text/plain"}, "body": "squeeze me " * 200}]},
    {"method": "GET", "path": "/chunks",
     "responses": [{"chunks": [{"data": "one;"}, {"data": "two;", "delay_ms": 400}, {"data": "three;", "delay_ms": 400}]}]},
    {"method": "POST", "path": "/echo", "responses": [{"body": "got {{body.name}}"}]},
    {"method": "GET", "path": "/slow", "responses": [{"delay_ms": 300, "body": "late"}]},
]


@pytest.fixture
def tls_mock(kestrove, workdir):
    def make(routes=ROUTES, sse=(), file_bytes=None):
        routes = list(routes)
        if file_bytes is not None:
            f = workdir / "payload.bin"
            f.write_bytes(file_bytes)
            routes.append({"method": "GET", "path": "/throttled",
                           "responses": [{"file": str(f), "speed_kbps": 1, "buffered": True}]})
        return TlsMock(kestrove, workdir, routes, sse)

    yield from stopped_after(make)


def curl(*args, check=True):
    r = subprocess.run(["curl", "-sS", "-k", "--max-time", "20", *args], capture_output=True)
    if check:
        assert r.returncode == 0, r.stderr
    return r


def nghttp(*args):
    r = subprocess.run(["nghttp", "-y", "-t", "20", *args], capture_output=True)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout.decode()


def test_routes_headers_and_cookies_over_h2(tls_mock):
    m = tls_mock()
    r = curl("--http2", "-D", "-", "-w", "\n%{http_version}", m.url("/users/7"))
    out = r.stdout.decode()
    head, _, rest = out.partition("\r\n\r\n")
    body, _, version = rest.rpartition("\n")
    assert version == "2"
    assert head.startswith("HTTP/2 201")
    lines = head.split("\r\n")[1:]
    fields = [l.split(": ", 1) for l in lines]
    names = [n for n, _ in fields]
    assert all(n == n.lower() for n in names)  # HTTP/2 field names are lower case
    values = dict(fields)
    assert values["content-type"] == "application/json"
    assert values["x-user"] == "7"
    assert values["set-cookie"].startswith("sid=s7")
    assert values["content-length"] == str(len(body))
    assert body == '{"id":7,"name":"demo"}'
    for hop in ("connection", "keep-alive", "transfer-encoding", "upgrade"):
        assert hop not in names

    # A request body read by the route, sent by nghttp.
    path = os.path.join(os.path.dirname(m.cert), "req.json")
    with open(path, "w") as f:
        f.write('{"name": "ann"}')
    out = nghttp("-v", "-d", path, "-H", "content-type: application/json", m.url("/echo"))
    assert re.search(r"recv \(stream_id=\d+\) :status: 200", out), out
    assert "got ann" in out, out[-500:]


def test_gzip_and_delay_over_h2(tls_mock):
    m = tls_mock()
    r = curl("--http2", "-D", "-", "-o", "-", "-H", "Accept-Encoding: gzip", m.url("/gz"))
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert b"content-encoding: gzip" in head
    assert gzip.decompress(body).decode() == "squeeze me " * 200
    r = curl("--http2", "--compressed", m.url("/gz"))
    assert r.stdout.decode() == "squeeze me " * 200
    start = time.monotonic()
    assert curl("--http2", m.url("/slow")).stdout == b"late"
    assert time.monotonic() - start >= 0.3


def read_over_time(args):
    """Runs curl with unbuffered output; returns [(seconds since start, bytes)] as they came."""
    start = time.monotonic()
    p = subprocess.Popen(["curl", "-sS", "-k", "-N", "--max-time", "20", *args], stdout=subprocess.PIPE)
    pieces = []
    while True:
        b = os.read(p.stdout.fileno(), 65536)
        if not b:
            break
        pieces.append((time.monotonic() - start, b))
    assert p.wait() == 0
    return pieces


def test_chunks_arrive_over_time_on_h2(tls_mock):
    m = tls_mock()
    pieces = read_over_time(["--http2", m.url("/chunks")])
    assert b"".join(b for _, b in pieces) == b"one;two;three;"
    # The first piece is out before the server has even waited for the second.
    first = next(t for t, b in pieces if b)
    assert pieces[-1][0] - first >= 0.7
    assert pieces[0][1].startswith(b"one;")
    assert not pieces[0][1].endswith(b"three;")


def test_throttled_file_over_h2_with_nghttp(tls_mock):
    content = bytes(range(256)) * 10  # two and a half KiB at one KiB per second
    m = tls_mock(file_bytes=content)
    out = nghttp("-v", "-n", m.url("/throttled"))
    stamps = [float(t) for t, n in re.findall(r"\[\s*([\d.]+)\] recv DATA frame <length=(\d+)", out)
              if int(n) > 0]
    assert len(stamps) >= 3, out
    assert stamps[-1] - stamps[0] >= 1.5, out
    assert re.search(r"content-length: 2560", out), out


SSE = [{"path": "/events", "events": [{"id": "1", "event": "tick", "data": "first", "delay_ms": 400},
                                      {"id": "2", "data": "second"}]}]


def test_sse_stream_over_h2(tls_mock):
    m = tls_mock(sse=SSE)
    r = curl("--http2", "-o", "/dev/null", "-w", "%{http_code}", m.url("/events"), check=False)
    if r.stdout == b"501":
        pytest.skip("server-sent event entries are not answered in this build")
    pieces = read_over_time(["--http2", m.url("/events")])
    text = b"".join(b for _, b in pieces).decode()
    assert "data: first" in text and "data: second" in text
    first = next(t for t, b in pieces if b"first" in b)
    second = next(t for t, b in pieces if b"second" in b)
    assert second - first >= 0.3
    r = curl("--http2", "-D", "-", "-o", "/dev/null", m.url("/events"))
    assert b"content-type: text/event-stream" in r.stdout


def test_http11_on_the_same_port_and_plain_listener(tls_mock):
    m = tls_mock()
    r = curl("--http1.1", "-D", "-", "-w", "\n%{http_version}", m.url("/users/3"))
    out = r.stdout.decode()
    assert out.startswith("HTTP/1.1 201 Created\r\n")
    assert out.endswith('{"id":3,"name":"demo"}\n1.1')
    assert "Content-Length: 22\r\n" in out
    # Chunked delivery on HTTP/1.1 still uses chunked transfer coding.
    r = curl("--http1.1", "-D", "-", m.url("/chunks"))
    assert b"Transfer-Encoding: chunked" in r.stdout
    # A plain listener stays HTTP/1.1, even for a client that asks for h2 by upgrade.
    r = curl("--http2", "-w", "\n%{http_version}", f"http://127.0.0.1:{m.plain_port}/users/4")
    assert r.stdout.decode().endswith("\n1.1")


def tls_h2(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))
    assert s.selected_alpn_protocol() == "h2"
    return s


def frames(data):
    out = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        if len(data) < 9 + length:
            break
        out.append((data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF, data[9:9 + length]))
        data = data[9 + length:]
    return out


def read_all(s, timeout=10):
    s.settimeout(timeout)
    out = b""
    while True:
        try:
            b = s.recv(65536)
        except (socket.timeout, ConnectionResetError, ssl.SSLError):
            break
        if not b:
            break
        out += b
    return out


def frame(ftype, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def hpack_literal(name, value):
    """A header field as a literal without indexing, new name, no Huffman coding."""
    def integer(n, prefix_bits, first=0):
        limit = (1 << prefix_bits) - 1
        if n < limit:
            return bytes([first | n])
        out = [first | limit]
        n -= limit
        while n >= 128:
            out.append(n % 128 + 128)
            n //= 128
        out.append(n)
        return bytes(out)
    return b"\x00" + integer(len(name), 7) + name + integer(len(value), 7) + value


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
GOAWAY = 7


def test_bad_clients_get_goaway_and_server_carries_on(tls_mock):
    m = tls_mock()
    # Garbage after the preface.
    s = tls_h2(m.port)
    s.sendall(PREFACE + b"\xff" * 64)
    fs = frames(read_all(s))
    s.close()
    assert any(t == GOAWAY for t, _, _, _ in fs), fs

    # A header list far beyond what the server takes, spread over CONTINUATION frames.
    s = tls_h2(m.port)
    block = b"\x82\x87\x84" + hpack_literal(b":authority", b"localhost")  # GET, https, /
    for i in range(40):
        block += hpack_literal(b"x-big-%d" % i, b"a" * 30000)
    parts = [block[i:i + 16384] for i in range(0, len(block), 16384)]
    out = PREFACE + frame(4, 0, 0, b"")
    out += frame(1, 0x1 | (0x4 if len(parts) == 1 else 0), 1, parts[0])  # HEADERS, END_STREAM
    for i, p in enumerate(parts[1:], 1):
        out += frame(9, 0x4 if i == len(parts) - 1 else 0, 1, p)  # CONTINUATION
    try:
        s.sendall(out)
    except OSError:
        pass  # the server may close before it has read everything
    fs = frames(read_all(s))
    s.close()
    assert any(t == GOAWAY for t, _, _, _ in fs), fs

    # The server is unharmed.
    r = curl("--http2", "-w", "\n%{http_version}", m.url("/users/9"))
    assert r.stdout.decode() == '{"id":9,"name":"demo"}\n2'
    assert m.wb.proc.running()


def test_many_streams_on_one_connection_with_nghttp(tls_mock):
    m = tls_mock()
    urls = [m.url(f"/users/{i}") for i in range(20)]
    out = nghttp("-v", "-n", *urls)
    # One connection (nghttp multiplexes all URLs of one authority), twenty answered streams.
    assert out.count("Connected") == 1, out[:500]
    statuses = re.findall(r"recv \(stream_id=(\d+)\) :status: 201", out)
    assert len(set(statuses)) == 20, out[-2000:]
    assert out.count("SETTINGS frame <length=") >= 1
