"""Authentication, end to end: build/scopegate in front of an identity stand-in
(backend endpoint over HTTP, Keystone endpoint over HTTPS with a throwaway CA) and
a stand-in Prometheus that echoes the expression it was sent, so every answer
shows which project the request was confined to."""

import json
import re
import threading
import time
import unittest

from harness import (LANDING_PATH, Delay, Environment, Hang, Identity, IdentityStandin, Redirect,
                     RedirectLoop, Refuse, Scopegate, SlowBody, UpstreamStandin, free_port,
                     make_ca, parse_log_line)

WHOAMI = "/api/v2/accounts/whoami/"
KEYSTONE_PATH = "/v3/auth/tokens"


def long_token(name):
    """A Keystone-path token: 101 bytes or more."""
    return name + "-" + "k" * (101 - len(name) - 1)


KS_P1 = long_token("ks-p1")
KS_ADMIN = long_token("ks-admin")
KS_UNTRUSTED = long_token("ks-untrusted")
EXACTLY_100 = "b" * 100
EXACTLY_101 = "c" * 101
HEADER_TOKENS = [f"tok-h{i}" for i in range(8)]

TOKENS = {
    "tok-p1": Identity("p1"), "tok-p2": Identity("p2"),
    "tok-admin": Identity("ops", admin=True),
    "tok-admin-crowd": Identity("ops", admin=True),
    "tok-role-admin": Identity("ops", admin=True, superuser=False),
    "tok-foreign-admin": Identity("ops", admin=True, superuser=False, domain_id="other"),
    "tok-noproject": Identity(""),
    "tok-crowd": Identity("p1"), "tok-crowd-503": Identity("p1"),
    "tok-same-host": Identity("p1"), "tok-other-host": Identity("p1"),
    "tok-slowbody": Identity("p1"), "tok-ttl": Identity("p1"), "tok-cached": Identity("p1"),
    "tok-401": Identity("p1"), "tok-404": Identity("p1"), "tok-503": Identity("p1"),
    KS_P1: Identity("p1"), KS_UNTRUSTED: Identity("p1"), KS_ADMIN: Identity("kadmin", admin=True),
    EXACTLY_100: Identity("p100"), EXACTLY_101: Identity("p101"),
    # Validation keys "ab" + "c" and "a" + "bc" read the same when run together.
    "c": Identity("p1"), "bc": Identity("p2"),
    **{t: Identity("p1") for t in HEADER_TOKENS},
}

BEHAVIOURS = {
    "tok-401": Refuse(401), "tok-404": Refuse(404), "tok-503": Refuse(503),
    "tok-loop": RedirectLoop(), "tok-hang": Hang(), "tok-slowbody": SlowBody(),
    "tok-same-host": Redirect("127.0.0.1"), "tok-other-host": Redirect("localhost"),
    "tok-crowd": Delay(1.0), "tok-admin-crowd": Delay(1.0),
    "tok-crowd-503": Refuse(503, after=2.0),
}


def scope_of(answer):
    """The project an answered `up` query was confined to; "" for all projects."""
    status, _, body = answer
    if status != 200:
        return status
    expr = json.loads(body)["data"]["query"]
    if expr == "up":
        return ""
    m = re.fullmatch(r'up\{project_id="([^"]*)"\}', expr)
    return m.group(1) if m else expr


def error_lines(lines):
    return [ln for ln in lines if ln.startswith("level=error ")]


class AuthTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.env = env = Environment()
        cls.addClassCleanup(env.close)
        ca, cert, key = make_ca(env.path("tls"))
        cls.ids = env.add(IdentityStandin(TOKENS, cert=cert, key=key)).start()
        for token, behaviour in BEHAVIOURS.items():
            cls.ids.behave(token, behaviour)
        cls.upstream = env.add(UpstreamStandin()).start()
        common = dict(prometheus_address=cls.upstream.address,
                      backend_auth_url=cls.ids.backend_url(WHOAMI),
                      keystone_address=cls.ids.keystone_address())
        cls.gate = env.add(Scopegate(env.dir, ca_file=ca, **common)).start()
        cls.gate_ttl = env.add(Scopegate(
            env.dir, ca_file=ca, extra_args=["--cache-item-ttl=1"], name="scopegate-ttl",
            **common)).start()
        cls.gate_untrusted = env.add(Scopegate(
            env.dir, name="scopegate-untrusted", **common)).start()
        closed = f"127.0.0.1:{free_port()}"
        cls.gate_unreachable = env.add(Scopegate(
            env.dir, ca_file=ca, prometheus_address=cls.upstream.address,
            backend_auth_url=f"http://{closed}{WHOAMI}", keystone_address=closed,
            name="scopegate-unreachable")).start()

    def up(self, gate, headers, all_projects=None, timeout=30.0):
        params = {"query": "up"}
        if all_projects is not None:
            params["all_projects"] = all_projects
        return gate.get("/api/v1/query", params, headers=headers, timeout=timeout)

    def assert_empty_answer(self, answer, status):
        got_status, headers, body = answer
        self.assertEqual(got_status, status)
        self.assertEqual(body, b"")
        self.assertEqual(headers["Content-Type"], "application/json")

    def test_headers_sent_to_the_backend(self):
        # (request headers, Cookie the backend must receive)
        cases = [
            ({"Cookie": "session=abc"}, "session=abc"),
            ({"X-Session-Id": "42", "Cookie": "session4=abc; session=xyz"}, "session=abc"),
            ({"Cookie": "session4=abc; session=xyz"}, "session=xyz"),
            ({"X-Session-Id": "", "Cookie": "session4=abc; session=xyz"}, "session=xyz"),
            ({}, "session="),
            ({"Cookie": 'session="a b"'}, 'session="a b"'),
            ({"Cookie": 'session="a,b"'}, 'session="a,b"'),
            ({"Cookie": "session=bad\\value; session=good"}, "session=good"),
        ]
        for token, (headers, cookie) in zip(HEADER_TOKENS, cases):
            with self.subTest(headers=headers):
                before = self.ids.count(token)
                answer = self.up(self.gate, {"x-auth-token": token, **headers})
                self.assertEqual(scope_of(answer), "p1")
                got = self.ids.requests(token)
                self.assertEqual(len(got) - before, 1)
                sent = got[-1]
                self.assertEqual((sent.scheme, sent.method, sent.path),
                                 ("http", "GET", WHOAMI))
                self.assertEqual(sent.headers.get("X-Subject-Token"), token)
                self.assertEqual(sent.headers.get_all("Cookie"), [cookie])

    def test_token_length_chooses_the_endpoint(self):
        for token, scheme, path, project in ((EXACTLY_100, "http", WHOAMI, "p100"),
                                             (EXACTLY_101, "https", KEYSTONE_PATH, "p101"),
                                             (KS_P1, "https", KEYSTONE_PATH, "p1")):
            with self.subTest(length=len(token)):
                self.assertEqual(scope_of(self.up(self.gate, {"X-Auth-Token": token})), project)
                sent = self.ids.requests(token)
                self.assertEqual(len(sent), 1)
                self.assertEqual((sent[0].scheme, sent[0].path), (scheme, path))
                self.assertEqual(sent[0].headers.get("X-Subject-Token"), token)
                if scheme == "https":
                    self.assertEqual(sent[0].headers.get("Host"), self.ids.keystone_address())

    def test_missing_token_is_refused_without_asking(self):
        before_ids, before_up = self.ids.count(), len(self.upstream.requests())
        mark = self.gate.mark()
        for headers in ({}, {"X-Auth-Token": ""}, {"Cookie": "session=abc"}):
            with self.subTest(headers=headers):
                self.assert_empty_answer(self.up(self.gate, headers), 401)
        self.assertEqual(self.ids.count(), before_ids)
        self.assertEqual(len(self.upstream.requests()), before_up)
        self.assertEqual(self.gate.lines_since(mark), [])

    def test_refusals_and_unusable_documents_answer_401(self):
        for token in ("tok-401", "tok-404", "tok-503", "tok-unknown", "tok-noproject"):
            with self.subTest(token=token):
                mark = self.gate.mark()
                before_up = len(self.upstream.requests())
                for attempt in (1, 2):  # refusals are not cached
                    self.assert_empty_answer(self.up(self.gate, {"X-Auth-Token": token}), 401)
                    self.assertEqual(self.ids.count(token), attempt)
                self.assertEqual(len(self.upstream.requests()), before_up)
                self.assertEqual(error_lines(self.gate.lines_since(mark)), [])

    def test_unreachable_identity_service_answers_500_logged(self):
        gate = self.gate_unreachable
        for token in ("tok-p1", KS_P1):
            with self.subTest(path="keystone" if len(token) > 100 else "backend"):
                for _ in (1, 2):  # failures are not cached: each request tries again
                    mark = gate.mark()
                    self.assert_empty_answer(self.up(gate, {"X-Auth-Token": token}), 500)
                    errors = error_lines(gate.lines_since(mark))
                    self.assertEqual(len(errors), 1, errors)
                    self.assertTrue(parse_log_line(errors[0]).get("err"))
        self.assertTrue(gate.alive())

    def test_unreadable_keystone_url_answers_500_logged_and_not_cached(self):
        # Without a leading "/" the auth path runs into the port: the URL cannot be read.
        gate = self.env.add(Scopegate(
            self.env.dir, prometheus_address=self.upstream.address,
            backend_auth_url=self.ids.backend_url(WHOAMI),
            keystone_address=self.ids.keystone_address(),
            extra_args=["--keystone-auth-url=v3/auth/tokens"], name="scopegate-badurl")).start()
        asked_before = len(self.ids.requests(KS_P1))
        for _ in (1, 2):  # nothing is cached: each request fails the same way
            mark = gate.mark()
            self.assert_empty_answer(self.up(gate, {"X-Auth-Token": KS_P1}), 500)
            errors = error_lines(gate.lines_since(mark))
            self.assertEqual(len(errors), 1, errors)
            self.assertIn("invalid port", parse_log_line(errors[0])["err"])
        self.assertEqual(len(self.ids.requests(KS_P1)), asked_before)  # Keystone never asked
        # The backend path does not depend on the Keystone URL.
        self.assertEqual(scope_of(self.up(gate, {"X-Auth-Token": "tok-p2"})), "p2")

    def test_untrusted_certificate_answers_500_logged(self):
        gate = self.gate_untrusted
        mark = gate.mark()
        self.assert_empty_answer(self.up(gate, {"X-Auth-Token": KS_UNTRUSTED}), 500)
        self.assertEqual(len(error_lines(gate.lines_since(mark))), 1)
        self.assertEqual(self.ids.requests(KS_UNTRUSTED), [])  # the handshake never completed
        # The same process still serves the backend path.
        self.assertEqual(scope_of(self.up(gate, {"X-Auth-Token": "tok-p2"})), "p2")

    def test_redirect_loop_stops_after_ten(self):
        mark = self.gate.mark()
        self.assert_empty_answer(self.up(self.gate, {"X-Auth-Token": "tok-loop"}), 500)
        errors = error_lines(self.gate.lines_since(mark))
        self.assertEqual(len(errors), 1, errors)
        self.assertIn("stopped after 10 redirects", parse_log_line(errors[0])["err"])
        self.assertEqual(self.ids.count("tok-loop"), 10)

    def test_credentials_follow_a_redirect_only_to_the_same_host(self):
        sensitive = ("X-Auth-Token", "X-Subject-Token", "Cookie")
        for token, host, same in (("tok-same-host", "127.0.0.1", True),
                                  ("tok-other-host", "localhost", False)):
            with self.subTest(host=host):
                before = len(self.ids.requests(path_prefix=LANDING_PATH))
                answer = self.up(self.gate, {"X-Auth-Token": token, "Cookie": "session=s1"})
                landed = self.ids.requests(path_prefix=LANDING_PATH)[before:]
                self.assertEqual(len(landed), 1)
                self.assertEqual(landed[0].headers.get("Host").split(":")[0], host)
                sent = {name: landed[0].headers.get(name) for name in sensitive}
                if same:
                    self.assertEqual(sent, {"X-Auth-Token": token, "X-Subject-Token": token,
                                            "Cookie": "session=s1"})
                    self.assertEqual(scope_of(answer), "p1")
                else:
                    self.assertEqual(sent, dict.fromkeys(sensitive))
                    self.assert_empty_answer(answer, 401)  # the landing knows no token

    def test_silent_endpoint_and_stalled_body_end_at_the_time_limit(self):
        # Both run at once so the suite pays the 10-second limit only once.
        results = {}

        def call(token):
            t0 = time.monotonic()
            answer = self.up(self.gate, {"X-Auth-Token": token}, timeout=40)
            results[token] = (answer, time.monotonic() - t0)

        mark = self.gate.mark()
        threads = [threading.Thread(target=call, args=(t,)) for t in ("tok-hang", "tok-slowbody")]
        for t in threads:
            t.start()
        for t in threads:
            t.join(45)
        answer, elapsed = results["tok-hang"]
        self.assert_empty_answer(answer, 500)
        self.assertTrue(8 <= elapsed < 25, elapsed)
        # A body that stops arriving is read as far as it came: not a usable document.
        answer, elapsed = results["tok-slowbody"]
        self.assert_empty_answer(answer, 401)
        self.assertTrue(8 <= elapsed < 25, elapsed)
        errors = error_lines(self.gate.lines_since(mark))
        self.assertEqual(len(errors), 1, errors)

    def crowd(self, headers_list):
        """Sends the requests at once, one connection each; returns the answers in order."""
        answers = [None] * len(headers_list)
        barrier = threading.Barrier(len(headers_list))

        def call(i):
            barrier.wait(10)
            answers[i] = self.up(self.gate, headers_list[i][0], headers_list[i][1])

        threads = [threading.Thread(target=call, args=(i,)) for i in range(len(headers_list))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(40)
        return answers

    def test_simultaneous_requests_share_one_validation(self):
        mark = self.gate.mark()
        answers = self.crowd([({"X-Auth-Token": "tok-crowd"}, None)] * 10)
        self.assertEqual([scope_of(a) for a in answers], ["p1"] * 10)
        self.assertEqual(self.ids.count("tok-crowd"), 1)
        lines = self.gate.lines_since(mark)
        self.assertEqual(sum('msg="Validate token"' in ln for ln in lines), 1)
        infos = [parse_log_line(ln)["msg"] for ln in lines
                 if ln.startswith("level=info ")]
        self.assertEqual([json.loads(m) for m in infos], [TOKENS["tok-crowd"].session_document()])
        # A refusal is shared too, and not kept: the next request asks again.
        answers = self.crowd([({"X-Auth-Token": "tok-crowd-503"}, None)] * 10)
        self.assertEqual([a[0] for a in answers], [401] * 10)
        self.assertEqual(self.ids.count("tok-crowd-503"), 1)
        self.assertEqual(self.up(self.gate, {"X-Auth-Token": "tok-crowd-503"})[0], 401)
        self.assertEqual(self.ids.count("tok-crowd-503"), 2)

    def test_all_projects_is_decided_per_request(self):
        # (token, cookie, all_projects, scope); rows of one token share one validation.
        steps = [
            ("tok-admin", "session=one", "true", ""),
            ("tok-admin", "session=one", None, "ops"),
            ("tok-admin", "session=one", "1", ""),
            ("tok-admin", "session=two", None, "ops"),
            ("tok-admin", "session=two", "True", ""),
            ("tok-admin", "session=two", "yes", "ops"),
            ("tok-p2", "session=one", "true", "p2"),
            ("tok-role-admin", "session=one", "true", ""),
            ("tok-foreign-admin", "session=one", "true", "ops"),
            (KS_ADMIN, "", "true", ""),
            (KS_ADMIN, "", None, "kadmin"),
            (KS_P1, "", "true", "p1"),
        ]
        for token, cookie, all_projects, scope in steps:
            with self.subTest(token=token[:12], cookie=cookie, all_projects=all_projects):
                answer = self.up(self.gate, {"X-Auth-Token": token, "Cookie": cookie},
                                 all_projects)
                self.assertEqual(scope_of(answer), scope)
        self.assertEqual(self.ids.count("tok-admin"), 2)  # one per cookie
        self.assertEqual(self.ids.count(KS_ADMIN), 1)
        # Requests that join one running validation still decide for themselves.
        wants = ["true", None] * 5
        answers = self.crowd([({"X-Auth-Token": "tok-admin-crowd"}, w) for w in wants])
        self.assertEqual([scope_of(a) for a in answers], ["" if w else "ops" for w in wants])
        self.assertEqual(self.ids.count("tok-admin-crowd"), 1)

    def test_validation_key_keeps_cookie_and_token_apart(self):
        first = self.up(self.gate, {"X-Auth-Token": "c", "Cookie": "session=ab"})
        second = self.up(self.gate, {"X-Auth-Token": "bc", "Cookie": "session=a"})
        self.assertEqual((scope_of(first), scope_of(second)), ("p1", "p2"))
        self.assertEqual((self.ids.count("c"), self.ids.count("bc")), (1, 1))

    def test_outcome_is_cached_for_its_time_to_live(self):
        for _ in range(3):
            self.assertEqual(scope_of(self.up(self.gate, {"X-Auth-Token": "tok-cached"})), "p1")
        self.assertEqual(self.ids.count("tok-cached"), 1)
        # --cache-item-ttl=1: kept for a second, then validated again.
        t0 = time.monotonic()
        self.assertEqual(scope_of(self.up(self.gate_ttl, {"X-Auth-Token": "tok-ttl"})), "p1")
        self.assertEqual(scope_of(self.up(self.gate_ttl, {"X-Auth-Token": "tok-ttl"})), "p1")
        cached = self.ids.count("tok-ttl")
        if time.monotonic() - t0 < 0.8:  # the second request surely came within the TTL
            self.assertEqual(cached, 1)
        time.sleep(1.3)
        self.assertEqual(scope_of(self.up(self.gate_ttl, {"X-Auth-Token": "tok-ttl"})), "p1")
        self.assertEqual(self.ids.count("tok-ttl"), cached + 1)


if __name__ == "__main__":
    unittest.main()
