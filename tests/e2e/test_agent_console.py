"""The console page and its embedded static files."""
import os

import pytest

from agent_helpers import ROOT, Agent

WEB = os.path.join(ROOT, "web")


@pytest.fixture(scope="module")
def agent(tmp_path_factory):
    a = Agent(tmp_path_factory.mktemp("console"))
    yield a
    a.stop()


def test_page(agent):
    r = agent.get("/")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    with open(os.path.join(WEB, "agent", "public", "index.html"), "rb") as f:
        assert r.content == f.read()
    assert "<title>Kestrove 控制台</title>" in r.text
    assert "{{" not in r.text


@pytest.mark.parametrize("path,source,ctype", [
    ("/static/js/vue.global.prod.js", "node_modules/vue/dist/vue.global.prod.js", "text/javascript; charset=utf-8"),
    ("/static/js/elment-plus.full.min.js", "node_modules/element-plus/dist/index.full.min.js",
     "text/javascript; charset=utf-8"),
    ("/static/js/axios.min.js", "node_modules/axios/dist/axios.min.js", "text/javascript; charset=utf-8"),
    ("/static/css/elment-plus.css", "node_modules/element-plus/dist/index.css", "text/css; charset=utf-8"),
    ("/static/index.html", "agent/public/index.html", "text/html; charset=utf-8"),
])
def test_libraries_are_the_pinned_ones(agent, path, source, ctype):
    r = agent.get(path)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == ctype
    with open(os.path.join(WEB, source), "rb") as f:
        assert r.content == f.read()


def test_ranges(agent):
    with open(os.path.join(WEB, "node_modules/vue/dist/vue.global.prod.js"), "rb") as f:
        body = f.read()
    r = agent.get("/static/js/vue.global.prod.js", headers={"Range": "bytes=100-199"})
    assert r.status_code == 206
    assert r.content == body[100:200]
    assert r.headers["Content-Range"] == f"bytes 100-199/{len(body)}"


@pytest.mark.parametrize("path", [
    "/static/lib/vue.global.prod.js", "/static/lib/anything", "/static/missing.css", "/static/js/missing.js",
    "/static/win-service-registration/app.xml", "/static/js", "/static/..%2Fpublic%2Findex.html",
])
def test_missing_files(agent, path):
    r = agent.get(path, allow_redirects=False)
    assert r.status_code == 404, path
    assert r.text == "404 page not found\n" or r.text == "404 page not found"
