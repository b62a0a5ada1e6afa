"""A stand-in posing as Prometheus, for tests where the exact forwarded request,
a chosen answer or a slow answer matters.

UpstreamStandin listens on 127.0.0.1 and records every request it gets as a
ForwardedRequest. By default it answers 200 with
{"status": "success", "data": {"query": <the query received>}}, so an answer
shows the expression the service forwarded; answer() sets another answer. A
query containing SLOW_MARKER is answered only after slow_seconds, and if the
caller closes its connection meanwhile the record is marked abandoned.

It serves on daemon threads; its record and answer are guarded by one lock.
"""

import gzip
import http.client
import http.server
import json
import select
import socket
import threading
import time
import urllib.parse
from dataclasses import dataclass, field

from .process import LOOPBACK

SLOW_MARKER = "slow_marker"


@dataclass(frozen=True)
class CannedAnswer:
    """What the stand-in answers instead of echoing the query."""
    status: int
    body: bytes
    gzip_body: bool = False  # sent gzip-compressed with Content-Encoding: gzip


@dataclass
class ForwardedRequest:
    """One request the stand-in received. params is the query text parsed
    (name -> list of values, blanks kept); headers an http.client.HTTPMessage.
    `done` is set once the stand-in has finished with the request; `abandoned`
    is then True when the caller left before the answer was written."""
    method: str
    path: str
    query_text: str
    params: dict
    headers: http.client.HTTPMessage
    body: bytes
    abandoned: bool = False
    done: threading.Event = field(default_factory=threading.Event)


class UpstreamStandin:
    """The stand-in Prometheus (see the module comment)."""

    def __init__(self, slow_seconds=5.0):
        self.slow_seconds = slow_seconds
        self._records = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._answer = None

        class Handler(_UpstreamHandler):
            standin = self

        self._server = http.server.ThreadingHTTPServer((LOOPBACK, 0), Handler)
        self._server.daemon_threads = True

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def address(self):
        """What --prometheus-address takes."""
        return f"{LOOPBACK}:{self.port}"

    def answer(self, status=None, body=None, gzip_body=False):
        """Sets the answer for following requests (body str or bytes); answer()
        restores the default echo."""
        if isinstance(body, str):
            body = body.encode()
        body = body or b""
        with self._lock:
            self._answer = None if status is None else CannedAnswer(status, body, gzip_body)

    def requests(self):
        """The ForwardedRequests received so far, oldest first."""
        with self._lock:
            return list(self._records)

    # -- serving (called by the request handlers)
    def receive(self, request):
        """Records request; returns the CannedAnswer in force, or None to echo."""
        with self._lock:
            self._records.append(request)
            return self._answer

    @property
    def stopping(self):
        return self._stop.is_set()

    # -- lifecycle
    def start(self):
        threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1},
                         daemon=True).start()
        return self

    def stop(self):
        self._stop.set()
        self._server.shutdown()
        self._server.server_close()


class _UpstreamHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    standin = None  # the UpstreamStandin, set per server

    def log_message(self, fmt, *args):
        pass

    def _handle(self):
        parts = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        params = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        record = ForwardedRequest(self.command, parts.path, parts.query, params, self.headers,
                                  body)
        answer = self.standin.receive(record)
        try:
            expr = params.get("query", [""])[0]
            if SLOW_MARKER in expr and self._wait_or_abandon(self.standin.slow_seconds):
                record.abandoned = True
                self.close_connection = True
                return
            if answer is None:
                answer = CannedAnswer(200, json.dumps(
                    {"status": "success", "data": {"query": expr}}).encode())
            payload = answer.body
            headers = [("Content-Type", "application/json")]
            if answer.gzip_body:
                payload = gzip.compress(payload)
                headers.append(("Content-Encoding", "gzip"))
            self.send_response(answer.status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
        except OSError:
            record.abandoned = True
            self.close_connection = True
        finally:
            record.done.set()

    def _wait_or_abandon(self, seconds):
        """Waits up to seconds; returns True as soon as the peer closes its connection."""
        deadline = time.monotonic() + seconds
        sock = self.connection
        while time.monotonic() < deadline and not self.standin.stopping:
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
