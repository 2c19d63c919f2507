"""The command tree of the real binary: help, version, errors, the SQLite demonstration,
the hand-over of lumbra's arguments and the shell completion scripts."""
import os
import shutil
import sqlite3
import subprocess

import pytest

from conftest import kestrove_bin


def test_no_arguments_prints_long_help_and_usage(kestrove):
    r = kestrove.run([])
    assert r.returncode == 0
    out = r.stdout
    assert out.startswith("欢迎使用该工具\n\nUsage:\n")
    for word in ("server", "sqlite", "lumbra", "help", "completion"):
        assert f"\n  {word} " in out
    assert "启动用于部署应用程序的agent服务" in out
    assert "-v, --version" in out and "-h, --help" in out
    assert "kestrove server -p 8008" in out


@pytest.mark.parametrize("args", [["--version"], ["-v"]])
def test_version(kestrove, args):
    r = kestrove.run(args)
    assert (r.returncode, r.stdout) == (0, "kestrove version 1.0.0\n")


@pytest.mark.parametrize("args,error", [
    (["bogus"], 'Error: unknown command "bogus" for "kestrove"'),
    (["--bogus"], "Error: unknown flag: --bogus"),
    (["sqlite", "-p", "1"], "Error: unknown shorthand flag: 'p' in -p"),
    (["server", "--port"], "Error: flag needs an argument: --port"),
    (["sqlite", "--db"], "Error: flag needs an argument: --db"),
])
def test_parse_errors_print_error_line_and_usage(kestrove, args, error):
    r = kestrove.run(args)
    assert r.returncode == 1
    first, rest = r.stderr.split("\n", 1)
    assert first == error
    assert rest.startswith("Usage:\n")


@pytest.mark.parametrize("args,error", [
    (["server", "-a", "basci"], '无效的验证方式 "basci": 可选 none、basic、token'),
    (["server", "--auth", ""], '无效的验证方式 "": 可选 none、basic、token'),
    (["server", "--process-timeout", "soon"], '无效的 --process-timeout "soon": 需要正整数秒数'),
])
def test_server_refuses_bad_settings_with_status_2(kestrove, args, error, tmp_path):
    r = kestrove.run(args)
    assert r.returncode == 2
    assert r.stderr.split("\n", 1)[0] == "Error: " + error
    # Refused before anything started: no listener, no log.
    assert "pong" not in r.stdout


@pytest.mark.parametrize("cmd,texts", [
    ("server", ["-p, --port string", '服务端口,默认8008 (default "8008")',
                "-c, --config string", '配置文件路径,默认config/config.json (default "config/config.json")',
                "--host string", "--process-timeout string",
                "-a, --auth string", '接口验证方式,默认none,可选none、basic、token (default "none")']),
    ("sqlite", ["--db string", 'SQLite 数据库文件路径 (default "tmp/test.db")']),
])
def test_subcommand_help_lists_its_own_flags(kestrove, cmd, texts):
    for args in ([cmd, "--help"], [cmd, "-h"], ["help", cmd]):
        r = kestrove.run(args)
        assert r.returncode == 0, r.stderr
        for t in texts:
            assert t in r.stdout
    # Server flags are local to server.
    if cmd == "sqlite":
        assert "--port" not in r.stdout


def test_sqlite_demo_runs_twice_with_fresh_ids(kestrove, workdir):
    (workdir / "tmp").mkdir()
    first = kestrove.run(["sqlite"])
    assert first.returncode == 0, first.stderr
    assert first.stdout == ("create user: id=1 name=alice\nquery user: id=1 name=alice\n"
                            "update user: id=1 name=alice-updated\ndelete user: id=1\nremaining users: 0\n")
    # Rows other programs put there are left alone and counted.
    with sqlite3.connect(workdir / "tmp" / "test.db") as db:
        db.execute("INSERT INTO users (name) VALUES ('bob')")
    second = kestrove.run(["sqlite"])
    assert second.returncode == 0
    assert second.stdout.splitlines() == ["create user: id=3 name=alice", "query user: id=3 name=alice",
                                          "update user: id=3 name=alice-updated", "delete user: id=3",
                                          "remaining users: 1"]


def test_sqlite_demo_on_a_chosen_file(kestrove, tmp_path):
    db = tmp_path / "x.db"
    r = kestrove.run(["sqlite", "--db", str(db)])
    assert r.returncode == 0 and "remaining users: 0" in r.stdout
    assert db.exists()


def test_sqlite_demo_without_its_directory_fails(kestrove, workdir):
    r = kestrove.run(["sqlite"])
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith("Error: unable to open database file\nUsage:\n  kestrove sqlite [flags]")
    assert not (workdir / "tmp").exists()


def test_lumbra_takes_no_flags_of_its_own(kestrove):
    # -h after lumbra reaches the workbench's option list, not the command tree's help.
    r = kestrove.run(["lumbra", "-h"], timeout=30)
    assert r.stdout.startswith("lumbra called\n")
    assert "Usage:\n  kestrove lumbra" not in r.stdout + r.stderr
    assert "unknown flag" not in r.stderr


def bash_complete(script, line):
    """Completions bash offers for line (the cursor at its end) with the script loaded."""
    words = line.split(" ")
    prog = f"""
source {script}
COMP_WORDS=({' '.join(repr(w) if w else "''" for w in words)})
COMP_CWORD={len(words) - 1}
COMP_LINE={line!r}
COMP_POINT={len(line)}
fn=$(complete -p kestrove | sed -E 's/.*-F ([^ ]+) .*/\\1/')
"$fn" kestrove "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD-1]}}"
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", prog], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return sorted(x for x in r.stdout.split("\n") if x)


def test_bash_completion_completes_commands_flags_and_values(kestrove, tmp_path):
    r = kestrove.run(["completion", "bash"])
    assert r.returncode == 0
    script = tmp_path / "kestrove.bash"
    script.write_text(r.stdout)
    cases = [
        ("kestrove ", ["completion", "help", "lumbra", "server", "sqlite"]),
        ("kestrove s", ["server", "sqlite"]),
        ("kestrove -", ["--help", "--version", "-h", "-v"]),
        ("kestrove server --", ["--auth", "--config", "--help", "--host", "--port", "--process-timeout", "--token-secret"]),
        ("kestrove server -p 9000 --a", ["--auth"]),
        ("kestrove server --auth ", ["basic", "none", "token"]),
        ("kestrove server -a t", ["token"]),
        ("kestrove sqlite -", ["--db", "--help", "-h"]),
        ("kestrove completion ", ["bash", "fish", "zsh"]),
        ("kestrove completion z", ["zsh"]),
        ("kestrove lumbra --", []),
    ]
    for line, want in cases:
        assert bash_complete(script, line) == want, line


@pytest.mark.parametrize("shell,check", [("zsh", ["zsh", "-n"]), ("fish", ["fish", "--no-execute"])])
def test_other_shell_scripts_are_valid(kestrove, tmp_path, shell, check):
    r = kestrove.run(["completion", shell])
    assert r.returncode == 0
    assert "server" in r.stdout and "--port" in r.stdout or "'port'" in r.stdout
    if not shutil.which(check[0]):
        pytest.skip(f"{check[0]} is not installed")
    path = tmp_path / f"kestrove.{shell}"
    path.write_text(r.stdout)
    c = subprocess.run([*check, str(path)], capture_output=True, text=True, timeout=30)
    assert c.returncode == 0, c.stderr


def test_fish_completion_completes_commands_flags_and_values(kestrove, tmp_path):
    if not shutil.which("fish"):
        pytest.skip("fish is not installed")
    script = tmp_path / "kestrove.fish"
    script.write_text(kestrove.run(["completion", "fish"]).stdout)
    cases = [
        ("kestrove s", ["server", "sqlite"]),
        ("kestrove server --", ["--auth", "--config", "--help", "--host", "--port", "--process-timeout", "--token-secret"]),
        ("kestrove server -p 80 --auth ", ["basic", "none", "token"]),
        ("kestrove completion ", ["bash", "fish", "zsh"]),
    ]
    for line, want in cases:
        r = subprocess.run(["fish", "--no-config", "-c", f"source {script}; complete -C '{line}'"],
                           capture_output=True, text=True, timeout=30)
        got = sorted(x.split("\t")[0] for x in r.stdout.splitlines() if x)
        assert got == want, (line, r.stderr)
