"""The rule and alert routes, end to end: build/scopegate in front of a real
Prometheus holding series of projects p1 and p2 (and of no project) and
evaluating alerting and recording rules that fire for both projects, for one, and
for no project. Two oracles, each a Prometheus holding one project's series only
and evaluating the same rules, show which alerts that project has: a tenant's
alerts through the service, and the alerts of each rule it is shown, must be the
oracle's. Which rules a tenant is shown is checked against the rule stated by the
service (its own labels, or its project's alerts) applied to Prometheus's own
answer, and against the list the rules below are written to give."""

import json
import unittest
import urllib.parse

from harness import (Environment, Identity, IdentityStandin, Prometheus, Scopegate,
                     UpstreamStandin, auth_headers as auth, parse_log_line, request,
                     sample_end, wait_until, with_params, write_sample_metrics)

TOKENS = {
    "tok-p1": Identity("p1"),
    "tok-p2": Identity("p2"),
    "tok-p3": Identity("p3"),
    "tok-admin": Identity("p1", admin=True),
}

# The sample data: p1's jobs are "api" (rates 10 and 11 per second), p2's "web"
# (20 and 21); the "node" series of `up` have no project. Every `up` is 1. The
# newest samples are minutes old, so a rate over 10m comes out at about three
# quarters of the true one: 12 parts p2's series from p1's.
RULES = """
groups:
  - name: shared
    rules:
      - alert: InstanceUp
        expr: up == 1
        labels: {severity: info}
        annotations: {summary: "{{ $labels.instance }} is up"}
      - alert: HighRequestRate
        expr: rate(requests_total[10m]) > 12
      - alert: ApiUpForLong
        expr: up{job="api"} == 1
        for: 1h
      - record: job:requests_total:rate5m
        expr: sum by (job, project_id) (rate(requests_total[5m]))
  - name: owned
    rules:
      - record: project:up:count
        expr: count(up{project_id="p1"})
        labels: {project_id: p1}
      - alert: WebDown
        expr: up{job="web"} == 0
        labels: {project_id: p2, severity: page}
      - record: project:requests_total:rate5m
        expr: sum(rate(requests_total{project_id="p2"}[5m]))
        labels: {project_id: p2}
  - name: nodes
    rules:
      - alert: NodeUp
        expr: up{job="node"} == 1
"""

# What each project is shown, as "group/rule" and the state and number of its
# alerts (alerting rules) or "record" (recording rules).
LISTED = {
    "p1": {"shared/InstanceUp": ("firing", 2), "shared/ApiUpForLong": ("pending", 2),
           "owned/project:up:count": "record"},
    "p2": {"shared/InstanceUp": ("firing", 2), "shared/HighRequestRate": ("firing", 2),
           "owned/WebDown": ("inactive", 0), "owned/project:requests_total:rate5m": "record"},
    "p3": {},
}
# Every alert Prometheus has once the rules have run, and each oracle's.
ALL_ALERTS = 6 + 2 + 2 + 2
ORACLE_ALERTS = {"p1": 2 + 2, "p2": 2 + 2}

# Names and values a project must never see of the other's or of no project's.
FOREIGN = {
    "p1": ('"p2"', "web-1", "node-1", "HighRequestRate", "WebDown", "NodeUp",
           "job:requests_total:rate5m", "project:requests_total:rate5m", '"nodes"'),
    "p2": ('"p1"', "api-1", "node-1", "ApiUpForLong", "NodeUp", "project:up:count",
           "job:requests_total:rate5m", '"nodes"'),
}

# Members that change with every evaluation, and an alert's value, which depends
# on when its Prometheus evaluated the rate.
VOLATILE = {"evaluationTime", "lastEvaluation", "activeAt", "value"}


def stable(doc):
    """doc without the members that change from one evaluation to the next, and
    with every list of alerts in one order (Prometheus lists them in any)."""
    if isinstance(doc, dict):
        return {k: sorted_alerts(v) if k == "alerts" else stable(v)
                for k, v in doc.items() if k not in VOLATILE}
    if isinstance(doc, list):
        return [stable(v) for v in doc]
    return doc


def sorted_alerts(alerts):
    return sorted((stable(a) for a in alerts), key=lambda a: json.dumps(a, sort_keys=True))


def of_project(holder, project):
    return holder.get("labels", {}).get("project_id") == project


def expected_rules(doc, project):
    """What `project` may see of the rules answer doc: the rule the service states,
    applied here to Prometheus's own answer."""
    groups = []
    for group in doc["data"]["groups"]:
        rules = []
        for rule in group["rules"]:
            if of_project(rule, project):
                rules.append(rule)
            elif rule["type"] == "alerting":
                alerts = [a for a in rule["alerts"] if of_project(a, project)]
                if alerts:
                    states = {a["state"] for a in alerts}
                    state = next(s for s in ("firing", "pending", "inactive")
                                 if s in states or s == "inactive")
                    rules.append(dict(rule, alerts=alerts, state=state))
        if rules:
            groups.append(dict(group, rules=rules))
    return dict(doc, data=dict(doc["data"], groups=groups))


def listing(doc):
    out = {}
    for group in doc["data"]["groups"]:
        for rule in group["rules"]:
            name = f'{group["name"]}/{rule["name"]}'
            out[name] = ((rule["state"], len(rule["alerts"])) if rule["type"] == "alerting"
                         else "record")
    return out


def rules_by_name(doc):
    return {r["name"]: r for g in doc["data"]["groups"] for r in g["rules"]}


def params_of(url):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(url).query, keep_blank_values=True)


def forwarded_urls(lines):
    msgs = [parse_log_line(ln).get("msg", "") for ln in lines if ln.startswith("level=debug")]
    return [m for m in msgs if m.startswith("http://")]


class RulesAlertsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.env = env = Environment()
        cls.addClassCleanup(env.close)
        end = sample_end()
        cls.rule_file = env.path("rules.yml")
        with open(cls.rule_file, "w") as f:
            f.write(RULES)

        def prometheus(name, only_project=None):
            data = write_sample_metrics(env.path(f"{name}.om"), end, only_project=only_project)
            return env.add(Prometheus(env.path(name), data=data, rule_files=[cls.rule_file],
                                      evaluation_interval="1s")).start()
        cls.prom = prometheus("prom")
        cls.oracles = {p: prometheus(f"oracle-{p}", only_project=p) for p in ("p1", "p2")}
        # Every rule has run once every alert it gives is there.
        wait_until(lambda: len(cls.direct_alerts(cls.prom)) == ALL_ALERTS, 60,
                   what="the rules' alerts")
        for p, oracle in cls.oracles.items():
            wait_until(lambda: len(cls.direct_alerts(oracle)) == ORACLE_ALERTS[p], 60,
                       what=f"the alerts of oracle {p}")
        cls.ids = env.add(IdentityStandin(TOKENS)).start()
        cls.gate = env.add(Scopegate(env.dir, prometheus_address=cls.prom.address,
                                     backend_auth_url=cls.ids.backend_url())).start()

    @staticmethod
    def direct_alerts(prom):
        status, _, body = prom.get("/api/v1/alerts")
        return json.loads(body)["data"]["alerts"] if status == 200 else []

    def ask(self, path, params=None, token="tok-p1", method="GET"):
        """(status, content type, parsed JSON or the raw body) from the service."""
        headers = auth(token) if token else {}
        status, h, raw = request(self.gate.port, method, with_params(path, params),
                                 headers=headers)
        try:
            return status, h.get("Content-Type"), json.loads(raw)
        except ValueError:
            return status, h.get("Content-Type"), raw

    def direct(self, path, params=None):
        status, _, body = self.prom.get(path, params)
        return status, json.loads(body)

    # -- alerts
    def test_a_tenant_gets_the_alerts_its_oracle_has(self):
        for project in ("p1", "p2"):
            with self.subTest(project=project):
                status, ctype, doc = self.ask("/api/v1/alerts", token=f"tok-{project}")
                self.assertEqual((status, ctype), (200, "application/json"))
                self.assertEqual(doc["status"], "success")
                want = self.direct_alerts(self.oracles[project])
                self.assertEqual(len(doc["data"]["alerts"]), ORACLE_ALERTS[project])
                self.assertEqual(sorted_alerts(doc["data"]["alerts"]), sorted_alerts(want))
                text = json.dumps(doc)
                for foreign in FOREIGN[project]:
                    self.assertNotIn(foreign, text)
        status, _, doc = self.ask("/api/v1/alerts", token="tok-p3")
        self.assertEqual((status, doc["data"]["alerts"]), (200, []))

    # -- rules
    def test_a_tenant_sees_its_own_rules_and_the_rules_alerting_for_it(self):
        _, everything = self.direct("/api/v1/rules")
        for project, listed in LISTED.items():
            with self.subTest(project=project):
                status, ctype, doc = self.ask("/api/v1/rules", token=f"tok-{project}")
                self.assertEqual((status, ctype), (200, "application/json"))
                self.assertEqual(listing(doc), listed)
                self.assertEqual(stable(doc), stable(expected_rules(everything, project)))
                if project in FOREIGN:
                    text = json.dumps(doc)
                    for foreign in FOREIGN[project]:
                        self.assertNotIn(foreign, text)

    def test_the_alerts_of_a_listed_rule_are_the_oracles(self):
        for project, oracle in self.oracles.items():
            with self.subTest(project=project):
                _, _, doc = self.ask("/api/v1/rules", {"type": "alert"}, token=f"tok-{project}")
                status, body = oracle.get("/api/v1/rules", {"type": "alert"})[::2]
                want = rules_by_name(json.loads(body))
                got = rules_by_name(doc)
                self.assertTrue(got)
                for name, rule in got.items():
                    self.assertEqual(rule["state"], want[name]["state"], name)
                    self.assertEqual(sorted_alerts(rule["alerts"]),
                                     sorted_alerts(want[name]["alerts"]), name)
                # And no alert of the oracle's is missing from the rules shown.
                firing = {n for n, r in want.items() if r["alerts"]}
                self.assertLessEqual(firing, set(got))

    def test_the_selection_parameters_reach_prometheus(self):
        # Each is forwarded as sent, and the answer is what p1 may see of Prometheus's
        # own answer to it. (The Prometheus of Debian 12 selects by type only and
        # ignores the name, group and file lists; a later one selects by them too.)
        cases = [
            ({"type": "record"}, {"owned/project:up:count": "record"}),
            ({"type": "alert"}, {"shared/InstanceUp": ("firing", 2),
                                 "shared/ApiUpForLong": ("pending", 2)}),
            ({"rule_name[]": ["InstanceUp", "project:up:count"]}, None),
            ({"rule_group[]": "owned"}, None),
            ({"file[]": self.rule_file, "rule_group[]": "shared", "type": "alert"}, None),
            ({"file[]": "/no/such/file.yml"}, None),
        ]
        for params, listed in cases:
            with self.subTest(params=params):
                mark = self.gate.mark()
                status, _, doc = self.ask("/api/v1/rules", params)
                self.assertEqual(status, 200)
                if listed is not None:
                    self.assertEqual(listing(doc), listed)
                _, everything = self.direct("/api/v1/rules", params)
                self.assertEqual(stable(doc), stable(expected_rules(everything, "p1")))
                urls = forwarded_urls(self.gate.lines_since(mark))
                self.assertEqual(len(urls), 1)
                self.assertEqual(params_of(urls[0]), {
                    k: v if isinstance(v, list) else [v] for k, v in params.items()})

    def test_only_the_allowed_parameters_are_forwarded(self):
        mark = self.gate.mark()
        status, _, _ = self.ask("/api/v1/rules", {"rule_name[]": "InstanceUp",
                                                  "exclude_alerts": "true", "match[]": "up",
                                                  "group_limit": "1", "all_projects": "true"})
        self.assertEqual(status, 200)
        status, _, _ = self.ask("/api/v1/alerts", {"match[]": "up", "foo": "bar"})
        self.assertEqual(status, 200)
        urls = forwarded_urls(self.gate.lines_since(mark))
        self.assertEqual(urls, [f"http://{self.prom.address}/api/v1/rules?rule_name%5B%5D=InstanceUp",
                                f"http://{self.prom.address}/api/v1/alerts"])

    def test_prometheus_refusal_is_relayed(self):
        status, _, doc = self.ask("/api/v1/rules", {"type": "both"})
        want_status, want = self.direct("/api/v1/rules", {"type": "both"})
        self.assertEqual(want_status, 400)
        self.assertEqual((status, doc), (want_status, want))

    # -- administrators and callers without credentials
    def test_all_projects_gets_prometheus_answers_unfiltered(self):
        for path in ("/api/v1/rules", "/api/v1/alerts"):
            with self.subTest(path=path):
                status, _, doc = self.ask(path, {"all_projects": "true"}, token="tok-admin")
                self.assertEqual(status, 200)
                want = self.direct(path)[1]
                self.assertEqual(stable(doc), stable(want))
        # Without asking, an administrator sees its own project like anyone.
        _, _, doc = self.ask("/api/v1/rules", token="tok-admin")
        self.assertEqual(listing(doc), LISTED["p1"])
        _, _, doc = self.ask("/api/v1/alerts", {"all_projects": "false"}, token="tok-admin")
        self.assertEqual(len(doc["data"]["alerts"]), ORACLE_ALERTS["p1"])

    def test_routes_authenticate_and_take_get_only(self):
        mark = self.gate.mark()
        for path in ("/api/v1/rules", "/api/v1/alerts"):
            with self.subTest(path=path):
                self.assertEqual(self.ask(path, token=None)[:3:2], (401, b""))
                self.assertEqual(self.ask(path, token="tok-unknown")[0], 401)
                self.assertEqual(self.ask(path, method="POST")[0], 405)
        self.assertEqual(forwarded_urls(self.gate.lines_since(mark)), [])


class UnreadableAnswerTest(unittest.TestCase):
    """A 200 answer that is not the document expected is a 500 of the service,
    logged, and none of it reaches a confined caller."""

    def test_unreadable_answers_are_refused(self):
        with Environment() as env:
            upstream = env.add(UpstreamStandin()).start()
            ids = env.add(IdentityStandin(TOKENS)).start()
            gate = env.add(Scopegate(env.dir, prometheus_address=upstream.address,
                                     backend_auth_url=ids.backend_url())).start()
            answers = [b'{"status":"success","data":{"groups":"p2"}}', b"not json p2",
                       b'{"status":"success","data":{"alerts":"p2"}}']
            for path, body in zip(("/api/v1/rules", "/api/v1/rules", "/api/v1/alerts"),
                                  answers):
                with self.subTest(path=path, body=body):
                    upstream.answer(200, body)
                    mark = gate.mark()
                    status, _, raw = request(gate.port, "GET", path, headers=auth("tok-p1"))
                    self.assertEqual((status, raw), (500, b""))
                    gate.wait_for_lines(mark, r"level=error .*answer")
                    # For all projects the answer is relayed as it came.
                    status, _, raw = request(gate.port, "GET", path + "?all_projects=1",
                                             headers=auth("tok-admin"))
                    self.assertEqual((status, raw), (200, body))


if __name__ == "__main__":
    unittest.main()
