"""Application credentials with Basic authentication, end to end: build/scopegate in
front of the real Keystone (harness.keystone_real) and a real Prometheus holding the
series of two Keystone projects (and of no project). Each test user gets an
application credential from Keystone's own API and sends it as a Grafana data source
does, `Authorization: Basic base64(<id>:<secret>)`. A second Prometheus, the oracle,
holds tenant A's series only: what A's credential gets through the service equals
what the oracle answers."""

import base64
import json
import threading
import time
import unittest

from harness import (Environment, Keystone, Prometheus, SampleData, Scopegate, UpstreamStandin,
                     free_port, make_ca, parse_log_line, sample_end, write_sample_metrics)

PASSWORD = "correct horse battery staple"
TTL = 3  # seconds a successful exchange stays cached (--cache-item-ttl)
EXCHANGE = "Exchange application credential"  # the service's debug line per exchange
CHALLENGE = 'Basic realm="scopegate"'


def basic(credential_id, secret):
    raw = f"{credential_id}:{secret}".encode()
    return {"Authorization": "Basic " + base64.b64encode(raw).decode()}


def with_project_ids(data, ids):
    """data (a SampleData) with the sample projects p1 and p2 renamed to Keystone's
    project IDs, as a file beside it."""
    with open(data.path) as f:
        text = f.read()
    for sample_project, project_id in ids.items():
        text = text.replace(f'project_id="{sample_project}"', f'project_id="{project_id}"')
    path = data.path + ".keystone"
    with open(path, "w") as f:
        f.write(text)
    return SampleData(path, data.end)


def normalised(doc):
    """An answer with the result lists Prometheus orders by its own whim sorted."""
    data = doc.get("data")
    if isinstance(data, dict) and isinstance(data.get("result"), list):
        result = sorted(data["result"], key=lambda x: json.dumps(x, sort_keys=True))
        return dict(doc, data=dict(data, result=result))
    if isinstance(data, list):
        return dict(doc, data=sorted(data, key=lambda x: json.dumps(x, sort_keys=True)))
    return doc


class ApplicationCredentialTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.env = env = Environment()
        cls.addClassCleanup(env.close)
        ca, cert, key = make_ca(env.path("tls"))
        cls.ks = ks = env.add(Keystone(env.path("keystone"), ca_file=ca, cert_file=cert,
                                       key_file=key)).start()
        cls.project_a = ks.create_project("tenant-a")
        cls.project_b = ks.create_project("tenant-b")
        cls.alice = ks.create_user("alice", PASSWORD, cls.project_a)
        cls.bob = ks.create_user("bob", PASSWORD, cls.project_b)
        cls.alice_token = ks.password_token(cls.alice, PASSWORD, cls.project_a)
        cls.bob_token = ks.password_token(cls.bob, PASSWORD, cls.project_b)
        cls.cred_a = ks.create_application_credential(cls.alice, cls.alice_token, "grafana")
        cls.cred_b = ks.create_application_credential(cls.bob, cls.bob_token, "grafana")
        cls.admin_project = ks.find_id("projects", "admin")
        cls.cred_admin = ks.create_application_credential(
            ks.find_id("users", "admin"), ks.admin_token(), "grafana-admin")

        end = sample_end()
        ids = {"p1": cls.project_a, "p2": cls.project_b}
        full = with_project_ids(write_sample_metrics(env.path("all.om"), end), ids)
        only_a = with_project_ids(
            write_sample_metrics(env.path("a.om"), end, only_project="p1"), ids)
        cls.end = end
        cls.prom = env.add(Prometheus(env.path("prom"), data=full)).start()
        cls.oracle = env.add(Prometheus(env.path("oracle-a"), data=only_a)).start()
        cls.upstream = env.add(UpstreamStandin()).start()
        common = dict(keystone_address=ks.address, ca_file=ca,
                      backend_auth_url=f"http://127.0.0.1:{free_port()}/whoami",
                      extra_args=[f"--cache-item-ttl={TTL}"])
        cls.gate = env.add(Scopegate(env.dir, prometheus_address=cls.prom.address,
                                     **common)).start()
        cls.gate_upstream = env.add(Scopegate(env.dir, prometheus_address=cls.upstream.address,
                                              name="scopegate-upstream", **common)).start()

    # -- helpers
    def ask(self, server, path, params, headers=None):
        """GET path from the service or a Prometheus: (status, headers, parsed body)."""
        if headers is None:
            status, h, raw = server.get(path, params)
        else:
            status, h, raw = server.get(path, params, headers=headers)
        return status, h, json.loads(raw) if raw else None

    def query(self, headers, expr, **params):
        return self.ask(self.gate, "/api/v1/query", {"query": expr, "time": self.end, **params},
                        headers)

    def projects_seen(self, headers, **params):
        """The project_id values the caller may see, through the service."""
        status, _, doc = self.ask(self.gate, "/api/v1/label/project_id/values", params, headers)
        self.assertEqual(status, 200, doc)
        return doc["data"]

    def exchanges_since(self, gate, mark):
        return sum(1 for ln in gate.lines_since(mark)
                   if ln.startswith("level=debug") and parse_log_line(ln).get("msg") == EXCHANGE)

    def assertRefused(self, answer, challenge):
        status, headers, body = answer
        self.assertEqual(status, 401)
        self.assertIsNone(body)
        self.assertEqual(headers.get("WWW-Authenticate"), CHALLENGE if challenge else None)

    # -- the tests
    def test_credential_confines_to_its_project(self):
        exprs = ["up", "sum by (job) (rate(requests_total[5m]))", "count(up)",
                 f'up{{project_id="{self.project_b}"}}',
                 'histogram_quantile(0.9, sum by (le) (rate(request_duration_seconds_bucket[5m])))']
        for expr in exprs:
            with self.subTest(expr=expr):
                got = self.query(basic(*self.cred_a), expr)
                want = self.ask(self.oracle, "/api/v1/query", {"query": expr, "time": self.end})
                self.assertEqual((got[0], normalised(got[2])), (want[0], normalised(want[2])))
        for path, params in [("/api/v1/series", {"match[]": "up"}),
                             ("/api/v1/label/job/values", {})]:
            with self.subTest(path=path):
                got = self.ask(self.gate, path, params, basic(*self.cred_a))
                want = self.ask(self.oracle, path, params)
                self.assertEqual((got[0], normalised(got[2])), (want[0], normalised(want[2])))
        # Not vacuous: A has series of its own, and B's credential sees B's alone.
        self.assertEqual(len(self.query(basic(*self.cred_a), "up")[2]["data"]["result"]), 2)
        self.assertEqual(self.projects_seen(basic(*self.cred_a)), [self.project_a])
        self.assertEqual(self.projects_seen(basic(*self.cred_b)), [self.project_b])

    def test_administrator_rule_is_the_tokens(self):
        everything = sorted([self.project_a, self.project_b])
        # The bootstrap administrator's credential (role admin on the project "admin" of
        # the domain "default") gets every project when it asks, and its own otherwise.
        self.assertEqual(self.projects_seen(basic(*self.cred_admin), all_projects="true"),
                         everything)
        self.assertEqual(self.projects_seen(basic(*self.cred_admin)), [])
        _, _, doc = self.query(basic(*self.cred_admin), "count(up)", all_projects="1")
        self.assertEqual(doc["data"]["result"][0]["value"][1], "6")  # no project's too
        # A member asking for all projects keeps its own.
        self.assertEqual(self.projects_seen(basic(*self.cred_a), all_projects="true"),
                         [self.project_a])

    def test_token_keeps_precedence_over_basic(self):
        # Keystone's own tokens are validated as before, even beside a Basic credential.
        self.assertEqual(self.projects_seen({"X-Auth-Token": self.bob_token}), [self.project_b])
        both = {"X-Auth-Token": self.bob_token, **basic(*self.cred_a)}
        self.assertEqual(self.projects_seen(both), [self.project_b])
        # A refused token is not rescued by the credential beside it, nor challenged.
        bad_token = {"X-Auth-Token": "x" * 120, **basic(*self.cred_a)}
        self.assertRefused(self.query(bad_token, "up"), challenge=False)

    def test_refusals(self):
        cred_id, secret = self.cred_a
        # Keystone hashes secrets with bcrypt, which reads their first 72 bytes only: a
        # wrong secret differs early.
        wrong = ("y" if secret[0] == "x" else "x") + secret[1:]
        # (headers, challenged, exchanged with Keystone)
        cases = [
            (basic(cred_id, wrong), True, True),
            (basic("0" * 32, secret), True, True),
            ({"Authorization": "Basic !!!!"}, True, False),
            ({"Authorization": "Basic " + base64.b64encode(cred_id.encode()).decode()},
             True, False),
            (basic("", secret), True, False),
            ({"Authorization": "Basic"}, True, False),
            ({"Authorization": "Bearer " + secret}, False, False),
            ({}, False, False),
        ]
        for headers, challenged, exchanged in cases:
            with self.subTest(headers=headers):
                mark = self.gate.mark()
                self.assertRefused(self.query(headers, "up"), challenged)
                # A refusal is never cached: the same credential is exchanged again.
                self.assertRefused(self.query(headers, "up"), challenged)
                self.assertEqual(self.exchanges_since(self.gate, mark), 2 if exchanged else 0)

    def test_revoked_credential_refused_once_cached_outcome_expires(self):
        name = "revocable"
        cred = self.ks.create_application_credential(self.alice, self.alice_token, name)
        started = time.monotonic()
        self.assertEqual(self.projects_seen(basic(*cred)), [self.project_a])
        mark = self.gate.mark()
        self.ks.delete_application_credential(self.alice, self.alice_token, cred[0])
        if time.monotonic() - started < TTL - 1:
            # Still within the outcome's time to live: served from the cache.
            self.assertEqual(self.projects_seen(basic(*cred)), [self.project_a])
        deadline = started + TTL + 15
        while True:
            status, headers, _ = self.query(basic(*cred), "up")
            if status != 200 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        refused_after = time.monotonic() - started
        self.assertEqual(status, 401)
        self.assertEqual(headers.get("WWW-Authenticate"), CHALLENGE)
        self.assertGreaterEqual(refused_after, TTL)
        # Every request until the outcome expired was served from the cache: one
        # exchange, the one Keystone refused.
        self.assertEqual(self.exchanges_since(self.gate, mark), 1)

    def test_simultaneous_requests_share_one_exchange(self):
        cred = self.ks.create_application_credential(self.bob, self.bob_token, "crowd")
        mark = self.gate.mark()
        answers = [None] * 8
        start = threading.Barrier(len(answers))

        def ask(i):
            start.wait()
            answers[i] = self.query(basic(*cred), "count(up)")

        threads = [threading.Thread(target=ask, args=(i,)) for i in range(len(answers))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        for status, _, doc in answers:
            self.assertEqual(status, 200)
            self.assertEqual(doc["data"]["result"][0]["value"][1], "2")
        self.assertEqual(self.exchanges_since(self.gate, mark), 1)

    def test_secret_reaches_neither_prometheus_nor_log_nor_metrics(self):
        cred_id, secret = self.cred_b
        mark = self.gate_upstream.mark()
        status, _, _ = self.gate_upstream.get("/api/v1/query", {"query": "up"},
                                              headers=basic(cred_id, secret))
        self.assertEqual(status, 200)
        wrong = ("y" if secret[0] == "x" else "x") + secret[1:]
        self.gate_upstream.get("/api/v1/query", {"query": "up"}, headers=basic(cred_id, wrong))
        forwarded = self.upstream.requests()
        self.assertEqual(len(forwarded), 1)
        self.assertEqual(forwarded[0].params["query"], [f'up{{project_id="{self.project_b}"}}'])
        self.assertIsNone(forwarded[0].headers.get("Authorization"))
        encoded = basic(cred_id, secret)["Authorization"].split()[1]
        _, _, metrics = self.gate_upstream.get("/metrics")
        # The service logged the exchange (and the issued token's description) ...
        self.assertEqual(self.exchanges_since(self.gate_upstream, mark), 2)
        # ... and counted both on the application credentials' own path, none on Keystone's
        # validation path.
        figures = metrics.decode()
        for outcome in ("ok", "refused"):
            self.assertIn(f'scopegate_validations_total{{path="application_credential",'
                          f'outcome="{outcome}"}} 1\n', figures)
        self.assertIn('scopegate_validation_duration_seconds_count{path="keystone"} 0\n',
                      figures)
        self.assertIn(cred_id, self.gate_upstream.log_text())
        for text in (self.gate_upstream.log_text(), self.gate.log_text(), metrics.decode(),
                     forwarded[0].query_text, forwarded[0].body.decode(errors="replace"),
                     str(forwarded[0].headers)):
            # ... but never the secret, in clear or encoded.
            self.assertNotIn(secret, text)
            self.assertNotIn(encoded, text)


if __name__ == "__main__":
    unittest.main()
