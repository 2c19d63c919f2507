"""Starting `kestrove server` for black-box tests, and making archives and tokens with real tools."""
import io
import os
import stat
import subprocess
import json
import zipfile

import pytest
import requests

from conftest import ROOT, free_port, kestrove_bin, track, wait_port

NODE_BIN = os.path.join(ROOT, "tests", "node_modules", ".bin")
PM2 = os.path.join(NODE_BIN, "pm2")


@pytest.fixture
def pm2_env(tmp_path):
    """An environment with a pm2 daemon of its own (killed afterwards) and pm2 on PATH."""
    home = tmp_path / "pm2home"
    home.mkdir()
    env = dict(os.environ)
    env["PM2_HOME"] = str(home)
    env["PATH"] = NODE_BIN + os.pathsep + env.get("PATH", "")
    yield env
    subprocess.run([PM2, "kill"], env=env, capture_output=True, timeout=60)


def pm2(env, *args):
    return subprocess.run([PM2, *args], env=env, capture_output=True, text=True, timeout=60)


def jlist(env):
    """pm2's process list by name."""
    out = pm2(env, "jlist").stdout
    return {p["name"]: p for p in json.loads(out[out.index("["):])}


class Agent:
    """One agent process in its own working directory."""

    def __init__(self, workdir, args=(), env=None, config=None):
        self.dir = workdir
        self.dir.mkdir(parents=True, exist_ok=True)
        if config is not None:
            (self.dir / "config").mkdir(exist_ok=True)
            (self.dir / "config" / "config.json").write_text(config)
        self.port = free_port()
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.out_path = self.dir / "agent.out"
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([kestrove_bin(), "server", "-p", str(self.port), *args], cwd=self.dir,
                                     env=full_env, stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT)
        self.launched = track(self.proc, self.output, "kestrove server")
        try:
            wait_port(self.port, self.proc)
        except RuntimeError as e:
            self.stop()
            raise RuntimeError(f"{e}: {self.output()}") from None

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def get(self, path, **kw):
        return requests.get(self.url(path), timeout=60, **kw)

    def post(self, path, **kw):
        return requests.post(self.url(path), timeout=120, **kw)

    def upload(self, name, data, path="/formatData", fields=None, **kw):
        files = {"file": (name, data)}
        return self.post(path, files=files, data=fields or {}, **kw)

    def output(self):
        return self.out_path.read_bytes().decode("utf-8", "replace")

    def stop(self):
        self.launched.terminate()
        self.out.close()


@pytest.fixture
def agent_factory(tmp_path):
    """Starts agents below tmp_path (config: a dict, encoded as JSON, or text as it is) and
    stops them all after the test."""
    agents = []

    def start(config=None, args=(), env=None, name="agent"):
        text = config if config is None or isinstance(config, str) else json.dumps(config)
        a = Agent(tmp_path / name, args=args, env=env, config=text)
        agents.append(a)
        return a

    yield start
    for a in agents:
        a.stop()


def make_zip(entries):
    """A zip archive made by Python's zipfile. entries: (name, data) or (name, data, unix mode)
    or (name, target, "symlink"); names ending in "/" are directories."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for e in entries:
            name, data = e[0], e[1]
            zi = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
            zi.create_system = 3
            kind = stat.S_IFDIR if name.endswith("/") else stat.S_IFREG
            mode = 0o755 if name.endswith("/") else 0o644
            if len(e) > 2 and e[2] == "symlink":
                kind = stat.S_IFLNK
                mode = 0o777
            elif len(e) > 2:
                mode = e[2]
            zi.external_attr = (kind | mode) << 16
            if name.endswith("/"):
                zi.external_attr |= 0x10
            z.writestr(zi, data)
    return buf.getvalue()


def zip_with_tool(tmp_path, layout, name="tool.zip", flags=("-r",)):
    """An archive made by Info-ZIP's zip from files laid out under a fresh folder."""
    src = tmp_path / ("zipsrc-" + name)
    src.mkdir()
    for rel, data in layout.items():
        p = src / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(data, tuple) and data[0] == "symlink":
            os.symlink(data[1], p)
        else:
            p.write_bytes(data if isinstance(data, bytes) else data.encode())
    out = tmp_path / name
    subprocess.run(["zip", "-q", *flags, str(out), *sorted(layout_tops(layout))], cwd=src, check=True)
    return out.read_bytes()


def layout_tops(layout):
    return {rel.split("/")[0] for rel in layout}


def listing(root):
    """Every path below root, relative, sorted (directories end in "/")."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for d in dirnames:
            out.append(os.path.normpath(os.path.join(rel, d)) + "/")
        for f in filenames:
            out.append(os.path.normpath(os.path.join(rel, f)))
    return sorted(out)
