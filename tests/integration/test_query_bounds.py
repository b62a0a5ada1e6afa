"""What one query may cost the service, end to end: build/scopegate in front of a
recording stand-in upstream. A query whose printed text could never be forwarded,
a query whose tree would take many times its size, and regular expressions over a
request's budget, are refused with 400 bad_data by the parse, before anything is
printed or sent; the memory the refusal takes stays small (peak resident memory from
/proc/<pid>/status), and goes back afterwards on every serving thread. The times are
printed for the record, not asserted (the machine is shared)."""

import http.client
import json
import os
import sys
import threading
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


def reset_peak(pid):
    """Starts VmHWM over from the present VmRSS."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def chained(count, operand, op):
    """count operands joined by op, in parenthesised chains of at most 300 (the
    nesting limit is 1000)."""
    items = [operand] * count
    while len(items) > 300:
        items = ["(" + op.join(items[i:i + 300]) + ")" for i in range(0, len(items), 300)]
    return op.join(items)


def serving_cpu_sets():
    """Two cores, and every core this process may use: the service runs a serving
    thread per core it may run on, and each thread keeps its own memory."""
    cpus = sorted(os.sched_getaffinity(0))
    return [cpus[:2]] + ([cpus] if len(cpus) > 2 else [])


def settled_mb(pid, base, margin, seconds=5):
    """VmRSS once it is back within margin of base, or after `seconds`."""
    deadline = time.monotonic() + seconds
    while status_mb(pid, "VmRSS:") - base >= margin and time.monotonic() < deadline:
        time.sleep(0.1)
    return status_mb(pid, "VmRSS:")


def in_parallel(count, call):
    """call() on count threads at once; their results."""
    results = [None] * count

    def run(i):
        results[i] = call()
    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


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

    def start_pinned(self, cpus):
        gate = Scopegate(self.env.dir, prometheus_address=self.up.address,
                         backend_auth_url=self.ids.backend_url(), log_level="error",
                         name=f"scopegate-{len(cpus)}")
        gate.args = ["taskset", "-c", ",".join(map(str, cpus))] + gate.args
        self.env.add(gate).start()
        self.addCleanup(gate.stop)
        return gate

    def post_query(self, gate, token, fields):
        body, content_type = multipart(fields)
        conn = http.client.HTTPConnection("127.0.0.1", gate.port, timeout=120)
        conn.request("POST", "/api/v1/query", body=body,
                     headers={**auth(token), "Content-Type": content_type})
        answer = conn.getresponse()
        raw = answer.read()
        conn.close()
        return answer.status, raw, len(body)

    def test_dense_queries_are_refused_within_bounded_memory(self):
        # 400 kB whose printed text would fit the forwarded target, but whose tree
        # would take 20 to 70 MB: one per serving thread at once, on two threads and
        # on every core. Each is refused by the tree's limit (6 bytes per byte of
        # text); no request peaks past 16 times its size, and the memory goes back.
        cases = [
            ("admin selectors", "tok-admin", chained(200_000, "a", "+"), {"all_projects": "true"}),
            ("admin numbers", "tok-admin", chained(200_000, "1", "+"), {"all_projects": "true"}),
            ("tenant matchers", "tok-p1", "a{" + ",".join(['b=""'] * 80_000) + "}", {}),
            ("tenant grouping", "tok-p1", "sum by (" + ",".join(["a"] * 200_000) + ") (x)", {}),
        ]
        for cpus in serving_cpu_sets():
            gate = self.start_pinned(cpus)
            pid = gate.proc.pid
            for name, token, query, extra in cases:
                with self.subTest(threads=len(cpus), case=name):
                    gate.get("/api/v1/query", {"query": "up"}, headers=auth(token))
                    reset_peak(pid)
                    base = status_mb(pid, "VmRSS:")
                    sent = len(self.up.requests())
                    answers = in_parallel(len(cpus), lambda: self.post_query(
                        gate, token, {"query": query, **extra}))
                    size = answers[0][2]
                    for status, raw, _ in answers:
                        self.assertBadData(status, raw, " bytes, over its limit of "
                                           f"{len(query) * 6} bytes")
                    self.assertEqual(len(self.up.requests()), sent)
                    # The high-water mark of the whole process: all the threads'
                    # requests at once, each of its own size.
                    peak = status_mb(pid, "VmHWM:") - base
                    after = settled_mb(pid, base, 32)
                    print(f"\n  {len(cpus)} threads, {name}: {len(cpus)} x {size / 1e3:.0f} kB "
                          f"refused, peak +{peak:.1f} MB above {base:.0f} MB, "
                          f"+{after - base:.1f} MB after", file=sys.stderr)
                    self.assertLess(peak, 16 * size * len(cpus) / MIB)
                    self.assertLess(after - base, 32)

    def test_long_label_names_are_not_kept_per_thread(self):
        # The label route's path is the caller's: a thread keeps no copy of a long one.
        name = "x" * 300_000
        for cpus in serving_cpu_sets():
            with self.subTest(threads=len(cpus)):
                gate = self.start_pinned(cpus)
                pid = gate.proc.pid
                gate.get("/api/v1/query", {"query": "up"}, headers=auth("tok-p1"))
                base = status_mb(pid, "VmRSS:")

                def ask_many():
                    for i in range(17):  # more than a thread would keep of route paths
                        gate.get(f"/api/v1/label/{name}{i}{threading.get_ident()}/values", {},
                                 headers=auth("tok-p1"))
                in_parallel(len(cpus), ask_many)
                after = settled_mb(pid, base, 32)
                print(f"\n  {len(cpus)} threads: {17 * len(cpus)} label names of 300 kB, "
                      f"+{after - base:.1f} MB after", file=sys.stderr)
                self.assertLess(after - base, 32)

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
