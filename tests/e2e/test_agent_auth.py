"""Access checks: HTTP Basic against ./.htpasswd written by real tools, and PyJWT-signed tokens."""
import base64
import hashlib
import subprocess
import time

import jwt
import pytest
import requests
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from agent_helpers import Agent

DENIED = {"message": "无权进行此操作", "success": False}


@pytest.fixture
def token_agent(tmp_path):
    a = Agent(tmp_path / "agent", args=("-a", "token"))
    yield a
    a.stop()


def tok(claims=None, key="774201", alg="HS256"):
    t = jwt.encode(claims or {"sub": "ci"}, key, algorithm=alg)
    return t if isinstance(t, str) else t.decode()


def rsa_key():
    k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())


def test_tokens(token_agent):
    now = int(time.time())
    good = tok()
    cases = [
        ("Bearer " + good, 200),
        ("Token " + good, 200),              # only the second field counts
        (good, 200),                         # a bare token
        ("x " + good + " y", 200),           # three fields: the second
        ("Bearer " + tok(alg="HS384"), 200),
        ("Bearer " + tok(alg="HS512"), 200),
        ("Bearer " + tok({"exp": now + 300, "nbf": now - 5, "iat": now - 5}), 200),
        ("Bearer " + tok(key="wrong"), 403),
        ("Bearer " + tok(alg="HS512", key="wrong"), 403),
        ("Bearer " + jwt.encode({"sub": "ci"}, None, algorithm="none"), 403),
        ("Bearer " + tok(key=rsa_key(), alg="RS256"), 403),
        ("Bearer " + tok({"exp": now - 60}), 403),
        ("Bearer " + tok({"nbf": now + 600}), 403),
        ("Bearer " + tok({"iat": now + 600}), 403),
        ("Bearer " + tok({"exp": "tomorrow"}), 403),
        ("Bearer", 403),
        ("Bearer garbage", 403),
        ("", 403),
    ]
    for header, status in cases:
        r = token_agent.get("/ping", headers={"Authorization": header} if header else {})
        assert r.status_code == status, (header, r.text)
        if status == 403:
            assert r.json() == DENIED
            assert r.headers["Content-Type"] == "application/json; charset=utf-8"
        else:
            assert r.json() == {"message": "pong"}
    # Every route sits behind the check, the page included; preflight requests do not.
    for path in ("/", "/static/js/axios.min.js", "/start?appName=x"):
        assert token_agent.get(path).status_code == 403
    r = requests.options(token_agent.url("/formatData"))
    assert r.status_code == 204


@pytest.mark.parametrize("how", ["env", "flag"])
def test_token_secret_is_a_setting(tmp_path, how):
    kw = {"env": {"KESTROVE_TOKEN_SECRET": "s3cret-from-env"}} if how == "env" else \
        {"args": ("-a", "token", "--token-secret", "s3cret-from-flag")}
    if how == "env":
        kw["args"] = ("-a", "token")
    secret = "s3cret-from-env" if how == "env" else "s3cret-from-flag"
    a = Agent(tmp_path / "agent", **kw)
    try:
        assert a.get("/ping", headers={"Authorization": "Bearer " + tok(key=secret)}).status_code == 200
        assert a.get("/ping", headers={"Authorization": "Bearer " + tok()}).status_code == 403
        assert secret not in a.output()
    finally:
        a.stop()


def htpasswd_lines():
    def run(*args):
        return subprocess.run(args, capture_output=True, text=True, check=True).stdout.strip()
    salt = b"NaCl4567"
    ssha = base64.b64encode(hashlib.sha1(b"pw-ssha" + salt).digest() + salt).decode()
    return [
        run("htpasswd", "-nbm", "md5user", "pw-md5"),
        run("htpasswd", "-nbB", "-C", "5", "bcuser", "pw-bcrypt"),
        run("htpasswd", "-nbs", "shauser", "pw-sha"),
        "crypt1:" + run("openssl", "passwd", "-1", "pw-1"),
        "apr1:" + run("openssl", "passwd", "-apr1", "pw-apr1"),
        "sha256:" + run("openssl", "passwd", "-5", "pw-5"),
        "sha512:" + run("openssl", "passwd", "-6", "pw-6"),
        "ssha:{SSHA}" + ssha,
        "plain:pw plain",
        "badsha:{SHA}c2hvcnQ=",
    ], [("md5user", "pw-md5"), ("bcuser", "pw-bcrypt"), ("shauser", "pw-sha"), ("crypt1", "pw-1"),
        ("apr1", "pw-apr1"), ("sha256", "pw-5"), ("sha512", "pw-6"), ("ssha", "pw-ssha"), ("plain", "pw plain")]


def test_basic_auth_with_password_files_from_real_tools(tmp_path):
    a = Agent(tmp_path / "agent", args=("-a", "basic"))
    try:
        # No file yet: every request is refused and the reason printed.
        r = a.get("/ping", auth=("plain", "pw plain"))
        assert (r.status_code, r.json()) == (401, {"error": "认证失败"})
        assert "WWW-Authenticate" not in r.headers

        lines, users = htpasswd_lines()
        (a.dir / ".htpasswd").write_text("\n".join(lines) + "\n")
        for user, pw in users:
            r = a.get("/ping", auth=(user, pw))
            assert r.status_code == 200, (user, r.text)
            r = a.get("/ping", auth=(user, pw + "x"))
            assert (r.status_code, r.json()) == (401, {"error": "认证失败"}), user
        r = a.get("/ping", auth=("badsha", "anything"))
        assert r.status_code == 401

        r = a.get("/ping")
        assert (r.status_code, r.json()) == (401, {"error": "需要认证"})
        assert r.headers["WWW-Authenticate"] == 'Basic realm="Restricted"'
        r = a.get("/ping", headers={"Authorization": "Basic !!notbase64"})
        assert r.status_code == 401 and r.headers["WWW-Authenticate"] == 'Basic realm="Restricted"'

        # Edits take effect at once.
        (a.dir / ".htpasswd").write_text("plain:changed\n")
        assert a.get("/ping", auth=("plain", "pw plain")).status_code == 401
        assert a.get("/ping", auth=("plain", "changed")).status_code == 200

        out = a.output()
        assert "读取 htpasswd 文件失败: " in out
        assert "读取 htpasswd 文件成功" in out
        assert "pw plain" not in out and "changed" not in out
    finally:
        a.stop()
