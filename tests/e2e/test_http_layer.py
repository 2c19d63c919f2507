"""The HTTP layer driven by real clients (curl, python requests) through a small test server."""
import hashlib
import os
import signal
import socket
import subprocess
import time

import pytest
import requests

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.path.join(os.path.dirname(os.environ.get("KESTROVE_BIN", os.path.join(ROOT, "build", "kestrove"))),
                   "http_testserver")


class LayerServer:
    def __init__(self, tmp_path, tls=None):
        self.root = tmp_path / "www"
        self.root.mkdir(exist_ok=True)
        args = [BIN, "--listen", "127.0.0.1:0", "--root", str(self.root)]
        if tls:
            args += ["--tls", *tls]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("listening"), line
        self.port = int(line.split()[1])
        self.scheme = "https" if tls else "http"

    def url(self, path):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def rss_peak_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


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
    big = tmp_path / "huge.bin"
    with open(big, "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(400):
            f.write(chunk)
    r = curl("-F", f"file=@{big}", server.url("/upload"))
    assert r.returncode == 0, r.stderr
    assert b'"size":419430400' in r.stdout
    assert server.rss_peak_kib() < 80 * 1024, f"peak RSS {server.rss_peak_kib()} KiB"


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
    assert requests.get(server.url("/static/../../etc/passwd")).status_code == 404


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
    import threading
    result = {}

    def slow():
        result["r"] = requests.get(server.url("/slow"))

    t = threading.Thread(target=slow)
    t.start()
    time.sleep(0.3)
    server.proc.send_signal(signal.SIGTERM)
    t.join(10)
    assert result["r"].status_code == 200 and result["r"].text == "slow done"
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
