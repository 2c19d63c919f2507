"""Peers for the workbench's black-box tests: starting `kestrove lumbra`, a scriptable local
HTTP target (python http.server in a thread), nginx with TLS, and small socket helpers."""
import gzip
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from conftest import free_port, kestrove_bin, proc_status_kib, wait_port, wait_until


class Workbench:
    """One `kestrove lumbra` process on a free port, logging to a file in its directory."""

    def __init__(self, runner, workdir, *args, env=None, port=None):
        self.port = port or free_port()
        self.dir = workdir
        self.log_path = workdir / f"lumbra-{self.port}.log"
        argv = ["lumbra", "--host", "127.0.0.1", "--port", str(self.port), "--log-file", str(self.log_path),
                "--log-level", "debug", *args]
        self.proc = runner.start(argv, port=self.port, env=env)

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def log(self):
        return self.log_path.read_text(encoding="utf-8", errors="replace") if self.log_path.exists() else ""

    def wait_log(self, text, timeout=10.0):
        out = wait_until(lambda: text in self.log() and self.log(), timeout)
        assert out, f"{text!r} not in log:\n{self.log()}"
        return out

    def rss_peak_kib(self):
        return proc_status_kib(self.proc.pid, "VmHWM")

    def stop(self):
        return self.proc.stop()


class TargetHandler(BaseHTTPRequestHandler):
    """Answers by path: /echo (the request as JSON), /status/N, /flaky/KEY/N (503 N times, then
    200), /redirect/N, /gzip, /slow/SECONDS, /cookies, /chunks/N (N flushed pieces)."""
    protocol_version = "HTTP/1.1"
    server_version = "target/1"

    def log_message(self, *a):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _handle(self):
        srv = self.server
        body = self._body()
        path = self.path.split("?")[0]
        parts = path.strip("/").split("/")
        with srv.lock:
            srv.requests.append({"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                                 "header_list": list(self.headers.items()), "body": body, "time": time.time()})
        if parts[0] == "echo":
            out = {"method": self.command, "path": self.path, "headers": self.headers.items(),
                   "body": body.decode("latin-1")}
            self._send(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif parts[0] == "status":
            self._send(int(parts[1]), f"status {parts[1]}".encode(), [("Content-Type", "text/plain")])
        elif parts[0] == "flaky":
            key, fails = parts[1], int(parts[2])
            with srv.lock:
                srv.counters[key] = srv.counters.get(key, 0) + 1
                n = srv.counters[key]
            if n <= fails:
                self._send(503, f"attempt {n} failed".encode())
            else:
                self._send(200, f"attempt {n} ok".encode())
        elif parts[0] == "redirect":
            n = int(parts[1])
            loc = "/echo" if n <= 1 else f"/redirect/{n - 1}"
            self._send(302, b"moved", [("Location", loc)])
        elif parts[0] == "gzip":
            raw = b"hello gzip " * 100
            self._send(200, gzip.compress(raw), [("Content-Encoding", "gzip"), ("Content-Type", "text/plain")])
        elif parts[0] == "slow":
            time.sleep(float(parts[1]))
            self._send(200, b"slow done")
        elif parts[0] == "cookies":
            self._send(200, b"ok", [("Set-Cookie", "a=1; Path=/"), ("Set-Cookie", "b=2; Path=/"),
                                    ("X-Html", "<b>&</b>")])
        elif parts[0] == "chunks":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(n):
                data = f"piece {i}\n".encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
                time.sleep(0.2)
            self.wfile.write(b"0\r\n\r\n")
        else:
            self._send(404, b"no such target path")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _handle

    def handle_one_request(self):
        # Methods are whatever the forwarder sends ("ws", "PURGE", ...).
        try:
            self.raw_requestline = self.rfile.readline(65537)
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            self._handle()
            self.wfile.flush()
        except (ConnectionError, socket.timeout):
            self.close_connection = True


class Target:
    def __init__(self):
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), TargetHandler)
        self.server.daemon_threads = True
        self.server.lock = threading.Lock()
        self.server.requests = []
        self.server.counters = {}
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    @property
    def requests(self):
        with self.server.lock:
            return list(self.server.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Nginx:
    """nginx in the foreground with its own prefix; optional TLS with the given pair."""

    def __init__(self, workdir, tls=None, body=b"nginx says hi\n", extra=""):
        self.dir = workdir / f"nginx-{id(self)}"
        (self.dir / "logs").mkdir(parents=True)
        (self.dir / "html").mkdir()
        (self.dir / "html" / "index.html").write_bytes(body)
        self.port = free_port()
        listen = f"127.0.0.1:{self.port}" + (" ssl" if tls else "")
        tls_conf = f"ssl_certificate {tls[0]};\n ssl_certificate_key {tls[1]};" if tls else ""
        conf = f"""
user root;
worker_processes 1;
error_log {self.dir}/logs/error.log;
pid {self.dir}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {self.dir}/tmp_body;
  proxy_temp_path {self.dir}/tmp_proxy;
  fastcgi_temp_path {self.dir}/tmp_fcgi;
  uwsgi_temp_path {self.dir}/tmp_uwsgi;
  scgi_temp_path {self.dir}/tmp_scgi;
  server {{
    listen {listen};
    {tls_conf}
    root {self.dir}/html;
    location = /fixed {{ return 200 "fixed\\n"; }}
    location = /error {{ return 502 "bad gateway here\\n"; }}
    {extra}
  }}
}}
"""
        (self.dir / "nginx.conf").write_text(conf)
        self.proc = subprocess.Popen(["nginx", "-p", str(self.dir), "-c", str(self.dir / "nginx.conf"),
                                      "-g", "daemon off;"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_port(self.port, self.proc)
        self.scheme = "https" if tls else "http"

    def url(self, path="/"):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def gen_cert(runner, directory, cert_info=None):
    """Writes a pair with the workbench's own generator; returns (cert, key) paths."""
    args = ["lumbra", "--gen-cert", str(directory)]
    if cert_info:
        args += ["--cert-info", cert_info]
    r = runner.run(args)
    assert r.returncode == 0, r.stdout + r.stderr
    return str(directory / "ssl_cert.pem"), str(directory / "ssl_cert.key")


def raw_request(port, data, read_until=None, timeout=10):
    """Sends raw bytes and reads the answer until the peer closes (or read_until is seen)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
            if read_until and read_until in out:
                break
        return out


def multipart(fields=(), files=()):
    """A multipart/form-data body: fields [(name, value)], files [(field, filename, bytes)]."""
    boundary = "wbtestboundary7e3"
    out = b""
    for k, v in fields:
        out += f"--{boundary}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n".encode() + v.encode() + b"\r\n"
    for field, name, data in files:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{field}\"; filename=\"{name}\"\r\n"
                f"Content-Type: application/octet-stream\r\n\r\n").encode() + data + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return out, f"multipart/form-data; boundary={boundary}"
