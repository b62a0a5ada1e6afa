"""Every project's fair share of a real Prometheus: the service bounds the requests it
has in flight towards Prometheus and serves the projects' queues in turn.

The data makes one query slow: tens of thousands of series of project proj-flood and
a subquery over all of them. The fast cases check the turns (a project, and the
all-projects scope, with one waiting request go before the flood's next ones), the
429 beyond a project's queue bound, a waiting caller that leaves, and the service's
own answers that never wait; they decide by the order of answers, not by time.

With SCOPEGATE_STRESS=1 (`make stress`) the latency case measures, for a light
project sending one query 100 ms after each answer, its median and p99 latency alone
and while the flood keeps 64 slow queries in flight, with the service's bound and
without it (the bound set very high), in front of a Prometheus evaluating 2 queries
at once and one at its default of 20. It prints both tables on standard error."""

import json
import os
import re
import socket
import statistics
import sys
import threading
import time
import unittest

from harness import (Environment, Identity, IdentityStandin, Prometheus, SampleData,
                     Scopegate, auth_headers, request, wait_until, with_params)

STRESS = os.environ.get("SCOPEGATE_STRESS") == "1"
QUERY = "/api/v1/query"

FLOOD, LIGHT, ADMIN = "tok-flood-project", "tok-light-project", "tok-admin-ops"
TOKENS = {
    FLOOD: Identity("proj-flood-3c1d"),
    LIGHT: Identity("proj-light-77ae"),
    ADMIN: Identity("ops-0f0f", admin=True),
}

LOAD_SERIES = 20000  # series of `load`, all of proj-flood
STEP = 60
SPAN = 3600
# A subquery over every `load` series: several hundred milliseconds of one core.
SLOW_EXPR = "max_over_time(sum(rate(load[5m]))[1h:10s])"
SLOWER_EXPR = "max_over_time(sum(rate(load[5m]))[1h:5s])"  # about twice as long
LIGHT_EXPR = "count(light)"
RETRY_AFTER = "1"


def write_load_data(path):
    """The OpenMetrics file: LOAD_SERIES series of `load` for proj-flood and one `light`
    series each for proj-light and ops, every STEP seconds over SPAN. Returns SampleData."""
    end = (int(time.time()) - 120) // STEP * STEP
    times = range(end - SPAN, end + 1, STEP)
    with open(path, "w") as f:
        f.write("# TYPE load gauge\n")
        for i in range(LOAD_SERIES):
            labels = f'{{project_id="proj-flood-3c1d",shard="s{i}"}}'
            f.write("".join(f"load{labels} {(i * 7 + t) % 100} {t}\n" for t in times))
        f.write("# TYPE light gauge\n")
        for project in ("proj-light-77ae", "ops-0f0f"):
            f.write("".join(f'light{{project_id="{project}"}} 1 {t}\n' for t in times))
        f.write("# EOF\n")
    return SampleData(path, end)


def scrape(gate):
    """The gate's /metrics as {sample with labels: value}."""
    status, _, body = gate.get("/metrics")
    assert status == 200, status
    out = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            out[name] = float(value)
    return out


def waiting(gate):
    return scrape(gate).get("scopegate_upstream_requests_waiting", -1)


class Answers:
    """Requests run on threads of their own; each answer is noted in arrival order."""

    def __init__(self, gate, end):
        self.gate, self.end = gate, end
        self.lock = threading.Lock()
        self.order = []  # (name, status, body) as the answers came
        self.threads = []

    def send(self, name, token, expr, extra=None, path=QUERY):
        params = {"query": expr, "time": self.end, **(extra or {})}
        headers = auth_headers(token) if token else {}

        def run():
            status, _, body = self.gate.get(path, params, headers=headers, timeout=120)
            with self.lock:
                self.order.append((name, status, body))

        t = threading.Thread(target=run, daemon=True)
        t.start()
        self.threads.append(t)

    def names(self):
        with self.lock:
            return [name for name, _, _ in self.order]

    def join(self):
        for t in self.threads:
            t.join(timeout=120)
        return self.order


def open_and_leave_later(port, end, token):
    """A caller that sends its query on a raw socket, so that it can go away while it
    waits: returns the socket (close it to leave)."""
    target = with_params(QUERY, {"query": SLOW_EXPR, "time": end})
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth-Token: {token}\r\n"
                 "\r\n".encode())
    return sock


class FairShareTest(unittest.TestCase):
    """One place towards a Prometheus that evaluates two queries at once, and queues of
    four per project."""

    @classmethod
    def setUpClass(cls):
        cls.env = env = Environment()
        cls.addClassCleanup(env.close)
        cls.ids = env.add(IdentityStandin(TOKENS)).start()
        data = write_load_data(env.path("load.om"))
        cls.end = data.end
        cls.prom = env.add(Prometheus(env.path("prom"), data=data,
                                      query_max_concurrency=2)).start()
        cls.gate = env.add(Scopegate(
            env.dir, prometheus_address=cls.prom.address, log_level="info",
            backend_auth_url=cls.ids.backend_url(),
            extra_args=["--upstream-max-in-flight=1",
                        "--upstream-max-queued-per-project=4"])).start()

    def flood(self, answers, n, expr=SLOW_EXPR):
        """n slow queries of the flood project: one in flight, the others waiting."""
        for i in range(n):
            answers.send(f"flood{i}", FLOOD, expr)
        wait_until(lambda: waiting(self.gate) == n - 1, 30, what=f"{n - 1} waiting")

    def test_projects_and_the_all_projects_scope_are_served_in_turn(self):
        a = Answers(self.gate, self.end)
        self.flood(a, 5)
        a.send("light", LIGHT, LIGHT_EXPR)
        a.send("all", ADMIN, LIGHT_EXPR, {"all_projects": "true"})
        wait_until(lambda: waiting(self.gate) == 6 or len(a.names()) > 1, 30, what="queued")
        order = a.join()
        names = [n for n, _, _ in order]
        self.assertEqual([s for _, s, _ in order], [200] * 7, names)
        # First come, first served would answer both after the whole flood; in turn, each
        # goes right after the flood's next one.
        self.assertLessEqual(names.index("light"), 3, names)
        self.assertLessEqual(names.index("all"), 4, names)
        light = json.loads(dict((n, b) for n, _, b in order)["light"])
        self.assertEqual(light["data"]["result"][0]["value"][1], "1")  # its own series only
        every = json.loads(dict((n, b) for n, _, b in order)["all"])
        self.assertEqual(every["data"]["result"][0]["value"][1], "2")  # both projects' series
        self.assertEqual(waiting(self.gate), 0)

    def test_a_request_beyond_its_projects_queue_is_refused_with_429(self):
        before = scrape(self.gate).get(
            'scopegate_upstream_refusals_total{route="/api/v1/query"}', 0)
        a = Answers(self.gate, self.end)
        self.flood(a, 5)
        status, headers, body = self.gate.get(
            QUERY, {"query": SLOW_EXPR, "time": self.end}, headers=auth_headers(FLOOD))
        self.assertEqual(status, 429)
        self.assertEqual(headers.get("Retry-After"), RETRY_AFTER)
        self.assertEqual(headers.get("Content-Type"), "application/json")
        doc = json.loads(body)
        self.assertEqual((doc["status"], doc["errorType"]), ("error", "unavailable"))
        self.assertTrue(doc["error"])
        # Another project's queue is its own: it still waits its turn and is served.
        a.send("light", LIGHT, LIGHT_EXPR)
        order = a.join()
        self.assertEqual(sorted(s for _, s, _ in order), [200] * 6)
        figures = scrape(self.gate)
        self.assertEqual(
            figures['scopegate_upstream_refusals_total{route="/api/v1/query"}'], before + 1)
        self.assertGreater(figures["scopegate_upstream_wait_seconds_count"], 0)
        status, _, text = self.gate.get("/metrics")
        for token, identity in TOKENS.items():
            self.assertNotIn(identity.project_id, text.decode())
            self.assertNotIn(token, text.decode())

    def test_a_waiting_caller_that_leaves_frees_its_place_in_the_queue(self):
        a = Answers(self.gate, self.end)
        self.flood(a, 4)  # one in flight, three waiting
        leaver = open_and_leave_later(self.gate.port, self.end, FLOOD)
        wait_until(lambda: waiting(self.gate) == 4, 30, what="the leaver waiting")
        status, _, _ = self.gate.get(QUERY, {"query": LIGHT_EXPR, "time": self.end},
                                     headers=auth_headers(FLOOD))
        self.assertEqual(status, 429)  # the queue is full with the leaver in it
        leaver.close()
        wait_until(lambda: waiting(self.gate) == 3, 10, what="the leaver out of the queue")
        a.send("after", FLOOD, LIGHT_EXPR)  # takes the place the leaver left
        order = a.join()
        self.assertEqual([s for _, s, _ in order], [200] * 5, [n for n, _, _ in order])
        self.assertEqual(scrape(self.gate)["scopegate_upstream_requests_in_flight"], 0)

    def test_the_services_own_answers_never_wait(self):
        a = Answers(self.gate, self.end)
        self.flood(a, 3, SLOWER_EXPR)  # a margin for the answers below on a busy machine
        a.send("no-token", None, LIGHT_EXPR)
        a.send("unknown-route", LIGHT, LIGHT_EXPR, path="/api/v1/nothing-here")
        a.send("bad-query", LIGHT, "sum(")
        wait_until(lambda: len(a.names()) >= 3, 30, what="the service's own answers")
        order = a.join()
        statuses = {n: s for n, s, _ in order}
        self.assertEqual(set(a.names()[:3]), {"no-token", "unknown-route", "bad-query"})
        self.assertEqual((statuses["no-token"], statuses["unknown-route"],
                          statuses["bad-query"]), (401, 404, 400))


def percentile(values, q):
    """The q-th percentile (0..100) by nearest rank."""
    ordered = sorted(values)
    return ordered[max(0, min(len(ordered) - 1, int(round(q / 100 * len(ordered) + 0.5)) - 1))]


class Flood:
    """The flood project keeping `depth` slow queries in flight: each of its callers sends
    the next one as soon as its answer arrives. Counts the answers."""

    def __init__(self, gate, end, depth):
        self.gate, self.end, self.depth = gate, end, depth
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.answered = 0
        self.statuses = {}
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(depth)]

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join(timeout=300)

    def count(self):
        with self.lock:
            return self.answered

    def _run(self):
        while not self.stopping.is_set():
            try:
                status, _, _ = self.gate.get(QUERY, {"query": SLOW_EXPR, "time": self.end},
                                             headers=auth_headers(FLOOD), timeout=300)
            except OSError:
                status = "error"
            with self.lock:
                self.answered += 1
                self.statuses[status] = self.statuses.get(status, 0) + 1


def light_latencies(gate, end, n, pause=0.1):
    """n light queries of the light project, the next one `pause` after each answer;
    returns their latencies in seconds."""
    out = []
    for _ in range(n):
        start = time.monotonic()
        status, _, _ = gate.get(QUERY, {"query": LIGHT_EXPR, "time": end},
                                headers=auth_headers(LIGHT), timeout=300)
        out.append(time.monotonic() - start)
        assert status == 200, status
        time.sleep(pause)
    return out


@unittest.skipUnless(STRESS, "minutes of a saturated Prometheus; run with SCOPEGATE_STRESS=1")
class FairShareLatencyTest(unittest.TestCase):
    """B's latency alone and during A's flood of 64, with the bound and without it."""

    DEPTH = 64

    @classmethod
    def setUpClass(cls):
        cls.env = env = Environment()
        cls.addClassCleanup(env.close)
        cls.ids = env.add(IdentityStandin(TOKENS)).start()
        cls.data = write_load_data(env.path("load.om"))

    def measure(self, concurrency, bound_args, samples_alone, samples_flood):
        """One row: Prometheus at `concurrency` (None: its default), the service with
        bound_args. Returns a dict of figures."""
        name = f"c{concurrency}-{len(bound_args)}-{time.monotonic_ns()}"
        prom = self.env.add(Prometheus(self.env.path("prom-" + name), data=self.data,
                                       query_max_concurrency=concurrency)).start()
        gate = self.env.add(Scopegate(
            self.env.dir, prometheus_address=prom.address, log_level="warn", name=name,
            backend_auth_url=self.ids.backend_url(), extra_args=bound_args)).start()
        alone = light_latencies(gate, self.data.end, samples_alone)
        with Flood(gate, self.data.end, self.DEPTH) as flood:
            # Until Prometheus is saturated and the flood's queue is full.
            time.sleep(3)
            started, before = time.monotonic(), flood.count()
            during = light_latencies(gate, self.data.end, samples_flood)
            took, slow_done = time.monotonic() - started, flood.count() - before
        prom.stop()
        gate.stop()
        running = concurrency or 20
        # Prometheus is saturated throughout: `running` slow queries at once, so each took
        # running * time / answers (Little's law), the light ones' share neglected.
        slow = running * took / max(slow_done, 1)
        return {"alone": alone, "during": during, "slow": slow, "statuses": flood.statuses}

    def test_light_project_latency_during_a_flood(self):
        rows = []
        for concurrency, label, args, n_flood in (
                (2, "bound 2", ["--upstream-max-in-flight=2"], 40),
                (2, "no bound", ["--upstream-max-in-flight=100000",
                                 "--upstream-max-queued-per-project=100000"], 6),
                (None, "defaults (20, 100)", [], 40),
                (None, "no bound", ["--upstream-max-in-flight=100000",
                                    "--upstream-max-queued-per-project=100000"], 15)):
            r = self.measure(concurrency, args, 40, n_flood)
            rows.append((concurrency or 20, label, r))
        lines = ["", "Prometheus --query.max-concurrency | service | B alone median / p99 | "
                 "B during flood median / p99 (n) | slow query under load | "
                 "limit 2x alone p99 + slow | within"]
        for concurrency, label, r in rows:
            alone_p99 = percentile(r["alone"], 99)
            limit = 2 * alone_p99 + r["slow"]
            during_p99 = percentile(r["during"], 99)
            lines.append(
                f"{concurrency} | {label} | {statistics.median(r['alone']) * 1000:.1f} ms / "
                f"{alone_p99 * 1000:.1f} ms | {statistics.median(r['during']) * 1000:.0f} ms / "
                f"{during_p99 * 1000:.0f} ms ({len(r['during'])}) | {r['slow'] * 1000:.0f} ms | "
                f"{limit * 1000:.0f} ms | {'yes' if during_p99 <= limit else 'no'} | "
                f"flood answers {r['statuses']}")
        print("\n".join(lines), file=sys.stderr)
        # Compared side by side, never against a time: the bound must help B.
        for bounded, unbounded in ((rows[0], rows[1]), (rows[2], rows[3])):
            self.assertLess(percentile(bounded[2]["during"], 99),
                            percentile(unbounded[2]["during"], 99))


if __name__ == "__main__":
    unittest.main()
