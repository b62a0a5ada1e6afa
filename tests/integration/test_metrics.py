"""Operations, end to end: GET /metrics, /-/healthy and /-/ready of build/scopegate
in front of an identity stand-in (backend over HTTP, Keystone over HTTPS) and a
stand-in Prometheus, and the orderly end of the process on SIGTERM and SIGINT."""

import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import (REPO, SLOW_MARKER, Delay, Environment, Identity, IdentityStandin, Prometheus,
                     Refuse, Scopegate, UpstreamStandin, auth_headers as auth, free_port, make_ca,
                     request, wait_until)

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
QUERY = "/api/v1/query"


def long_token(name):
    """A Keystone-path token: more than 100 bytes."""
    return name + "-" + "k" * (110 - len(name))


# Every token and project ID is distinctive, so that a label value holding one
# of them is found by a plain substring search.
KS_TOKEN = long_token("secret-ks-token")
TOKENS = {
    "secret-tok-alpha": Identity("proj-alpha-7f3a"),
    "secret-tok-beta": Identity("proj-beta-91c2"),
    "secret-tok-slow": Identity("proj-slow-55d0"),
    "secret-tok-refused": Identity("proj-refused-0b1e"),
    "secret-tok-drain": Identity("proj-drain-c4d4"),
    "secret-tok-crowd": Identity("proj-crowd-2a61"),
    KS_TOKEN: Identity("proj-keystone-e8e8"),
}
SECRETS = list(TOKENS) + [i.project_id for i in TOKENS.values()]

_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
_LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse_exposition(text):
    """{(sample name, ((label, value), ...)): value} of an exposition text."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = _SAMPLE.match(line)
        if not m:
            raise AssertionError(f"not a sample line: {line!r}")
        labels = tuple(_LABEL.findall(m.group(2) or ""))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples


class Scrape:
    """One GET /metrics, parsed; value() sums the samples of a name whose labels
    include the given ones."""

    def __init__(self, gate):
        status, headers, body = gate.get("/metrics")
        assert status == 200, status
        self.content_type = headers["Content-Type"]
        self.text = body.decode()
        self.samples = parse_exposition(self.text)

    def value(self, name, **labels):
        want = set(labels.items())
        found = [v for (n, ls), v in self.samples.items() if n == name and want <= set(ls)]
        return sum(found) if found else None

    def names(self):
        return {n for n, _ in self.samples}

    def label_values(self):
        return {v for _, ls in self.samples for _, v in ls}


def delta(before, after, name, **labels):
    return (after.value(name, **labels) or 0) - (before.value(name, **labels) or 0)


class MetricsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.env = env = Environment()
        cls.addClassCleanup(env.close)
        ca, cert, key = make_ca(env.path("tls"))
        cls.ids = env.add(IdentityStandin(TOKENS, cert=cert, key=key)).start()
        cls.ids.behave("secret-tok-refused", Refuse(403))
        cls.ids.behave("secret-tok-slow", Delay(1.5))
        cls.ids.behave("secret-tok-crowd", Delay(1.0))
        cls.upstream = env.add(UpstreamStandin(slow_seconds=8)).start()
        common = dict(backend_auth_url=cls.ids.backend_url(),
                      keystone_address=cls.ids.keystone_address(), ca_file=ca)
        cls.gate = env.add(Scopegate(env.dir, prometheus_address=cls.upstream.address,
                                     **common)).start()
        cls.gate_down = env.add(Scopegate(
            env.dir, prometheus_address=f"127.0.0.1:{free_port()}", name="scopegate-down",
            **common)).start()
        cls.gate_small = env.add(Scopegate(
            env.dir, prometheus_address=cls.upstream.address, name="scopegate-small",
            extra_args=["--cache-max-size=1"], **common)).start()
        closed = f"127.0.0.1:{free_port()}"
        cls.gate_no_ids = env.add(Scopegate(
            env.dir, prometheus_address=cls.upstream.address, name="scopegate-no-ids",
            backend_auth_url=f"http://{closed}/whoami", keystone_address=closed)).start()

    def query(self, gate, token, expr="up"):
        return gate.get(QUERY, {"query": expr}, headers=auth(token))

    def test_exposition_is_valid_for_promtool(self):
        self.query(self.gate, "secret-tok-alpha")
        self.gate.get("/no/such/path")
        status, headers, body = self.gate.get("/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], CONTENT_TYPE)
        check = subprocess.run(["promtool", "check", "metrics"], input=body,
                               capture_output=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        # Unauthenticated, and only GET.
        self.assertEqual(request(self.gate.port, "POST", "/metrics")[0], 405)

    def test_every_announced_figure_is_there(self):
        names = Scrape(self.gate).names()
        for name in ["scopegate_build_info", "process_cpu_seconds_total",
                     "process_resident_memory_bytes", "process_open_fds",
                     "process_start_time_seconds", "scopegate_http_requests_in_flight",
                     "scopegate_query_upstream_duration_seconds_count",
                     "scopegate_query_upstream_first_byte_seconds_count",
                     "scopegate_query_upstream_failures_total", "scopegate_validations_total",
                     "scopegate_validation_duration_seconds_bucket",
                     "scopegate_validations_in_flight", "scopegate_validation_cache_hits_total",
                     "scopegate_validation_cache_misses_total",
                     "scopegate_validation_cache_entries",
                     "scopegate_validation_cache_lookup_seconds_bucket"]:
            self.assertIn(name, names)
        s = Scrape(self.gate)
        self.assertEqual(s.value("scopegate_build_info"), 1)
        self.assertTrue(any(n == "scopegate_build_info" and dict(ls).get("version")
                            for n, ls in s.samples))

    def test_counters_follow_requests_validations_and_the_cache(self):
        before = Scrape(self.gate)
        # A new caller: one validation (backend, ok), a miss, then two hits.
        for _ in range(3):
            self.assertEqual(self.query(self.gate, "secret-tok-beta")[0], 200)
        # A Keystone caller, and a refused one (twice: refusals are not cached).
        self.assertEqual(self.query(self.gate, KS_TOKEN)[0], 200)
        for _ in range(2):
            self.assertEqual(self.query(self.gate, "secret-tok-refused")[0], 401)
        self.assertEqual(self.gate.get(QUERY, {"query": "up"})[0], 401)  # no token at all
        # The router's own answers, and another upstream route.
        self.assertEqual(self.gate.get("/no/such/path")[0], 404)
        self.assertEqual(request(self.gate.port, "DELETE", QUERY)[0], 405)
        self.assertEqual(self.gate.get("/api/v1/labels", headers=auth("secret-tok-beta"))[0], 200)
        # The server counts a request once its answer is written, which may be a moment
        # after the caller has read it: wait for the last one before comparing.
        deadline = time.monotonic() + 5
        after = Scrape(self.gate)
        while (delta(before, after, "scopegate_http_requests_total", route="/api/v1/labels",
                     code="200") < 1 and time.monotonic() < deadline):
            time.sleep(0.02)
            after = Scrape(self.gate)

        cases = [
            (("scopegate_http_requests_total",), dict(route=QUERY, code="200"), 4),
            (("scopegate_http_requests_total",), dict(route=QUERY, code="401"), 3),
            (("scopegate_validations_total",), dict(path="backend", outcome="ok"), 1),
            (("scopegate_validations_total",), dict(path="backend", outcome="refused"), 2),
            (("scopegate_validations_total",), dict(path="keystone", outcome="ok"), 1),
            (("scopegate_validations_total",), dict(path="backend", outcome="failed"), 0),
            (("scopegate_validation_duration_seconds_count",), dict(path="backend"), 3),
            (("scopegate_validation_duration_seconds_count",), dict(path="keystone"), 1),
            (("scopegate_validation_cache_misses_total",), {}, 4),
            (("scopegate_validation_cache_hits_total",), {}, 3),
            (("scopegate_validation_cache_lookup_seconds_count",), {}, 7),
            (("scopegate_query_upstream_duration_seconds_count",), {}, 5),
            (("scopegate_http_request_duration_seconds_count",), dict(route=QUERY), 7),
            (("scopegate_http_requests_total",), dict(route="unrouted", code="404"), 1),
            (("scopegate_http_requests_total",), dict(route="unrouted", code="405"), 1),
            (("scopegate_http_requests_total",), dict(route="/api/v1/labels", code="200"), 1),
            (("scopegate_query_upstream_first_byte_seconds_count",), {}, 5),
        ]
        for (name,), labels, want in cases:
            with self.subTest(name=name, labels=labels):
                self.assertEqual(delta(before, after, name, **labels), want)
        self.assertGreaterEqual(after.value("scopegate_validation_cache_entries"), 2)
        # The scrape before this one is counted by now.
        self.assertGreaterEqual(
            delta(before, after, "scopegate_http_requests_total", route="/metrics", code="200"),
            1)

    def test_failures_are_counted_by_kind(self):
        # Prometheus unreachable: a connect failure.
        before = Scrape(self.gate_down)
        self.assertEqual(self.query(self.gate_down, "secret-tok-alpha")[0], 500)
        # A request is counted once its answer is written: the caller may scrape first.
        wait_until(lambda: delta(before, Scrape(self.gate_down), "scopegate_http_requests_total",
                                 route=QUERY, code="500"), 10, what="the request to be counted")
        after = Scrape(self.gate_down)
        self.assertEqual(delta(before, after, "scopegate_query_upstream_failures_total",
                               kind="connect"), 1)
        self.assertEqual(delta(before, after, "scopegate_http_requests_total", route=QUERY,
                               code="500"), 1)

        # The identity service unreachable: a failed validation, on each path.
        before = Scrape(self.gate_no_ids)
        self.assertEqual(self.query(self.gate_no_ids, "secret-tok-alpha")[0], 500)
        self.assertEqual(self.query(self.gate_no_ids, KS_TOKEN)[0], 500)
        after = Scrape(self.gate_no_ids)
        for path in ("backend", "keystone"):
            self.assertEqual(delta(before, after, "scopegate_validations_total", path=path,
                                   outcome="failed"), 1, path)

        # The caller leaving while Prometheus computes: cancelled.
        self.query(self.gate, "secret-tok-alpha")  # validated and cached first
        before = Scrape(self.gate)
        sent = len(self.upstream.requests())
        with socket.create_connection(("127.0.0.1", self.gate.port), timeout=10) as sock:
            sock.sendall(f"GET {QUERY}?query={SLOW_MARKER} HTTP/1.1\r\nHost: x\r\n"
                         "X-Auth-Token: secret-tok-alpha\r\n\r\n".encode())
            wait_until(lambda: len(self.upstream.requests()) > sent, 10,
                       what="the forwarded query")
        wait_until(lambda: delta(before, Scrape(self.gate),
                                 "scopegate_query_upstream_failures_total", kind="cancelled"),
                   10, what="the cancelled query to be counted")

    def test_coalesced_joins_and_cache_evictions(self):
        # Three callers with the same credentials at once share one validation.
        before = Scrape(self.gate)
        crowd = [threading.Thread(target=self.query, args=(self.gate, "secret-tok-crowd"))
                 for _ in range(3)]
        for t in crowd:
            t.start()
        for t in crowd:
            t.join(10)
        after = Scrape(self.gate)
        self.assertEqual(delta(before, after, "scopegate_validation_coalesced_total"), 2)
        self.assertEqual(delta(before, after, "scopegate_validations_total", path="backend",
                               outcome="ok"), 1)

        # A cache of one entry evicts as soon as a second identity arrives.
        before = Scrape(self.gate_small)
        for token in ("secret-tok-alpha", "secret-tok-beta"):
            self.assertEqual(self.query(self.gate_small, token)[0], 200)
        after = Scrape(self.gate_small)
        self.assertGreaterEqual(delta(before, after, "scopegate_validation_cache_evictions_total"),
                                1)
        self.assertLessEqual(after.value("scopegate_validation_cache_entries"), 1)

    def test_in_flight_gauges_while_a_validation_waits(self):
        before = Scrape(self.gate)
        self.assertEqual(before.value("scopegate_validations_in_flight"), 0)
        t = threading.Thread(target=self.query, args=(self.gate, "secret-tok-slow"))
        t.start()
        try:
            during = wait_until(
                lambda: (lambda s: s if s.value("scopegate_validations_in_flight") == 1
                         else None)(Scrape(self.gate)), 5, what="a validation in flight")
            # The query waiting for it, and the scrape itself, are in flight.
            self.assertGreaterEqual(during.value("scopegate_http_requests_in_flight"), 1)
        finally:
            t.join(10)
        after = Scrape(self.gate)
        self.assertEqual(after.value("scopegate_validations_in_flight"), 0)
        self.assertGreaterEqual(
            delta(before, after, "scopegate_validation_duration_seconds_bucket", path="backend",
                  le="+Inf")
            - delta(before, after, "scopegate_validation_duration_seconds_bucket",
                    path="backend", le="1"), 1)  # the 1.5 s wait lies above the 1 s bucket

    def test_no_label_value_names_a_project_a_token_or_a_path_sent(self):
        for token in TOKENS:
            self.query(self.gate, token, expr="sum(rate(x[5m]))")
        for path in ["/secret-tok-alpha", "/api/v1/query/proj-alpha-7f3a",
                     "/metrics/secret-tok-beta", "/api/v1/label/proj-alpha-7f3a/values"]:
            self.gate.get(path, headers=auth("secret-tok-alpha"))
        scrape = Scrape(self.gate)
        for value in scrape.label_values():
            for secret in SECRETS + ["rate(x", "/no/such/path"]:
                self.assertNotIn(secret, value)
        routes = {dict(ls).get("route") for n, ls in scrape.samples
                  if n == "scopegate_http_requests_total"}
        known = {QUERY, "/api/v1/query_range", "/api/v1/series", "/api/v1/labels",
                 "/api/v1/query_exemplars", "/api/v1/metadata", "/api/v1/status/buildinfo",
                 "/metrics", "/-/healthy", "/-/ready", "unrouted", "refused"}
        for route in routes:
            # The label-values route's pattern may name its segment; no value it was
            # given may show (checked above).
            self.assertTrue(route in known or route.startswith("/api/v1/label/"), route)

    def test_health_and_readiness_answer_while_serving(self):
        for method in ("GET", "HEAD"):
            for path, text in (("/-/healthy", b"Scopegate is Healthy.\n"),
                               ("/-/ready", b"Scopegate is Ready.\n")):
                with self.subTest(method=method, path=path):
                    status, _, body = request(self.gate.port, method, path)
                    self.assertEqual(status, 200)
                    self.assertEqual(body, text if method == "GET" else b"")


class DeployTest(unittest.TestCase):
    """A real Prometheus scrapes the service and evaluates the rules of deploy/;
    what the rules and the dashboard ask of the service is what it publishes."""

    RULES = os.path.join(REPO, "deploy", "scopegate-rules.yml")
    DASHBOARD = os.path.join(REPO, "deploy", "grafana-dashboard.json")

    @classmethod
    def setUpClass(cls):
        cls.env = env = Environment()
        cls.addClassCleanup(env.close)
        ups = env.add(UpstreamStandin()).start()
        port = free_port()
        cls.prom = env.add(Prometheus(env.path("prom"), scrape_targets=[f"127.0.0.1:{port}"],
                                      scrape_interval="1s", rule_files=[cls.RULES])).start()
        cls.gate = env.add(Scopegate(env.dir, prometheus_address=ups.address, port=port)).start()

    def prom_query(self, expr):
        status, _, body = self.prom.get("/api/v1/query", {"query": expr})
        self.assertEqual(status, 200, body)
        return json.loads(body)["data"]["result"]

    def test_prometheus_scrapes_the_service(self):
        wait_until(lambda: self.prom_query('up{job="scopegate"} == 1'), 20,
                   what="a successful scrape of the service")
        wait_until(lambda: self.prom_query('scopegate_build_info{job="scopegate"}'), 10,
                   what="scopegate_build_info in Prometheus")

    def test_rules_load_and_evaluate_without_errors(self):
        def evaluated():
            status, _, body = self.prom.get("/api/v1/rules")
            groups = json.loads(body)["data"]["groups"]
            rules = [r for g in groups for r in g["rules"]]
            if not rules or any(r.get("lastEvaluation", "").startswith("0001") for r in rules):
                return None
            return rules

        rules = wait_until(evaluated, 20, what="every rule evaluated once")
        self.assertEqual(len(rules), 13)
        for r in rules:
            self.assertEqual(r["health"], "ok", r)

    def test_rules_pass_promtool(self):
        check = subprocess.run(["promtool", "check", "rules", self.RULES], capture_output=True,
                               timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_dashboard_queries_are_accepted_by_prometheus(self):
        with open(self.DASHBOARD) as fh:
            dashboard = json.load(fh)
        exprs = [t["expr"] for p in dashboard["panels"] for t in p.get("targets", [])]
        self.assertGreater(len(exprs), 10)
        for expr in exprs:
            text = (expr.replace("$__rate_interval", "5m").replace("$job", "scopegate")
                    .replace("$instance", ".*"))
            with self.subTest(expr=expr):
                self.prom_query(text)

    def test_every_metric_named_in_deploy_exists(self):
        names = Scrape(self.gate).names()
        used = set()
        for path in (self.RULES, self.DASHBOARD):
            with open(path) as fh:
                used |= set(re.findall(r"\b((?:scopegate|process)_[a-z_]+)", fh.read()))
        self.assertTrue(used)
        # Families that only appear once something happened (a route served, a request
        # refused for its project's full queue).
        sparse = {"scopegate_http_requests_total", "scopegate_http_request_duration_seconds",
                  "scopegate_upstream_refusals_total"}
        for name in sorted(used):
            family = re.sub(r"_(bucket|sum|count)$", "", name)
            with self.subTest(name=name):
                self.assertTrue(name in names or family in sparse, name)


class ShutdownTest(unittest.TestCase):
    """SIGTERM and SIGINT: requests in flight finish, then the process exits 0."""

    @classmethod
    def setUpClass(cls):
        cls.env = env = Environment()
        cls.addClassCleanup(env.close)
        cls.ids = env.add(IdentityStandin(TOKENS)).start()
        cls.upstream = env.add(UpstreamStandin(slow_seconds=3)).start()

    def start_gate(self, name):
        gate = self.env.add(Scopegate(self.env.dir, prometheus_address=self.upstream.address,
                                      backend_auth_url=self.ids.backend_url(), name=name))
        return gate.start()

    def start_slow_query(self, gate):
        """Starts a query the stand-in answers after 3 s; returns (thread, answer
        list) once the stand-in holds it."""
        self.assertEqual(gate.get(QUERY, {"query": "up"},
                                  headers=auth("secret-tok-drain"))[0], 200)  # cached
        sent = len(self.upstream.requests())
        answer = []

        def run():
            try:
                answer.append(gate.get(QUERY, {"query": SLOW_MARKER},
                                       headers=auth("secret-tok-drain"), timeout=20))
            except OSError as e:
                answer.append(e)

        t = threading.Thread(target=run)
        t.start()
        wait_until(lambda: len(self.upstream.requests()) > sent, 10, what="the slow query")
        return t, answer

    def test_idle_process_exits_zero_on_either_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                gate = self.start_gate(f"scopegate-idle-{sig.name}")
                gate.proc.send_signal(sig)
                self.assertEqual(gate.proc.wait(timeout=5), 0)

    def test_sigterm_lets_a_slow_query_finish_then_exits_zero(self):
        gate = self.start_gate("scopegate-drain")
        t, answer = self.start_slow_query(gate)
        signalled = time.monotonic()
        gate.proc.send_signal(signal.SIGTERM)
        # Draining: not ready (or no longer accepting at all), still alive.
        def not_ready():
            try:
                return request(gate.port, "GET", "/-/ready", timeout=2)[0] == 503
            except OSError:
                return True  # no longer accepting at all
        wait_until(not_ready, 2, what="/-/ready to answer 503")
        self.assertIsNone(gate.proc.poll())
        t.join(15)
        self.assertEqual(len(answer), 1)
        self.assertNotIsInstance(answer[0], Exception, answer)
        status, _, body = answer[0]
        self.assertEqual(status, 200)
        self.assertIn(SLOW_MARKER, json.loads(body)["data"]["query"])
        self.assertEqual(gate.proc.wait(timeout=10), 0)
        self.assertGreater(time.monotonic() - signalled, 2)  # it did wait for the query

    def test_second_signal_ends_the_drain_at_once(self):
        gate = self.start_gate("scopegate-impatient")
        t, answer = self.start_slow_query(gate)
        gate.proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        self.assertIsNone(gate.proc.poll())
        ended = time.monotonic()
        gate.proc.send_signal(signal.SIGTERM)
        rc = gate.proc.wait(timeout=5)
        self.assertLess(time.monotonic() - ended, 2)
        self.assertEqual(rc, -signal.SIGTERM)
        t.join(10)
        self.assertIsInstance(answer[0], Exception)  # the query was cut off


if __name__ == "__main__":
    unittest.main()
