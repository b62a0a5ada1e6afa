"""Real-component environment for Scopegate: a Prometheus with sample data, an
identity stand-in, a Prometheus stand-in and the service itself, all on loopback.

Used by the integration tests (tests/integration) and by the `make run` demo.
Python standard library only. Everything is started with bounded waits and is
stopped by `Environment.close()` (or the `with` statement); child processes get
SIGTERM, then SIGKILL after a few seconds.

Pieces:
  free_port()                 a TCP port on 127.0.0.1 that nothing listens on now
  make_ca(dir)                throwaway CA and a server certificate for 127.0.0.1/localhost
  write_sample_metrics(...)   an OpenMetrics file with series of projects p1 and p2
  Prometheus                  /usr/bin/prometheus on a backfilled temporary storage
  IdentityStandin             backend endpoint (HTTP) and Keystone endpoint (HTTPS)
  UpstreamStandin             a tiny server posing as Prometheus that records requests
  Scopegate                   build/scopegate with its stderr captured to a file
  request(...)                one HTTP exchange with http.client, bounded in time
"""

import gzip
import http.client
import http.server
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    """Polls predicate until it returns a true value; raises TimeoutError after timeout s."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def _port_open(port, host=LOOPBACK):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED_ENV}
    env.update({k: v for k, v in extra.items() if v is not None})
    return env


def _stop_process(proc, grace=5.0):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=grace)


def request(port, method, path, headers=None, body=None, timeout=30.0):
    """One HTTP/1.1 exchange with 127.0.0.1:port. Returns (status, headers, body bytes);
    the headers as an http.client.HTTPMessage (case-insensitive get)."""
    conn = http.client.HTTPConnection(LOOPBACK, port, timeout=timeout)
    try:
        if isinstance(body, str):
            body = body.encode()
        conn.request(method, path, body=body, headers=dict(headers or {}))
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, resp.msg, data
    finally:
        conn.close()


def form_post_headers(headers=None):
    h = {"Content-Type": "application/x-www-form-urlencoded"}
    h.update(headers or {})
    return h


# ---------------------------------------------------------------------------
# Certificates


def make_ca(directory):
    """Makes a throwaway CA and a server certificate for 127.0.0.1 and localhost,
    signed by it, with the openssl command. Returns (ca_pem, server_cert, server_key)."""
    os.makedirs(directory, exist_ok=True)
    p = lambda name: os.path.join(directory, name)  # noqa: E731
    ext = p("server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run = lambda *args: subprocess.run(  # noqa: E731
        ["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        timeout=60)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out",
        p("ca.pem"), "-days", "2", "-subj", "/CN=Scopegate test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"), "-out",
        p("server.csr"), "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
        "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", ext)
    return p("ca.pem"), p("server.pem"), p("server.key")


# ---------------------------------------------------------------------------
# Sample data and a real Prometheus

SAMPLE_STEP = 30          # seconds between samples
SAMPLE_SPAN = 2 * 3600    # seconds of history
SAMPLE_LAG = 120          # the newest sample is this many seconds old

# Series of the sample data. Each project has two `up` series, two counters and
# one histogram; two `up` series and one info metric carry no project_id.
PROJECT_SERIES = {
    "p1": [("api", "api-1"), ("api", "api-2")],
    "p2": [("web", "web-1"), ("web", "web-2")],
}
UNSCOPED_UP = [("node", "node-1"), ("node", "node-2")]
BUCKETS = ("0.1", "0.5", "1", "+Inf")


def _labels(**kv):
    return "{" + ",".join(f'{k}="{v}"' for k, v in kv.items()) + "}"


def write_sample_metrics(path, end):
    """Writes an OpenMetrics file whose samples run from end-SAMPLE_SPAN to end
    (seconds since the epoch, a multiple of SAMPLE_STEP) every SAMPLE_STEP seconds."""
    times = range(end - SAMPLE_SPAN, end + 1, SAMPLE_STEP)
    out = []
    out.append("# TYPE up gauge")
    for project, series in PROJECT_SERIES.items():
        for job, inst in series:
            for t in times:
                out.append(f"up{_labels(job=job, instance=inst, project_id=project)} 1 {t}")
    for job, inst in UNSCOPED_UP:
        for t in times:
            out.append(f"up{_labels(job=job, instance=inst)} 1 {t}")
    out.append("# TYPE requests counter")
    for pi, (project, series) in enumerate(PROJECT_SERIES.items()):
        for si, (job, inst) in enumerate(series):
            rate = (pi + 1) * 10 + si  # requests per second, distinct per series
            for i, t in enumerate(times):
                out.append(f"requests_total{_labels(job=job, instance=inst, project_id=project)}"
                           f" {rate * SAMPLE_STEP * i} {t}")
    out.append("# TYPE request_duration_seconds histogram")
    for project, series in PROJECT_SERIES.items():
        job, _ = series[0]
        for i, t in enumerate(times):
            n = 10 * i
            counts = (n // 2, n * 3 // 4, n * 9 // 10, n)
            for le, c in zip(BUCKETS, counts):
                out.append(f"request_duration_seconds_bucket"
                           f"{_labels(job=job, project_id=project, le=le)} {c} {t}")
            out.append(f"request_duration_seconds_count{_labels(job=job, project_id=project)}"
                       f" {n} {t}")
            out.append(f"request_duration_seconds_sum{_labels(job=job, project_id=project)}"
                       f" {n * 0.3:.1f} {t}")
    out.append("# TYPE build_info gauge")
    for t in times:
        out.append(f'build_info{_labels(version="1.0")} 1 {t}')
    out.append("# EOF")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


class Prometheus:
    """A real Prometheus on 127.0.0.1:<free port> over a temporary storage backfilled
    with the sample data. `address` is what --prometheus-address takes (with the
    route prefix as its path when one is given); `data_end` the newest sample time."""

    def __init__(self, workdir, route_prefix=None, binary="/usr/bin/prometheus",
                 promtool="/usr/bin/promtool"):
        self.workdir = workdir
        self.route_prefix = route_prefix.rstrip("/") if route_prefix else ""
        self.binary = binary
        self.promtool = promtool
        self.port = None
        self.proc = None
        self.data_end = None
        self.log_path = os.path.join(workdir, "prometheus.log")

    @property
    def address(self):
        return f"{LOOPBACK}:{self.port}{self.route_prefix}"

    def start(self, timeout=60):
        os.makedirs(self.workdir, exist_ok=True)
        now = int(time.time())
        self.data_end = (now - SAMPLE_LAG) // SAMPLE_STEP * SAMPLE_STEP
        metrics = os.path.join(self.workdir, "sample.om")
        storage = os.path.join(self.workdir, "tsdb")
        write_sample_metrics(metrics, self.data_end)
        subprocess.run([self.promtool, "tsdb", "create-blocks-from", "openmetrics", "--quiet",
                        metrics, storage], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=120)
        config = os.path.join(self.workdir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1m\nscrape_configs: []\n")
        self.port = free_port()
        args = [self.binary, f"--config.file={config}", f"--storage.tsdb.path={storage}",
                f"--web.listen-address={LOOPBACK}:{self.port}",
                "--storage.tsdb.retention.time=7d", "--log.level=warn"]
        if self.route_prefix:
            args.append(f"--web.route-prefix={self.route_prefix}")
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(args, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                         env=clean_env(), start_new_session=True)
        wait_until(self._ready, timeout, interval=0.1, what="Prometheus /-/ready")
        return self

    def _ready(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"prometheus exited with {self.proc.returncode}; "
                               f"see {self.log_path}")
        try:
            status, _, _ = request(self.port, "GET", f"{self.route_prefix}/-/ready", timeout=2)
            return status == 200
        except OSError:
            return False

    def stop(self):
        _stop_process(self.proc)


# ---------------------------------------------------------------------------
# Identity stand-in


class Identity:
    """A made-up account: its project and whether it holds the administrator role
    (in session documents also the superuser flag, unless superuser says otherwise)."""

    def __init__(self, project_id, admin=False, domain_id="default", superuser=None):
        self.project_id = project_id
        self.admin = admin
        self.domain_id = domain_id
        self.superuser = admin if superuser is None else superuser

    def session_document(self):
        return {"project_id": self.project_id, "is_superuser": self.superuser,
                "domain_id": self.domain_id,
                "roles": [{"id": "admin" if self.admin else "member"}]}

    def keystone_document(self):
        return {"token": {
            "project": {"id": self.project_id, "name": "admin" if self.admin else self.project_id,
                        "domain": {"id": self.domain_id}},
            "roles": [{"name": "viewer" if self.admin else "member"}]}}


# Behaviours a token can be switched to (IdentityStandin.behave):
#   ("status", code[, s]) answer with that status and a small body (after s seconds)
#   ("delay", s)      answer normally after s seconds
#   "redirect-loop"   302 to the same URL, forever
#   ("redirect", host) 302 to /landing on the same server, named by host
#                      ("127.0.0.1" same host, "localhost" another host)
#   "hang"            read the request and never answer
#   "slow-body"       200 with Content-Length, half the body, then nothing
# A request for /landing... always answers normally.
class IdentityStandin:
    """The identity service for tests and the demo: the backend endpoint over plain
    HTTP and, when a certificate is given, the Keystone endpoint over HTTPS, both on
    127.0.0.1 and both answering from one table of tokens. Tokens of at most 100
    bytes get session documents, longer ones Keystone documents. Every request is
    recorded (scheme, method, path, headers) under a lock; `requests()` returns a copy."""

    def __init__(self, tokens=None, cert=None, key=None, port=0, tls_port=0, quiet=True):
        self.tokens = dict(tokens or {})
        self._behaviour = {}
        self._records = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._servers = []
        self.quiet = quiet
        self.http = self._make_server(port, None)
        self.https = self._make_server(tls_port, (cert, key)) if cert else None

    # -- configuration
    def add(self, token, identity):
        with self._lock:
            self.tokens[token] = identity

    def behave(self, token, behaviour):
        with self._lock:
            if behaviour is None:
                self._behaviour.pop(token, None)
            else:
                self._behaviour[token] = behaviour

    # -- inspection
    def requests(self, token=None, path_prefix=None):
        with self._lock:
            out = list(self._records)
        if token is not None:
            out = [r for r in out if r["headers"].get("X-Auth-Token") == token]
        if path_prefix is not None:
            out = [r for r in out if r["path"].startswith(path_prefix)]
        return out

    def count(self, token=None):
        return len(self.requests(token))

    @property
    def port(self):
        return self.http.server_address[1]

    @property
    def tls_port(self):
        return self.https.server_address[1]

    def backend_url(self, path="/api/v2/accounts/whoami/"):
        return f"http://{LOOPBACK}:{self.port}{path}"

    def keystone_address(self):
        return f"{LOOPBACK}:{self.tls_port}"

    # -- lifecycle
    def start(self):
        for srv in self._servers:
            t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1},
                                 daemon=True)
            t.start()
        return self

    def stop(self):
        self._stop.set()
        for srv in self._servers:
            srv.shutdown()
            srv.server_close()

    def _make_server(self, port, tls):
        standin = self

        class Handler(_IdentityHandler):
            owner = standin
            scheme = "https" if tls else "http"

        srv = http.server.ThreadingHTTPServer((LOOPBACK, port), Handler)
        srv.daemon_threads = True
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls[0], tls[1])
            srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
        self._servers.append(srv)
        return srv


class _IdentityHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    owner = None
    scheme = "http"

    def log_message(self, fmt, *args):
        if not self.owner.quiet:
            super().log_message(fmt, *args)

    def _send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _wait(self, seconds):
        """Sleeps up to seconds, ending early when the stand-in stops."""
        self.owner._stop.wait(seconds)

    def do_GET(self):
        owner = self.owner
        token = self.headers.get("X-Auth-Token", "")
        with owner._lock:
            owner._records.append({"scheme": self.scheme, "method": self.command,
                                   "path": self.path, "headers": self.headers,
                                   "time": time.monotonic()})
            behaviour = None if self.path.startswith("/landing") else owner._behaviour.get(token)
            identity = owner.tokens.get(token)
        kind = behaviour[0] if isinstance(behaviour, tuple) else behaviour
        if kind == "status":
            if len(behaviour) > 2:
                self._wait(behaviour[2])
            return self._send(behaviour[1], b'{"error": "refused"}')
        if kind == "delay":
            self._wait(behaviour[1])
        if kind == "redirect-loop":
            host = self.headers.get("Host", f"{LOOPBACK}:{self.server.server_address[1]}")
            return self._send(302, headers=[("Location", f"{self.scheme}://{host}{self.path}")])
        if kind == "redirect":
            where = f"{self.scheme}://{behaviour[1]}:{self.server.server_address[1]}/landing"
            return self._send(302, headers=[("Location", where)])
        if kind == "hang":
            self._wait(30)
            self.close_connection = True
            return
        if identity is None:
            return self._send(401, b'{"error": "unknown token"}')
        doc = (identity.keystone_document() if len(token.encode()) > 100
               else identity.session_document())
        body = json.dumps(doc).encode()
        if kind == "slow-body":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self._wait(30)
            self.close_connection = True
            return
        self._send(200, body)


# ---------------------------------------------------------------------------
# A stand-in posing as Prometheus


class UpstreamStandin:
    """A tiny HTTP server posing as Prometheus on 127.0.0.1. Every request is recorded
    (method, path, raw query text, parsed parameters, headers, body). By default it
    answers 200 with {"status": "success", "data": {"query": <the query received>}}.
    `answer(status, body, gzip_body)` changes the answer; a query containing the word
    `slow_marker` is answered only after `slow_seconds`, and if the caller closes the
    connection meanwhile the record gets "abandoned": True."""

    def __init__(self, slow_seconds=5.0):
        self.slow_seconds = slow_seconds
        self._records = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._answer = None
        standin = self

        class Handler(_UpstreamHandler):
            owner = standin

        self.server = http.server.ThreadingHTTPServer((LOOPBACK, 0), Handler)
        self.server.daemon_threads = True

    @property
    def port(self):
        return self.server.server_address[1]

    @property
    def address(self):
        return f"{LOOPBACK}:{self.port}"

    def answer(self, status=None, body=None, gzip_body=False):
        """Sets the answer for following requests; answer() restores the default echo."""
        with self._lock:
            self._answer = None if status is None else (status, body, gzip_body)

    def requests(self):
        with self._lock:
            return list(self._records)

    def start(self):
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                         daemon=True).start()
        return self

    def stop(self):
        self._stop.set()
        self.server.shutdown()
        self.server.server_close()


class _UpstreamHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    owner = None

    def log_message(self, fmt, *args):
        pass

    def _handle(self):
        owner = self.owner
        parts = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        params = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        record = {"method": self.command, "path": parts.path, "query_text": parts.query,
                  "params": params, "headers": self.headers, "body": body,
                  "abandoned": False, "done": threading.Event()}
        with owner._lock:
            owner._records.append(record)
            answer = owner._answer
        try:
            expr = params.get("query", [""])[0]
            if "slow_marker" in expr and self._wait_or_abandon(owner.slow_seconds):
                record["abandoned"] = True
                self.close_connection = True
                return
            if answer is None:
                status = 200
                payload = json.dumps({"status": "success", "data": {"query": expr}}).encode()
                zipped = False
            else:
                status, payload, zipped = answer
                payload = payload.encode() if isinstance(payload, str) else payload
            headers = [("Content-Type", "application/json")]
            if zipped:
                payload = gzip.compress(payload)
                headers.append(("Content-Encoding", "gzip"))
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
        except OSError:
            record["abandoned"] = True
            self.close_connection = True
        finally:
            record["done"].set()

    def _wait_or_abandon(self, seconds):
        """Waits up to seconds; returns True as soon as the peer closes its connection."""
        deadline = time.monotonic() + seconds
        sock = self.connection
        while time.monotonic() < deadline and not self.owner._stop.is_set():
            readable, _, _ = select.select([sock], [], [], 0.05)
            if readable:
                try:
                    if sock.recv(1, socket.MSG_PEEK) == b"":
                        return True
                except OSError:
                    return True
        return False

    do_GET = _handle
    do_POST = _handle


# ---------------------------------------------------------------------------
# The service


def scopegate_binary():
    return os.environ.get("SCOPEGATE_BIN") or os.path.join(REPO, "build", "scopegate")


class Scopegate:
    """build/scopegate (or $SCOPEGATE_BIN) listening on 127.0.0.1:<free port>, its standard
    error captured in a file so tests can read the log lines. `ca_file` becomes the
    process's SSL_CERT_FILE; without it the process sees no SSL_CERT_FILE/SSL_CERT_DIR."""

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
        os.makedirs(self.workdir, exist_ok=True)
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(self.args, stdout=subprocess.DEVNULL, stderr=log,
                                         stdin=subprocess.DEVNULL,
                                         env=clean_env(SSL_CERT_FILE=self.ca_file),
                                         start_new_session=True)
        wait_until(self._ready, timeout, what="scopegate to accept connections")
        return self

    def _ready(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"scopegate exited with {self.proc.returncode}: "
                               f"{self.log_text()[-2000:]}")
        return _port_open(self.port)

    def stop(self):
        _stop_process(self.proc)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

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
        """Waits until at least count lines after mark match the regex pattern; returns
        all lines after mark."""
        rx = re.compile(pattern)

        def enough():
            lines = self.lines_since(mark)
            return lines if sum(1 for ln in lines if rx.search(ln)) >= count else None

        return wait_until(enough, timeout, what=f"log line {pattern!r}")

    # -- requests
    def get(self, path, params=None, headers=None, timeout=30.0):
        if params:
            path += "?" + urllib.parse.urlencode(params, doseq=True)
        return request(self.port, "GET", path, headers=headers, timeout=timeout)

    def post(self, path, form=None, params=None, headers=None, timeout=30.0):
        if params:
            path += "?" + urllib.parse.urlencode(params, doseq=True)
        body = urllib.parse.urlencode(form or {}, doseq=True)
        return request(self.port, "POST", path, headers=form_post_headers(headers), body=body,
                       timeout=timeout)


# ---------------------------------------------------------------------------
# Log lines


_PAIR = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)')


def parse_log_line(line):
    """Splits a key=value log line into a dict (quoted values unescaped)."""
    out = {}
    for key, value in _PAIR.findall(line):
        if value.startswith('"'):
            value = json.loads(value)
        out[key] = value
    return out


# ---------------------------------------------------------------------------
# Everything together


class Environment:
    """Owns a temporary directory and everything started in it; close() stops all of
    it in reverse order (also on errors during set-up, when used as a context)."""

    def __init__(self, prefix="scopegate-test-"):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self._stoppers = []

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def add(self, thing):
        """Registers thing (with a stop() method) to be stopped on close; returns it."""
        self._stoppers.append(thing.stop)
        return thing

    def close(self, keep_dir=False):
        while self._stoppers:
            stop = self._stoppers.pop()
            try:
                stop()
            except Exception:  # keep stopping the rest
                pass
        if not keep_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def terminate_on_signals():
    """Turns SIGTERM (and SIGHUP) into SystemExit so that `finally` blocks stop children."""
    def handler(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, handler)
    signal.signal(signal.SIGHUP, handler)
