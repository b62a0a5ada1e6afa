"""The data-source routes, end to end: build/scopegate in front of a real
Prometheus holding series of projects p1 and p2 (and of no project), backfilled
and scraped (for metadata and exemplars). A second Prometheus, the oracle, holds
the same data but only p1's series: whatever a p1 caller asks the service, the
oracle asked the same thing answers the same."""

import json
import unittest
import urllib.parse

from harness import (Environment, ExpositionTarget, Identity, IdentityStandin,
                     Prometheus, Scopegate, auth_headers as auth, form_post_headers,
                     VictoriaMetrics, parse_log_line, request, sample_end, series_names_of,
                     tally, with_params, write_sample_metrics)

TOKENS = {
    "tok-p1": Identity("p1"),
    "tok-admin": Identity("p1", admin=True),
    "tok-unused": Identity("p1"),
}

# Names and values only p2 (or no project) has; a p1 caller must never see them.
FOREIGN = ('"p2"', "web-1", "web-2", '"web"', "node-1", "build_info", "cache_evictions",
           "exposition-p2", "trace-p2", '"bulk"', '"sessions"')


def forwarded_urls(lines):
    """The URLs the service logged as forwarded, in order."""
    msgs = [parse_log_line(ln).get("msg", "") for ln in lines if ln.startswith("level=debug")]
    return [m for m in msgs if m.startswith("http://")]


def params_of(url):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(url).query, keep_blank_values=True)


# Parameters some engine reads beside the documented ones, each of which would widen or
# reveal what a p1 caller selects if it reached VictoriaMetrics (match is read like
# match[]; trace reports how many series each filter matched; extra_label and
# extra_filters[] narrow; nocache and the unknown one change nothing documented).
FOREIGN_PARAMS = {"match": '{__name__=~".+"}', "trace": "1", "extra_label": "project_id=p2",
                  "extra_filters[]": '{project_id="p2"}', "nocache": "1",
                  "x_unknown": "1"}


class OracleCases:
    """The cases that hold whatever engine the service is in front of: the same
    request answers through the service as a p1 caller what p1's own store (the
    oracle) answers. A class mixing them in sets, in setUpClass, `gate` (the
    service in front of `store`, which holds every project), `oracle`, `ids`,
    `end` (the newest sample time) and `engine` (its name, for the summary)."""

    # -- helpers
    def ask(self, method, path, params=None, form=None, token="tok-p1", server=None):
        """One request to the service (server None) or straight to a store;
        returns (status, content type, parsed JSON or raw body)."""
        headers = auth(token) if server is None else {}
        port = self.gate.port if server is None else server.port
        body = None
        if form is not None:
            headers = form_post_headers(headers)
            body = urllib.parse.urlencode(form, doseq=True)
        status, h, raw = request(port, method, with_params(path, params), headers=headers,
                                 body=body)
        try:
            doc = json.loads(raw)
        except ValueError:
            doc = raw
        return status, h.get("Content-Type"), doc

    def assertSameAnswer(self, got, want):
        got, want = (got[0], normalised(got[2])), (want[0], normalised(want[2]))
        tally(type(self), got == want)
        self.assertEqual(got, want)

    def assertSameAsOracle(self, method, path, params=None, form=None, token="tok-p1",
                           extra=None):
        """The service's answer to the request (with `extra` parameters added to the
        URL) is the oracle's to the request without them; returns the service's."""
        sent = with_params(path, {**(params or {}), **(extra or {})})
        got = self.ask(method, sent, None, form, token)
        want = self.ask(method, path, params, form, server=self.oracle)
        self.assertEqual(got[1], "application/json")
        self.assertSameAnswer(got, want)
        return got[2]

    def assertNoForeign(self, doc):
        text = json.dumps(doc)
        for word in FOREIGN:
            self.assertNotIn(word, text)

    # -- the oracle
    def test_confined_answers_equal_the_oracles(self):
        t = self.end
        window = {"start": t - 3600, "end": t + 60}
        cases = [
            ("/api/v1/series", {"match[]": "up"}),
            ("/api/v1/series", {"match[]": '{__name__=~".+"}'}),
            ("/api/v1/series", {"match[]": ["requests_total", 'queue_depth{queue="default"}'],
                                **window}),
            ("/api/v1/series", {"match[]": '{job=~"web|api"}'}),
            # A project variable's shapes: "All" (.* or .+), a multi-value pick, an
            # exclusion. The caller's matchers stay and narrow within p1.
            ("/api/v1/series", {"match[]": 'up{project_id=~".*"}'}),
            ("/api/v1/series", {"match[]": '{project_id=~".+"}'}),
            ("/api/v1/series", {"match[]": 'up{project_id=~"p1|p2"}'}),
            ("/api/v1/series", {"match[]": 'up{project_id!="p2"}'}),
            ("/api/v1/label/project_id/values", {"match[]": '{project_id=~".+"}'}),
            ("/api/v1/label/job/values", {"match[]": 'up{project_id=~"(p1|p2)"}'}),
            ("/api/v1/labels", {"match[]": '{project_id=~".+",job=~".+"}'}),
            ("/api/v1/series", {}),  # Prometheus's own refusal: no match[]
            ("/api/v1/labels", {}),
            ("/api/v1/labels", {"match[]": "jobs_processed_total"}),
            ("/api/v1/labels", {"match[]": "up", **window}),
            ("/api/v1/label/project_id/values", {}),
            ("/api/v1/label/__name__/values", {}),
            ("/api/v1/label/job/values", {}),
            ("/api/v1/label/instance/values", {"match[]": "up"}),
            ("/api/v1/label/queue/values", {"match[]": '{__name__=~"jobs.*"}'}),
            ("/api/v1/label/no_such_label/values", {}),
            # Names that need escaping reach the engine as sent; Prometheus refuses them.
            ("/api/v1/label/a b/values", {}),
            ("/api/v1/label/a?b&c=d/values", {}),
            ("/api/v1/label/%41/values", {}),
            ("/api/v1/label/\u00e9/values", {}),
            ("/api/v1/query_exemplars", {"query": "jobs_processed_total", **window}),
            ("/api/v1/query_exemplars", {"query": 'sum(rate({__name__=~".+_total"}[5m]))',
                                         **window}),
            ("/api/v1/metadata", {}),
            ("/api/v1/metadata", {"metric": "jobs_processed"}),
            ("/api/v1/metadata", {"metric": "cache_evictions"}),
            ("/api/v1/metadata", {"limit": "-1"}),
            ("/api/v1/metadata", {"limit": "0"}),
            ("/api/v1/metadata", {"limit": "+2", "metric": "queue_depth"}),
            ("/api/v1/status/buildinfo", {}),
        ]
        post_routes = {"/api/v1/series", "/api/v1/labels", "/api/v1/query_exemplars"}
        for path, params in cases:
            quoted = urllib.parse.quote(path)
            with self.subTest(path=path, params=params):
                doc = self.assertSameAsOracle("GET", quoted, params)
                self.assertNoForeign(doc)
            if path in post_routes:
                with self.subTest(path=path, params=params, method="POST"):
                    self.assertSameAsOracle("POST", quoted, form=params)
        # The oracle cases are not vacuous: p1 has series and labels.
        _, _, names = self.ask("GET", "/api/v1/label/__name__/values")
        self.assertTrue({"up", "requests_total"} <= set(names["data"]), names)

    def test_parameters_other_engines_read_change_nothing(self):
        # The same requests with FOREIGN_PARAMS added, in the URL and in a POST body:
        # the answer is the oracle's to the request without them.
        t = self.end
        cases = [
            ("/api/v1/series", {"match[]": "up"}),
            ("/api/v1/series", {"match[]": "requests_total", "start": t - 600, "end": t}),
            ("/api/v1/series", {}),
            ("/api/v1/labels", {}),
            ("/api/v1/labels", {"match[]": "up"}),
            ("/api/v1/label/project_id/values", {}),
            ("/api/v1/label/job/values", {"match[]": "up"}),
            ("/api/v1/label/__name__/values", {}),
            ("/api/v1/query_exemplars", {"query": "up", "start": t - 600, "end": t}),
            ("/api/v1/metadata", {}),
            ("/api/v1/status/buildinfo", {}),
        ]
        post_routes = {"/api/v1/series", "/api/v1/labels", "/api/v1/query_exemplars"}
        for path, params in cases:
            with self.subTest(path=path, params=params):
                doc = self.assertSameAsOracle("GET", path, params, extra=FOREIGN_PARAMS)
                self.assertNoForeign(doc)
            if path in post_routes:
                with self.subTest(path=path, params=params, method="POST"):
                    got = self.ask("POST", path, form={**params, **FOREIGN_PARAMS})
                    want = self.ask("POST", path, form=params, server=self.oracle)
                    self.assertSameAnswer(got, want)
                    self.assertNoForeign(got[2])

    def test_project_variable_shapes_select_the_callers_own_series(self):
        # A dashboard's project variable expanded to "All" (.*, .+), to a pick of
        # several (p1|p2) or excluding another project: p1 gets its own series, as
        # its own store answers.
        shapes = ['up{project_id=~".*"}', 'up{project_id=~".+"}', 'up{project_id=~"p1|p2"}',
                  'up{project_id!="p2"}', 'requests_total{project_id=~"(p1|p2)",job=~".+"}',
                  '{__name__=~"up|requests_total",project_id=~"p.*"}']
        for match in shapes:
            for path in ("/api/v1/series", "/api/v1/label/instance/values", "/api/v1/labels"):
                with self.subTest(path=path, match=match):
                    doc = self.assertSameAsOracle("GET", path, {"match[]": match})
                    self.assertNoForeign(doc)
                    self.assertTrue(doc["data"], doc)
            with self.subTest(match=match, method="POST"):
                self.assertSameAsOracle("POST", "/api/v1/series", form={"match[]": match})

    def test_administrators_picked_project_is_honoured(self):
        # With all_projects, selectors stay as written: a project the dashboard picked
        # is the one answered, as the whole store answers it.
        for path, params in [("/api/v1/series", {"match[]": 'up{project_id="p2"}'}),
                             ("/api/v1/label/instance/values",
                              {"match[]": 'up{project_id="p2"}'}),
                             ("/api/v1/series", {"match[]": 'up{project_id=~"p1|p2"}'})]:
            with self.subTest(path=path, params=params):
                got = self.ask("GET", path, {**params, "all_projects": "true"},
                               token="tok-admin")
                want = self.ask("GET", path, params, server=self.store)
                self.assertTrue(want[2]["data"], want)
                self.assertSameAnswer(got, want)


class DataSourceTest(OracleCases, unittest.TestCase):
    engine = "prometheus"

    @classmethod
    def setUpClass(cls):
        cls.env = env = Environment()
        cls.addClassCleanup(env.close)
        cls.end = end = sample_end()
        target = env.add(ExpositionTarget(end)).start()
        full = write_sample_metrics(env.path("all.om"), end)
        only_p1 = write_sample_metrics(env.path("p1.om"), end, only_project="p1")
        cls.prom = cls.store = env.add(Prometheus(env.path("prom"), data=full,
                                                  scrape=(target, ["p1", "p2"]))).start()
        cls.oracle = env.add(Prometheus(env.path("oracle-p1"), data=only_p1,
                                        scrape=(target, ["p1"]))).start()
        cls.ids = env.add(IdentityStandin(TOKENS)).start()
        cls.gate = env.add(Scopegate(env.dir, prometheus_address=cls.prom.address,
                                     backend_auth_url=cls.ids.backend_url())).start()

    def test_metadata_limits_prometheus_refuses_are_refused_alike(self):
        # VictoriaMetrics reads no metadata limit; Prometheus refuses one it cannot read.
        for limit in ("2x", "+-2"):
            with self.subTest(limit=limit):
                self.assertSameAsOracle("GET", "/api/v1/metadata", {"limit": limit})

    def test_oracle_cases_are_not_vacuous(self):
        # p1 has series, labels and metadata.
        _, _, names = self.ask("GET", "/api/v1/label/__name__/values")
        self.assertTrue(series_names_of("p1") <= set(names["data"]), names)
        _, _, meta = self.ask("GET", "/api/v1/metadata")
        self.assertEqual(sorted(meta["data"]), ["jobs_processed", "queue_depth",
                                                "task_duration_seconds"])

    def test_metadata_limit_counts_after_the_filter(self):
        for limit in (1, 2, 3, 10):
            with self.subTest(limit=limit):
                status, _, doc = self.ask("GET", "/api/v1/metadata", {"limit": limit})
                _, _, want = self.ask("GET", "/api/v1/metadata", {"limit": limit},
                                      server=self.oracle)
                self.assertEqual(status, 200)
                # Which families Prometheus keeps under a limit is its own choice.
                self.assertEqual(len(doc["data"]), len(want["data"]))
                self.assertTrue(set(doc["data"]) <= {"jobs_processed", "queue_depth",
                                                     "task_duration_seconds"})
        status, _, doc = self.ask("GET", "/api/v1/metadata", {"limit": "many"})
        self.assertEqual((status, doc), (400, {"status": "error", "errorType": "bad_data",
                                               "error": "limit must be a number"}))

    # -- match[] tricks
    def test_match_tricks_confine_or_are_refused(self):
        def series(match, method="GET"):
            if method == "GET":
                return self.ask("GET", "/api/v1/series", {"match[]": match})
            return self.ask("POST", "/api/v1/series", form={"match[]": match})

        empty = ['up{project_id!="p1"}', 'up{project_id="p2"}',
                 '{__name__=~".+",project_id!~"p1"}']
        for match in empty:
            for method in ("GET", "POST"):
                with self.subTest(match=match, method=method):
                    status, _, doc = series(match, method)
                    self.assertEqual((status, doc.get("data")), (200, []))
        # Scoping only adds: a selector the caller widened to every project answers
        # p1's series, as the oracle does, and nothing of another project.
        for match in ('{project_id=~".+"}', 'up{project_id=~"p1|p2"}'):
            for method in ("GET", "POST"):
                with self.subTest(match=match, method=method):
                    status, _, doc = series(match, method)
                    self.assertEqual(status, 200)
                    self.assertTrue(doc["data"], doc)
                    self.assertNoForeign(doc)
                    self.assertEqual({s["project_id"] for s in doc["data"]}, {"p1"})
        # A selector that could match the empty project_id is no series selector,
        # here as in Prometheus.
        for match in ('{project_id!="p1"}', '{project_id!~"p1"}', '{project_id=~".*"}'):
            with self.subTest(match=match):
                status, _, doc = series(match)
                self.assertEqual((status, doc.get("errorType")), (400, "bad_data"))
                _, _, direct = self.ask("GET", "/api/v1/series", {"match[]": match},
                                        server=self.prom)
                self.assertEqual(direct.get("errorType"), "bad_data")
        # Matchers that may stay keep narrowing p1's series.
        status, _, doc = series(['up{project_id=~"p1"}', '{project_id="p2",job="web"}'])
        self.assertEqual(status, 200)
        self.assertEqual(sorted(s["instance"] for s in doc["data"]),
                         ["127.0.0.1:" + self.exposition_port(), "api-1", "api-2"])
        self.assertNoForeign(doc)
        # The label values of project_id a confined caller can learn.
        for match in ([], ['{project_id=~".+"}'], ['{project_id="p2"}', "up"],
                      ['{__name__=~".+",project_id!=""}']):
            with self.subTest(values_match=match):
                status, _, doc = self.ask("GET", "/api/v1/label/project_id/values",
                                          {"match[]": match} if match else None)
                self.assertEqual(status, 200)
                self.assertTrue(set(doc["data"]) <= {"p1"}, doc)

    def exposition_port(self):
        _, _, doc = self.ask("GET", "/api/v1/series", {"match[]": 'up{job="exposition-p1"}'})
        return doc["data"][0]["instance"].rsplit(":", 1)[1]

    def test_match_in_url_and_body_are_all_scoped_and_none_travels_unscoped(self):
        mark = self.gate.mark()
        status, _, raw = request(
            self.gate.port, "POST",
            with_params("/api/v1/labels", {"match[]": 'build_info', "start": self.end - 600,
                                           "all_projects": "1"}),
            headers=form_post_headers(auth("tok-p1")),
            body=urllib.parse.urlencode({"match[]": ['{project_id="p2"}', "up"],
                                         "end": self.end + 60}, doseq=True))
        self.assertEqual(status, 200, raw)
        urls = forwarded_urls(self.gate.lines_since(mark))
        self.assertEqual(len(urls), 1, urls)
        params = params_of(urls[0])
        self.assertEqual(params["match[]"], ['{project_id="p1",project_id="p2"}',
                                             'up{project_id="p1"}',
                                             'build_info{project_id="p1"}'])
        self.assertEqual(params["start"], [str(self.end - 600)])
        self.assertEqual(params["end"], [str(self.end + 60)])
        self.assertNotIn("all_projects", params)
        # What that request selects is p1's alone: its labels are the oracle's.
        self.assertEqual(json.loads(raw), self.ask(
            "GET", "/api/v1/labels", {"match[]": ["up", "build_info"]}, server=self.oracle)[2])

    def test_unparsable_selectors_answer_400_bad_data_unforwarded(self):
        cases = [
            ("/api/v1/series", {"match[]": "up{"}, "match[]"),
            ("/api/v1/series", {"match[]": ["up", "rate(up[5m])"]}, "match[]"),
            ("/api/v1/series", {"match[]": "up[5m]"}, "match[]"),
            ("/api/v1/series", {"match[]": "up offset 5m"}, "match[]"),
            ("/api/v1/series", {"match[]": '{job=""}'}, "match[]"),
            ("/api/v1/labels", {"match[]": "sum(up)"}, "match[]"),
            ("/api/v1/label/job/values", {"match[]": '{project_id=~"("}'}, "match[]"),
            ("/api/v1/query_exemplars", {"query": "up +"}, "query"),
            ("/api/v1/query_exemplars", {}, "query"),
        ]
        self.ask("GET", "/api/v1/labels")  # validated once, then cached
        for path, params, param in cases:
            with self.subTest(path=path, params=params):
                mark = self.gate.mark()
                status, ctype, doc = self.ask("GET", path, params)
                self.assertEqual((status, ctype), (400, "application/json"))
                self.assertEqual(sorted(doc), ["error", "errorType", "status"])
                self.assertEqual((doc["status"], doc["errorType"]), ("error", "bad_data"))
                self.assertTrue(doc["error"].startswith(f'invalid parameter "{param}": '), doc)
                lines = self.gate.lines_since(mark)
                self.assertEqual(len(lines), 1, lines)
                line = parse_log_line(lines[0])
                self.assertEqual(line["level"], "debug")
                self.assertEqual(line["err"], doc["error"])
        # A parse failure names its position.
        _, _, doc = self.ask("GET", "/api/v1/series", {"match[]": "up{job="})
        self.assertRegex(doc["error"], r"\d")

    # -- administrators
    def test_administrator_sees_every_project_only_when_asking(self):
        everyone = {"all_projects": "true"}
        cases = [
            ("/api/v1/label/project_id/values", {}),
            ("/api/v1/series", {"match[]": "up"}),
            ("/api/v1/labels", {}),
            ("/api/v1/label/__name__/values", {}),
            ("/api/v1/metadata", {}),
            ("/api/v1/query_exemplars", {"query": "jobs_processed_total",
                                         "start": self.end - 60, "end": self.end + 60}),
        ]
        for path, params in cases:
            with self.subTest(path=path, scope="all"):
                got = self.ask("GET", path, {**params, **everyone}, token="tok-admin")
                want = self.ask("GET", path, params, server=self.prom)
                self.assertEqual((got[0], normalised(got[2])), (want[0], normalised(want[2])))
            with self.subTest(path=path, scope="own"):
                self.assertSameAsOracle("GET", path, params, token="tok-admin")
        _, _, doc = self.ask("GET", "/api/v1/label/project_id/values", everyone,
                             token="tok-admin")
        self.assertEqual(doc["data"], ["p1", "p2"])
        # An administrator's picked project is honoured: the selector goes as written.
        for match in ('up{project_id="p2"}', '{project_id=~"p2|none"}'):
            with self.subTest(match=match, scope="all"):
                params = {"match[]": match}
                got = self.ask("GET", "/api/v1/series", {**params, **everyone},
                               token="tok-admin")
                want = self.ask("GET", "/api/v1/series", params, server=self.prom)
                self.assertEqual((got[0], normalised(got[2])), (want[0], normalised(want[2])))
                self.assertEqual({s["project_id"] for s in got[2]["data"]}, {"p2"})
        # A tenant asking for all projects keeps its own.
        self.assertSameAsOracle("GET", "/api/v1/label/project_id/values", everyone)

    # -- what is not served, and how
    def test_unconfinable_routes_are_not_served(self):
        before = self.ids.count()
        # (The rules and alerts are served confined: test_rules_alerts.py.)
        for method, path in [("GET", "/api/v1/targets"), ("GET", "/api/v1/targets/metadata"),
                             ("GET", "/api/v1/alertmanagers"), ("GET", "/api/v1/status/config"),
                             ("GET", "/api/v1/status/flags"), ("GET", "/api/v1/status/tsdb"),
                             ("GET", "/api/v1/status/runtimeinfo"),
                             ("POST", "/api/v1/admin/tsdb/snapshot"),
                             ("POST", "/api/v1/admin/tsdb/delete_series?match[]=up"),
                             ("POST", "/api/v1/write"), ("GET", "/federate?match[]=up"),
                             ("GET", "/api/v1/label/a/b/values"),
                             ("GET", "/api/v1/label/../values")]:
            with self.subTest(method=method, path=path):
                status, _, _ = request(self.gate.port, method, path, headers=auth("tok-unused"))
                self.assertEqual(status, 404)
        # Methods Prometheus does not take on a route get the router's 405.
        for method, path in [("POST", "/api/v1/label/job/values"), ("POST", "/api/v1/metadata"),
                             ("POST", "/api/v1/status/buildinfo"), ("DELETE", "/api/v1/series")]:
            with self.subTest(method=method, path=path):
                status, headers, _ = request(self.gate.port, method, path,
                                             headers=auth("tok-unused"))
                self.assertEqual(status, 405)
                self.assertEqual(headers["Allow"].split(", ")[-1], "OPTIONS")
        self.assertEqual(self.ids.count(), before)

    def test_every_route_authenticates(self):
        routes = ["/api/v1/series?match[]=up", "/api/v1/labels", "/api/v1/label/job/values",
                  "/api/v1/query_exemplars?query=up", "/api/v1/metadata",
                  "/api/v1/status/buildinfo"]
        for path in routes:
            with self.subTest(path=path):
                mark = self.gate.mark()
                status, headers, body = request(self.gate.port, "GET", path)
                self.assertEqual((status, body), (401, b""))
                self.assertEqual(forwarded_urls(self.gate.lines_since(mark)), [])
                status, _, _ = request(self.gate.port, "GET", path, headers=auth("tok-bogus"))
                self.assertEqual(status, 401)


class VictoriaMetricsDataSourceTest(OracleCases, unittest.TestCase):
    """The same cases with VictoriaMetrics behind the service, and p1's own
    VictoriaMetrics as the oracle."""
    engine = "victoria-metrics"

    @classmethod
    def setUpClass(cls):
        cls.env = env = Environment()
        cls.addClassCleanup(env.close)
        cls.end = end = sample_end()
        full = write_sample_metrics(env.path("all.om"), end)
        only_p1 = write_sample_metrics(env.path("p1.om"), end, only_project="p1")
        cls.store = env.add(VictoriaMetrics(env.path("vm"), data=full)).start()
        cls.oracle = env.add(VictoriaMetrics(env.path("vm-p1"), data=only_p1)).start()
        cls.ids = env.add(IdentityStandin(TOKENS)).start()
        cls.gate = env.add(Scopegate(env.dir, prometheus_address=cls.store.address,
                                     backend_auth_url=cls.ids.backend_url())).start()

    def test_the_dropped_parameters_would_reveal_other_projects(self):
        # Why they are dropped: sent straight to VictoriaMetrics, `match` selects like
        # match[] and answers every project's series and project IDs.
        _, _, doc = self.ask("GET", "/api/v1/label/project_id/values",
                             {"match": '{project_id=~".+"}'}, server=self.store)
        self.assertEqual(doc["data"], ["p1", "p2"])
        _, _, doc = self.ask("GET", "/api/v1/series", {"match": 'up{project_id="p2"}'},
                             server=self.store)
        self.assertEqual(sorted(s["instance"] for s in doc["data"]), ["web-1", "web-2"])
        # Through the service they select nothing beyond p1's.
        _, _, doc = self.ask("GET", "/api/v1/label/project_id/values",
                             {"match": '{project_id=~".+"}'})
        self.assertEqual(doc["data"], ["p1"])
        status, _, doc = self.ask("GET", "/api/v1/series", {"match": 'up{project_id="p2"}'})
        self.assertEqual((status, doc["status"]), (422, "error"))  # no match[]: refused


def normalised(doc):
    """An answer with the lists Prometheus orders by its own whim sorted."""
    if not isinstance(doc, dict) or not isinstance(doc.get("data"), list):
        return doc
    return dict(doc, data=sorted(doc["data"], key=lambda x: json.dumps(x, sort_keys=True)))


if __name__ == "__main__":
    unittest.main()
