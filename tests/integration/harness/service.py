"""The Scopegate process under test and the reading of its log.

Scopegate runs build/scopegate (or $SCOPEGATE_BIN) on 127.0.0.1 with its
standard error in a file; tests take a mark() before an action and read the
lines written after it. Not thread-safe, except that get/post may run from
several threads at once (each is one exchange on its own connection).
"""

import json
import os
import re
import urllib.parse

from .http import form_post_headers, request, with_params
from .process import (LOOPBACK, REPO, clean_env, free_port, port_open, spawn, stop_process,
                      wait_until)


def scopegate_binary():
    """$SCOPEGATE_BIN, else build/scopegate of this checkout."""
    return os.environ.get("SCOPEGATE_BIN") or os.path.join(REPO, "build", "scopegate")


class Scopegate:
    """The service listening on 127.0.0.1:<port> (a free one unless given), its
    standard error written to <workdir>/<name>.stderr. `ca_file` becomes the
    process's SSL_CERT_FILE; without it the process sees no SSL_CERT_FILE or
    SSL_CERT_DIR. `args` is the full command line."""

    def __init__(self, workdir, *, prometheus_address, backend_auth_url=None,
                 keystone_address=None, ca_file=None, log_level="debug", extra_args=(),
                 name="scopegate", port=None):
        self.workdir = workdir
        self.port = port or free_port()
        self.args = [scopegate_binary(), f"--listen-address={LOOPBACK}:{self.port}",
                     f"--prometheus-address={prometheus_address}",
                     f"--log-level={log_level}"]
        if backend_auth_url:
            self.args.append(f"--backend-auth-url={backend_auth_url}")
        if keystone_address:
            self.args.append(f"--keystone-address={keystone_address}")
        self.args.extend(extra_args)
        self.ca_file = ca_file
        self.log_path = os.path.join(workdir, f"{name}.stderr")
        self.proc = None

    def start(self, timeout=15):
        """Starts the process; returns self once it accepts connections. Raises
        RuntimeError (with the end of its log) if it exits, TimeoutError after timeout."""
        os.makedirs(self.workdir, exist_ok=True)
        self.proc = spawn(self.args, self.log_path, env=clean_env(SSL_CERT_FILE=self.ca_file),
                          capture_stdout=False)
        wait_until(self._ready, timeout, what="scopegate to accept connections")
        return self

    def stop(self):
        stop_process(self.proc)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def _ready(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"scopegate exited with {self.proc.returncode}: "
                               f"{self.log_text()[-2000:]}")
        return port_open(self.port)

    # -- the log
    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def mark(self):
        """A position in the log; lines_since(mark) returns what came after it."""
        return os.path.getsize(self.log_path)

    def lines_since(self, mark):
        with open(self.log_path, "rb") as f:
            f.seek(mark)
            return f.read().decode("utf-8", "replace").splitlines()

    def wait_for_lines(self, mark, pattern, count=1, timeout=15):
        """Waits until at least count lines after mark match the regex pattern;
        returns all lines after mark. Raises TimeoutError after timeout seconds."""
        rx = re.compile(pattern)

        def enough():
            lines = self.lines_since(mark)
            return lines if sum(1 for ln in lines if rx.search(ln)) >= count else None

        return wait_until(enough, timeout, what=f"log line {pattern!r}")

    # -- requests
    def get(self, path, params=None, headers=None, timeout=30.0):
        """GET path with params; returns (status, headers, body) as harness.request."""
        return request(self.port, "GET", with_params(path, params), headers=headers,
                       timeout=timeout)

    def post(self, path, form=None, params=None, headers=None, timeout=30.0):
        """POST form (a mapping) URL-encoded to path with params in the URL."""
        return request(self.port, "POST", with_params(path, params),
                       headers=form_post_headers(headers),
                       body=urllib.parse.urlencode(form or {}, doseq=True), timeout=timeout)


_PAIR = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)')


def parse_log_line(line):
    """Splits a key=value log line into a dict in the line's order (quoted values
    unescaped)."""
    out = {}
    for key, value in _PAIR.findall(line):
        if value.startswith('"'):
            value = json.loads(value)
        out[key] = value
    return out
