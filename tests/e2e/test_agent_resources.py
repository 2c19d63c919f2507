"""POST /replaceResource: one file copied to an absolute path, or an archive unpacked over a folder."""
import os

import pytest

from agent_helpers import Agent, listing, make_zip, zip_with_tool


@pytest.fixture
def agent(tmp_path):
    a = Agent(tmp_path / "agent")
    yield a
    a.stop()


def no_temporaries(agent):
    d = agent.dir / "uploads"
    return not d.exists() or os.listdir(d) == []


def replace(agent, name, data, **fields):
    return agent.upload(name, data, path="/replaceResource", fields=fields)


def test_dist_folder_is_stripped_only_when_alone(agent, tmp_path):
    site = tmp_path / "srv" / "site"
    archive = zip_with_tool(tmp_path, {"dist/index.html": "<h1>app</h1>", "dist/js/app.js": "1"}, name="d1.zip")
    r = replace(agent, "build.zip", archive, path=f"{site}/", unzip="true")
    assert r.status_code == 200, r.text
    assert r.json() == {"message": "资源替换成功", "path": str(site), "unzip": True}
    assert listing(site) == ["index.html", "js/", "js/app.js"]

    site2 = tmp_path / "srv" / "site2"
    archive = zip_with_tool(tmp_path, {"dist/index.html": "x", "README.md": "readme"}, name="d2.zip")
    r = replace(agent, "build.zip", archive, path=f"{site2}/", unzip="True")
    assert r.status_code == 200, r.text
    assert listing(site2) == ["README.md", "dist/", "dist/index.html"]
    assert no_temporaries(agent)


def test_unpacking_overlays_and_keeps_links_and_names_inside(agent, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "old.css").write_text("stays")
    archive = make_zip([("assets/", ""), ("assets/app.js", "js", 0o600), ("/abs/x.txt", "abs"),
                        ("link", "/etc/passwd", "symlink")])
    r = replace(agent, "a.zip", archive, path=f"{site}/", unzip="1")
    assert r.status_code == 200, r.text
    assert (site / "old.css").read_text() == "stays"
    assert (site / "assets" / "app.js").read_text() == "js"
    assert (site / "assets" / "app.js").stat().st_mode & 0o777 == 0o600
    assert (site / "abs" / "x.txt").read_text() == "abs"
    assert not os.path.islink(site / "link") and (site / "link").read_text() == "/etc/passwd"


def test_copy_mode(agent, tmp_path):
    site = tmp_path / "site"
    r = replace(agent, "app.js", b"bundle", path=f"{site}/")  # no unzip field: plain file
    assert r.status_code == 200, r.text
    assert r.json() == {"message": "资源替换成功", "path": str(site / "app.js"), "unzip": False}
    assert (site / "app.js").read_bytes() == b"bundle"

    (site / "js").mkdir()
    (site / "js" / "main.js").write_text("old")
    r = replace(agent, "whatever-name.js", b"new", path=f"{site}/js/main.js", unzip="false")
    assert r.status_code == 200, r.text
    assert r.json()["path"] == str(site / "js" / "main.js")
    assert (site / "js" / "main.js").read_bytes() == b"new"
    assert sorted(os.listdir(site / "js")) == ["main.js"]

    # ".." elements are resolved before use.
    r = replace(agent, "c.txt", b"c", path=f"{tmp_path}/x/../cleaned/")
    assert r.status_code == 200 and r.json()["path"] == str(tmp_path / "cleaned" / "c.txt")
    assert no_temporaries(agent)


@pytest.mark.parametrize("fields,err", [
    ({"path": "/srv/site", "unzip": "true"}, "解压模式下 path 必须以 / 结尾"),
    ({"path": "srv/www/", "unzip": "true"}, "path 必须是系统绝对路径"),
    ({"path": "", "unzip": "true"}, "path 参数不能为空"),
    ({"unzip": "false"}, "path 参数不能为空"),
    ({"path": "/tmp/x/", "unzip": "yes"}, "unzip 参数必须是 true 或 false"),
    ({"path": "/tmp/x/", "unzip": ""}, "unzip 参数必须是 true 或 false"),
    ({"path": "/", "unzip": "true"}, "压缩包包含非法路径: a.txt"),
    ({"path": "TARGET/", "unzip": "true", "bad": "../x"}, "压缩包包含非法路径: ../x"),
    ({"path": "TARGET/", "unzip": "true", "junk": True}, "打开压缩包失败: "),
])
def test_refusals(agent, tmp_path, fields, err):
    fields = dict(fields)
    if fields.get("path", "").startswith("TARGET"):
        fields["path"] = fields["path"].replace("TARGET", str(tmp_path / "t"))
    entries = [("a.txt", "a")]
    if "bad" in fields:
        entries = [("ok.txt", "1"), (fields.pop("bad"), "x")]
    data = make_zip(entries)
    if fields.pop("junk", False):
        data = b"not a zip"
    r = replace(agent, "x.zip", data, **fields)
    assert r.status_code == 400, r.text
    assert r.json()["error"].startswith(err), r.json()
    assert not os.path.exists("/a.txt")
    assert not (tmp_path / "x").exists()
    assert no_temporaries(agent)


def test_query_fields_are_ignored_and_a_file_is_required(agent, tmp_path):
    r = agent.post("/replaceResource?path=/tmp/q/&unzip=true", files={"file": ("a.txt", b"a")})
    assert r.status_code == 400 and r.json() == {"error": "path 参数不能为空"}
    r = agent.post("/replaceResource", data={"path": str(tmp_path) + "/"})
    assert r.status_code == 400
    assert r.json()["error"].startswith("file 参数不能为空: ")
    assert no_temporaries(agent)
