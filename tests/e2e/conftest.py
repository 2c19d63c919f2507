"""Shared fixtures for the black-box tests: the binary, free ports and a runner that starts
the binary in a temporary working directory and always stops it at teardown.

    def test_x(kestrove):
        p = kestrove.start(["server", "-p", str(port)], port=port)
        ...
        assert p.stop() == 0

Every process a test starts (through these fixtures or a harness that calls `track`) is
checked after the test: one still running gets SIGTERM and must exit with status 0 within
30 s; none may have died of a signal the test did not send; and none may have written a
sanitizer report (AddressSanitizer, LeakSanitizer, ThreadSanitizer, UndefinedBehaviorSanitizer).
"""
import os
import re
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


# What the sanitizer runtimes write when they find something.
_SANITIZER_REPORT = re.compile(
    r"ERROR: (AddressSanitizer|LeakSanitizer|ThreadSanitizer)|WARNING: ThreadSanitizer|"
    r"\.(cpp|hpp|h|cc):\d+:\d+: runtime error: ")


def sanitizer_report(text):
    """The first lines of a sanitizer report found in text, or None."""
    m = _SANITIZER_REPORT.search(text or "")
    if not m:
        return None
    return text[max(0, m.start() - 200):m.start() + 3000]


class Launched:
    """A process started by a test, checked when the test ends (see the module's text)."""

    def __init__(self, popen, read_output, label):
        self.popen = popen
        self.read_output = read_output  # returns what the process wrote to standard error
        self.label = label
        self.signals_sent = set()
        self.allow_signal_death = False  # the test kills it on purpose (a crash simulation)

    def send(self, sig):
        self.signals_sent.add(sig)
        self.popen.send_signal(sig)

    def terminate(self, sig=signal.SIGTERM, timeout=30.0):
        """Sends sig (SIGTERM) and returns the exit status; a process that does not end in time
        is killed, and the test fails."""
        if self.popen.poll() is None:
            self.send(sig)
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
                _problems.append(f"{self.label}: did not end within {timeout:.0f} s of signal {sig}")
        return self.popen.returncode

    def check(self):
        """Problems seen once the process has ended."""
        out = []
        rc = self.popen.returncode
        if rc is not None and rc < 0 and -rc not in self.signals_sent and not self.allow_signal_death:
            out.append(f"{self.label}: died of signal {-rc}")
        if rc is not None and rc != 0 and self.signals_sent & {signal.SIGTERM, signal.SIGINT} and \
                not self.allow_signal_death:
            out.append(f"{self.label}: exit status {rc} after SIGTERM/SIGINT (want 0)")
        try:
            report = sanitizer_report(self.read_output())
        except OSError:
            report = None
        if report:
            out.append(f"{self.label}: sanitizer report:\n{report}")
        return out


_launched = []
_problems = []


def track(popen, read_output, label):
    """Registers a process for the end-of-test checks; returns its Launched record."""
    launched = Launched(popen, read_output, label)
    _launched.append(launched)
    return launched


@pytest.fixture(autouse=True)
def _processes_end_cleanly():
    """Stops what a test left running and fails the test on an unclean end (after the test's
    own fixtures have stopped what they own)."""
    _launched.clear()
    _problems.clear()
    yield
    problems = list(_problems)
    for launched in _launched:
        launched.terminate()
        problems += launched.check()
    _launched.clear()
    _problems.clear()
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)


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
        self.launched = track(self.proc, self.stderr, "kestrove " + " ".join(self.args[:1]))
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
        self.launched.send(sig)

    def wait(self, timeout=30.0):
        return self.proc.wait(timeout)

    def stop(self, sig=signal.SIGTERM, timeout=30.0):
        """Sends sig and returns the exit status (killing the process if it does not end)."""
        self.launched.terminate(sig, timeout)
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
        done = subprocess.run([kestrove_bin(), *args], cwd=cwd or self.workdir, env=full_env, input=input,
                              capture_output=True, text=True, timeout=timeout)
        report = sanitizer_report(done.stderr)
        assert not report, f"kestrove {' '.join(args[:1])}: sanitizer report:\n{report}"
        if done.returncode < 0:
            _problems.append(f"kestrove {' '.join(args)}: died of signal {-done.returncode}")
        return done

    def close(self):
        for p in self.procs:
            p.launched.terminate()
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
