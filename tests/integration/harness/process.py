"""Processes and ports on loopback: free ports, bounded waits, child processes
started in their own session with their output in a file, and the environment
children get.

Every wait here is bounded; a child is stopped with SIGTERM, then SIGKILL after
a grace period, so nothing a test starts outlives it.
"""

import os
import signal
import socket
import subprocess
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
LOOPBACK = "127.0.0.1"

# Variables that would make a child talk to something other than loopback, or
# trust another store than the one a test chooses.
_SCRUBBED_ENV = (
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
    "NO_PROXY", "no_proxy", "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR",
    "CURL_CA_BUNDLE",
)


def free_port():
    """Returns a TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def port_open(port, host=LOOPBACK):
    """True when something accepts TCP connections on host:port now."""
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    """Polls predicate until it returns a true value and returns that value;
    raises TimeoutError after timeout seconds. Exceptions of predicate pass through,
    so a predicate can end the wait early by raising."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def clean_env(**extra):
    """The current environment without proxy and certificate-store variables, plus
    extra (entries whose value is None are left out)."""
    env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED_ENV}
    env.update({k: v for k, v in extra.items() if v is not None})
    return env


def spawn(args, log_path, *, env=None, capture_stdout=True):
    """Starts args in a new session with standard error (and standard output when
    capture_stdout, else /dev/null) written to log_path, which is truncated first.
    env defaults to clean_env(). Returns the subprocess.Popen; stop it with
    stop_process."""
    with open(log_path, "wb") as log:
        return subprocess.Popen(args, stdout=log if capture_stdout else subprocess.DEVNULL,
                                stderr=log, stdin=subprocess.DEVNULL,
                                env=clean_env() if env is None else env,
                                start_new_session=True)


def stop_process(proc, grace=5.0):
    """Stops proc (a Popen, or None): SIGTERM, then SIGKILL after grace seconds.
    Does nothing for a process that has already exited."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=grace)


def terminate_on_signals():
    """Turns SIGTERM (and SIGHUP) into SystemExit so that `finally` blocks stop children."""
    def handler(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, handler)
    signal.signal(signal.SIGHUP, handler)
