"""The service's outbound limits, end to end: identity calls in flight are bounded
(a stand-in counts them), and a forwarded request Prometheus could not read is
refused before it is sent."""

import http.server
import json
import threading
import time
import unittest

from harness import (Environment, Identity, IdentityStandin, Scopegate, UpstreamStandin,
                     auth_headers as auth, parse_log_line)


class CountingIdentity:
    """An identity backend that holds every request `hold` seconds, answers 401,
    and counts the requests in flight at once."""

    def __init__(self, hold):
        self.hold = hold
        self.lock = threading.Lock()
        self.in_flight = 0
        self.most = 0
        self.total = 0
        standin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                pass

            def do_GET(self):
                with standin.lock:
                    standin.in_flight += 1
                    standin.total += 1
                    standin.most = max(standin.most, standin.in_flight)
                time.sleep(standin.hold)
                with standin.lock:
                    standin.in_flight -= 1
                body = b'{"error": "unknown token"}'
                self.send_response(401)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        class Server(http.server.ThreadingHTTPServer):
            request_queue_size = 512
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                         daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/whoami"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class IdentityCallBoundTest(unittest.TestCase):
    CALLERS = 160
    BOUND = 64

    def test_junk_tokens_keep_at_most_64_identity_calls_in_flight(self):
        with Environment() as env:
            ids = CountingIdentity(hold=1.0)
            env.on_close(ids.stop)
            up = env.add(UpstreamStandin()).start()
            gate = env.add(Scopegate(env.dir, prometheus_address=up.address,
                                     backend_auth_url=ids.url, log_level="error")).start()
            statuses = []
            lock = threading.Lock()

            def caller(i):
                status, _, _ = gate.get("/api/v1/query", {"query": "up"},
                                        headers=auth(f"junk-{i}"), timeout=60)
                with lock:
                    statuses.append(status)

            threads = [threading.Thread(target=caller, args=(i,)) for i in range(self.CALLERS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(90)
            # Every caller was answered (none waited past its limit), each after its own call.
            self.assertEqual(statuses, [401] * self.CALLERS)
            self.assertEqual(ids.total, self.CALLERS)
            # The bound held, and the load was enough to reach it.
            self.assertEqual(ids.most, self.BOUND)
            self.assertEqual(up.requests(), [])


class LongForwardedUrlTest(unittest.TestCase):

    def test_url_prometheus_cannot_read_is_refused_with_400_bad_data(self):
        with Environment() as env:
            ids = env.add(IdentityStandin({"tok": Identity("p1")})).start()
            up = env.add(UpstreamStandin()).start()
            gate = env.add(Scopegate(env.dir, prometheus_address=up.address,
                                     backend_auth_url=ids.backend_url())).start()
            mark = gate.mark()
            # A POST body of under 10 MiB whose forwarded, scoped query is over 1 MiB.
            expr = "up{job=\"" + "a" * (1 << 20) + "\"}"
            status, headers, body = gate.post("/api/v1/query", {"query": expr},
                                              headers=auth("tok"))
            self.assertEqual(status, 400)
            self.assertEqual(headers.get("Content-Type"), "application/json")
            doc = json.loads(body)
            self.assertEqual(doc["status"], "error")
            self.assertEqual(doc["errorType"], "bad_data")
            self.assertIn("exceeds", doc["error"])
            errors = [parse_log_line(ln) for ln in gate.lines_since(mark)
                      if ln.startswith("level=error")]
            self.assertEqual(len(errors), 1, errors)
            self.assertIn("exceeds", errors[0]["err"])
            self.assertEqual(up.requests(), [])

            # A long one within the limit goes out.
            status, _, _ = gate.post("/api/v1/query", {"query": "up{job=\"" + "a" * 4000 + "\"}"},
                                     headers=auth("tok"))
            self.assertEqual(status, 200)
            self.assertEqual(len(up.requests()), 1)


if __name__ == "__main__":
    unittest.main()
