"""The tool rows of `kestrove lumbra`: the page under /tool/, the redirect from /tool and the
system report at /tool/sys-info, checked with requests against the real process."""
import json
import os
import pwd

import pytest
import requests

from workbench_peers import Workbench

SECRET_ENV = {"KESTROVE_PROBE": "visible value", "MY_API_TOKEN": "tok-123", "DB_PASSWD": "pw-456",
              "AWS_CREDENTIALS_FILE": "cred-789"}


@pytest.fixture
def wb(kestrove, workdir):
    w = Workbench(kestrove, workdir, env=SECRET_ENV)
    yield w
    w.stop()


def test_redirect_page_and_methods(wb):
    for method in ("GET", "POST", "HEAD"):
        r = requests.request(method, wb.url("/tool"), allow_redirects=False)
        assert r.status_code == 301, method
        assert r.headers["Location"] == "/tool/"
    for path in ("/tool/", "/tool/some/deeper/path"):
        r = requests.get(wb.url(path))
        assert r.status_code == 200, path
        assert r.headers["Content-Type"] == "text/html; charset=utf-8"
        assert "工具箱</title>" in r.text
        assert "<script src=" not in r.text and "<link rel=\"stylesheet\"" not in r.text, "one self-contained document"
    for method in ("POST", "HEAD", "PUT", "DELETE"):
        for path in ("/tool/", "/tool/sys-info"):
            r = requests.request(method, wb.url(path), data=b"x" if method in ("POST", "PUT") else None)
            assert r.status_code == 405, (method, path)
            assert r.content == b"", (method, path)


def test_report_describes_this_process(wb):
    r = requests.get(wb.url("/tool/sys-info"))
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.text.startswith('{\n  "timestamp": "'), "two spaces per level"
    report = r.json()
    assert list(report) == ["timestamp", "unix", "hostname", "os", "runtime", "cpu", "system_memory", "network",
                            "environment", "process", "user"]
    proc = report["process"]
    assert proc["pid"] == wb.proc.pid
    assert proc["ppid"] == os.getpid()
    assert (proc["uid"], proc["gid"]) == (os.getuid(), os.getgid()), "the real ids, not 0 placeholders"
    assert proc["exec_path"] == os.path.realpath(wb.proc.proc.args[0])
    assert proc["working_dir"] == str(wb.dir)
    me = pwd.getpwuid(os.getuid())
    assert report["user"]["username"] == me.pw_name
    assert report["user"]["uid"] == str(os.getuid())
    assert report["user"]["home_dir"] == me.pw_dir
    assert report["runtime"]["tasks"] >= 2, "the event loop and at least one more thread"
    assert report["cpu"]["cores"] == len(os.sched_getaffinity(0))
    assert set(report["system_memory"]) == {"total", "available", "used", "used_percent"}
    assert report["system_memory"]["used_percent"].endswith("%")
    lo = [i for i in report["network"]["interfaces"] if i["is_loopback"]]
    assert lo and "127.0.0.1/8" in lo[0]["addresses"] and lo[0]["mac"] == "" and "LOOPBACK" in lo[0]["flags"]


def test_environment_is_listed_with_secrets_masked(wb):
    env = requests.get(wb.url("/tool/sys-info")).json()["environment"]
    v = env["variables"]
    assert v["KESTROVE_PROBE"] == "visible value"
    for name in ("MY_API_TOKEN", "DB_PASSWD", "AWS_CREDENTIALS_FILE"):
        assert v[name] == "*", name
    text = requests.get(wb.url("/tool/sys-info")).text
    for secret in ("tok-123", "pw-456", "cred-789"):
        assert secret not in text
    assert env["count"] == len(v)
    assert env["path"] == os.environ["PATH"]
    assert env["pwd"] == str(wb.dir)


def test_tool_env_false_leaves_the_variables_out(kestrove, workdir):
    w = Workbench(kestrove, workdir, "--tool-env=false", env=SECRET_ENV)
    try:
        env = requests.get(w.url("/tool/sys-info")).json()["environment"]
        assert "variables" not in env
        assert env["count"] > 0
        assert "visible value" not in requests.get(w.url("/tool/sys-info")).text
    finally:
        w.stop()


def test_reports_are_built_concurrently_and_fresh(wb):
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(lambda _: requests.get(wb.url("/tool/sys-info")), range(32)))
    assert all(a.status_code == 200 for a in answers)
    # The workbench keeps answering other rows meanwhile and afterwards.
    assert requests.get(wb.url("/api/mode")).status_code == 200
    reports = [json.loads(a.text) for a in answers]
    assert len({r["process"]["pid"] for r in reports}) == 1
