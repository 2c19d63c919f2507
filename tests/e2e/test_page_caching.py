"""The embedded pages, libraries and icons of both services as clients see them: the
compressed forms (gzip decoded by Python, brotli by curl) carry the same bytes as the plain
one, each form has its own strong ETag, revalidation answers 304 without a body, and the
caching policy is the one the page needs."""
import base64
import gzip
import hashlib
import subprocess

import pytest
import requests

from agent_helpers import Agent
from conftest import Runner
from workbench_peers import Workbench

PAGE_POLICY = "no-cache"
ICON_POLICY = "public, max-age=86400"

# (service, path, Content-Type, Cache-Control)
ASSETS = [
    ("agent", "/", "text/html; charset=utf-8", PAGE_POLICY),
    ("agent", "/static/js/vue.global.prod.js", "text/javascript; charset=utf-8", PAGE_POLICY),
    ("agent", "/static/js/elment-plus.full.min.js", "text/javascript; charset=utf-8", PAGE_POLICY),
    ("agent", "/static/js/axios.min.js", "text/javascript; charset=utf-8", PAGE_POLICY),
    ("agent", "/static/css/elment-plus.css", "text/css; charset=utf-8", PAGE_POLICY),
    ("agent", "/static/favicon.ico", "image/x-icon", PAGE_POLICY),
    ("workbench", "/", "text/html; charset=utf-8", PAGE_POLICY),
    ("workbench", "/tool/", "text/html; charset=utf-8", PAGE_POLICY),
    ("workbench", "/mock/", "text/html; charset=utf-8", PAGE_POLICY),
    ("workbench", "/favicon.ico", "image/x-icon", ICON_POLICY),
]
IDS = [f"{s}{p}" for s, p, _, _ in ASSETS]


@pytest.fixture(scope="module")
def services(tmp_path_factory):
    agent = Agent(tmp_path_factory.mktemp("agent"))
    runner = Runner(tmp_path_factory.mktemp("workbench"))
    wb = Workbench(runner, runner.workdir)
    yield {"agent": agent.url, "workbench": wb.url}
    runner.close()
    agent.stop()


def fetch(url, accept):
    """The raw (still encoded) body and the headers, for one Accept-Encoding."""
    r = requests.get(url, headers={"Accept-Encoding": accept}, stream=True, timeout=30)
    return r, r.raw.read(decode_content=False)


def curl_brotli(url, tmp_path):
    out, head = tmp_path / "body", tmp_path / "head"
    subprocess.run(["curl", "-sS", "--compressed", "-H", "Accept-Encoding: br", "-D", str(head), "-o", str(out), url],
                   check=True, timeout=30)
    fields = {}
    for line in head.read_text().splitlines()[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k.strip().lower()] = v.strip()
    return fields, out.read_bytes()


@pytest.mark.parametrize("service,path,ctype,policy", ASSETS, ids=IDS)
def test_every_form_holds_the_same_bytes(services, tmp_path, service, path, ctype, policy):
    url = services[service](path)
    plain, body = fetch(url, "identity")
    assert plain.status_code == 200
    assert "Content-Encoding" not in plain.headers
    assert int(plain.headers["Content-Length"]) == len(body)
    zipped, raw = fetch(url, "gzip, deflate")
    assert zipped.headers["Content-Encoding"] == "gzip"
    assert int(zipped.headers["Content-Length"]) == len(raw) < len(body)
    assert gzip.decompress(raw) == body
    br_headers, decoded = curl_brotli(url, tmp_path)
    assert br_headers["content-encoding"] == "br"
    assert int(br_headers["content-length"]) < len(raw), "brotli is the smaller form"
    assert decoded == body
    tags = [plain.headers["ETag"], zipped.headers["ETag"], br_headers["etag"]]
    assert len(set(tags)) == 3 and all(t.startswith('"') and t.endswith('"') for t in tags), tags
    for h in (plain.headers, zipped.headers):
        assert h["Content-Type"] == ctype
        assert h["Cache-Control"] == policy
        assert h["Vary"] == "Accept-Encoding"
    assert (br_headers["content-type"], br_headers["cache-control"], br_headers["vary"]) == (ctype, policy, "Accept-Encoding")


@pytest.mark.parametrize("service,path,ctype,policy", ASSETS, ids=IDS)
def test_revalidation(services, service, path, ctype, policy):
    url = services[service](path)
    for accept in ("identity", "gzip", "gzip, deflate, br"):
        first = requests.get(url, headers={"Accept-Encoding": accept}, timeout=30)
        tag = first.headers["ETag"]
        for inm in (tag, f'"stale", W/{tag}', "*"):
            again = requests.get(url, headers={"Accept-Encoding": accept, "If-None-Match": inm}, timeout=30)
            assert again.status_code == 304, (accept, inm)
            assert again.content == b""
            assert again.headers["ETag"] == tag
            assert again.headers["Cache-Control"] == policy
            assert again.headers["Vary"] == "Accept-Encoding"
        # A tag of another form or of other bytes gets the whole answer.
        other = requests.get(url, headers={"Accept-Encoding": accept, "If-None-Match": '"stale"'}, timeout=30)
        assert other.status_code == 200 and other.content == first.content


def test_head_and_ranges_on_a_compressible_page(services):
    url = services["workbench"]("/")
    full, raw = fetch(url, "gzip")
    head = requests.head(url, headers={"Accept-Encoding": "gzip"}, timeout=30)
    assert head.status_code == 200 and head.content == b""
    assert head.headers["Content-Encoding"] == "gzip"
    assert head.headers["Content-Length"] == str(len(raw))
    assert head.headers["ETag"] == full.headers["ETag"]
    # A range is cut from the uncompressed page, whatever the client accepts.
    page = gzip.decompress(raw)
    part = requests.get(url, headers={"Accept-Encoding": "gzip, br", "Range": "bytes=10-29"}, timeout=30)
    assert part.status_code == 206
    assert "Content-Encoding" not in part.headers
    assert part.content == page[10:30]
    assert part.headers["Content-Range"] == f"bytes 10-29/{len(page)}"


def test_agent_page_names_its_icon(services):
    page = requests.get(services["agent"]("/"), timeout=30).text
    assert '<link rel="icon" href="/static/favicon.ico">' in page


def test_agent_icon_needs_credentials_like_the_rest(tmp_path):
    a = Agent(tmp_path / "agent", args=("-a", "basic"))
    try:
        digest = base64.b64encode(hashlib.sha1(b"pw").digest()).decode()
        (a.dir / ".htpasswd").write_text(f"ops:{{SHA}}{digest}\n")
        assert a.get("/static/favicon.ico").status_code == 401
        r = a.get("/static/favicon.ico", auth=("ops", "pw"))
        assert r.status_code == 200 and r.headers["Content-Type"] == "image/x-icon"
        ico = r.content
        assert ico[:4] == b"\0\0\1\0" and sorted(ico[6 + 16 * i] for i in range(ico[4])) == [16, 32]
    finally:
        a.stop()
