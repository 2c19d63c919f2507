"""The agent against hostile archives, concurrent and interrupted deploys, hung process
managers, foreign origins and leaked secrets."""
import io
import json
import os
import signal
import stat
import struct
import subprocess
import threading
import time
import zipfile
import zlib

import pytest
import requests

from agent_helpers import listing, make_zip
from agent_helpers import agent_factory as agents  # noqa: F401 (a fixture, under the name these tests use)
from conftest import wait_until


def snapshot(root):
    """Every file below root with its bytes and mode."""
    out = {}
    for rel in listing(root):
        p = root / rel
        if not rel.endswith("/"):
            out[rel] = (p.read_bytes(), stat.S_IMODE(os.lstat(p).st_mode))
    return out


def leftovers(*dirs):
    """Staging folders, temporary copies and temporary uploads left anywhere in dirs."""
    found = []
    for d in dirs:
        if d.exists():
            for name in os.listdir(d):
                if ".kestrove-" in name or name.startswith(".upload-tmp-") or name == ".pending":
                    found.append(str(d / name))
    return found


def fake_program(path, script):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + script)
    path.chmod(0o755)


# ---- hostile archives ----------------------------------------------------------------------

def stored_zip(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return bytearray(buf.getvalue())


def crc_error_midway():
    data = stored_zip([("a.txt", b"A" * 100), ("b.txt", b"B" * 100), ("c.txt", b"C" * 100)])
    i = data.index(b"B" * 100)
    data[i + 50] = ord("X")  # the second entry's bytes no longer match its CRC
    return bytes(data)


def size_lie():
    """One deflated entry whose headers declare 10 bytes but which inflates to 5000."""
    body = b"z" * 5000
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("ok.txt", b"fine")
        z.writestr("big.txt", body)
    data = bytearray(buf.getvalue())
    for sig, off in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        pos = 0
        while (pos := data.find(sig, pos)) >= 0:
            name_off = 30 if sig == b"PK\x03\x04" else 46
            nlen = struct.unpack_from("<H", data, pos + (26 if sig == b"PK\x03\x04" else 28))[0]
            if bytes(data[pos + name_off:pos + name_off + nlen]) == b"big.txt":
                struct.pack_into("<I", data, pos + off, 10)
            pos += 4
    return bytes(data)


def overlapping():
    """Two directory records whose data is the same local entry."""
    data = bytearray(stored_zip([("a.txt", b"shared bytes")]))
    eocd = data.rindex(b"PK\x05\x06")
    cd_size, cd_off = struct.unpack_from("<II", data, eocd + 12)
    record = bytes(data[cd_off:cd_off + cd_size])
    second = bytearray(record)
    second[46:51] = b"b.txt"  # same offset, another name
    out = data[:cd_off] + record + second
    end = bytearray(data[eocd:])
    struct.pack_into("<HHII", end, 8, 2, 2, 2 * cd_size, cd_off)
    return bytes(out + end)


ATTACKS = {
    "bad entry after good ones": (make_zip([("index.html", "new"), ("js/new.js", "x"), ("../evil", "x")]), 500,
                                  "压缩包包含非法路径: ../evil"),
    "CRC error midway": (crc_error_midway(), 500, "文件处理失败: "),
    "overlapping entries": (overlapping(), 500, "文件处理失败: "),
    "declared size lie": (size_lie(), 500, "文件处理失败: "),
    "bomb over the limit": (make_zip([("zeros.bin", b"\0" * 200_000)]), 400, "超过上限"),
}


@pytest.mark.parametrize("attack", list(ATTACKS))
def test_hostile_archives_leave_the_old_deployment_intact(agents, tmp_path, attack):
    archive, status, text = ATTACKS[attack]
    site = tmp_path / "srv" / "site"
    (site / "js").mkdir(parents=True)
    (site / "index.html").write_text("old")
    (site / "a.txt").write_text("old a")
    (site / "js" / "app.js").write_text("old js")
    before = snapshot(site)
    a = agents(json.dumps({"site.zip": [{"decompressionDir": str(site)}], "maxUnpackedBytes": 100_000}))
    r = a.upload("site.zip", archive)
    assert r.status_code == status, r.text
    assert r.json()["error"].startswith("文件处理失败: ") and text in r.json()["error"], r.text
    assert snapshot(site) == before
    assert leftovers(site.parent, site) == []
    assert not (tmp_path / "srv" / "evil").exists()


def test_replacement_refuses_a_bomb_before_writing(agents, tmp_path):
    site = tmp_path / "www"
    site.mkdir()
    (site / "index.html").write_text("old")
    a = agents(json.dumps({"maxUnpackedBytes": 1000}))
    r = a.upload("dist.zip", make_zip([("dist/index.html", "new"), ("dist/big.bin", b"\0" * 5000)]),
                 path="/replaceResource", fields={"path": str(site) + "/", "unzip": "true"})
    assert r.status_code == 400 and "超过上限" in r.json()["error"], r.text
    assert snapshot(site) == {"index.html": (b"old", 0o644)}


# ---- concurrent and interrupted deploys ------------------------------------------------------

def version_zip(tag, files=30, size=20_000):
    return make_zip([(f"f{i:02}.txt", (tag * size)[:size]) for i in range(files)])


def one_version(site, files=30):
    contents = {(site / f"f{i:02}.txt").read_text()[:1] for i in range(files)}
    return contents


def test_concurrent_deploys_of_one_item_give_one_complete_version(agents, tmp_path):
    site = tmp_path / "site"
    a = agents(json.dumps({"site.zip": [{"decompressionDir": str(site)}]}))
    for round_ in range(3):
        results = []
        ts = [threading.Thread(target=lambda t=t: results.append(a.upload("site.zip", version_zip(t))))
              for t in "AB"]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        assert [r.status_code for r in results] == [200, 200], [r.text for r in results]
        assert len(one_version(site)) == 1, f"round {round_}: files of both versions"
    assert leftovers(tmp_path, site, a.dir / "uploads") == []


def test_sigkill_mid_deploy_leaves_old_or_new_and_the_restart_cleans_up(agents, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    files, size = 120, 100_000
    old = "O" * size
    for i in range(files):
        (site / f"f{i:02}.txt").write_text(old)
    config = json.dumps({"site.zip": [{"decompressionDir": str(site)}]})
    a = agents(config)
    archive = version_zip("N", files, size)

    def send():
        try:
            a.upload("site.zip", archive)
        except requests.RequestException:
            pass

    t = threading.Thread(target=send)
    t.start()
    # Kill as soon as the deploy has begun writing (or, at the latest, when it is done).
    wait_until(lambda: leftovers(tmp_path) or any(n.startswith(".upload-tmp-") for n in
                                                 os.listdir(a.dir / "uploads")) if (a.dir / "uploads").exists()
               else False, timeout=30, interval=0.002)
    a.launched.send(signal.SIGKILL)
    a.proc.wait()
    t.join()
    for i in range(files):
        content = (site / f"f{i:02}.txt").read_text()
        assert content in (old, "N" * size), f"f{i:02}.txt is partial ({len(content)} bytes)"
    a.stop()
    b = agents(config, name="agent")  # the same working directory
    assert b.get("/ping").status_code == 200
    assert leftovers(tmp_path, site, b.dir / "uploads") == []


# ---- process managers ---------------------------------------------------------------------

def test_process_control_time_limit_secret_and_names(agents, tmp_path):
    bin_dir = tmp_path / "bin"
    calls = tmp_path / "calls.txt"
    fake_program(bin_dir / "pm2", f"""
env > {tmp_path}/env-$1.txt
echo "$@" >> {calls}
case "$1" in
  jlist) printf '\\033[32mnotice\\033[0m\\n[{{"name":"web"}}]\\n' ;;
  stop) if [ "$2" = hang ]; then sleep 60; fi; printf '\\033[31mboom\\033[0m\\n'; exit 1 ;;
  start) exit 0 ;;
esac
""")
    import jwt
    token = jwt.encode({"sub": "ci"}, "not-the-default", algorithm="HS256")
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "KESTROVE_TOKEN_SECRET": "not-the-default"}
    a = agents(args=["-a", "token", "--process-timeout", "1"], env=env)
    auth = {"Authorization": f"Bearer {token}"}

    # A hung pm2 is killed after the limit; the agent keeps answering meanwhile.
    hung = []
    t = threading.Thread(target=lambda: hung.append(a.get("/stop", params={"appName": "hang"}, headers=auth)))
    t.start()
    assert a.get("/ping", headers=auth).status_code == 200
    t.join()
    assert hung[0].status_code == 500
    assert "timed out after 1s" in hung[0].json()["error"]

    # Colour codes of pm2's output do not reach the reply.
    r = a.get("/stop", params={"appName": "web"}, headers=auth)
    assert r.status_code == 500 and r.json()["error"].endswith("输出: boom\n"), r.text

    cases = [("-web", 400, "appName 不能以 - 开头"), ("unknown", 500, "pm2 中没有名为 unknown 的应用"), ("web", 200, None)]
    for name, status, text in cases:
        r = a.get("/start", params={"appName": name}, headers=auth)
        assert r.status_code == status, r.text
        if text:
            assert text in r.json()["error"]
    assert "start -web" not in calls.read_text()
    assert "start unknown" not in calls.read_text()

    # The secret never reaches a child.
    for f in tmp_path.glob("env-*.txt"):
        assert "not-the-default" not in f.read_text()
        assert "KESTROVE_TOKEN_SECRET" not in f.read_text()


def test_start_fails_closed_when_pm2_cannot_list(agents, tmp_path):
    bin_dir = tmp_path / "bin"
    fake_program(bin_dir / "pm2", f'echo "$@" >> {tmp_path}/calls.txt\n[ "$1" = jlist ] && echo garbage\nexit 0\n')
    a = agents(env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
    r = a.get("/start", params={"appName": "web"})
    assert r.status_code == 500 and "无法读取 pm2 的应用列表" in r.json()["error"], r.text
    assert (tmp_path / "calls.txt").read_text() == "jlist\n"


def test_failed_copy_after_stop_starts_the_old_version_again(agents, tmp_path):
    bin_dir = tmp_path / "bin"
    calls = tmp_path / "calls.txt"
    fake_program(bin_dir / "pm2", f'echo "$@" >> {calls}\nexit 0\n')
    blocker = tmp_path / "blocker"
    blocker.write_text("a file where the output folder should be")
    a = agents(json.dumps({"app.js": [{"outputDir": str(blocker / "app"), "domain": "pm2",
                                       "pm2": {"appName": "api"}}]}),
               env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
    r = a.upload("app.js", b"v2")
    assert r.status_code == 500 and r.json()["error"].startswith("文件处理失败: 创建目标目录失败: "), r.text
    assert calls.read_text() == "stop api\nstart api\n"


# ---- access and exposure --------------------------------------------------------------------

def test_allowed_origins_and_roots(agents, tmp_path):
    root = tmp_path / "www"
    root.mkdir()
    a = agents(json.dumps({"allowedOrigins": ["http://console.example"], "allowedRoots": [str(root)]}))
    cases = [({}, 200), ({"Origin": "http://console.example"}, 200), ({"Origin": "http://evil.example"}, 403)]
    for headers, status in cases:
        r = a.get("/ping", headers=headers)
        assert r.status_code == status, (headers, r.text)
    r = a.upload("x.js", b"x", path="/replaceResource", fields={"path": str(root) + "/"},
                 headers={"Origin": "http://evil.example"})
    assert r.status_code == 403 and not (root / "x.js").exists()

    ok = a.upload("x.js", b"x", path="/replaceResource", fields={"path": str(root) + "/"})
    assert ok.status_code == 200, ok.text
    for target in (str(tmp_path / "elsewhere") + "/", str(root) + "/../outside/"):
        r = a.upload("x.js", b"x", path="/replaceResource", fields={"path": target})
        assert r.status_code == 403 and r.json()["error"].startswith("目标路径不在允许的目录内: "), r.text
    # A link inside the root that leads out of it does not widen the root.
    os.symlink(tmp_path, root / "out")
    r = a.upload("x.js", b"x", path="/replaceResource", fields={"path": str(root / "out") + "/"})
    assert r.status_code == 403
    assert not (tmp_path / "x.js").exists()


def test_replacing_keeps_modes_and_new_files_get_their_own(agents, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / ".env").write_text("SECRET=1")
    (site / ".env").chmod(0o600)
    (site / "run.sh").write_text("old")
    (site / "run.sh").chmod(0o755)
    a = agents()
    r = a.upload(".env", b"SECRET=2", path="/replaceResource", fields={"path": str(site) + "/"})
    assert r.status_code == 200, r.text
    r = a.upload("b.zip", make_zip([("run.sh", "new", 0o644), ("new.txt", "n", 0o640)]), path="/replaceResource",
                 fields={"path": str(site) + "/", "unzip": "true"})
    assert r.status_code == 200, r.text
    assert snapshot(site) == {".env": (b"SECRET=2", 0o600), "run.sh": (b"new", 0o755), "new.txt": (b"n", 0o640)}


def raw_form(file_name, fields=()):
    """A multipart body written by hand: clients percent-encode odd file names, a hostile one need not."""
    b = "kestroveboundary"
    parts = [f'--{b}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n' for k, v in fields]
    parts.append(f'--{b}\r\nContent-Disposition: form-data; name="file"; filename="{file_name}"\r\n'
                 f"Content-Type: application/octet-stream\r\n\r\nx\r\n--{b}--\r\n")
    return "".join(parts).encode(), {"Content-Type": f"multipart/form-data; boundary={b}"}


def test_upload_names_with_control_characters_are_refused(agents, tmp_path):
    a = agents(json.dumps({"a\tb.zip": []}))
    body, headers = raw_form("a\tb.zip")
    r = a.post("/formatData", data=body, headers=headers)
    assert r.status_code == 400 and r.json()["error"] == "文件上传失败: 文件名包含控制字符", r.text
    body, headers = raw_form("a\tb.js", [("path", str(tmp_path) + "/")])
    r = a.post("/replaceResource", data=body, headers=headers)
    assert r.status_code == 400 and r.json()["error"] == "文件名包含控制字符", r.text
    assert not (tmp_path / "a\tb.js").exists()
    r = a.upload("n" * 250 + ".zip", b"x")
    assert r.status_code == 500 and "文件名过长" in r.json()["error"], r.text


def test_start_summary_warnings_host_and_reload(agents, tmp_path):
    a = agents(json.dumps({"one.zip": []}), args=["--host", "127.0.0.1"])
    out = wait_until(lambda: "pm2: " in a.output() and a.output())
    assert "监听地址: 127.0.0.1:" in out
    assert f"部署配置: {a.dir}/config/config.json (1 个文件: one.zip)" in out
    assert "警告: 未启用接口验证" in out
    assert "密码文件" in out and "不存在" in out

    # SIGHUP reads the configuration again instead of ending the agent.
    (a.dir / "config" / "config.json").write_text(json.dumps({"two.zip": []}))
    a.proc.send_signal(signal.SIGHUP)
    assert wait_until(lambda: "已重新加载部署配置" in a.output())
    assert a.upload("two.zip", b"x").status_code == 200
    assert a.proc.poll() is None

    t = agents(args=["-a", "token"], name="token-agent")
    assert wait_until(lambda: "token 模式使用内置的默认密钥" in t.output())


def test_errors_reach_the_request_log(agents, tmp_path):
    a = agents(json.dumps({}))
    r = a.upload("nothing.zip", b"x")
    assert r.status_code == 500

    def record():
        p = a.dir / "logs" / "app.log"
        recs = [json.loads(l) for l in p.read_text().splitlines()] if p.exists() else []
        return [x for x in recs if x.get("msg") == "HTTP请求" and x.get("path") == "/formatData"]

    rec = wait_until(record)
    assert rec and rec[0]["error"] == "Error #01: 文件处理失败: 未找到文件 'nothing.zip' 的配置\n"


# ---- passwords ------------------------------------------------------------------------------

@pytest.mark.parametrize("flag", ["-d", "-m", "-B", "-2", "-5"])
def test_crypt_hash_lines_refuse_their_own_hash(agents, tmp_path, flag):
    line = subprocess.run(["htpasswd", "-nb", flag, "ops", "right-pw"], capture_output=True, text=True,
                          check=True).stdout.strip()
    hashed = line.split(":", 1)[1]
    a = agents(args=["-a", "basic"])
    (a.dir / ".htpasswd").write_text(line + "\n")
    cases = [(("ops", "right-pw"), 200), (("ops", hashed), 401), (("ops", "wrong"), 401), (("ghost", "right-pw"), 401)]
    for creds, status in cases:
        assert a.get("/ping", auth=creds).status_code == status, (flag, creds)
