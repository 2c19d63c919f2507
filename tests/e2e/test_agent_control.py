"""Service control with the real pm2: deploy a Node app through the agent, start and stop it."""
import json
import os
import time

import pytest

from agent_helpers import PM2, Agent, jlist, pm2, pm2_env  # noqa: F401 (pm2_env is a fixture)

APP = """
const fs = require('fs');
const path = require('path');
fs.writeFileSync(path.join(__dirname, 'running.json'), JSON.stringify({version: VERSION, pid: process.pid}));
setInterval(() => {}, 1000);
"""

pytestmark = pytest.mark.skipif(not os.path.exists(PM2), reason="pm2 is installed by scripts/setup (tests/package.json)")


def wait_for(pred, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.2)
    return pred()


def running_marker(app_dir, version, env):
    def check():
        try:
            info = json.loads((app_dir / "running.json").read_text())
        except (OSError, ValueError):
            return None
        proc = jlist(env).get("demo")
        if proc and info["version"] == version and proc["pid"] == info["pid"] and proc["pm2_env"]["status"] == "online":
            return info
        return None
    return check


def test_deploy_restarts_the_app_with_the_new_code(tmp_path, pm2_env):
    app_dir = tmp_path / "app"
    app_dir.mkdir()
    (app_dir / "server.js").write_text(APP.replace("VERSION", "'v1'"))
    r = pm2(pm2_env, "start", str(app_dir / "server.js"), "--name", "demo")
    assert r.returncode == 0, r.stdout + r.stderr
    assert wait_for(running_marker(app_dir, "v1", pm2_env)), jlist(pm2_env)

    cfg = {"server.js": [{"outputDir": str(app_dir), "domain": "pm2", "pm2": {"appName": "demo"}}]}
    agent = Agent(tmp_path / "agent", env={"PM2_HOME": pm2_env["PM2_HOME"], "PATH": pm2_env["PATH"]},
                  config=json.dumps(cfg))
    try:
        (app_dir / "running.json").unlink()
        r = agent.upload("server.js", APP.replace("VERSION", "'v2'").encode())
        assert r.status_code == 200, r.text
        assert r.json() == {"message": "文件上传并处理成功", "path": "uploads/server.js"}
        # pm2 runs the new code: the running process is the one that wrote version v2.
        assert wait_for(running_marker(app_dir, "v2", pm2_env)), jlist(pm2_env)

        r = agent.get("/stop", params={"appName": "demo"})
        assert (r.status_code, r.json()) == (200, {"message": "stop"})
        assert jlist(pm2_env)["demo"]["pm2_env"]["status"] == "stopped"

        r = agent.get("/start", params={"appName": "demo"})
        assert (r.status_code, r.json()) == (200, {"message": "start"})
        assert wait_for(lambda: jlist(pm2_env)["demo"]["pm2_env"]["status"] == "online")

        for verb in ("start", "stop"):
            for params in ({}, {"appName": ""}):
                r = agent.get(f"/{verb}", params=params)
                assert (r.status_code, r.json()) == (400, {"error": "appName 参数不能为空"})
    finally:
        agent.stop()


def test_pm2_errors_and_odd_names_reach_pm2_as_one_argument(tmp_path, pm2_env):
    agent = Agent(tmp_path / "agent", env={"PM2_HOME": pm2_env["PM2_HOME"], "PATH": pm2_env["PATH"]})
    try:
        r = agent.get("/stop", params={"appName": "web"})
        assert r.status_code == 500
        err = r.json()["error"]
        assert err.startswith("停止应用失败: 执行 pm2 stop 失败: exit status 1, 输出: "), err
        assert "web" in err.split(", 输出: ", 1)[1]

        # The name arrives as one argument, byte for byte: pm2 knows a process of exactly
        # that name and starts it again (had a shell split the name, pm2 would not find it).
        odd = "a b;c$(d) 'e' \"f\""
        script = tmp_path / "idle.js"
        script.write_text("setInterval(() => {}, 1000);\n")
        assert pm2(pm2_env, "start", str(script), "--name", odd).returncode == 0
        assert pm2(pm2_env, "stop", odd).returncode == 0
        assert jlist(pm2_env)[odd]["pm2_env"]["status"] == "stopped"
        r = agent.get("/start", params={"appName": odd})
        assert (r.status_code, r.json()) == (200, {"message": "start"})
        assert wait_for(lambda: jlist(pm2_env)[odd]["pm2_env"]["status"] == "online")

        # A name pm2 does not manage would be run by pm2 as a command line: refused, nothing runs.
        marker = tmp_path / "ran"
        r = agent.get("/start", params={"appName": f"touch {marker}"})
        assert r.status_code == 500
        assert r.json()["error"].startswith("启动应用失败: 执行 pm2 start 失败: ")
        # The agent answers only after deciding: had it run pm2 start, that run would be over.
        assert not marker.exists()
        assert f"touch {marker}" not in jlist(pm2_env)
    finally:
        agent.stop()
