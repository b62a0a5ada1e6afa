"""Made-up accounts and the identity service stand-in.

IdentityStandin answers the backend authentication endpoint over plain HTTP and,
when given a certificate, the Keystone token-validation endpoint over HTTPS, both
on 127.0.0.1 and both from one table of tokens: tokens of at most 100 bytes get
session documents, longer ones Keystone documents, unknown tokens 401. A token can
be switched to one of the behaviours below to play a misbehaving service; a request
for LANDING_PATH (the target of Redirect) always answers normally.

The stand-in serves on daemon threads; its table and its record of requests are
guarded by one lock, so tests may configure and inspect it while it serves.
"""

import http.client
import http.server
import json
import ssl
import threading
import time
from dataclasses import dataclass

from .process import LOOPBACK

LANDING_PATH = "/landing"
BACKEND_PATH = "/api/v2/accounts/whoami/"
_STALL_SECONDS = 30  # how long Hang and SlowBody keep a connection waiting


@dataclass
class Identity:
    """A made-up account: its project, whether it holds the administrator role,
    its domain, and (in session documents) the superuser flag, which follows admin
    unless given."""
    project_id: str
    admin: bool = False
    domain_id: str = "default"
    superuser: bool | None = None

    def __post_init__(self):
        if self.superuser is None:
            self.superuser = self.admin

    def session_document(self):
        """The backend endpoint's answer for this account."""
        return {"project_id": self.project_id, "is_superuser": self.superuser,
                "domain_id": self.domain_id,
                "roles": [{"id": "admin" if self.admin else "member"}]}

    def keystone_document(self):
        """The Keystone endpoint's answer for this account."""
        return {"token": {
            "project": {"id": self.project_id, "name": "admin" if self.admin else self.project_id,
                        "domain": {"id": self.domain_id}},
            "roles": [{"name": "viewer" if self.admin else "member"}]}}


# Behaviours a token can be switched to (IdentityStandin.behave).

@dataclass(frozen=True)
class Refuse:
    """Answer with status and a small JSON body, after `after` seconds."""
    status: int
    after: float = 0.0


@dataclass(frozen=True)
class Delay:
    """Answer normally after seconds."""
    seconds: float


@dataclass(frozen=True)
class Redirect:
    """302 to LANDING_PATH on the same server, named by host: "127.0.0.1" is the
    same host the service asked, "localhost" another one."""
    host: str


@dataclass(frozen=True)
class RedirectLoop:
    """302 to the very URL asked, forever."""


@dataclass(frozen=True)
class Hang:
    """Read the request and never answer."""


@dataclass(frozen=True)
class SlowBody:
    """200 with the full Content-Length, half the body, then nothing."""


@dataclass(frozen=True)
class IdentityRequest:
    """One request the stand-in received: "http" or "https", method, path (with
    query), headers (http.client.HTTPMessage) and time.monotonic() of arrival."""
    scheme: str
    method: str
    path: str
    headers: http.client.HTTPMessage
    time: float


class IdentityStandin:
    """The identity service for tests and the demo (see the module comment).
    port/tls_port 0 pick free ports; quiet=False logs every request on stderr."""

    def __init__(self, tokens=None, cert=None, key=None, port=0, tls_port=0, quiet=True):
        self.quiet = quiet
        self._tokens = dict(tokens or {})
        self._behaviour = {}
        self._records = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._servers = []
        self._http = self._make_server(port, None)
        self._https = self._make_server(tls_port, (cert, key)) if cert else None

    # -- configuration
    def add(self, token, identity):
        with self._lock:
            self._tokens[token] = identity

    def behave(self, token, behaviour):
        """Switches token to behaviour (one of the classes above); None restores
        the normal answer."""
        with self._lock:
            if behaviour is None:
                self._behaviour.pop(token, None)
            else:
                self._behaviour[token] = behaviour

    # -- inspection
    def requests(self, token=None, path_prefix=None):
        """The IdentityRequests received so far, oldest first: all of them, or those
        carrying X-Auth-Token token and/or whose path starts with path_prefix."""
        with self._lock:
            out = list(self._records)
        if token is not None:
            out = [r for r in out if r.headers.get("X-Auth-Token") == token]
        if path_prefix is not None:
            out = [r for r in out if r.path.startswith(path_prefix)]
        return out

    def count(self, token=None):
        return len(self.requests(token))

    @property
    def port(self):
        return self._http.server_address[1]

    @property
    def tls_port(self):
        return self._https.server_address[1]

    @property
    def serves_keystone(self):
        return self._https is not None

    def backend_url(self, path=BACKEND_PATH):
        """What --backend-auth-url takes."""
        return f"http://{LOOPBACK}:{self.port}{path}"

    def keystone_address(self):
        """What --keystone-address takes (needs a certificate at construction)."""
        return f"{LOOPBACK}:{self.tls_port}"

    # -- serving (called by the request handlers)
    def receive(self, request, token):
        """Records request; returns (behaviour, identity) for token: the behaviour
        in force (None for LANDING_PATH or a normal token) and its Identity (None
        when unknown)."""
        with self._lock:
            self._records.append(request)
            behaviour = (None if request.path.startswith(LANDING_PATH)
                         else self._behaviour.get(token))
            return behaviour, self._tokens.get(token)

    def pause(self, seconds):
        """Sleeps up to seconds, ending early when the stand-in stops."""
        self._stop.wait(seconds)

    # -- lifecycle
    def start(self):
        for srv in self._servers:
            threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1},
                             daemon=True).start()
        return self

    def stop(self):
        self._stop.set()
        for srv in self._servers:
            srv.shutdown()
            srv.server_close()

    def _make_server(self, port, tls):
        class Handler(_IdentityHandler):
            standin = self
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
    standin = None   # the IdentityStandin, set per server
    scheme = "http"

    def log_message(self, fmt, *args):
        if not self.standin.quiet:
            super().log_message(fmt, *args)

    def _send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        token = self.headers.get("X-Auth-Token", "")
        behaviour, identity = self.standin.receive(
            IdentityRequest(self.scheme, self.command, self.path, self.headers,
                            time.monotonic()), token)
        own_port = self.server.server_address[1]
        match behaviour:
            case Refuse(status=status, after=after):
                if after:
                    self.standin.pause(after)
                return self._send(status, b'{"error": "refused"}')
            case Delay(seconds=seconds):
                self.standin.pause(seconds)
            case RedirectLoop():
                host = self.headers.get("Host", f"{LOOPBACK}:{own_port}")
                return self._send(302, headers=[("Location",
                                                 f"{self.scheme}://{host}{self.path}")])
            case Redirect(host=host):
                where = f"{self.scheme}://{host}:{own_port}{LANDING_PATH}"
                return self._send(302, headers=[("Location", where)])
            case Hang():
                self.standin.pause(_STALL_SECONDS)
                self.close_connection = True
                return
        if identity is None:
            return self._send(401, b'{"error": "unknown token"}')
        doc = (identity.keystone_document() if len(token.encode()) > 100
               else identity.session_document())
        body = json.dumps(doc).encode()
        if isinstance(behaviour, SlowBody):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.standin.pause(_STALL_SECONDS)
            self.close_connection = True
            return
        self._send(200, body)
