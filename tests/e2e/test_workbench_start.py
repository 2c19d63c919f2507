"""`kestrove lumbra` start-up, options, log, certificates, TLS choice, background mode and shutdown."""
import os
import re
import shutil
import signal
import subprocess
import time

import pytest
import requests

from conftest import free_port, kestrove_bin, wait_port, wait_until
from workbench_peers import Workbench, gen_cert


@pytest.fixture
def wb(kestrove, workdir):
    w = Workbench(kestrove, workdir)
    yield w
    w.stop()


def test_help_and_bad_options(kestrove):
    r = kestrove.run(["lumbra", "-h"])
    assert r.returncode == 0
    for line in ["  -port string\n    \t监听端口 (default \"4444\")",
                 "  -echo-server\n    \t是否开启一个echoServer模拟Web服务器 (default true)",
                 "  -config string\n    \tpath to mock config file (default \"mock.json\")"]:
        assert line in r.stderr
    cases = [
        (["--bogus"], "flag provided but not defined: -bogus"),
        (["-daemon=perhaps"], "invalid boolean value \"perhaps\" for -daemon: parse error"),
        (["--port"], "flag needs an argument: -port"),
    ]
    for args, msg in cases:
        r = kestrove.run(["lumbra", *args])
        assert r.returncode == 2, args
        assert r.stderr.startswith(msg + "\n"), r.stderr
        assert "  -log-size string" in r.stderr


def test_summary_log_and_shutdown_order(kestrove, workdir):
    port = free_port()
    log = workdir / "wb.log"
    p = kestrove.start(["lumbra", "--host", "127.0.0.1", "-port", str(port), "--log-file=" + str(log),
                        "--upload-dir", "", "--webroot", ""], port=port)
    out = p.wait_stdout("程序启动完成")
    assert "服务启动配置：\n" in out
    assert f"  {'--port':<25}: {port}\n" in out
    assert f"  {'--webroot':<25}: 使用内嵌index.html (默认)\n" in out
    assert f"  {'--upload-dir':<25}: <空> (仅透传)\n" in out
    assert f"  {'--echo-server':<25}: true\n" in out
    assert "--gen-cert" not in out and "--config" not in out
    assert f"HTTP服务启动在 http://127.0.0.1:{port}\n" in out
    assert f"\n程序启动完成，按 Ctrl+C 退出; OS:[ linux ]; PID:[ {p.pid} ];\n\n" in out
    # Each line goes to the file and, by default, to standard output too (the file through
    # its own buffered writer, so it is polled for).
    text = wait_until(lambda: "程序启动完成" in log.read_text() and log.read_text()) or log.read_text()
    assert re.search(r"^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg=日志初始化 level=INFO "
                     r"file=\S+ stdout=true$", text, re.M), text
    assert 'msg=服务启动配置 config="map[--daemon:false --echo-server:true --host:127.0.0.1' in text
    assert f'msg="程序启动完成;OS:[ linux ]; PID:[ {p.pid} ];\\n\\n"' in text
    assert "msg=日志初始化" in p.stdout()

    assert p.stop(signal.SIGINT) == 0
    text = log.read_text()
    order = ["msg=收到退出信号 signal=interrupt os=linux", "msg=开始关闭程序...", "msg=关闭HTTP服务器...",
             "msg=HTTP服务器已关闭", "msg=优雅退出完成", "msg=程序退出"]
    pos = [text.find(s) for s in order]
    assert all(x >= 0 for x in pos) and pos == sorted(pos), text


def test_pending_sessions_are_cleared_at_shutdown(kestrove, workdir):
    w = Workbench(kestrove, workdir)
    ids = []
    for method in ("WS", "SSE"):
        r = requests.post(w.url("/api/forward"), files={"url": (None, "ws://127.0.0.1:1/"), "method": (None, method)})
        ids.append(r.json()["connect_id"])
    assert w.proc.stop(signal.SIGTERM) == 0
    log = w.log()
    assert f"msg=清理WebSocket连接参数 connect_id={ids[0]}" in log
    assert f"msg=清理SSE连接参数 connect_id={ids[1]}" in log
    assert "signal=terminated" in log


def test_log_size_limit_applies_at_start(kestrove, workdir):
    big = workdir / "big.log"
    big.write_text("x" * 3000 + "\n")
    small = workdir / "small.log"
    small.write_text("y" * 1000 + "\n")
    for path, size in ((big, "2K"), (small, "1k")):
        port = free_port()
        p = kestrove.start(["lumbra", "--port", str(port), "--log-file", str(path), "--log-size", size,
                            "--stdout-log=false"], port=port)
        p.stop()
        assert "msg=日志初始化" not in p.stdout(), "stdout-log=false keeps records off the console"
    assert not big.read_text().startswith("x"), "a log over its limit is emptied"
    assert small.read_text().startswith("y" * 1000), "a log within its limit is appended to"
    assert oct(os.stat(big).st_mode & 0o777) == oct(0o644 & ~current_umask())


def current_umask():
    m = os.umask(0)
    os.umask(m)
    return m


def test_unwritable_log_falls_back_to_console(kestrove, workdir):
    port = free_port()
    p = kestrove.start(["lumbra", "--port", str(port), "--log-file", "/proc/no/such/dir/x.log"], port=port)
    out = p.wait_stdout("程序启动完成")
    assert "无法打开日志文件: " in out and ",日志输出到控制台\n" in out
    assert "level=INFO msg=日志初始化" in out
    assert p.stop() == 0


def test_features_not_available_yet_are_named_at_start(wb):
    # Stand-in rows answer 501 and start-up names their features in one warning line; when every
    # feature is built, no row answers 501 and the line is not written at all.
    wb.wait_log("程序启动完成")
    lines = [l for l in wb.log().splitlines() if "以下功能尚未提供" in l]
    assert len(lines) <= 1, lines
    if lines:
        assert lines[0].startswith("time=") and " level=WARN " in lines[0]
    features = {"mock console page": "/mock/", "WebSocket and SSE forwarders": "/api/forward-sse",
                "WebSocket echo": "/api/ws/echo"}
    for name, path in features.items():
        named = bool(lines) and name in lines[0]
        assert (requests.get(wb.url(path)).status_code == 501) == named, (name, path)
    # The tool rows are built: none of them stands in any more.
    assert not lines or "tool page" not in lines[0]
    for path in ("/tool/", "/tool", "/tool/sys-info"):
        assert requests.get(wb.url(path), allow_redirects=False).status_code != 501, path
    # The mock admin interface is always there.
    assert requests.get(wb.url("/mock/api/config")).status_code == 200


def test_listen_failure_exits_1(kestrove, workdir):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        r = kestrove.run(["lumbra", "--host", "127.0.0.1", "--port", str(port), "--log-file", str(workdir / "l.log")],
                         timeout=20)
    assert r.returncode == 1
    assert "msg=HTTP服务启动失败 err=" in (workdir / "l.log").read_text()


def test_gen_cert_writes_a_verifiable_pair(kestrove, workdir, tmp_path):
    r = kestrove.run(["lumbra", "--gen-cert", "."])
    assert r.returncode == 0, r.stderr
    d = str(workdir)
    assert r.stdout.endswith(f"SSL证书生成成功: {d}/ssl_cert.pem, {d}/ssl_cert.key\n证书有效期: 10年\n"), r.stdout
    text = subprocess.run(["openssl", "x509", "-in", str(workdir / "ssl_cert.pem"), "-noout", "-text"],
                          capture_output=True, text=True).stdout
    assert "Subject: C = CN, ST = Unknown, L = Unknown, O = Lumbra Self-Signed Certificate, CN = localhost" in text
    assert "DNS:localhost, DNS:127.0.0.1, DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1" in text
    assert "Signature Algorithm: sha256WithRSAEncryption" in text
    assert "CA:FALSE" in text and "TLS Web Server Authentication" in text
    assert "Digital Signature, Key Encipherment" in text
    v = subprocess.run(["openssl", "verify", "-CAfile", str(workdir / "ssl_cert.pem"), str(workdir / "ssl_cert.pem")],
                       capture_output=True, text=True)
    assert v.returncode == 0 and ": OK" in v.stdout, v.stdout + v.stderr
    assert oct(os.stat(workdir / "ssl_cert.key").st_mode & 0o777) == "0o600"
    assert open(workdir / "ssl_cert.key").readline() == "-----BEGIN RSA PRIVATE KEY-----\n"

    # Custom subject into a new nested directory.
    nested = tmp_path / "a" / "b"
    r = kestrove.run(["lumbra", "--gen-cert", str(nested), "--cert-info", "/C=US/O=Ops/CN=gateway"])
    assert r.returncode == 0
    text = subprocess.run(["openssl", "x509", "-in", str(nested / "ssl_cert.pem"), "-noout", "-subject", "-ext",
                           "subjectAltName"], capture_output=True, text=True).stdout
    assert "subject=C = US, O = Ops, CN = gateway" in text
    assert "DNS:localhost, DNS:127.0.0.1, DNS:gateway" in text

    r = kestrove.run(["lumbra", "--gen-cert", "/proc/none/x"])
    assert r.returncode == 1
    assert "\n生成SSL证书失败: 创建目录失败: mkdir /proc/none: " in r.stdout


@pytest.fixture
def bin_copy(tmp_path, monkeypatch):
    """The binary copied into its own directory (the TLS pair is looked for beside it)."""
    d = tmp_path / "bin"
    d.mkdir()
    shutil.copy2(kestrove_bin(), d / "kestrove")
    monkeypatch.setenv("KESTROVE_BIN", str(d / "kestrove"))
    return d


def test_tls_pair_beside_the_executable(kestrove, workdir, bin_copy):
    # Default options with the pair only in the working directory: plain HTTP.
    gen_cert(kestrove, workdir)
    w = Workbench(kestrove, workdir)
    assert requests.get(w.url("/api/mode")).json() == {"mode": "proxy"}
    assert f"  {'--ssl-cert':<25}: ssl_cert.pem\n" in w.proc.wait_stdout("程序启动完成")
    w.stop()
    # Beside the executable: HTTPS with the full paths, trusted through the pair itself.
    gen_cert(kestrove, bin_copy)
    w = Workbench(kestrove, workdir)
    out = w.proc.wait_stdout("程序启动完成")
    assert f"HTTPS服务启动在 https://127.0.0.1:{w.port}" in out
    assert f"  {'--ssl-cert':<25}: {bin_copy}/ssl_cert.pem\n" in out
    r = subprocess.run(["curl", "-sS", "--cacert", str(bin_copy / "ssl_cert.pem"), f"https://localhost:{w.port}/api/mode"],
                       capture_output=True, text=True, timeout=30)
    assert r.stdout == '{"mode": "proxy"}', r.stderr
    w.wait_log(f"msg=HTTPS服务启动 addr=127.0.0.1:{w.port} cert={bin_copy}/ssl_cert.pem")
    w.stop()
    # Explicit options are taken relative to the working directory.
    w = Workbench(kestrove, workdir, "--ssl-cert", "ssl_cert.pem", "--ssl-cert-key", "./ssl_cert.key")
    r = subprocess.run(["curl", "-sS", "--cacert", str(workdir / "ssl_cert.pem"), f"https://127.0.0.1:{w.port}/api/mode"],
                       capture_output=True, text=True, timeout=30)
    assert r.stdout == '{"mode": "proxy"}', r.stderr
    w.stop()


def test_default_log_file_beside_the_executable(kestrove, workdir, bin_copy):
    port = free_port()
    p = kestrove.start(["lumbra", "--port", str(port)], port=port)
    out = p.wait_stdout("程序启动完成")
    assert f"  {'--log-file':<25}: {bin_copy}/Lumbra.log (默认)\n" in out
    p.stop()
    assert "msg=程序退出" in (bin_copy / "Lumbra.log").read_text()


def test_daemon_relaunches_in_background(kestrove, workdir):
    port = free_port()
    log = workdir / "d.log"
    r = kestrove.run(["lumbra", "--port", str(port), "--daemon", "--log-file", str(log)], timeout=30)
    assert r.returncode == 0, r.stderr
    assert "服务启动配置：" in r.stdout, "the parent prints the summary"
    m = re.search(r"已切换到后台运行,PID: (\d+)\n", r.stdout)
    assert m, r.stdout
    pid = int(m.group(1))
    try:
        wait_port(port)
        assert requests.get(f"http://127.0.0.1:{port}/api/mode").json() == {"mode": "proxy"}
        environ = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
        assert b"LUMBRA_DAEMON_MODE=1" in environ
        assert os.getsid(pid) == pid, "the background copy leads its own session"
        cmdline = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
        assert b"--daemon" in cmdline and b"lumbra" in cmdline
        assert wait_until(lambda: f"PID:[ {pid} ]" in log.read_text()), log.read_text()
    finally:
        os.kill(pid, signal.SIGTERM)
    assert wait_until(lambda: not os.path.exists(f"/proc/{pid}") or
                      open(f"/proc/{pid}/stat").read().split()[2] == "Z", timeout=30)
    assert "msg=程序退出" in log.read_text()


def test_echo_server_switch(kestrove, workdir):
    w = Workbench(kestrove, workdir, "--echo-server=false")
    for path in ("/api/echo", "/api/sse/echo", "/api/sse/set", "/api/ws/set"):
        r = requests.get(w.url(path))
        assert (r.status_code, r.text) == (404, "404 not found"), path
    w.stop()


def test_pages_and_diagnostics(wb):
    r = requests.get(wb.url("/"))
    assert r.status_code == 200 and r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert "<html" in r.text
    for path in ("/index.html", "/nothing"):
        r = requests.get(wb.url(path))
        assert (r.status_code, r.text) == (404, "404 not found")
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    for method in ("GET", "POST", "DELETE"):
        r = requests.request(method, wb.url("/api/mode"))
        assert r.text == '{"mode": "proxy"}' and r.headers["Content-Type"] == "application/json"
    r = requests.get(wb.url("/doc"))
    assert r.headers["Content-Disposition"] == "attachment; filename=README.md"
    assert r.headers["Content-Type"] == "text/markdown; charset=utf-8"
    assert r.headers["Cache-Control"] == "public, max-age=3600"
    assert r.text.startswith("# ")
    r = requests.get(wb.url("/favicon.ico"))
    assert r.headers["Content-Type"] == "image/x-icon" and r.headers["Cache-Control"] == "public, max-age=86400"
    ico = r.content
    assert ico[:4] == b"\0\0\1\0" and ico[4] == 2, "an icon with two images"
    sizes = sorted((ico[6 + 16 * i] or 256) for i in range(2))
    assert sizes == [16, 32]


def test_panic_is_recovered_and_logged(wb):
    for kind, text in (("string", "测试字符串panic"), ("error", "测试错误panic"), ("array", "which is 10"),
                       ("nil", "nil pointer"), ("other", "默认测试panic")):
        r = requests.get(wb.url(f"/api/test-panic?type={kind}"),
                         headers={"Authorization": "Basic c2VjcmV0", "cookie": "sid=1", "Proxy-Authorization": "x"})
        assert (r.status_code, r.text) == (500, "Internal Server Error\n")
        wb.wait_log(text)
    log = wb.log()
    assert "level=ERROR msg=panic_recover time=" in log and " stack=\"" in log
    assert "Authorization: *\\r\\n" in log and "Cookie: *\\r\\n" in log and "Proxy-Authorization: *\\r\\n" in log
    assert "c2VjcmV0" not in log and "sid=1" not in log
    assert "pages.cpp" in log, "the stack names the failing source"
    assert requests.get(wb.url("/api/mode")).status_code == 200


def test_webroot(kestrove, workdir, tmp_path):
    root = tmp_path / "site"
    (root / "sub").mkdir(parents=True)
    (root / "empty").mkdir()
    (root / "index.html").write_text("<p>root index</p>")
    (root / "sub" / "index.html").write_text("<p>sub index</p>")
    (root / "app.js").write_text("console.log(1)")
    (tmp_path / "secret.txt").write_text("outside")
    w = Workbench(kestrove, workdir, "--webroot", str(root))
    s = requests.Session()
    assert s.get(w.url("/")).text == "<p>root index</p>"
    assert s.get(w.url("/sub/")).text == "<p>sub index</p>"
    r = s.get(w.url("/app.js"))
    assert r.text == "console.log(1)" and r.headers["Content-Type"].startswith("text/javascript")
    assert "Last-Modified" in r.headers
    assert s.get(w.url("/app.js"), headers={"Range": "bytes=0-6"}).text == "console"
    assert (s.get(w.url("/empty/")).status_code, s.get(w.url("/empty/")).text) == (404, "404 not found")
    assert s.get(w.url("/missing")).text == "404 not found"
    r = s.get(w.url("/sub/index.html"), allow_redirects=False)
    assert r.status_code == 301 and r.headers["Location"] == "./"
    # ".." never leaves the root, however it is written.
    for raw in ("/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt"):
        out = subprocess.run(["curl", "-s", "--path-as-is", "-L", w.url(raw)], capture_output=True, text=True).stdout
        assert "outside" not in out, raw
    w.stop()
