"""What one query may cost the service, end to end: build/scopegate in front of a
recording stand-in upstream. A query whose printed text could never be forwarded,
and regular expressions over a request's budget, are refused with 400 bad_data by
the parse, before anything is printed or sent; the memory the refusal takes stays
small (peak resident memory from /proc/<pid>/status). The times are printed for
the record, not asserted (the machine is shared)."""

import http.client
import json
import sys
import time
import unittest

from harness import (Environment, Identity, IdentityStandin, Scopegate, UpstreamStandin,
                     auth_headers as auth)

TOKENS = {"tok-p1": Identity("p1"), "tok-admin": Identity("p1", admin=True)}
MIB = 1 << 20


def status_mb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024
    raise KeyError(field)


def balanced(levels):
    """((a+a)+(a+a))...: 2^levels selectors."""
    q = "a"
    for _ in range(levels):
        q = "(" + q + "+" + q + ")"
    return q


def multipart(fields):
    boundary = "query-bounds-boundary"
    body = b"".join(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n"
                    .encode() + v.encode() + b"\r\n" for k, v in fields.items())
    return body + f"--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


def costly_matchers(tag):
    """40 distinct matchers that take RE2 ~150 ms each to compile unbounded."""
    return ",".join(f'a{i}=~"\\\\pL{{400}}{tag}{i}"' for i in range(40))


class QueryBoundsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.env = env = Environment()
        cls.addClassCleanup(env.close)
        cls.ids = env.add(IdentityStandin(TOKENS)).start()
        cls.up = env.add(UpstreamStandin()).start()
        cls.gate = env.add(Scopegate(env.dir, prometheus_address=cls.up.address,
                                     backend_auth_url=cls.ids.backend_url(),
                                     log_level="error")).start()

    def assertBadData(self, status, body, words):
        self.assertEqual(status, 400, body)
        doc = json.loads(body)
        self.assertEqual((doc["status"], doc["errorType"]), ("error", "bad_data"))
        self.assertIn(words, doc["error"])

    def test_wide_query_is_refused_before_it_is_printed(self):
        # 8.4 MB as written; printed and scoped it would be tens of MB.
        query = balanced(21)
        pid = self.gate.proc.pid
        for token, extra in (("tok-p1", {}), ("tok-admin", {"all_projects": "true"})):
            with self.subTest(token=token):
                body, content_type = multipart({"query": query, **extra})
                self.gate.get("/api/v1/query", {"query": "up"}, headers=auth(token))
                base = status_mb(pid, "VmRSS:")
                sent = len(self.up.requests())
                conn = http.client.HTTPConnection("127.0.0.1", self.gate.port, timeout=120)
                started = time.monotonic()
                conn.request("POST", "/api/v1/query", body=body,
                             headers={**auth(token), "Content-Type": content_type})
                answer = conn.getresponse()
                raw = answer.read()
                took = time.monotonic() - started
                conn.close()
                self.assertBadData(answer.status, raw,
                                   "exceeds the upstream's limit of 1044480 bytes")
                self.assertTrue(json.loads(raw)["error"].startswith(
                    "forwarded request target of at least "), raw)
                self.assertEqual(len(self.up.requests()), sent)
                peak = status_mb(pid, "VmHWM:") - base
                print(f"\n  {token}: {len(body) / 1e6:.1f} MB query refused in "
                      f"{took * 1000:.0f} ms, peak {peak:.0f} MB above {base:.0f} MB",
                      file=sys.stderr)
                self.assertLess(peak, 64)

    def test_costly_regular_expressions_are_refused_naming_the_budget(self):
        cases = [
            ("/api/v1/query", {"query": "up{" + costly_matchers("q") + "}"}),
            ("/api/v1/series", {"match[]": [f'up{{a=~"\\\\pL{{400}}s{i}"}}' for i in range(40)]}),
        ]
        for path, params in cases:
            with self.subTest(path=path):
                sent = len(self.up.requests())
                started = time.monotonic()
                status, _, body = self.gate.get(path, params, headers=auth("tok-p1"))
                took = time.monotonic() - started
                self.assertBadData(status, body, "budget of 300000 cost units")
                self.assertEqual(len(self.up.requests()), sent)
                print(f"\n  {path}: 40 costly patterns refused in {took * 1000:.0f} ms",
                      file=sys.stderr)
        # Ordinary patterns, even many of them, go out.
        many = ",".join(f'l{i}=~"v{i}|w.*"' for i in range(200))
        status, _, body = self.gate.get("/api/v1/query", {"query": "up{" + many + "}"},
                                        headers=auth("tok-p1"))
        self.assertEqual(status, 200, body)


if __name__ == "__main__":
    unittest.main()
