"""Kept versions, rollback, the deploy journal, signed deliveries and the deploy cap, end to end
(plain copy and unpack targets; the pm2 cases are in test_agent_releases_pm2.py)."""
import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest
import requests

from agent_helpers import agent_factory, listing, make_zip  # noqa: F401 (agent_factory is a fixture)
from conftest import wait_until

ID = re.compile(r"^\d{8}-\d{6}-\d{9}$")
STORE = ".kestrove-releases"


def journal(agent):
    p = agent.dir / "logs" / "deploys.log"
    return [json.loads(line) for line in p.read_text().splitlines()] if p.exists() else []


def store_of_file(path):
    """Where the versions of a copied file live: beside its folder, never inside it."""
    return path.parent.parent / STORE / path.parent.name / "files" / path.name


def store_of_dir(path):
    return path.parent / STORE / path.name / "dir"


def test_keeps_the_newest_versions_and_prunes_the_oldest(agent_factory, tmp_path):
    app, site = tmp_path / "srv" / "app", tmp_path / "srv" / "site"
    a = agent_factory({"keepReleases": 3, "deployJournal": True,
                       "tool.bin": [{"outputDir": str(app)}],
                       "site.zip": [{"decompressionDir": str(site), "keepReleases": 2}]})
    bodies = [f"version {i}\n".encode() * (i + 1) for i in range(1, 6)]
    for b in bodies:
        r = a.upload("tool.bin", b)
        assert r.status_code == 200, r.text
        assert r.json() == {"message": "文件上传并处理成功", "path": "uploads/tool.bin"}
    live = app / "tool.bin"
    assert live.read_bytes() == bodies[-1]
    store = store_of_file(live)
    ids = sorted(os.listdir(store))
    assert len(ids) == 3 and all(ID.match(i) for i in ids)
    # The three newest replaced versions, oldest first; version 1 was pruned.
    assert [(store / i).read_bytes() for i in ids] == bodies[1:4]
    assert os.listdir(app) == ["tool.bin"]  # nothing kept inside the target's folder

    # Unpack targets: the new version is the old one with the archive laid over it, and the
    # old directory is kept whole.
    site.mkdir(parents=True)
    (site / "own.txt").write_text("placed by hand")
    for i in range(1, 4):
        r = a.upload("site.zip", make_zip([("index.html", f"site {i}"), (f"only{i}.txt", str(i)), ("css/", "")]))
        assert r.status_code == 200, r.text
    assert (site / "index.html").read_text() == "site 3"
    assert listing(site) == ["css/", "index.html", "only1.txt", "only2.txt", "only3.txt", "own.txt"]
    dstore = store_of_dir(site)
    kept = sorted(os.listdir(dstore))
    assert len(kept) == 2
    assert (dstore / kept[0] / "index.html").read_text() == "site 1"
    assert (dstore / kept[1] / "index.html").read_text() == "site 2"
    assert listing(dstore / kept[0]) == ["css/", "index.html", "only1.txt", "own.txt"]
    assert STORE not in os.listdir(site)

    # One journal line per deploy, matching what happened.
    entries = journal(a)
    assert [e["route"] for e in entries] == ["/formatData"] * 8
    for e, b in zip(entries[:5], bodies):
        assert e["upload"] == "tool.bin" and e["result"] == "ok" and e["error"] == ""
        assert e["size"] == len(b) and e["sha256"] == hashlib.sha256(b).hexdigest()
        assert e["remote"] == "127.0.0.1" and e["user"] == ""
        assert [s["step"] for s in e["steps"]] == ["copy"] and e["steps"][0]["ms"] >= 0
        assert e["targets"][0]["target"] == str(live)
    assert entries[0]["targets"][0]["kept"] == ""  # the first deploy replaced nothing
    assert [e["targets"][0]["kept"] for e in entries[2:5]] == ids
    assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$", entries[0]["time"])

    # GET /deploys: newest first, bounded.
    r = a.get("/deploys", params={"limit": 2})
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.json()["deploys"] == entries[::-1][:2]
    assert len(a.get("/deploys").json()["deploys"]) == 8
    assert len(a.get("/deploys", params={"limit": 5000}).json()["deploys"]) == 8
    for bad in ("0", "-1", "x", "1e3"):
        r = a.get("/deploys", params={"limit": bad})
        assert (r.status_code, r.json()) == (400, {"error": "limit 必须是正整数"})


def test_rollback_of_files_and_directories(agent_factory, tmp_path):
    app, site = tmp_path / "app", tmp_path / "site"
    a = agent_factory({"keepReleases": 3, "deployJournal": True,
                       "tool.bin": [{"outputDir": str(app)}],
                       "site.zip": [{"decompressionDir": str(site)}],
                       "fresh.bin": [{"outputDir": str(tmp_path / "fresh")}]})
    for v in ("v1", "v2", "v3"):
        assert a.upload("tool.bin", v.encode()).status_code == 200
    live = app / "tool.bin"
    ids = sorted(os.listdir(store_of_file(live)))  # [v1, v2]

    # Default: the previous version; what was live is kept, so a second rollback undoes it.
    r = a.post("/rollback", data={"target": "tool.bin"})
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["message"] == "回滚成功"
    assert body["targets"][0]["target"] == str(live) and body["targets"][0]["restored"] == ids[1]
    assert live.read_bytes() == b"v2"
    v3_id = body["targets"][0]["kept"]
    assert (store_of_file(live) / v3_id).read_bytes() == b"v3"

    # A named version, by path, as JSON.
    r = a.post("/rollback", json={"target": str(live), "version": ids[0]})
    assert r.status_code == 200, r.text
    assert live.read_bytes() == b"v1"
    r = a.post("/rollback", json={"target": "tool.bin", "version": v3_id})
    assert r.status_code == 200 and live.read_bytes() == b"v3"

    # Directories switch whole.
    for i in (1, 2):
        assert a.upload("site.zip", make_zip([("index.html", f"site {i}"), (f"f{i}.txt", "x")])).status_code == 200
    r = a.post("/rollback", data={"target": "site.zip"})
    assert r.status_code == 200, r.text
    assert (site / "index.html").read_text() == "site 1" and listing(site) == ["f1.txt", "index.html"]
    r = a.post("/rollback", data={"target": str(site) + "/"})
    assert r.status_code == 200 and (site / "index.html").read_text() == "site 2"

    # A version put in place by hand as a symbolic link is reported, never followed.
    outside = tmp_path / "outside.bin"
    outside.write_bytes(b"not a version")
    fake = "20000101-000000-000000000"
    os.symlink(outside, store_of_file(live) / fake)

    cases = [
        # (request, status, error)
        ({"json": {}}, 400, "target 参数不能为空"),
        ({"json": {"target": 5}}, 400, "target 与 version 必须是字符串"),
        ({"data": "{not json", "headers": {"Content-Type": "application/json"}}, 400, "请求体不是 JSON 对象"),
        ({"data": {"target": "nope.zip"}}, 404, "未知的回滚目标: nope.zip (应为配置中的上传文件名或绝对路径)"),
        ({"data": {"target": "fresh.bin"}}, 404, f"回滚失败: 目标 {tmp_path / 'fresh' / 'fresh.bin'} 没有保留的版本"),
        ({"data": {"target": "tool.bin", "version": "../../etc"}}, 400, "版本号格式无效: ../../etc"),
        ({"data": {"target": "tool.bin", "version": "20990101-000000-000000000"}}, 404,
         f"回滚失败: 版本 20990101-000000-000000000 不存在: {live}"),
        ({"data": {"target": "tool.bin", "version": fake}}, 400,
         f"回滚失败: 版本 {fake} 不是普通文件 (可能被手工改动过), 未使用: {store_of_file(live) / fake}"),
    ]
    before = live.read_bytes()
    for kw, status, err in cases:
        r = a.post("/rollback", **kw)
        assert r.status_code == status, (kw, r.text)
        assert r.json()["error"] == err, kw
    assert live.read_bytes() == before and outside.read_bytes() == b"not a version"
    # Listing skips the link too: "previous" is still a real version.
    r = a.post("/rollback", data={"target": "tool.bin"})
    assert r.status_code == 200 and r.json()["targets"][0]["restored"] != fake

    entries = [e for e in journal(a) if e["route"] == "/rollback"]
    assert [e["result"] for e in entries] == ["ok"] * 5 + ["failed"] * 3 + ["ok"]
    assert entries[0]["targets"][0]["restored"] == ids[1] and entries[0]["upload"] == "tool.bin"
    assert [s["step"] for s in entries[0]["steps"]] == ["restore"]


def test_without_settings_nothing_is_kept_and_the_new_routes_stay_unknown(agent_factory, tmp_path):
    app = tmp_path / "app"
    a = agent_factory({"tool.bin": [{"outputDir": str(app)}]})
    for v in (b"1", b"2"):
        assert a.upload("tool.bin", v).status_code == 200
    assert not (tmp_path / STORE).exists()
    assert not (a.dir / "logs" / "deploys.log").exists()
    for method, path in (("GET", "/deploys"), ("POST", "/rollback")):
        r = requests.request(method, a.url(path), data={"target": "tool.bin"}, timeout=10)
        assert (r.status_code, r.text) == (404, "404 page not found")


def test_replace_resource_keeps_versions_and_rolls_back_by_path(agent_factory, tmp_path):
    www = tmp_path / "www" / "site"
    a = agent_factory({"keepReleases": 2, "deployJournal": True})
    for v in ("a", "b", "c"):
        r = a.upload("dist.zip", make_zip([("dist/index.html", v)]), path="/replaceResource",
                     fields={"path": str(www) + "/", "unzip": "true"})
        assert r.status_code == 200, r.text
    assert (www / "index.html").read_text() == "c"
    assert len(os.listdir(store_of_dir(www))) == 2
    r = a.upload("app.js", b"js1", path="/replaceResource", fields={"path": str(www) + "/"})
    assert r.status_code == 200
    r = a.upload("app.js", b"js2", path="/replaceResource", fields={"path": str(www) + "/"})
    assert r.status_code == 200
    r = a.post("/rollback", data={"target": str(www / "app.js")})
    assert r.status_code == 200, r.text
    assert (www / "app.js").read_bytes() == b"js1"
    r = a.post("/rollback", data={"target": str(www)})
    assert r.status_code == 200 and (www / "index.html").read_text() == "b"
    e = journal(a)[0]
    assert e["route"] == "/replaceResource" and e["upload"] == "dist.zip" and e["steps"][0]["step"] == "unpack"


def test_kill_during_rollbacks_leaves_one_whole_version(agent_factory, tmp_path):
    site = tmp_path / "site"
    cfg = {"keepReleases": 2, "site.zip": [{"decompressionDir": str(site)}]}
    files = [(f"d{i % 7}/f{i}.txt", "") for i in range(150)]
    a = agent_factory(cfg)
    for tag in ("A", "B"):
        assert a.upload("site.zip", make_zip([(n, tag * 20) for n, _ in files])).status_code == 200
    a.stop()
    for delay in (0.0, 0.001, 0.003, 0.006, 0.01, 0.02):
        a = agent_factory(cfg, name=f"agent-{delay}")
        def fire():
            try:
                requests.post(a.url("/rollback"), data={"target": "site.zip"}, timeout=10)
            except requests.RequestException:
                pass
        t = threading.Thread(target=fire)
        t.start()
        time.sleep(delay)
        a.launched.send(signal.SIGKILL)
        a.proc.wait(10)
        t.join(10)
        a.stop()
        seen = {(site / n).read_text() for n, _ in files}
        assert seen in ({"A" * 20}, {"B" * 20}), (delay, seen)
        assert sorted(os.listdir(site)) == [f"d{i}" for i in range(7)]


def sign(secret, body, tmp_path):
    """The signature as the pipeline makes it: openssl over the exact bytes."""
    p = tmp_path / "body.bin"
    p.write_bytes(body)
    out = subprocess.run(["openssl", "dgst", "-sha256", "-hmac", secret, "-r", str(p)], check=True,
                         capture_output=True, text=True).stdout
    return "sha256=" + out.split()[0]


def multipart(name, data, fields=()):
    req = requests.Request("POST", "http://x/", files={"file": (name, data)}, data=dict(fields)).prepare()
    return req.body, req.headers["Content-Type"]


@pytest.mark.parametrize("source", ["env", "file"])
def test_signed_deliveries(agent_factory, tmp_path, source):
    secret = "s3cr3t-" + source
    app = tmp_path / "app"
    cfg = {"deployJournal": True, "keepReleases": 1, "tool.bin": [{"outputDir": str(app)}]}
    env = {}
    if source == "env":
        env["KESTROVE_SIGNING_SECRET"] = secret
    else:
        (tmp_path / "secret").write_text(secret + "\n")
        cfg["signingSecretFile"] = str(tmp_path / "secret")
    a = agent_factory(cfg, env=env)

    for v in (b"signed v0", b"signed v1"):
        body, ctype = multipart("tool.bin", v)
        good = sign(secret, body, tmp_path)
        r = a.post("/formatData", data=body, headers={"Content-Type": ctype, "X-Kestrove-Signature-256": good})
        assert r.status_code == 200, r.text
    assert (app / "tool.bin").read_bytes() == b"signed v1"
    assert journal(a)[-1]["sha256"] == hashlib.sha256(b"signed v1").hexdigest()

    other, ctype2 = multipart("tool.bin", b"evil")
    missing = "缺少签名: 请求需要 X-Kestrove-Signature-256 头 (sha256=<请求体的 HMAC-SHA256>)"
    malformed = "签名格式无效: X-Kestrove-Signature-256 应为 sha256= 加 64 位十六进制"
    mismatch = "签名校验失败: 签名与请求体不符"
    cases = [
        (None, missing),
        ("sha256=abc", malformed),
        (good.upper().replace("SHA256=", "sha1="), malformed),
        ("sha256=" + "0" * 64, mismatch),
        (good, mismatch),  # replayed on another body
        (sign("wrong secret", other, tmp_path), mismatch),
    ]
    for sig, err in cases:
        h = {"Content-Type": ctype2}
        if sig:
            h["X-Kestrove-Signature-256"] = sig
        r = a.post("/formatData", data=other, headers=h)
        assert (r.status_code, r.json()) == (401, {"error": err}), sig
    assert (app / "tool.bin").read_bytes() == b"signed v1"
    assert os.listdir(a.dir / "uploads") == []  # refused uploads are not kept

    # Other state-changing routes: the exact body is signed, and the query cannot stand in for it.
    rb = json.dumps({"target": "tool.bin"}).encode()
    r = a.post("/rollback", data=rb, headers={"Content-Type": "application/json"})
    assert r.status_code == 401
    r = a.post("/rollback", data=b"", params={"target": "tool.bin"},
               headers={"X-Kestrove-Signature-256": sign(secret, b"", tmp_path)})
    assert (r.status_code, r.json()["error"]) == (400, "target 参数不能为空")
    r = a.post("/rollback", data=rb, headers={"Content-Type": "application/json",
                                                "X-Kestrove-Signature-256": sign(secret, rb, tmp_path)})
    assert r.status_code == 200, r.text
    assert (app / "tool.bin").read_bytes() == b"signed v0"
    assert a.get("/stop", params={"appName": "x"}).status_code == 401
    # A GET without a body signs its target: the empty body's signature opens nothing, and one
    # application's signed target does not start or stop another.
    assert a.get("/stop?appName=x", headers={"X-Kestrove-Signature-256": sign(secret, b"", tmp_path)}).status_code == 401
    signed_x = sign(secret, b"/stop?appName=x", tmp_path)
    assert a.get("/stop?appName=y", headers={"X-Kestrove-Signature-256": signed_x}).status_code == 401
    assert a.get("/stop?appName=x", headers={"X-Kestrove-Signature-256": signed_x}).status_code != 401
    assert a.get("/ping").status_code == 200 and a.get("/deploys").status_code == 200

    # The secret is never written out.
    logs = (a.dir / "logs" / "app.log").read_text() + a.output() + (a.dir / "logs" / "deploys.log").read_text()
    assert secret not in logs


def test_an_unreadable_secret_file_refuses_rather_than_lets_through(agent_factory, tmp_path):
    missing = tmp_path / "no-such-secret"
    a = agent_factory({"signingSecretFile": str(missing), "tool.bin": [{"outputDir": str(tmp_path / "app")}]})
    r = a.get("/stop", params={"appName": "x"})
    assert r.status_code == 500
    assert r.json()["error"] == f"签名密钥文件无法读取, 拒绝执行: open {missing}: No such file or directory"
    assert a.upload("tool.bin", b"x").status_code == 500
    assert not (tmp_path / "app").exists()
    assert a.get("/ping").status_code == 200


def test_signatures_work_alongside_basic_auth(agent_factory, tmp_path):
    app = tmp_path / "app"
    (tmp_path / "agent").mkdir()
    subprocess.run(["htpasswd", "-bcB", str(tmp_path / "agent" / ".htpasswd"), "ci", "pw"], check=True,
                   capture_output=True)
    a = agent_factory({"deployJournal": True, "tool.bin": [{"outputDir": str(app)}]}, args=("-a", "basic"),
                      env={"KESTROVE_SIGNING_SECRET": "k"})
    body, ctype = multipart("tool.bin", b"x")
    h = {"Content-Type": ctype, "X-Kestrove-Signature-256": sign("k", body, tmp_path)}
    assert a.post("/formatData", data=body, headers=h).status_code == 401  # no password
    r = a.post("/formatData", data=body, headers=h, auth=("ci", "pw"))
    assert r.status_code == 200, r.text
    assert journal(a)[-1]["user"] == "ci"


def test_the_journal_names_the_token_subject(agent_factory, tmp_path):
    import jwt
    a = agent_factory({"deployJournal": True, "tool.bin": [{"outputDir": str(tmp_path / "app")}]},
                      args=("-a", "token"), env={"KESTROVE_TOKEN_SECRET": "tok"})
    h = {"Authorization": "Bearer " + jwt.encode({"sub": "pipeline-7"}, "tok", algorithm="HS256")}
    assert a.upload("tool.bin", b"x", headers=h).status_code == 200
    assert a.get("/deploys").status_code == 403  # history sits behind the same check
    assert a.get("/deploys", headers=h).json()["deploys"][0]["user"] == "pipeline-7"


def test_deploys_beyond_the_cap_get_429(agent_factory, tmp_path):
    a = agent_factory({"maxConcurrentDeploys": 1, "tool.bin": [{"outputDir": str(tmp_path / "app")}]})
    body, ctype = multipart("tool.bin", b"z" * 1000)
    # A deploy whose upload is still arriving holds the only slot.
    s = socket.create_connection(("127.0.0.1", a.port), timeout=10)
    s.sendall((f"POST /formatData HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\n"
               f"Content-Length: {len(body)}\r\n\r\n").encode() + body[:100])

    def refused():
        r = a.upload("tool.bin", b"second")
        return [r] if r.status_code == 429 else None  # a 4xx response is falsy itself
    got = wait_until(refused, timeout=10)
    assert got, "no 429 while the only slot was taken"
    r = got[0]
    assert r.headers["Retry-After"] == "5"
    assert r.json() == {"error": "同时进行的部署已达上限 1, 请稍后重试"}
    s.sendall(body[100:])
    head = s.recv(65536).decode()
    s.close()
    assert head.startswith("HTTP/1.1 200"), head
    assert (tmp_path / "app" / "tool.bin").read_bytes() == b"z" * 1000
    assert wait_until(lambda: a.upload("tool.bin", b"third").status_code == 200, timeout=10)


def test_a_journal_that_cannot_be_written_never_fails_deploys(agent_factory, tmp_path):
    (tmp_path / "agent" / "logs").mkdir(parents=True)
    os.symlink("/dev/full", tmp_path / "agent" / "logs" / "deploys.log")
    a = agent_factory({"deployJournal": True, "tool.bin": [{"outputDir": str(tmp_path / "app")}]})
    for v in (b"1", b"2", b"3"):
        r = a.upload("tool.bin", v)
        assert r.status_code == 200, r.text
    assert (tmp_path / "app" / "tool.bin").read_bytes() == b"3"
    assert wait_until(lambda: "写入部署记录失败" in (a.dir / "logs" / "app.log").read_text(), timeout=5)
    a.stop()
    lines = [l for l in (a.dir / "logs" / "app.log").read_text().splitlines() if "写入部署记录失败" in l]
    assert len(lines) == 1, lines
    assert "No space left on device" in json.loads(lines[0])["error"]
