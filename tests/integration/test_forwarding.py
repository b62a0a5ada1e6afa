"""Forwarding, end to end: build/scopegate between a caller and a real Prometheus
holding series of projects p1 and p2 (and series of no project), or a stand-in
posing as Prometheus where the exact forwarded request or a slow answer matters.
The confinement cases run in front of Prometheus and of VictoriaMetrics, each
against an oracle of its own engine holding p1's series only."""

import gzip
import json
import socket
import time
import unittest
import urllib.parse

from harness import (SLOW_MARKER, Delay, Environment, Identity, IdentityStandin, Prometheus,
                     Scopegate, UpstreamStandin, VictoriaMetrics, auth_headers as auth,
                     form_post_headers, free_port, parse_log_line, request, sample_end, tally,
                     wait_until, with_params, write_sample_metrics)

TOKENS = {
    "tok-p1": Identity("p1"),
    "tok-p2": Identity("p2"),
    "tok-admin": Identity("p2", admin=True),
    "tok-router": Identity("p1"),
    "tok-leaves": Identity("p1"),
    "tok-late-body": Identity("p2", admin=True),
}


def scoped_url(address, path, **params):
    """The URL the service forwards to: parameters sorted by name, escaped like the service."""
    text = "&".join(f"{urllib.parse.quote_plus(k, safe='-_.~')}="
                    f"{urllib.parse.quote_plus(str(v), safe='-_.~')}"
                    for k, v in sorted(params.items()))
    return f"http://{address}{path}?{text}"


def debug_urls(lines):
    return [parse_log_line(ln).get("msg") for ln in lines
            if ln.startswith("level=debug") and "msg=\"http://" in ln]


class RealPrometheusTest(unittest.TestCase):
    """The service in front of a real Prometheus, with and without a route prefix."""

    @classmethod
    def setUpClass(cls):
        cls.env = env = Environment()
        cls.addClassCleanup(env.close)
        cls.prom = env.add(Prometheus(env.path("prom"))).start()
        cls.prom_prefixed = env.add(
            Prometheus(env.path("prom-prefixed"), route_prefix="/prom")).start()
        cls.ids = env.add(IdentityStandin(TOKENS)).start()
        cls.gate = env.add(Scopegate(
            env.dir, prometheus_address=cls.prom.address,
            backend_auth_url=cls.ids.backend_url())).start()
        cls.gate_prefixed = env.add(Scopegate(
            env.dir, prometheus_address=cls.prom_prefixed.address,
            backend_auth_url=cls.ids.backend_url(), name="scopegate-prefixed")).start()
        cls.t = cls.prom.data_end

    def instant(self, token, expr, gate=None, method="GET", extra=None):
        params = {"query": expr, "time": self.t}
        params.update(extra or {})
        gate = gate or self.gate
        if method == "GET":
            return gate.get("/api/v1/query", params, headers=auth(token))
        return gate.post("/api/v1/query", form=params, headers=auth(token))

    def ok_json(self, answer):
        status, headers, body = answer
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["Content-Type"], "application/json")
        doc = json.loads(body)
        self.assertEqual(doc["status"], "success", doc)
        return doc["data"]

    def projects_of(self, data):
        return sorted(r["metric"].get("project_id", "") for r in data["result"])

    def test_instant_queries_see_only_the_callers_project(self):
        # Every query is answered from the caller's project alone; aggregates and
        # attempts to name another project included. Rates per series: p1 10 and 11,
        # p2 20 and 21 per second.
        cases = [
            ("tok-p1", "up", ["p1", "p1"]),
            ("tok-p2", "up", ["p2", "p2"]),
            ("tok-p1", 'up{project_id="p2"}', []),
            # Scoping only adds: a widened project_id matcher answers p1's own series.
            ("tok-p1", 'up{project_id=~"p.*"}', ["p1", "p1"]),
            ("tok-p1", 'up{project_id=~".*"}', ["p1", "p1"]),
            ("tok-p1", 'up{project_id=~".+"}', ["p1", "p1"]),
            ("tok-p1", 'up{project_id=~"p1|p2"}', ["p1", "p1"]),
            ("tok-p1", 'up{project_id!="p2"}', ["p1", "p1"]),
            ("tok-p1", "build_info", []),
            ("tok-p2", 'rate(requests_total{job="web"}[5m])', ["p2", "p2"]),
        ]
        for method in ("GET", "POST"):
            for token, expr, projects in cases:
                with self.subTest(method=method, token=token, expr=expr):
                    data = self.ok_json(self.instant(token, expr, method=method))
                    self.assertEqual(data["resultType"], "vector")
                    self.assertEqual(self.projects_of(data), projects)
        sums = [("tok-p1", "sum(rate(requests_total[5m]))", 21.0),
                ("tok-p2", "sum(rate(requests_total[5m]))", 41.0),
                ("tok-p1", "count(up)", 2.0),
                ("tok-p1", "count(request_duration_seconds_bucket)", 4.0)]
        for token, expr, want in sums:
            with self.subTest(token=token, expr=expr):
                data = self.ok_json(self.instant(token, expr))
                self.assertEqual(len(data["result"]), 1, data)
                self.assertAlmostEqual(float(data["result"][0]["value"][1]), want, places=6)

    def test_range_query_by_get_and_by_post_with_everything_in_the_body(self):
        params = {"query": "rate(requests_total[5m])", "start": self.t - 3600, "end": self.t,
                  "step": 60}
        by_get = self.ok_json(self.gate.get("/api/v1/query_range", params,
                                            headers=auth("tok-p1")))
        self.assertEqual(by_get["resultType"], "matrix")
        self.assertEqual(self.projects_of(by_get), ["p1", "p1"])
        for series in by_get["result"]:
            self.assertEqual(len(series["values"]), 61)
            rates = {round(float(v), 6) for _, v in series["values"]}
            self.assertEqual(len(rates), 1, rates)
            self.assertIn(rates.pop(), (10.0, 11.0))
        # Grafana sends range queries as POST with every parameter in the body.
        by_post = self.ok_json(self.gate.post("/api/v1/query_range", form=params,
                                              headers=auth("tok-p1")))
        self.assertEqual(by_post, by_get)
        # The body's query wins over the URL's; the URL's other parameters still count.
        mixed = self.ok_json(self.gate.post(
            "/api/v1/query_range", form={"query": params["query"], "start": params["start"]},
            params={"query": "build_info", "end": params["end"], "step": 60},
            headers=auth("tok-p1")))
        self.assertEqual(mixed, by_get)

    def test_admin_decides_all_projects_per_request(self):
        everyone = ["", "", "p1", "p1", "p2", "p2"]
        # The same credentials, alternately with and without all_projects: each
        # request is served as it asks, whatever the cached validation says.
        steps = [({"all_projects": "true"}, everyone), ({}, ["p2", "p2"]),
                 ({"all_projects": "1"}, everyone), ({"all_projects": "no"}, ["p2", "p2"])]
        for extra, projects in steps:
            with self.subTest(extra=extra):
                data = self.ok_json(self.instant("tok-admin", "up", extra=extra))
                self.assertEqual(self.projects_of(data), projects)
        data = self.ok_json(self.instant("tok-admin", "sum(rate(requests_total[5m]))",
                                         extra={"all_projects": "True"}))
        self.assertAlmostEqual(float(data["result"][0]["value"][1]), 62.0, places=6)
        # A tenant asking for all projects keeps its own.
        data = self.ok_json(self.instant("tok-p1", "up", extra={"all_projects": "true"}))
        self.assertEqual(self.projects_of(data), ["p1", "p1"])
        # An administrator's picked project is honoured.
        data = self.ok_json(self.instant("tok-admin", 'up{project_id="p1"}',
                                         extra={"all_projects": "true"}))
        self.assertEqual(self.projects_of(data), ["p1", "p1"])

    def test_prometheus_refusals_are_relayed_with_their_status(self):
        cases = [
            # a range query without step
            ("tok-p1", "/api/v1/query_range", {"query": "up", "start": self.t - 600,
                                               "end": self.t},
             {"query": 'up{project_id="p1"}', "start": self.t - 600, "end": self.t}),
            # a range query of too many points, from an administrator for all projects
            ("tok-admin", "/api/v1/query_range", {"query": 'up{project_id="p2"}',
                                                  "start": self.t - 86400, "end": self.t,
                                                  "step": 1, "all_projects": "true"},
             {"query": 'up{project_id="p2"}', "start": self.t - 86400, "end": self.t,
              "step": 1}),
        ]
        for token, path, params, direct in cases:
            with self.subTest(path=path, params=params):
                status, headers, body = self.gate.get(path, params, headers=auth(token))
                want_status, _, want_body = self.prom.get(path, direct)
                self.assertEqual(want_status, 400)
                self.assertEqual(status, want_status)
                self.assertEqual(headers["Content-Type"], "application/json")
                doc = json.loads(body)
                self.assertEqual(doc["status"], "error")
                self.assertEqual(doc, json.loads(want_body))

    def test_debug_line_names_the_forwarded_url(self):
        self.ok_json(self.instant("tok-p1", "up"))
        mark = self.gate.mark()
        self.ok_json(self.instant("tok-p1", "up", extra={"all_projects": "true"}))
        self.assertEqual(debug_urls(self.gate.lines_since(mark)), [
            scoped_url(self.prom.address, "/api/v1/query", query='up{project_id="p1"}',
                       time=self.t)])

    def test_prometheus_address_with_a_path(self):
        mark = self.gate_prefixed.mark()
        data = self.ok_json(self.instant("tok-p2", "up", gate=self.gate_prefixed))
        self.assertEqual(self.projects_of(data), ["p2", "p2"])
        urls = debug_urls(self.gate_prefixed.lines_since(mark))
        self.assertEqual(urls, [scoped_url(self.prom_prefixed.address, "/api/v1/query",
                                           query='up{project_id="p2"}', time=self.t)])
        self.assertTrue(urls[0].startswith(f"http://127.0.0.1:{self.prom_prefixed.port}/prom/"))


# Parameters some engine reads beside the documented ones (VictoriaMetrics: match,
# trace, extra_label, extra_filters[], nocache), and an unknown one.
FOREIGN_PARAMS = {"match": '{__name__=~".+"}', "trace": "1", "extra_label": "project_id=p2",
                  "extra_filters[]": '{project_id="p2"}', "nocache": "1", "x_unknown": "1"}

# Expressions in MetricsQL's own syntax (VictoriaMetrics answers them): not PromQL.
METRICSQL = ["WITH (x = up) x", "rate(requests_total)", "sum(up) by (job) limit 1", "up[5i]",
             "sum(rate(requests_total[5m])) keep_metric_names", "up default 0"]


class QueryOracleCases:
    """Query cases that hold whatever engine the service is in front of: a p1
    caller gets through the service what p1's own store (the oracle) answers to the
    same request. A class mixing them in names its `engine` and `store_class`;
    setUpClass starts `store` (every project), `oracle` (p1's series only) and
    `gate` in front of `store`, and sets `t` (the newest sample time)."""

    @classmethod
    def setUpClass(cls):
        cls.env = env = Environment()
        cls.addClassCleanup(env.close)
        end = sample_end()
        full = write_sample_metrics(env.path("all.om"), end)
        only_p1 = write_sample_metrics(env.path("p1.om"), end, only_project="p1")
        cls.store = env.add(cls.store_class(env.path("store"), data=full)).start()
        cls.oracle = env.add(cls.store_class(env.path("oracle-p1"), data=only_p1)).start()
        cls.ids = env.add(IdentityStandin(TOKENS)).start()
        cls.gate = env.add(Scopegate(env.dir, prometheus_address=cls.store.address,
                                     backend_auth_url=cls.ids.backend_url())).start()
        cls.t = end

    def answer(self, status_headers_body):
        status, headers, body = status_headers_body
        try:
            doc = json.loads(body)
        except ValueError:
            doc = body
        if isinstance(doc, dict) and doc.get("status") == "error":
            # An error's text quotes the expression the engine was sent, which is the
            # scoped one: the kind of error is what must be the same.
            return status, dict(doc, error=None)
        if isinstance(doc, dict) and isinstance(doc.get("data"), dict):
            result = doc["data"].get("result")
            if isinstance(result, list):
                result = sorted(result, key=lambda r: json.dumps(r, sort_keys=True))
                doc = dict(doc, data=dict(doc["data"], result=result))
        return status, doc

    def assertSameAnswer(self, got, want):
        got, want = self.answer(got), self.answer(want)
        tally(type(self), got == want)
        self.assertEqual(got, want)
        return got[1]

    def via_gate(self, path, params, method="GET", token="tok-p1"):
        if method == "GET":
            return self.gate.get(path, params, headers=auth(token))
        return self.gate.post(path, form=params, headers=auth(token))

    def direct(self, server, path, params, method="GET"):
        if method == "GET":
            return request(server.port, "GET", with_params(path, params))
        return request(server.port, "POST", path, headers=form_post_headers(),
                       body=urllib.parse.urlencode(params, doseq=True))

    def test_queries_answer_what_the_oracle_answers(self):
        t = self.t
        exprs = [
            "up", "build_info", "rate(requests_total[5m])", "sum(rate(requests_total[5m]))",
            "count(up)", "sum by (job) (up)", 'up{project_id="p2"}', 'up{job="web"}',
            "histogram_quantile(0.9, sum by (le) (rate(request_duration_seconds_bucket[10m])))",
            'count by (project_id) ({__name__=~".+"})', "topk(1, requests_total)",
            'label_replace(up, "p", "$1", "project_id", "(.*)")', "absent(up)",
            "up offset 5m", "requests_total @ end()", "vector(1) + on() group_left up",
            # One label-less series on a side: VictoriaMetrics treats it as a scalar
            # unless ignoring() is written; the service must keep what was written.
            "sum by (job) (up) ^ ignoring() sum by (job) (vector(100))",
            "sum(up) * on() sum(requests_total)",
            # A dashboard's project variable: "All" (.*, .+), a pick, an exclusion.
            'up{project_id=~".*"}', 'up{project_id=~".+"}', 'up{project_id=~"p1|p2"}',
            'up{project_id!="p2"}',
            'sum by (project_id) (rate(requests_total{project_id=~"(p1|p2)"}[5m]))',
        ]
        for expr in exprs:
            for method in ("GET", "POST"):
                with self.subTest(expr=expr, method=method):
                    params = {"query": expr, "time": t}
                    self.assertSameAnswer(self.via_gate("/api/v1/query", params, method),
                                          self.direct(self.oracle, "/api/v1/query", params,
                                                      method))
            with self.subTest(expr=expr, route="query_range"):
                params = {"query": expr, "start": t - 1800, "end": t, "step": 120}
                self.assertSameAnswer(self.via_gate("/api/v1/query_range", params),
                                      self.direct(self.oracle, "/api/v1/query_range", params))

    def test_parameters_other_engines_read_change_nothing(self):
        t = self.t
        cases = [("/api/v1/query", {"query": "up", "time": t}),
                 ("/api/v1/query", {"query": "sum(rate(requests_total[5m]))", "time": t,
                                    "timeout": "20s"}),
                 ("/api/v1/query_range", {"query": "count(up)", "start": t - 600, "end": t,
                                          "step": 60})]
        for path, params in cases:
            for method in ("GET", "POST"):
                with self.subTest(path=path, params=params, method=method):
                    self.assertSameAnswer(
                        self.via_gate(path, {**params, **FOREIGN_PARAMS}, method),
                        self.direct(self.oracle, path, params, method))

    def test_administrators_picked_project_is_honoured(self):
        # With all_projects the selectors stay as written: the store's own answer.
        for expr in ('up{project_id="p2"}', 'sum(rate(requests_total{project_id="p2"}[5m]))',
                     'up{project_id=~"p1|p2"}'):
            with self.subTest(expr=expr):
                params = {"query": expr, "time": self.t}
                doc = self.assertSameAnswer(
                    self.via_gate("/api/v1/query", {**params, "all_projects": "true"},
                                  token="tok-admin"),
                    self.direct(self.store, "/api/v1/query", params))
                self.assertTrue(doc["data"]["result"], doc)

    def test_metricsql_syntax_is_refused(self):
        for expr in METRICSQL:
            with self.subTest(expr=expr):
                status, _, body = self.via_gate("/api/v1/query", {"query": expr, "time": self.t})
                doc = json.loads(body)
                self.assertEqual((status, doc["status"], doc["errorType"]),
                                 (400, "error", "bad_data"))
                self.assertTrue(doc["error"].startswith('invalid parameter "query": '), doc)


class PrometheusOracleTest(QueryOracleCases, unittest.TestCase):
    """The query oracle cases in front of Prometheus."""
    engine = "prometheus"
    store_class = Prometheus


class VictoriaMetricsOracleTest(QueryOracleCases, unittest.TestCase):
    """The query oracle cases in front of VictoriaMetrics, p1's own VictoriaMetrics
    the oracle."""
    engine = "victoria-metrics"
    store_class = VictoriaMetrics

    def test_metricsql_refused_is_what_the_engine_would_answer(self):
        # The refused expressions mean something to VictoriaMetrics itself.
        for expr in ("WITH (x = up) x", "rate(requests_total)", "up[5i]"):
            with self.subTest(expr=expr):
                status, _, body = self.direct(self.store, "/api/v1/query",
                                              {"query": expr, "time": self.t})
                self.assertEqual((status, json.loads(body)["status"]), (200, "success"))

    def test_the_dropped_parameters_would_reveal_other_projects(self):
        # trace=1 straight to VictoriaMetrics reports the series each filter matched,
        # other projects' included; extra_label narrows to another project.
        status, _, body = self.direct(self.store, "/api/v1/query",
                                      {"query": 'up{project_id="p1"}', "time": self.t,
                                       "trace": "1"})
        self.assertIn("trace", json.loads(body))
        _, _, body = self.direct(self.store, "/api/v1/query",
                                 {"query": "up", "time": self.t, "extra_label": "project_id=p2"})
        self.assertEqual({r["metric"]["project_id"] for r in json.loads(body)["data"]["result"]},
                         {"p2"})
        # Through the service neither has any effect.
        status, _, body = self.via_gate("/api/v1/query", {"query": "up", "time": self.t,
                                                          "trace": "1",
                                                          "extra_label": "project_id=p2"})
        doc = json.loads(body)
        self.assertNotIn("trace", doc)
        self.assertEqual({r["metric"]["project_id"] for r in doc["data"]["result"]}, {"p1"})


class StandinUpstreamTest(unittest.TestCase):
    """The service in front of a stand-in that records what it is sent, and in
    front of an address where nothing listens."""

    @classmethod
    def setUpClass(cls):
        cls.env = env = Environment()
        cls.addClassCleanup(env.close)
        cls.ids = env.add(IdentityStandin(TOKENS)).start()
        cls.upstream = env.add(UpstreamStandin(slow_seconds=8)).start()
        cls.gate = env.add(Scopegate(
            env.dir, prometheus_address=cls.upstream.address,
            backend_auth_url=cls.ids.backend_url())).start()
        cls.gate_down = env.add(Scopegate(
            env.dir, prometheus_address=f"127.0.0.1:{free_port()}",
            backend_auth_url=cls.ids.backend_url(), name="scopegate-down")).start()

    def setUp(self):
        self.upstream.answer()

    def last_forwarded(self, before):
        got = self.upstream.requests()
        self.assertEqual(len(got), before + 1, "exactly one request forwarded")
        return got[-1]

    def test_forwarded_request_is_the_merged_form_in_the_url(self):
        before = len(self.upstream.requests())
        status, _, _ = self.gate.post(
            "/api/v1/query_range?step=60&query=build_info&b=2&all_projects=true",
            form={"query": "sum by (job) (up)", "start": "1", "end": "2", "timeout": "30s",
                  "b": "1", "note": "a b/c", "all_projects": "1"},
            headers=auth("tok-p1", cookie="session=abc; other=1"))
        self.assertEqual(status, 200)
        fwd = self.last_forwarded(before)
        self.assertEqual(fwd.method, "POST")
        self.assertEqual(fwd.path, "/api/v1/query_range")
        # Names the route does not document (b, note) are dropped.
        self.assertEqual(
            fwd.query_text,
            "end=2&query=sum+by%28job%29+%28up%7Bproject_id%3D%22p1%22%7D%29"
            "&start=1&step=60&timeout=30s")
        self.assertEqual(fwd.body, b"")
        self.assertEqual(fwd.headers.get("Content-Length"), "0")
        for name in ("X-Auth-Token", "Cookie", "Content-Type", "X-Session-Id"):
            self.assertIsNone(fwd.headers.get(name), name)

    def test_body_sent_after_the_header_gives_the_form_to_fresh_and_cached_credentials(self):
        # The header alone does not settle the form: the first request waits for the
        # validation, the second is vouched for by the cache, and both must still wait
        # for the body and take the query and all_projects from it.
        body = b"query=sum(up)&all_projects=1"
        for attempt in ("validated", "cached"):
            with self.subTest(attempt=attempt):
                before = len(self.upstream.requests())
                with socket.create_connection(("127.0.0.1", self.gate.port), timeout=10) as sock:
                    sock.sendall(b"POST /api/v1/query?query=build_info HTTP/1.1\r\n"
                                 b"Host: 127.0.0.1\r\nX-Auth-Token: tok-late-body\r\n"
                                 b"Content-Type: application/x-www-form-urlencoded\r\n"
                                 b"Connection: close\r\n"
                                 b"Content-Length: %d\r\n\r\n" % len(body))
                    time.sleep(0.3)
                    sock.sendall(body)
                    answer = b""
                    while chunk := sock.recv(65536):
                        answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:200])
                fwd = self.last_forwarded(before)
                self.assertEqual(fwd.query_text, "query=sum%28up%29")
        self.assertEqual(self.ids.count("tok-late-body"), 1)

    def test_multipart_fields_give_the_query_but_are_not_forwarded(self):
        before = len(self.upstream.requests())
        boundary = "xYzBoundary"
        parts = "".join(
            f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'
            for name, value in (("query", "up"), ("time", "5"), ("all_projects", "1")))
        body = parts + f"--{boundary}--\r\n"
        headers = auth("tok-p1")
        headers["Content-Type"] = f"multipart/form-data; boundary={boundary}"
        status, _, _ = request(self.gate.port, "POST", "/api/v1/query?step=60",
                               headers=headers, body=body)
        self.assertEqual(status, 200)
        fwd = self.last_forwarded(before)
        # step is no parameter of an instant query: dropped.
        self.assertEqual(fwd.query_text, "query=up%7Bproject_id%3D%22p1%22%7D")

    def test_get_forwards_exactly_one_rewritten_query(self):
        before = len(self.upstream.requests())
        status, _, body = self.gate.get("/api/v1/query?query=a&query=b&z=1&all_projects=1&y",
                                        headers=auth("tok-p2"))
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["data"]["query"], 'a{project_id="p2"}')
        fwd = self.last_forwarded(before)
        self.assertEqual(fwd.method, "GET")
        self.assertEqual(fwd.query_text, "query=a%7Bproject_id%3D%22p2%22%7D")

    def test_only_the_parameters_each_route_documents_reach_the_upstream(self):
        # Every name a caller might send: those Prometheus documents for some route,
        # those other engines read (VictoriaMetrics: match, trace, extra_label,
        # extra_filters[], nocache), the service's switch and an unknown one.
        sent = {"query": "up", "time": "5", "timeout": "9s", "limit": "7",
                "lookback_delta": "1m", "stats": "all", "start": "1", "end": "2", "step": "60",
                "match[]": "up", "limit_per_metric": "3", "metric": "up",
                "match": '{__name__=~".+"}', "trace": "1", "extra_label": "project_id=p2",
                "extra_filters[]": '{project_id="p2"}', "nocache": "1", "all_projects": "true",
                "x_unknown": "secret-value"}
        selectors = {"match[]", "start", "end", "limit"}
        routes = [  # path, the names it forwards, whether it takes a POST body
            ("/api/v1/query", {"query", "time", "timeout", "limit", "lookback_delta", "stats"},
             True),
            ("/api/v1/query_range", {"query", "start", "end", "step", "timeout", "limit",
                                     "lookback_delta", "stats"}, True),
            ("/api/v1/query_exemplars", {"query", "start", "end"}, True),
            ("/api/v1/series", selectors, True),
            ("/api/v1/labels", selectors, True),
            ("/api/v1/label/job/values", selectors, False),
            ("/api/v1/metadata", {"limit_per_metric", "metric"}, False),
            ("/api/v1/status/buildinfo", set(), False),
        ]
        scoped = {"query": ['up{project_id="p1"}'], "match[]": ['up{project_id="p1"}']}
        # A URL beside a body: the names that widen elsewhere are sent in both.
        url_extra = "?match=%7B__name__%3D~%22.%2B%22%7D&trace=1&x_unknown=secret-value"
        self.gate.get("/api/v1/query", {"query": "up"}, headers=auth("tok-p1"))  # cached
        for path, allowed, post in routes:
            for method in ("GET", "POST") if post else ("GET",):
                with self.subTest(path=path, method=method):
                    before = len(self.upstream.requests())
                    mark = self.gate.mark()
                    if method == "GET":
                        self.gate.get(path, sent, headers=auth("tok-p1"))
                    else:
                        self.gate.post(path + url_extra, form=sent, headers=auth("tok-p1"))
                    got = self.upstream.requests()[before:]
                    if path == "/api/v1/metadata":
                        # The confined metadata asks for the project's metric names first;
                        # its limit is counted by the service, after the filter.
                        self.assertEqual([(f.path, f.params) for f in got[:1]], [
                            ("/api/v1/label/__name__/values",
                             {"match[]": ['{project_id="p1"}']})])
                        got = got[1:]
                    self.assertEqual(len(got), 1, [f.path for f in got])
                    fwd = got[0]
                    self.assertEqual((fwd.method, fwd.path), (method, path))
                    self.assertEqual(sorted(fwd.params), sorted(allowed))
                    for name in allowed:
                        self.assertEqual(fwd.params[name], scoped.get(name, [sent[name]]), name)
                    self.assertEqual(fwd.body, b"")
                    received = (fwd.query_text + str(fwd.headers)).encode() + fwd.body
                    for name in set(sent) - allowed:
                        self.assertNotIn(urllib.parse.quote_plus(name).encode() + b"=",
                                         b"&" + fwd.query_text.encode())
                    self.assertNotIn(b"secret-value", received)
                    # One debug line names what was dropped: names, never values.
                    lines = self.gate.lines_since(mark)
                    notes = [parse_log_line(ln) for ln in lines
                             if "parameters not forwarded" in ln]
                    want = ",".join(sorted(set(sent) - allowed - {"all_projects", "limit"}
                                           if path == "/api/v1/metadata"
                                           else set(sent) - allowed - {"all_projects"}))
                    self.assertEqual([(n["level"], n["params"]) for n in notes],
                                     [("debug", want)])
                    self.assertFalse([ln for ln in lines if "secret-value" in ln], lines)

    def test_upstream_status_and_body_are_relayed(self):
        doc = {"status": "error", "errorType": "unavailable", "error": "shutting down"}
        for status, gz in ((503, True), (422, False), (200, True)):
            with self.subTest(status=status, gzip=gz):
                self.upstream.answer(status, json.dumps(doc), gzip_body=gz)
                got_status, headers, body = self.gate.get("/api/v1/query", {"query": "up"},
                                                          headers=auth("tok-p1"))
                self.assertEqual(got_status, status)
                self.assertEqual(headers["Content-Type"], "application/json")
                self.assertEqual(json.loads(body), doc)

    def test_gzip_answers_reach_callers_that_take_gzip_as_they_came(self):
        # A short answer (sent whole) and a long one (streamed as it arrives).
        for size in (2_000, 3_000_000):
            doc = json.dumps({"status": "success", "data": {"resultType": "vector", "result": [
                {"metric": {"i": str(i)}, "value": [1, "1"]} for i in range(size // 40)]}})
            plain = doc.encode()
            self.upstream.answer(200, doc, gzip_body=True)
            for accept, relayed in (("gzip", True), ("deflate, gzip;q=0.5", True), ("*", True),
                                    ("gzip;q=0", False), ("identity", False), (None, False)):
                with self.subTest(size=size, accept=accept):
                    headers = auth("tok-p1")
                    if accept is not None:
                        headers["Accept-Encoding"] = accept
                    status, got, body = self.gate.get("/api/v1/query", {"query": "up"},
                                                      headers=headers)
                    self.assertEqual(status, 200)
                    if not relayed:
                        self.assertIsNone(got.get("Content-Encoding"))
                        self.assertEqual(body, plain)
                        continue
                    self.assertEqual(got["Content-Encoding"], "gzip")
                    self.assertEqual(got["Vary"], "Accept-Encoding")
                    self.assertEqual(gzip.decompress(body), plain)
                    # The stand-in's own bytes, but for the time in the gzip header.
                    want = gzip.compress(plain)
                    self.assertEqual(body[:4] + body[8:], want[:4] + want[8:])
                    if "Content-Length" in got:
                        self.assertEqual(int(got["Content-Length"]), len(body))

    def test_unparsable_query_answers_400_bad_data_unforwarded_with_one_debug_line(self):
        self.assertEqual(self.gate.get("/api/v1/query", {"query": "up"},
                                       headers=auth("tok-p1"))[0], 200)  # validated, cached
        for params in ({"query": "foo bar"}, {"query": "sum("}, {"query": "rate(foo)"},
                       {"query": ""}, {"time": "1700000000"}, {"query": "up; drop"}):
            with self.subTest(params=params):
                before = len(self.upstream.requests())
                mark = self.gate.mark()
                status, headers, body = self.gate.get("/api/v1/query", params,
                                                      headers=auth("tok-p1"))
                self.assertEqual(status, 400)
                self.assertEqual(headers["Content-Type"], "application/json")
                doc = json.loads(body)
                self.assertEqual((doc["status"], doc["errorType"]), ("error", "bad_data"))
                # The parser's reason, with its position.
                self.assertRegex(doc["error"], r'^invalid parameter "query": .*\d')
                lines = self.gate.lines_since(mark)
                self.assertEqual(len(lines), 1, lines)
                line = parse_log_line(lines[0])
                self.assertEqual((line["level"], line["err"]), ("debug", doc["error"]))
                self.assertEqual(len(self.upstream.requests()), before)

    def test_router_answers_neither_validate_nor_forward(self):
        # The router's own answers (their exact form is tested elsewhere) come before
        # authentication: even with credentials nothing is validated or forwarded.
        cases = [("GET", "/api/v1/query/?query=up", 301), ("POST", "/api/v1/query_range/", 307),
                 ("GET", "/API/V1/Query?query=up", 301), ("PUT", "/api/v1/query", 405),
                 ("HEAD", "/api/v1/query", 405), ("OPTIONS", "/api/v1/query", 200),
                 ("GET", "/api/v1/queries?query=up", 404)]
        before = (self.ids.count(), len(self.upstream.requests()))
        for method, target, status in cases:
            with self.subTest(method=method, target=target):
                got, _, _ = request(self.gate.port, method, target, headers=auth("tok-router"))
                self.assertEqual(got, status)
        self.assertEqual((self.ids.count(), len(self.upstream.requests())), before)
        # The same credentials on a route are validated: the counts above could move.
        self.assertEqual(self.gate.get("/api/v1/query", {"query": "up"},
                                       headers=auth("tok-router"))[0], 200)
        self.assertEqual(self.ids.count("tok-router"), 1)

    def test_prometheus_not_listening_answers_500_with_one_error_line(self):
        # The first request validates (and logs that); the second is served from the cache.
        self.gate_down.get("/api/v1/query", {"query": "up"}, headers=auth("tok-p1"))
        mark = self.gate_down.mark()
        status, headers, body = self.gate_down.get("/api/v1/query", {"query": "up"},
                                                   headers=auth("tok-p1"))
        self.assertEqual((status, body), (500, b""))
        self.assertEqual(headers["Content-Type"], "application/json")
        lines = self.gate_down.lines_since(mark)
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith("level=debug "), lines)
        err = parse_log_line(lines[1])
        self.assertEqual(err["level"], "error")
        self.assertTrue(err.get("err"), lines[1])
        self.assertEqual(list(err)[:3], ["level", "ts", "caller"])
        self.assertTrue(self.gate_down.alive())

    def test_caller_leaving_abandons_the_forwarded_query(self):
        self.gate.get("/api/v1/query", {"query": "up"}, headers=auth("tok-p1"))  # cached
        before = len(self.upstream.requests())
        mark = self.gate.mark()
        sock = socket.create_connection(("127.0.0.1", self.gate.port), timeout=10)
        try:
            sock.sendall(f"GET /api/v1/query?query={SLOW_MARKER} HTTP/1.1\r\n"
                         "Host: 127.0.0.1\r\nX-Auth-Token: tok-p1\r\n\r\n".encode())
            wait_until(lambda: len(self.upstream.requests()) > before, 10,
                               what="the forwarded request")
        finally:
            sock.close()
        fwd = self.upstream.requests()[before]
        # The stand-in would answer after 8 s; the service closes its side first.
        self.assertTrue(fwd.done.wait(6), "forwarded request still open")
        self.assertTrue(fwd.abandoned)
        lines = self.gate.wait_for_lines(mark, r"^level=error ")
        self.assertEqual(len(lines), 2, lines)
        self.assertEqual(debug_urls(lines[:1]), [
            f"http://{self.upstream.address}/api/v1/query?"
            f"query={SLOW_MARKER}%7Bproject_id%3D%22p1%22%7D"])
        self.assertTrue(parse_log_line(lines[1]).get("err"), lines[1])
        self.assertTrue(self.gate.alive())

    def test_caller_leaving_during_validation_is_not_forwarded(self):
        self.ids.behave("tok-leaves", Delay(1.5))
        self.addCleanup(self.ids.behave, "tok-leaves", None)
        before = len(self.upstream.requests())
        mark = self.gate.mark()
        with socket.create_connection(("127.0.0.1", self.gate.port), timeout=10) as sock:
            sock.sendall(b"GET /api/v1/query?query=up HTTP/1.1\r\n"
                         b"Host: 127.0.0.1\r\nX-Auth-Token: tok-leaves\r\n\r\n")
            wait_until(lambda: self.ids.count("tok-leaves") > 0, 10,
                               what="the validation request")
        # The validation still runs to its end; the query is then dropped, not sent.
        lines = self.gate.wait_for_lines(mark, r"^level=error ")
        levels = [parse_log_line(ln)["level"] for ln in lines]
        self.assertEqual(levels, ["debug", "info", "debug", "error"], lines)
        self.assertIn("context canceled", parse_log_line(lines[-1])["err"])
        self.assertEqual(len(self.upstream.requests()), before)
        self.assertTrue(self.gate.alive())


if __name__ == "__main__":
    unittest.main()
