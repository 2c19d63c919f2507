"""POST /formatData end to end: save, look up config/config.json, unpack or copy, delete the upload."""
import json
import os
import threading

import pytest

from agent_helpers import agent_factory, listing, make_zip, zip_with_tool  # noqa: F401 (agent_factory is a fixture)

OK = {"message": "文件上传并处理成功"}


def uploads_left(agent):
    d = agent.dir / "uploads"
    return sorted(os.listdir(d)) if d.exists() else []


def test_zip_is_unpacked_over_the_target_and_the_upload_removed(agent_factory, tmp_path):
    site = tmp_path / "srv" / "site"
    site.mkdir(parents=True)
    (site / "keep.txt").write_text("not in the archive")
    (site / "index.html").write_text("old")
    a = agent_factory(json.dumps({"site.zip": [{"decompressionDir": str(site), "outputDir": str(tmp_path / "never")}]}))
    archive = zip_with_tool(tmp_path, {
        "index.html": "<h1>v2</h1>",
        "js/app.js": "console.log(2)",
        "bin/run.sh": "#!/bin/sh\n",
        "latest": ("symlink", "js/app.js"),
    }, flags=("-r", "-y"))  # -y stores the link itself
    r = a.upload("site.zip", archive)
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.json() == {**OK, "path": "uploads/site.zip"}
    assert (site / "index.html").read_text() == "<h1>v2</h1>"
    assert (site / "js" / "app.js").read_text() == "console.log(2)"
    assert (site / "keep.txt").read_text() == "not in the archive"
    # A link entry arrives as a plain file holding the link text.
    assert not os.path.islink(site / "latest") and (site / "latest").read_text() == "js/app.js"
    assert not (tmp_path / "never").exists()  # an item with decompressionDir only unpacks
    assert uploads_left(a) == []


def test_items_run_in_order_and_plain_copies_need_no_process_manager(agent_factory, tmp_path):
    out1, out2, site = tmp_path / "o1", tmp_path / "o2", tmp_path / "site"
    cfg = {
        "tool.bin": [{"outputDir": str(out1)}, {"outputDir": str(out2), "domain": "linux"}],
        "empty.bin": [],
    }
    a = agent_factory(json.dumps(cfg))
    r = a.upload("tool.bin", b"\x00binary\xff" * 1000)
    assert r.status_code == 200, r.text
    assert (out1 / "tool.bin").read_bytes() == b"\x00binary\xff" * 1000
    assert (out2 / "tool.bin").read_bytes() == b"\x00binary\xff" * 1000
    assert oct((out1 / "tool.bin").stat().st_mode & 0o777) == oct(0o666 & ~current_umask())

    r = a.upload("empty.bin", b"x")
    assert r.status_code == 200 and r.json() == {**OK, "path": "uploads/empty.bin"}
    assert uploads_left(a) == []

    # The name is reduced to its last path element for saving and lookup.
    r = a.upload("some/dir/tool.bin", b"again")
    assert r.status_code == 200, r.text
    assert (out1 / "tool.bin").read_bytes() == b"again"


def current_umask():
    m = os.umask(0)
    os.umask(m)
    return m


@pytest.mark.parametrize("case", [
    # (config, upload name, archive entries or raw bytes, status, error text or prefix)
    ({"a.zip": [{"decompressionDir": "T"}]}, "A.zip", b"x", 500, "文件处理失败: 未找到文件 'A.zip' 的配置"),
    ({"a.zip": [{"decompressionDir": "T"}]}, "a.zip", b"not a zip at all", 500, "文件处理失败: 打开zip文件失败: "),
    ({"a.zip": [{"decompressionDir": "T"}]}, "a.zip", [("ok.txt", "1"), ("../evil", "x"), ("z.txt", "2")], 500,
     "文件处理失败: 压缩包包含非法路径: ../evil"),
    ({"a.zip": [{"decompressionDir": "T"}]}, "a.zip", [("a/../../../evil2", "x")], 500,
     "文件处理失败: 压缩包包含非法路径: a/../../../evil2"),
    ({"a.bin": [{"outputDir": ""}]}, "a.bin", b"x", 500, "文件处理失败: 文件 'a.bin' 没有配置目标路径"),
    ({"a.bin": [{"domain": "pm2", "pm2": {"appName": "x"}}]}, "a.bin", b"x", 500,
     "文件处理失败: 文件 'a.bin' 没有配置目标路径"),
])
def test_processing_failures_keep_the_upload_and_write_nothing_outside(agent_factory, tmp_path, case):
    cfg, name, payload, status, err = case
    target = tmp_path / "target"
    cfg = json.loads(json.dumps(cfg).replace('"T"', json.dumps(str(target))))
    a = agent_factory(json.dumps(cfg))
    data = make_zip(payload) if isinstance(payload, list) else payload
    r = a.upload(name, data)
    assert r.status_code == status, r.text
    assert r.json()["error"].startswith(err), r.json()
    if err.endswith(": "):
        assert len(r.json()["error"]) > len(err)
    assert not (tmp_path / "evil").exists() and not (tmp_path.parent / "evil2").exists()
    # The failed upload waits under its own name; nothing else is left in uploads.
    assert uploads_left(a) == [name]
    assert (a.dir / "uploads" / name).read_bytes() == data


def test_a_later_successful_upload_removes_the_kept_failure(agent_factory, tmp_path):
    target = tmp_path / "target"
    a = agent_factory(json.dumps({"a.zip": [{"decompressionDir": str(target)}]}))
    r = a.upload("a.zip", b"not a zip at all")
    assert r.status_code == 500
    assert uploads_left(a) == ["a.zip"]
    r = a.upload("a.zip", make_zip([("ok.txt", "1")]))
    assert r.status_code == 200, r.text
    assert (target / "ok.txt").read_text() == "1"
    assert uploads_left(a) == []


def test_bad_requests(agent_factory, tmp_path):
    a = agent_factory(json.dumps({"a.bin": [{"outputDir": str(tmp_path / "o")}]}))
    cases = [
        (dict(data={"notfile": "x"}, files={"other": ("a.bin", b"x")}), "文件上传失败: "),
        (dict(data=b'{"file": "a.bin"}', headers={"Content-Type": "application/json"}),
         "文件上传失败: request Content-Type isn't multipart/form-data"),
        (dict(data=b"--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\ntrunc",
              headers={"Content-Type": "multipart/form-data; boundary=XX"}), "文件上传失败: multipart"),
    ]
    for kw, err in cases:
        r = a.post("/formatData", **kw)
        assert r.status_code == 400, r.text
        assert r.json()["error"].startswith(err), r.json()
    assert uploads_left(a) == []
    assert not (tmp_path / "o").exists()


@pytest.mark.parametrize("content,err", [
    (None, "文件处理失败: 读取配置文件失败: "),
    ("{broken", "文件处理失败: 解析配置文件失败: "),
    ('{"a.bin": [{"outputDir": 5}]}', "文件处理失败: 解析配置文件失败: "),
    ('{"a.bin": {"outputDir": "/x"}}', "文件处理失败: 解析配置文件失败: "),
    ("DIR", "文件处理失败: 读取配置文件失败: "),
])
def test_unreadable_configuration(agent_factory, tmp_path, content, err):
    a = agent_factory()
    if content == "DIR":
        (a.dir / "config" / "config.json").mkdir(parents=True)
    elif content is not None:
        (a.dir / "config").mkdir()
        (a.dir / "config" / "config.json").write_text(content)
    r = a.upload("a.bin", b"x")
    assert r.status_code == 500
    assert r.json()["error"].startswith(err), r.json()
    # Not cached: fixing the file makes the next upload work.
    if content == "DIR":
        (a.dir / "config" / "config.json").rmdir()
    (a.dir / "config").mkdir(exist_ok=True)
    (a.dir / "config" / "config.json").write_text(json.dumps({"a.bin": [{"outputDir": str(tmp_path / "o")}]}))
    r = a.upload("a.bin", b"fixed")
    assert r.status_code == 200, r.text
    assert (tmp_path / "o" / "a.bin").read_bytes() == b"fixed"


def test_configuration_is_read_once(agent_factory, tmp_path):
    a = agent_factory(json.dumps({"a.bin": [{"outputDir": str(tmp_path / "o1")}]}))
    assert a.upload("a.bin", b"1").status_code == 200
    (a.dir / "config" / "config.json").write_text(json.dumps({"a.bin": [{"outputDir": str(tmp_path / "o2")}]}))
    assert a.upload("a.bin", b"2").status_code == 200
    assert (tmp_path / "o1" / "a.bin").read_bytes() == b"2"
    assert not (tmp_path / "o2").exists()


def test_config_flag_chooses_the_file(agent_factory, tmp_path):
    (tmp_path / "other.json").write_text(json.dumps({"a.bin": [{"outputDir": str(tmp_path / "chosen")}]}))
    a = agent_factory(json.dumps({"a.bin": [{"outputDir": str(tmp_path / "default")}]}),
                      args=("-c", str(tmp_path / "other.json")))
    assert a.upload("a.bin", b"x").status_code == 200
    assert (tmp_path / "chosen" / "a.bin").exists() and not (tmp_path / "default").exists()

    # Without the flag the file stays config/config.json (not ./config.json).
    b = agent_factory(json.dumps({"a.bin": [{"outputDir": str(tmp_path / "default")}]}), name="b")
    (b.dir / "config.json").write_text(json.dumps({"a.bin": [{"outputDir": str(tmp_path / "wrong")}]}))
    assert b.upload("a.bin", b"x").status_code == 200
    assert (tmp_path / "default" / "a.bin").exists() and not (tmp_path / "wrong").exists()


def test_concurrent_uploads_of_one_name_never_mix(agent_factory, tmp_path):
    out = tmp_path / "out"
    a = agent_factory(json.dumps({"big.bin": [{"outputDir": str(out)}]}))
    payloads = [bytes([i]) * (6 << 20) for i in range(1, 5)]
    results = [None] * len(payloads)

    def send(i):
        results[i] = a.upload("big.bin", payloads[i])

    threads = [threading.Thread(target=send, args=(i,)) for i in range(len(payloads))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert r.status_code == 200, r.text
    final = (out / "big.bin").read_bytes()
    assert final in payloads  # one upload whole, never a mixture
    assert uploads_left(a) == []
    assert [p for p in listing(out)] == ["big.bin"]  # no temporary copies left


def test_pm2_missing_from_path(agent_factory, tmp_path):
    app = tmp_path / "app"
    a = agent_factory(json.dumps({"server.js": [{"outputDir": str(app), "domain": "pm2", "pm2": {"appName": "api"}}]}),
                      env={"PATH": "/usr/bin:/bin"})
    r = a.upload("server.js", b"console.log('v2')")
    assert r.status_code == 500
    assert r.json()["error"] == ('文件处理失败: 执行 pm2 start 失败: exec: "pm2": executable file not found in $PATH, 输出: ')
    # The stop failure was ignored and the copy was made before the start failed.
    assert (app / "server.js").read_bytes() == b"console.log('v2')"
    assert uploads_left(a) == ["server.js"]

    for verb, prefix in (("start", "启动应用失败"), ("stop", "停止应用失败")):
        r = a.get(f"/{verb}", params={"appName": "api"})
        assert r.status_code == 500
        # /start asks pm2 for its list first, and fails closed when it cannot.
        assert r.json()["error"].startswith(f"{prefix}: 执行 pm2 {verb} 失败: ")
        assert 'exec: "pm2": executable file not found in $PATH' in r.json()["error"]
