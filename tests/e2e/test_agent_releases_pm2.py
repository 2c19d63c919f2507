"""Rollback and health checks around a real pm2: the application is stopped and started
around every switch, and a deploy that fails its check puts the kept version back."""
import json
import os
import socket
import threading
import time

import pytest
import requests

from agent_helpers import PM2, Agent, jlist, make_zip, pm2, pm2_env  # noqa: F401 (pm2_env is a fixture)
from conftest import free_port, wait_until

pytestmark = pytest.mark.skipif(not os.path.exists(PM2), reason="pm2 is installed by scripts/setup (tests/package.json)")

# An HTTP app that records which version runs and answers every request with STATUS.
APP = """
const fs = require('fs');
const path = require('path');
const http = require('http');
http.createServer((req, res) => { res.statusCode = STATUS; res.end(VERSION); })
  .listen(PORT, '127.0.0.1', () =>
    fs.writeFileSync(path.join(__dirname, 'running.json'), JSON.stringify({version: VERSION, pid: process.pid})));
"""


def app_source(version, status, port):
    return APP.replace("VERSION", repr(version)).replace("STATUS", str(status)).replace("PORT", str(port)).encode()


def running(app_dir, env):
    """The version pm2 runs now, when the running process is the one that wrote the marker."""
    try:
        info = json.loads((app_dir / "running.json").read_text())
    except (OSError, ValueError):
        return None
    proc = jlist(env).get("demo")
    if proc and proc["pid"] == info["pid"] and proc["pm2_env"]["status"] == "online":
        return info
    return None


def wait_version(app_dir, env, version, timeout=20):
    return wait_until(lambda: (i := running(app_dir, env)) and i["version"] == version and i, timeout=timeout)


def journal(agent):
    p = agent.dir / "logs" / "deploys.log"
    return [json.loads(line) for line in p.read_text().splitlines()] if p.exists() else []


@pytest.fixture
def demo(tmp_path, pm2_env):
    """A pm2 application "demo" running version v1, and a way to start agents deploying it."""
    app_dir = tmp_path / "app"
    app_dir.mkdir()
    port = free_port()
    (app_dir / "server.js").write_bytes(app_source("v1", 200, port))
    r = pm2(pm2_env, "start", str(app_dir / "server.js"), "--name", "demo")
    assert r.returncode == 0, r.stdout + r.stderr
    assert wait_version(app_dir, pm2_env, "v1")
    agents = []

    def agent(item_extra=None, top=None):
        item = {"outputDir": str(app_dir), "domain": "pm2", "pm2": {"appName": "demo"}, **(item_extra or {})}
        cfg = {"stopWaitMs": 0, "deployJournal": True, **(top or {}), "server.js": [item]}
        a = Agent(tmp_path / f"agent{len(agents)}", env={"PM2_HOME": pm2_env["PM2_HOME"], "PATH": pm2_env["PATH"]},
                  config=json.dumps(cfg))
        agents.append(a)
        return a

    yield app_dir, port, agent
    for a in agents:
        a.stop()


def test_rollback_restarts_the_application_on_the_version_put_back(demo, pm2_env):
    app_dir, port, agent = demo
    a = agent(top={"keepReleases": 3})
    for v in ("v2", "v3"):
        r = a.upload("server.js", app_source(v, 200, port))
        assert r.status_code == 200, r.text
        assert wait_version(app_dir, pm2_env, v)
    first = journal(a)[0]["targets"][0]["kept"]  # the id v1 got

    r = a.post("/rollback", data={"target": "server.js"})
    assert r.status_code == 200, r.text
    assert wait_version(app_dir, pm2_env, "v2")
    assert requests.get(f"http://127.0.0.1:{port}/", timeout=5).text == "v2"

    r = a.post("/rollback", json={"target": "server.js", "version": first})
    assert r.status_code == 200, r.text
    assert r.json()["targets"][0]["restored"] == first
    assert wait_version(app_dir, pm2_env, "v1")

    e = journal(a)[-1]
    assert e["route"] == "/rollback" and e["result"] == "ok"
    assert [s["step"] for s in e["steps"]] == ["stop", "restore", "start"]
    assert e["targets"][0] == {"target": str(app_dir / "server.js"), "kept": r.json()["targets"][0]["kept"],
                               "restored": first, "app": "demo"}


def test_a_failed_health_check_rolls_back_and_reports(demo, pm2_env):
    app_dir, port, agent = demo
    check = {"url": f"http://127.0.0.1:{port}/health", "expectStatus": 200, "timeoutSeconds": 3, "intervalMs": 100}
    a = agent({"healthCheck": check}, top={"keepReleases": 2})
    r = a.upload("server.js", app_source("v2", 200, port))
    assert r.status_code == 200, r.text
    assert wait_version(app_dir, pm2_env, "v2")

    started = time.monotonic()
    r = a.upload("server.js", app_source("v3-broken", 500, port))
    took = time.monotonic() - started
    assert r.status_code == 500
    err = r.json()["error"]
    assert err.startswith(f"文件处理失败: 健康检查失败: {check['url']} 在 3 秒内没有返回 200 ("), err
    assert "最后一次: 状态 500)" in err
    kept = journal(a)[1]["targets"][0]["kept"]
    assert err.endswith(f"; 已自动回滚到版本 {kept}"), err
    assert 3 <= took < 20
    # The version that passed runs again; the broken one is kept for a look.
    assert wait_version(app_dir, pm2_env, "v2")
    assert requests.get(f"http://127.0.0.1:{port}/health", timeout=5).status_code == 200

    deploy, rollback = journal(a)[-2:]
    assert deploy["route"] == "/formatData" and deploy["result"] == "failed" and deploy["error"] == err[len("文件处理失败: "):]
    assert [s["step"] for s in deploy["steps"]] == ["stop", "copy", "start", "healthCheck"]
    assert "状态 500" in deploy["steps"][-1]["error"]
    assert rollback["trigger"] == "healthCheck" and rollback["result"] == "ok"
    assert [s["step"] for s in rollback["steps"]] == ["stop", "restore", "start"]
    assert rollback["targets"][0]["restored"] == kept
    # The broken version is not kept as a version (a later "previous" must not bring it back);
    # its upload waits in uploads/ for a look.
    assert rollback["targets"][0]["kept"] == ""
    store = app_dir.parent / ".kestrove-releases" / "app" / "files" / "server.js"
    assert all(b"v3-broken" not in p.read_bytes() for p in store.iterdir())
    assert b"v3-broken" in (a.dir / "uploads" / "server.js").read_bytes()
    r = a.post("/rollback", data={"target": "server.js"})
    assert r.status_code == 200, r.text
    assert wait_version(app_dir, pm2_env, "v1")


def test_a_failed_check_without_a_kept_version_says_so(demo, pm2_env):
    app_dir, port, agent = demo
    check = {"url": f"http://127.0.0.1:{port}/", "timeoutSeconds": 1, "intervalMs": 100}
    a = agent({"healthCheck": check})
    r = a.upload("server.js", app_source("v2-broken", 503, port))
    assert r.status_code == 500
    assert r.json()["error"].endswith("; 没有保留的旧版本, 未回滚"), r.text
    assert wait_version(app_dir, pm2_env, "v2-broken")  # nothing to go back to


def test_a_health_url_that_never_answers_is_bounded_by_its_timeout(tmp_path):
    # A listener that accepts nothing: connections wait in its backlog, no answer ever comes.
    quiet = socket.socket()
    quiet.bind(("127.0.0.1", 0))
    quiet.listen(100)
    site = tmp_path / "site"
    cfg = {"keepReleases": 1, "site.zip": [{"decompressionDir": str(site), "healthCheck": {
        "url": f"http://localhost:{quiet.getsockname()[1]}/", "timeoutSeconds": 2, "intervalMs": 200}}]}
    a = Agent(tmp_path / "agent", config=json.dumps(cfg))
    try:
        site.mkdir()
        (site / "index.html").write_text("old")
        started = time.monotonic()
        r = a.upload("site.zip", make_zip([("index.html", "new")]))
        took = time.monotonic() - started
        assert r.status_code == 500
        assert "在 2 秒内没有返回 200" in r.json()["error"] and "no answer in time" in r.json()["error"]
        assert 2 <= took < 8
        assert (site / "index.html").read_text() == "old"
    finally:
        a.stop()
        quiet.close()


@pytest.mark.parametrize("url", ["http://example.com/health", "http://127.0.0.1.example.com/", "https://127.0.0.1/"])
def test_health_checks_only_call_this_machine_or_listed_hosts(tmp_path, url):
    cfg = {"a.zip": [{"decompressionDir": str(tmp_path / "t"), "healthCheck": {"url": url}}]}
    a = Agent(tmp_path / "agent", config=json.dumps(cfg))
    try:
        r = a.upload("a.zip", make_zip([("x", "1")]))
        assert r.status_code == 500
        assert r.json()["error"].startswith("文件处理失败: 解析配置文件失败: "), r.text
        assert not (tmp_path / "t").exists()
    finally:
        a.stop()


def test_a_rollback_waits_for_a_deploy_of_the_same_target(demo, pm2_env):
    app_dir, port, agent = demo
    # The deploy holds the target's lock through a long pause after the pm2 stop.
    a = agent(top={"keepReleases": 2, "stopWaitMs": 1500})
    got = {}

    def deploy():
        got["deploy"] = a.upload("server.js", app_source("v2", 200, port))
    t = threading.Thread(target=deploy)
    t.start()
    # The deploy has begun once pm2 reports the application stopped.
    assert wait_until(lambda: jlist(pm2_env)["demo"]["pm2_env"]["status"] == "stopped", timeout=10)
    r = a.post("/rollback", data={"target": "server.js"})
    t.join(30)
    assert got["deploy"].status_code == 200, got["deploy"].text
    # Had the rollback not waited, there would have been no kept version yet (404).
    assert r.status_code == 200, r.text
    assert wait_version(app_dir, pm2_env, "v1")
    assert [e["route"] for e in journal(a)] == ["/formatData", "/rollback"]
