"""Shared fixtures for the black-box tests: the binary, free ports and a runner that starts
the binary in a temporary working directory and always stops it at teardown.

    def test_x(kestrove):
        p = kestrove.start(["server", "-p", str(port)], port=port)
        ...
        assert p.stop() == 0
"""
import os
import signal
import socket
import subprocess
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def kestrove_bin():
    """The binary under test: $KESTROVE_BIN, else build/kestrove of this checkout."""
    return os.environ.get("KESTROVE_BIN", os.path.join(ROOT, "build", "kestrove"))


_sanitized = None


def sanitized():
    """True when the binary under test was built with a sanitizer (it calls the runtime's init)."""
    global _sanitized
    if _sanitized is None:
        import mmap
        with open(kestrove_bin(), "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            _sanitized = m.find(b"__asan_init") >= 0 or m.find(b"__tsan_init") >= 0
    return _sanitized


def proc_status_kib(pid, field):
    """A memory figure of a running process from /proc (VmRSS, VmHWM, ...), in KiB; 0 when absent."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def stopped_after(factory):
    """The body of a fixture that hands tests a factory (use with `yield from`): yields a make
    that calls factory and keeps what it made, then stops each one's workbench at teardown."""
    made = []

    def make(*args, **kwargs):
        made.append(factory(*args, **kwargs))
        return made[-1]

    yield make
    for m in made:
        m.wb.stop()


def assert_memory_under(kib, limit_kib, what):
    """Asserts a resident-memory bound. A sanitizer build keeps shadow memory and a quarantine of
    freed blocks, which makes such bounds meaningless there; the plain build checks them."""
    if sanitized():
        return
    assert kib < limit_kib, f"{what}: {kib} KiB, limit {limit_kib} KiB"


def free_port():
    """A TCP port that was free a moment ago on 127.0.0.1."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc=None, timeout=15.0, host="127.0.0.1"):
    """Waits until something accepts connections on port; fails early if proc exits."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process exited with {proc.returncode} before port {port} opened")
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.03)
    raise RuntimeError(f"port {port} did not open within {timeout}s")


def wait_until(predicate, timeout=10.0, interval=0.03):
    """Polls predicate until it returns something truthy; returns that value or None."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = predicate()
        if v:
            return v
        time.sleep(interval)
    return predicate() or None


class Peer:
    """A peer process (echo target, client stand-in) that prints "PORT n" once it listens."""

    def __init__(self, argv, cwd=None):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            self.proc.kill()
            raise RuntimeError("peer did not start: %r %s" % (line, self.proc.stderr.read()))
        self.port = int(line.split()[1])
        self.url = "ws://127.0.0.1:%d/echo" % self.port

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Proc:
    """One running kestrove process; standard output and error go to files in its directory."""

    def __init__(self, args, cwd, env=None, port=None, wait=True):
        self.cwd = cwd
        self.args = list(args)
        self.out_path = cwd / f"stdout-{id(self)}.txt"
        self.err_path = cwd / f"stderr-{id(self)}.txt"
        full_env = dict(os.environ)
        full_env.update(env or {})
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([kestrove_bin(), *self.args], cwd=cwd, env=full_env,
                                     stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err)
        self.port = port
        if port is not None and wait:
            wait_port(port, self.proc)

    @property
    def pid(self):
        return self.proc.pid

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def stdout(self):
        return self.out_path.read_bytes().decode("utf-8", "replace")

    def stderr(self):
        return self.err_path.read_bytes().decode("utf-8", "replace")

    def wait_stdout(self, text, timeout=10.0):
        """Waits until standard output contains text; returns the output."""
        out = wait_until(lambda: text in self.stdout() and self.stdout(), timeout)
        assert out, f"{text!r} not in stdout:\n{self.stdout()}\nstderr:\n{self.stderr()}"
        return out

    def wait_stderr(self, text, timeout=10.0):
        err = wait_until(lambda: text in self.stderr() and self.stderr(), timeout)
        assert err, f"{text!r} not in stderr:\n{self.stderr()}"
        return err

    def running(self):
        return self.proc.poll() is None

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=30.0):
        return self.proc.wait(timeout)

    def stop(self, sig=signal.SIGTERM, timeout=30.0):
        """Sends sig and returns the exit status (killing the process if it does not end)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        self._err.close()
        return self.proc.returncode


class Runner:
    """Starts kestrove processes in a temporary working directory and stops them at teardown."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.procs = []

    def start(self, args, port=None, env=None, cwd=None, wait=True):
        p = Proc(args, cwd or self.workdir, env=env, port=port, wait=wait)
        self.procs.append(p)
        return p

    def run(self, args, env=None, cwd=None, timeout=60, input=None):
        """Runs kestrove to completion; returns subprocess.CompletedProcess with text output."""
        full_env = dict(os.environ)
        full_env.update(env or {})
        return subprocess.run([kestrove_bin(), *args], cwd=cwd or self.workdir, env=full_env, input=input,
                              capture_output=True, text=True, timeout=timeout)

    def close(self):
        for p in self.procs:
            if p.running():
                p.proc.kill()
                p.proc.wait()
            for f in (p._out, p._err):
                if not f.closed:
                    f.close()


@pytest.fixture
def workdir(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return d


@pytest.fixture
def kestrove(workdir):
    r = Runner(workdir)
    yield r
    r.close()
