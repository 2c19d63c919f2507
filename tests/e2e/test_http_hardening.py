"""Clients that try to hold the server's memory or sockets, and request text that tries to reach
response heads or file names: write deadlines, HTTP/2 header budgets and header blocks left open,
and request bytes that must arrive as data. Real peers: raw sockets, python h2 over TLS."""
import socket
import ssl
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import hpack
import pytest
from hyperframe.frame import Frame, GoAwayFrame, HeadersFrame, SettingsFrame

from conftest import assert_memory_under, proc_status_kib
from test_http_layer import LayerServer, make_cert, parse_responses, raw_exchange, wait_for

# Deadlines short enough for a test; the defaults are 60 s, 2 s and 30 s.
QUICK = ("--write-timeout-ms", "500", "--drain-timeout-ms", "300", "--head-timeout-ms", "500")


@pytest.fixture
def plain(tmp_path):
    s = LayerServer(tmp_path, extra=QUICK)
    yield s
    s.stop()


@pytest.fixture
def h2server(tmp_path):
    cert, key = make_cert(tmp_path)
    s = LayerServer(tmp_path, tls=(cert, key), extra=QUICK + ("--http2",))
    yield s
    s.stop()


def peak_kib(server):
    return proc_status_kib(server.proc.pid, "VmHWM")


def tls_h2_socket(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
    assert sock.selected_alpn_protocol() == "h2"
    return sock


class H2Client:
    """An HTTP/2 client on one TLS connection that grants window only when told to."""

    def __init__(self, port, settings=None):
        self.sock = tls_h2_socket(port)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.flush()
        self.events = []
        self.raw = b""  # every byte the server sent
        self.closed = False
        self.error = None  # why the client stopped taking frames, if it did

    def flush(self):
        data = self.conn.data_to_send()
        try:
            if data:
                self.sock.sendall(data)
        except OSError as e:  # the server has closed: what it sent before is still read
            self.error = self.error or e

    def request(self, path, headers=()):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":authority", "localhost"),
                                     (":path", path), *headers], end_stream=True)
        self.flush()
        return sid

    def pump(self, until, timeout=5.0):
        """Reads and handles frames until until() holds, the connection ends or the time is up."""
        deadline = time.monotonic() + timeout
        while not until() and not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(min(left, 0.2))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except (ConnectionResetError, ssl.SSLError):
                data = b""
            if not data:
                self.closed = True
                break
            self.raw += data
            try:
                self.events += self.conn.receive_data(data)
            except h2.exceptions.ProtocolError as e:
                self.closed = True  # python h2 takes nothing after a GOAWAY, not even the streams it spares
                self.error = e
                break
            self.flush()
        return until()

    def of(self, kind, sid=None):
        return [e for e in self.events if isinstance(e, kind) and (sid is None or e.stream_id == sid)]

    def frames(self):
        """The frames the server sent, parsed apart from the client's state machine."""
        out, at = [], 0
        while at + 9 <= len(self.raw):
            frame, length = Frame.parse_frame_header(memoryview(self.raw[at:at + 9]))
            if at + 9 + length > len(self.raw):
                break
            frame.parse_body(memoryview(self.raw[at + 9:at + 9 + length]))
            out.append(frame)
            at += 9 + length
        return out

    def headers(self, sid):
        got = self.of(h2.events.ResponseReceived, sid)
        return dict(got[0].headers) if got else None


# ---------------------------------------------------------------- write deadlines


def server_side_established(server, client):
    """Whether the server's end of the connection from socket client is still established."""
    want = ":%04X" % client.getsockname()[1]
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, remote, state = line.split()[1:4]
            if local.endswith(":%04X" % server.port) and remote.endswith(want):
                return state == "01"
    return False


def test_http1_client_that_stops_reading_gets_a_cut_response(plain):
    size = 32 << 20
    with socket.create_connection(("127.0.0.1", plain.port)) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        s.sendall(b"GET /big?n=%d HTTP/1.1\r\nHost: x\r\n\r\n" % size)
        # The client reads nothing; the server gives up on the response and closes its end.
        assert wait_for(lambda: not server_side_established(plain, s)), "the server still holds the connection"
        got = 0
        s.settimeout(3)
        try:
            while b := s.recv(1 << 20):
                got += len(b)
        except (ConnectionResetError, socket.timeout):
            pass  # a timeout: the server still holds the connection
    assert 0 < got < size, "the response went on after the client stopped reading"


def test_h2_streams_behind_a_shut_window_hold_little_and_are_reset(h2server):
    c = H2Client(h2server.port, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    warm = c.request("/big?n=1")  # the server's shared buffer exists before the baseline
    assert c.pump(lambda: c.headers(warm), timeout=15)
    base = peak_kib(h2server)
    ids = [c.request("/big?n=%d" % (4 << 20)) for _ in range(50)]
    assert c.pump(lambda: all(c.headers(i) for i in ids), timeout=15), c.error
    # Each handler has handed over 4 MiB; what waits for the window is a small piece of it.
    assert_memory_under(peak_kib(h2server) - base, 48 * 1024, "memory held by 50 stalled streams")
    assert c.pump(lambda: len(c.of(h2.events.StreamReset)) >= len(ids), timeout=10)
    for e in c.of(h2.events.StreamReset):
        assert e.error_code == h2.errors.ErrorCodes.CANCEL
    assert not c.closed, "only the streams go; the connection stays"


# ---------------------------------------------------------------- HTTP/2 header blocks


def test_h2_header_amplification_is_bounded(h2server):
    c = H2Client(h2server.port)
    base = peak_kib(h2server)
    # 4 KB on the wire once, then a byte or two per use: 1 MiB of header per stream.
    fat = [("x-fat", "v" * 4000)] * 250
    for _ in range(100):
        c.request("/sleep?ms=4000", fat)

    def goaway():
        return [f for f in c.frames() if isinstance(f, GoAwayFrame)]
    c.pump(goaway, timeout=15)
    time.sleep(0.3)
    assert_memory_under(peak_kib(h2server) - base, 24 * 1024, "memory held for header lists")
    # The first list is over a stream's limit (answered 431): the connection takes no more.
    [end] = goaway()
    assert end.error_code == h2.errors.ErrorCodes.ENHANCE_YOUR_CALM and end.last_stream_id == 1


def test_h2_header_block_left_open_closes_the_connection(h2server):
    block = hpack.Encoder().encode([(":method", "GET"), (":scheme", "https"), (":authority", "localhost"),
                                    (":path", "/echo")])
    opening = HeadersFrame(1)
    opening.flags.add("END_STREAM")  # and no END_HEADERS: the block goes on in CONTINUATION frames
    opening.data = block[:3]
    with tls_h2_socket(h2server.port) as s:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + SettingsFrame(0).serialize() + opening.serialize())
        start = time.monotonic()
        s.settimeout(5)
        try:
            while s.recv(65536):
                pass
        except (ConnectionResetError, ssl.SSLError):
            pass
        except socket.timeout:
            pytest.fail("the connection stayed open with a header block never finished")
    assert time.monotonic() - start < 3


# ---------------------------------------------------------------- request text as data


def test_nul_never_reaches_a_response_head(plain, h2server):
    for value, want in [("a%00b", "a b"), ("x%0D%0AX-Injected:%201", "x  X-Injected: 1")]:
        out, _ = raw_exchange(plain.port, b"GET /reflect?v=%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                              % value.encode())
        [(status, headers, _)] = parse_responses(out)
        assert status == 200 and headers["x-reflect"] == want, out
        assert b"\0" not in out and "x-injected" not in headers
        c = H2Client(h2server.port)
        sid = c.request("/reflect?v=" + value)
        assert c.pump(lambda: c.headers(sid))
        assert c.headers(sid)["x-reflect"] == want


def test_static_path_with_nul_is_not_found(plain):
    (plain.root / "a.txt").write_text("contents of a")
    for raw in ("/static/a.txt%00.html", "/static/a.txt%00", "/static/%00"):
        out, _ = raw_exchange(plain.port, b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % raw.encode())
        [(status, _, body)] = parse_responses(out)
        assert status == 404 and b"contents of a" not in body, (raw, out)
    out, _ = raw_exchange(plain.port, b"GET /static/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert parse_responses(out)[0][2] == b"contents of a"
