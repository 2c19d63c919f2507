"""The HTTP layer driven by real clients (curl, python requests) through a small test server."""
import hashlib
import json
import os
import signal
import socket
import subprocess
import time

import pytest
import requests

from conftest import assert_memory_under, proc_status_kib, track

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.path.join(os.path.dirname(os.environ.get("KESTROVE_BIN", os.path.join(ROOT, "build", "kestrove"))),
                   "http_testserver")


class LayerServer:
    def __init__(self, tmp_path, tls=None, extra=()):
        self.root = tmp_path / "www"
        self.root.mkdir(exist_ok=True)
        args = [BIN, "--listen", "127.0.0.1:0", "--root", str(self.root), *extra]
        if tls:
            args += ["--tls", *tls]
        self.stderr_path = tmp_path / f"server-{len(list(tmp_path.glob('server-*.err')))}.err"
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=open(self.stderr_path, "w"), text=True)
        self.launched = track(self.proc, self.stderr, "http_testserver")
        line = self.proc.stdout.readline()
        assert line.startswith("listening"), line
        self.port = int(line.split()[1])
        self.scheme = "https" if tls else "http"

    def url(self, path):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def rss_peak_kib(self):
        return proc_status_kib(self.proc.pid, "VmHWM")

    def stderr(self):
        return self.stderr_path.read_text()

    def open_fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def stop(self):
        self.launched.terminate()


@pytest.fixture
def server(tmp_path):
    s = LayerServer(tmp_path)
    yield s
    s.stop()


def curl(*args):
    return subprocess.run(["curl", "-s", "-S", *args], capture_output=True, timeout=60)


def test_requests_keep_alive_reuses_one_connection(server):
    with requests.Session() as s:
        a = s.get(server.url("/echo?x=1&y=%20z"), headers={"X-Test": "a"}).json()
        b = s.get(server.url("/echo")).json()
    assert a["query"] == "x=1&y=%20z"
    assert a["headers"]["X-Test"] == ["a"]
    assert a["remote"] == b["remote"], "second request must reuse the kept-alive connection"


def test_curl_chunked_upload_and_expect_continue(server, tmp_path):
    data = tmp_path / "body.bin"
    data.write_bytes(os.urandom(3 << 20))
    r = curl("-H", "Transfer-Encoding: chunked", "--data-binary", f"@{data}", "-H", "Content-Type: application/octet-stream",
             server.url("/echo"), "-o", str(tmp_path / "out.json"), "-w", "%{http_code}")
    assert r.stdout == b"200"
    # curl sends Expect: 100-continue for large bodies; the body must arrive whole.
    r = curl("-v", "--data-binary", f"@{data}", "-H", "Content-Type: application/octet-stream", server.url("/echo"),
             "-o", str(tmp_path / "out2.json"))
    assert b"100 Continue" in r.stderr
    import json
    assert len(json.loads((tmp_path / "out2.json").read_text())["body"]) > 0


def test_multipart_small_and_spilled_parts(server, tmp_path):
    big = os.urandom(5 << 20)
    files = {"small": ("a.txt", b"hello"), "big": ("b.bin", big)}
    r = requests.post(server.url("/upload?q=1"), files=files, data={"field": "value"})
    assert r.status_code == 200, r.text
    j = r.json()
    assert j["values"] == {"field": ["value"], "q": ["1"]}
    by = {f["field"]: f for f in j["files"]}
    assert by["small"] == {"field": "small", "name": "a.txt", "size": 5, "spilled": False, "sum": sum(b"hello")}
    assert by["big"]["size"] == len(big) and by["big"]["spilled"] and by["big"]["sum"] == sum(big)


def test_huge_multipart_upload_keeps_memory_bounded(server, tmp_path):
    # Four times the memory bound: a parser that held the upload could not stay under it.
    big = tmp_path / "huge.bin"
    with open(big, "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(128):
            f.write(chunk)
    r = curl("-F", f"file=@{big}", server.url("/upload"))
    assert r.returncode == 0, r.stderr
    assert b'"size":134217728' in r.stdout
    assert_memory_under(server.rss_peak_kib(), 32 * 1024, "peak RSS")


def test_truncated_multipart_is_refused(server):
    body = b"--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nsome data without an end"
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                  b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        s.shutdown(socket.SHUT_WR)
        out = s.recv(65536)
    assert out.startswith(b"HTTP/1.1 400"), out


def test_streaming_response_arrives_in_pieces(server):
    with requests.get(server.url("/stream?n=5"), stream=True) as r:
        assert r.headers["Transfer-Encoding"] == "chunked"
        start = time.monotonic()
        lines = r.iter_lines(chunk_size=1)
        first = next(lines)
        first_at = time.monotonic() - start
        rest = list(lines)
    assert first == b"chunk 0" and rest[-1] == b"chunk 4"
    assert first_at < 0.2


def test_static_files_with_range_and_conditional(server):
    (server.root / "f.txt").write_text("abcdefghij")
    r = curl("-i", "-r", "2-5", server.url("/static/f.txt"))
    assert b"HTTP/1.1 206" in r.stdout and r.stdout.endswith(b"cdef")
    lm = requests.get(server.url("/static/f.txt")).headers["Last-Modified"]
    assert requests.get(server.url("/static/f.txt"), headers={"If-Modified-Since": lm}).status_code == 304
    r = curl("-I", server.url("/static/f.txt"))
    assert b"Content-Length: 10" in r.stdout

def test_dot_dot_never_leaves_the_static_root(server):
    # Sent byte for byte (an ordinary client would tidy the dots away before sending).
    (server.root.parent / "secret.txt").write_text("outside")
    (server.root / "inside.txt").write_text("inside")
    for raw in ("/static/../secret.txt", "/static/../../secret.txt", "/static/%2e%2e/secret.txt",
                "/static/sub/..%2f..%2fsecret.txt", "/static/./../secret.txt"):
        data, _ = raw_exchange(server.port, f"GET {raw} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        assert data.startswith(b"HTTP/1.1 "), (raw, data)
        assert b"outside" not in data, raw
    r = curl("--path-as-is", "-L", server.url("/static/sub/../inside.txt"))
    assert r.stdout == b"inside"


def test_failure_answers_500_and_serving_goes_on(server):
    assert requests.get(server.url("/boom")).status_code == 500
    assert requests.get(server.url("/echo")).status_code == 200


def test_blocking_work_runs_on_the_pool(server):
    assert requests.get(server.url("/offload")).text == "pool back"


def test_cookie_and_redirect(server):
    r = requests.get(server.url("/cookie"), allow_redirects=False)
    assert r.status_code == 302
    assert r.headers["Location"] == "/echo?from=cookie"
    assert r.headers["Set-Cookie"] == "k=v; Path=/; HttpOnly"


def test_graceful_shutdown_lets_running_requests_finish(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(b"GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = b""
        while b"slow " not in got:  # the handler is running once its first half arrives
            b = sock.recv(65536)
            assert b, got
            got += b
        server.launched.send(signal.SIGTERM)
        while b := sock.recv(65536):
            got += b
    head, _, body = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ")
    assert b"slow " in body and body.rstrip(b"\r\n0").endswith(b"done"), body
    out, _ = server.proc.communicate(timeout=10)
    assert "shutdown clean" in out
    assert server.proc.returncode == 0


def test_tls_listener(tmp_path):
    cert, key = str(tmp_path / "c.pem"), str(tmp_path / "k.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    s = LayerServer(tmp_path, tls=(cert, key))
    try:
        r = curl("--cacert", cert, s.url("/echo?tls=1"))
        assert r.returncode == 0, r.stderr
        assert b'"tls":true' in r.stdout
        j = requests.get(s.url("/echo"), verify=cert).json()
        assert j["tls"] is True
    finally:
        s.stop()


# ---------------------------------------------------------------- raw-socket protocol checks


def raw_exchange(port, data, timeout=3.0, tls=False):
    """Sends data, reads until the server closes or goes quiet; returns (bytes, closed)."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.settimeout(timeout)
    try:
        sock.sendall(data)
    except OSError:
        pass
    out = b""
    closed = False
    try:
        while True:
            b = sock.recv(65536)
            if not b:
                closed = True
                break
            out += b
            sock.settimeout(0.5)  # once answers flow, a quiet half second means no more
    except socket.timeout:
        pass
    except ConnectionResetError:
        closed = True
    sock.close()
    return out, closed


def parse_responses(data):
    """Splits bytes into HTTP/1.1 responses: [(status, headers dict, body)]."""
    out = []
    while data.startswith(b"HTTP/"):
        end = data.find(b"\r\n\r\n")
        if end < 0:
            break
        head = data[:end].decode("latin-1").split("\r\n")
        status = int(head[0].split()[1])
        headers = {}
        for line in head[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        data = data[end + 4:]
        if "content-length" in headers:
            n = int(headers["content-length"])
            body, data = data[:n], data[n:]
        elif headers.get("transfer-encoding") == "chunked":
            body = b""
            while True:
                line, _, data = data.partition(b"\r\n")
                n = int(line.split(b";")[0], 16)
                if n == 0:
                    data = data[2:]
                    break
                body += data[:n]
                data = data[n + 2:]
        else:
            body, data = data, b""
        out.append((status, headers, body))
    return out


SMUGGLED = b"GET /declared?cl=0&body=smuggled HTTP/1.1\r\nHost: x\r\n\r\n"

FRAMING_CASES = [
    # (name, bytes, status, closed, responses)
    ("xchunked coding", b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + SMUGGLED, 400, True, 1),
    ("identity coding", b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + SMUGGLED, 400, True, 1),
    ("gzip coding", b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + SMUGGLED, 400, True, 1),
    ("chunked then identity", b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 400, True, 1),
    ("chunked twice", b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400, True, 1),
    ("two TE fields", b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, True, 1),
    ("folded TE", b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400, True, 1),
    ("folded other field", b"GET /echo HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400, True, 1),
    ("TE then CL", b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400, True, 1),
    ("CL then TE", b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, True, 1),
    ("chunked on HTTP/1.0", b"POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, True, 1),
    ("length 2^64-1", b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n" + SMUGGLED, 400, True, 1),
    ("length 2^63", b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n" + SMUGGLED, 400, True, 1),
    ("huge chunk extension", b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=" + b"a" * (70 << 10) + b"\r\nhello\r\n0\r\n\r\n", 400, True, 1),
    ("huge trailers", b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" + b"".join(b"X-T%d: %s\r\n" % (i, b"v" * 1000) for i in range(70)) + b"\r\n", 400, True, 1),
    ("one empty line first", b"\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 200, False, 1),
    ("two empty lines first", b"\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 400, True, 1),
    ("no Host", b"GET /echo HTTP/1.1\r\n\r\n", 400, True, 1),
    ("two Hosts", b"GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, True, 1),
    ("Host with blank", b"GET /echo HTTP/1.1\r\nHost: a b\r\n\r\n", 400, True, 1),
    ("Host with userinfo", b"GET /echo HTTP/1.1\r\nHost: u@a\r\n\r\n", 400, True, 1),
    ("Host with bad port", b"GET /echo HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400, True, 1),
    ("Host with a broken escape", b"GET /echo HTTP/1.1\r\nHost: a%zz\r\n\r\n", 400, True, 1),
    ("absolute form, upper-case scheme", b"GET HTTP://a/echo HTTP/1.1\r\nHost: a\r\n\r\n", 200, False, 1),
    ("absolute form, ftp", b"GET ftp://a/echo HTTP/1.1\r\nHost: a\r\n\r\n", 400, True, 1),
    ("absolute form, no host", b"GET http:///echo HTTP/1.1\r\nHost: a\r\n\r\n", 400, True, 1),
    ("asterisk for GET", b"GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400, True, 1),
    ("chunked body with trailer", b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n", 200, False, 1),
    # Responses that break their own framing.
    ("declared 0, wrote a response", b"GET /declared?cl=0&body=HTTP%2F1.1%20200%20OK%0D%0AContent-Length%3A%200%0D%0A%0D%0A HTTP/1.1\r\nHost: x\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 200, True, 1),
    ("declared 100, wrote 3", b"GET /declared?cl=100&body=abc HTTP/1.1\r\nHost: x\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 200, True, 1),
    ("declared 3, wrote 3", b"GET /declared?cl=3&body=abc HTTP/1.1\r\nHost: x\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 200, False, 2),
    ("interim 101 as final", b"GET /interim?code=101 HTTP/1.1\r\nHost: x\r\n\r\n", 500, False, 1),
    ("interim 100 as final", b"GET /interim?code=100 HTTP/1.1\r\nHost: x\r\n\r\n", 500, False, 1),
]


@pytest.mark.parametrize("name,data,status,closed,count", FRAMING_CASES, ids=[c[0] for c in FRAMING_CASES])
def test_framing_table(server, name, data, status, closed, count):
    out, was_closed = raw_exchange(server.port, data)
    responses = parse_responses(out)
    assert len(responses) == count, (name, out[:300])
    assert responses[0][0] == status, (name, out[:300])
    assert was_closed == closed, (name, out[:300])
    assert b"smuggled" not in out
    if name == "chunked body with trailer":
        body = json.loads(responses[0][2])
        assert body["body"] == "hello" and "X-Trailer" not in body["headers"]
    if name.startswith("declared"):
        assert len(responses[0][2]) <= int(responses[0][1]["content-length"])


@pytest.mark.parametrize("settle", [0, 0.05], ids=["at once", "after the server waits"])
def test_half_closed_client_gets_its_answer_and_the_close(server, settle):
    # The request and the client's end of stream arrive together, before or while the server
    # waits to read; it must answer and then see the end, not wait for its idle deadline.
    for _ in range(10):
        sock = socket.create_connection(("127.0.0.1", server.port))
        if settle:
            time.sleep(settle)
        sock.sendall(b"GET /echo HTTP/1.1\r\nHost: x\r\n\r\n")
        sock.shutdown(socket.SHUT_WR)
        start = time.monotonic()
        sock.settimeout(5)
        data = b""
        try:
            while chunk := sock.recv(65536):
                data += chunk
        finally:
            sock.close()
        assert time.monotonic() - start < 3, "the server did not close after the client's end"
        assert data.startswith(b"HTTP/1.1 200 ")


def test_one_connection_serves_small_large_and_split_requests_in_turn(server):
    """Requests of every size on one keep-alive connection, heads split across writes: the read
    buffer grows for large ones and is given back while the connection idles."""
    big_value = "v" * (19 << 10)
    body = b"0123456789abcdef" * 19200  # 300 KiB
    steps = [
        [b"GET /echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"],
        [b"POST /echo?n=2 HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body],
        [b"GET /echo?n=3 HTTP/1.1\r\nHost: x\r\nX-Big: ", big_value[:3000].encode(), big_value[3000:].encode() + b"\r\n\r\n"],
        [b"GET /echo?n=4 HTTP/1.1\r\nHo", b"st: x\r\n\r", b"\n"],
    ]
    sock = socket.create_connection(("127.0.0.1", server.port))
    sock.settimeout(10)
    try:
        for n, pieces in enumerate(steps, 1):
            for piece in pieces:
                sock.sendall(piece)
                time.sleep(0.02)
            out = b""
            while True:
                try:
                    responses = parse_responses(out)
                except (ValueError, IndexError):
                    responses = []  # a chunked answer still arriving
                complete = responses and (out.endswith(b"0\r\n\r\n") or
                                          len(responses[0][2]) == int(responses[0][1].get("content-length", -1)))
                if complete:
                    break
                chunk = sock.recv(1 << 20)
                assert chunk, f"connection closed at request {n}"
                out += chunk
            status, headers, answer = responses[0]
            assert status == 200, (n, out[:200])
            echoed = json.loads(answer)
            assert echoed["query"] == f"n={n}", echoed["query"]
            assert echoed["body"] == (body.decode() if n == 2 else "")
            if n == 3:
                assert echoed["headers"]["X-Big"] == [big_value]
    finally:
        sock.close()


def test_mismatched_length_is_logged_once(server):
    raw_exchange(server.port, b"GET /declared?cl=1&body=" + b"x" * 5000 + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    assert wait_for(lambda: "declared Content-Length 1" in server.stderr())
    assert server.stderr().count("declared Content-Length 1") == 1


def test_request_line_and_header_limits(tmp_path):
    s = LayerServer(tmp_path, extra=("--max-header-bytes", "4096"))
    try:
        out, closed = raw_exchange(s.port, b"GET /" + b"a" * 5000 + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        assert out.startswith(b"HTTP/1.1 414") and closed
        out, closed = raw_exchange(s.port, b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 5000 + b"\r\n\r\n")
        assert out.startswith(b"HTTP/1.1 431") and closed
    finally:
        s.stop()


def test_head_length_matches_get_or_is_absent(server):
    for path in ("/nobody-on-head", "/sleep?ms=0", "/static/missing"):
        get = requests.get(server.url(path))
        head = requests.head(server.url(path))
        assert head.status_code == get.status_code
        if "Content-Length" in head.headers:
            assert head.headers["Content-Length"] == str(len(get.content)), path


def test_options_asterisk_is_answered_as_root(server):
    star = parse_responses(raw_exchange(server.port, b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")[0])
    root = parse_responses(raw_exchange(server.port, b"OPTIONS / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")[0])
    assert star[0][0] == root[0][0] == 200
    assert star[0][2] == root[0][2] == b"root OPTIONS"


def wait_for(pred, timeout=10.0):
    """Polls pred until it holds; an exception counts as not yet."""
    def attempt():
        try:
            return pred()
        except (OSError, requests.RequestException):
            return False
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if attempt():
            return True
        time.sleep(0.05)
    return attempt()


SLEEP = b"GET /sleep?ms=60000 HTTP/1.1\r\nHost: x\r\n\r\n"
ABANDON_CASES = [
    ("no body", SLEEP),
    ("unread body", b"POST /sleep?ms=60000 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"),
    ("bytes after the head", SLEEP + b"GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"),
    # More than the server reads ahead while a handler runs, but within what the kernel buffers,
    # so the client's end can still arrive behind the unread bytes.
    ("large unread body", b"POST /sleep?ms=60000 HTTP/1.1\r\nHost: x\r\nContent-Length: 150000\r\n\r\n" + b"b" * 150000),
]


@pytest.mark.parametrize("name,data", ABANDON_CASES, ids=[c[0] for c in ABANDON_CASES])
def test_abandoned_requests_release_their_sockets(server, name, data):
    requests.get(server.url("/echo"))
    base = server.open_fds()
    count = 200 if name == "no body" else 40
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", server.port))
        s.sendall(data)
        socks.append(s)
    assert wait_for(lambda: server.open_fds() >= base + count // 2)
    for s in socks:
        s.close()
    assert wait_for(lambda: server.open_fds() <= base + 2, timeout=15), f"{server.open_fds()} fds, {base} before"
    assert wait_for(lambda: requests.get(server.url("/stats")).json()["cancelled_sleeps"] >= count)


def test_tls_close_notify_cancels_the_request(tmp_path):
    import ssl
    cert, key = make_cert(tmp_path)
    s = LayerServer(tmp_path, tls=(cert, key))
    try:
        ctx = ssl.create_default_context(cafile=cert)
        base = s.open_fds()
        conns = []
        for _ in range(20):
            c = ctx.wrap_socket(socket.create_connection(("127.0.0.1", s.port)), server_hostname="127.0.0.1")
            c.sendall(SLEEP)
            conns.append(c)
        for c in conns:
            try:
                c.unwrap()  # close_notify; the TCP connection stays open
            except (ssl.SSLError, OSError):
                pass  # the cancelled request's answer may follow the close_notify
        assert wait_for(lambda: requests.get(s.url("/stats"), verify=cert).json()["cancelled_sleeps"] >= 20)
        for c in conns:
            c.close()
        assert wait_for(lambda: s.open_fds() <= base + 2, timeout=15)
    finally:
        s.stop()


def make_cert(tmp_path):
    cert, key = str(tmp_path / "c.pem"), str(tmp_path / "k.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
    return cert, key


def closed_within(sock, seconds):
    """True when the server closes the connection within seconds (reading and dropping data)."""
    sock.settimeout(seconds)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


@pytest.fixture
def quick(tmp_path):
    s = LayerServer(tmp_path, extra=("--head-timeout-ms", "400", "--idle-timeout-ms", "700",
                                     "--body-timeout-ms", "500", "--handshake-timeout-ms", "400"))
    yield s
    s.stop()


def test_deadlines_close_stalled_connections(quick):
    silent = socket.create_connection(("127.0.0.1", quick.port))
    assert closed_within(silent, 5), "no request head at all"
    partial = socket.create_connection(("127.0.0.1", quick.port))
    partial.sendall(b"GET /echo HTTP/1.1\r\nHost:")
    assert closed_within(partial, 5), "a head that never ends"
    idle = socket.create_connection(("127.0.0.1", quick.port))
    idle.sendall(b"GET /echo HTTP/1.1\r\nHost: x\r\n\r\n")
    t0 = time.monotonic()
    assert closed_within(idle, 5), "an idle kept-alive connection"
    assert time.monotonic() - t0 >= 0.5, "idle connections get their own, longer time"
    body = socket.create_connection(("127.0.0.1", quick.port))
    body.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")
    assert closed_within(body, 5), "a body that stops moving"


def test_deadlines_never_cut_moving_transfers(quick):
    # A response streaming for longer than every deadline.
    r = requests.get(quick.url("/stream?n=30"))
    assert r.text.count("chunk") == 30
    # An upload trickling in for longer than the body deadline.
    s = socket.create_connection(("127.0.0.1", quick.port))
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\nConnection: close\r\n\r\n")
    for _ in range(8):
        time.sleep(0.25)
        s.sendall(b"z")
    out = b""
    s.settimeout(5)
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
    assert out.startswith(b"HTTP/1.1 200") and b'"body":"zzzzzzzz"' in out


def test_tls_handshake_deadline(tmp_path):
    cert, key = make_cert(tmp_path)
    s = LayerServer(tmp_path, tls=(cert, key), extra=("--handshake-timeout-ms", "400"))
    try:
        silent = socket.create_connection(("127.0.0.1", s.port))
        assert closed_within(silent, 5)
        # The server can still shut down cleanly while a handshake is pending.
        pending = socket.create_connection(("127.0.0.1", s.port))
        pending.sendall(b"\x16\x03\x01")
        s.launched.send(signal.SIGTERM)
        out, _ = s.proc.communicate(timeout=10)
        assert "shutdown clean" in out
    finally:
        s.stop()


def test_connection_cap(tmp_path):
    s = LayerServer(tmp_path, extra=("--max-conns", "5"))
    try:
        held = [socket.create_connection(("127.0.0.1", s.port)) for _ in range(5)]
        for h in held:
            h.sendall(b"GET /echo HTTP/1.1\r\nHost: x\r\n\r\n")
            h.recv(65536)
        extra = [socket.create_connection(("127.0.0.1", s.port)) for _ in range(3)]
        for e in extra:
            assert closed_within(e, 5)
        assert s.stderr().count("connection limit of 5 reached") == 1, "logged at most once a second"
        for h in held:
            h.close()
        assert wait_for(lambda: requests.get(s.url("/echo")).status_code == 200)
    finally:
        s.stop()


def test_tls_policy(tmp_path):
    cert, key = make_cert(tmp_path)
    s = LayerServer(tmp_path, tls=(cert, key))

    def handshake(*args):
        r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{s.port}", "-CAfile", cert, *args],
                           input=b"", capture_output=True, timeout=20)
        return r.returncode == 0 and b"Cipher is (NONE)" not in r.stdout, r.stdout.decode(errors="replace")

    try:
        refused = [
            ("-tls1_2", "-cipher", "AES128-GCM-SHA256"),       # static RSA key exchange
            ("-tls1_2", "-cipher", "AES256-SHA256"),           # static RSA, CBC
            ("-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"),    # forward secret but CBC
            ("-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384"),
            ("-tls1_1",),
            ("-tls1",),
        ]
        for args in refused:
            ok, out = handshake(*args)
            assert not ok, (args, out)
        for args in [("-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"),
                     ("-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"), ("-tls1_3",)]:
            ok, out = handshake(*args)
            assert ok, (args, out)
        # The server's order wins: offered last, the GCM suite is still chosen over ChaCha20.
        ok, out = handshake("-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256")
        assert ok and "ECDHE-RSA-AES128-GCM-SHA256" in out
        # Plain HTTP on the TLS port gets a readable refusal.
        out, closed = raw_exchange(s.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        assert out.startswith(b"HTTP/1.0 400 Bad Request") and closed
    finally:
        s.stop()


# ---------------------------------------------------------------- HTTP/2 host policy

# (:authority, extra fields, status, body when refused): HTTP/2 streams are held to the
# HTTP/1.1 Host rules and get the HTTP/1.1 answers.
H2_AUTHORITY_CASES = [
    ("127.0.0.1", [], 200, None),
    ("u@127.0.0.1", [], 400, b"400 Bad Request: malformed Host header"),
    ("127.0.0.1:1:2", [], 400, b"400 Bad Request: malformed Host header"),
    ("127.0.0.1", [("host", "u@h")], 400, b"400 Bad Request: malformed Host header"),
]


def test_http2_authority_is_checked_like_the_host_field(tmp_path):
    import ssl

    import h2.config
    import h2.connection
    import h2.events

    cert, key = make_cert(tmp_path)
    s = LayerServer(tmp_path, tls=(cert, key), extra=("--http2",))
    try:
        ctx = ssl.create_default_context(cafile=cert)
        ctx.set_alpn_protocols(["h2"])
        sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", s.port)), server_hostname="127.0.0.1")
        assert sock.selected_alpn_protocol() == "h2"
        conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=True, header_encoding="utf-8", validate_outbound_headers=False))
        conn.initiate_connection()
        want = {}
        for authority, extra, status, body in H2_AUTHORITY_CASES:
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":authority", authority),
                                    (":path", "/echo"), *extra], end_stream=True)
            want[sid] = (authority, extra, status, body)
        sock.sendall(conn.data_to_send())
        status, body, done = {}, {}, set()
        sock.settimeout(10)
        while len(done) < len(want):
            data = sock.recv(65536)
            assert data, "the server closed the connection"
            for e in conn.receive_data(data):
                if isinstance(e, h2.events.ResponseReceived):
                    status[e.stream_id] = int(dict(e.headers)[":status"])
                elif isinstance(e, h2.events.DataReceived):
                    body[e.stream_id] = body.get(e.stream_id, b"") + e.data
                    conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                elif isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)):
                    done.add(e.stream_id)
            sock.sendall(conn.data_to_send())
        sock.close()
        for sid, (authority, extra, want_status, want_body) in want.items():
            assert status.get(sid) == want_status, (authority, extra, body.get(sid))
            if want_body is not None:
                assert body[sid] == want_body, (authority, extra)
            else:
                assert json.loads(body[sid])["host"] == authority
        # The same Host on HTTP/1.1 gets the same answer.
        h1 = requests.get(s.url("/echo"), headers={"Host": "u@127.0.0.1"}, verify=cert)
        assert (h1.status_code, h1.content) == (400, b"400 Bad Request: malformed Host header")
    finally:
        s.stop()
