"""The service's PromQL dialect against a real Prometheus, over the shared corpus
of real-world expressions (../shared/promql-corpus/queries.txt from the repo root,
read at run time).

For every expression:
  (a) the service's parser accepts it exactly when Prometheus parses it (a parse
      error is an answer with errorType bad_data and "parse error" in its text;
      a result or an execution error means Prometheus parsed it);
  (b) where both accept it, Prometheus gives the same answer, at one fixed
      evaluation time over the harness's sample data, for the service's printed
      form (unscoped) as for the original text.

A sample of the corpus (TenantCorpusSampleTest) also runs through the service in
front of Prometheus and of VictoriaMetrics: as a confined caller it answers what
the caller's own store of that engine answers, and for all projects what the
whole store answers.

The service's side is build/tests/cmd/scopegate/promql_print (found beside
SCOPEGATE_BIN, or named by PROMQL_PRINT). Run alone as
scripts/promql-corpus-check, which also lists every mismatch.
"""

import concurrent.futures
import http.client
import itertools
import json
import math
import os
import re
import subprocess
import sys
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import (LOOPBACK, REPO, Environment, Identity, IdentityStandin,  # noqa: E402
                     Prometheus, SampleData, Scopegate, VictoriaMetrics, auth_headers,
                     request, sample_end, write_sample_metrics)

CORPUS = os.path.join(REPO, "..", "shared", "promql-corpus", "queries.txt")


def promql_print_binary():
    if os.environ.get("PROMQL_PRINT"):
        return os.environ["PROMQL_PRINT"]
    service = os.environ.get("SCOPEGATE_BIN", os.path.join(REPO, "build", "scopegate"))
    return os.path.join(os.path.dirname(service), "tests", "cmd", "scopegate", "promql_print")


def service_reading(lines, scope=None):
    """[(ok, printed text or message)] for lines, from promql_print (scoped to the
    project `scope` when given)."""
    args = [promql_print_binary()] + ([f"--scope={scope}"] if scope is not None else [])
    out = subprocess.run(args, input="\n".join(lines) + "\n",
                         capture_output=True, text=True, check=True, timeout=300).stdout
    result = []
    for row in out.split("\n")[:len(lines)]:
        status, _, text = row.partition("\t")
        result.append((status == "ok", text))
    if len(result) != len(lines):
        raise RuntimeError(f"promql_print answered {len(result)} lines for {len(lines)}")
    return result


class PrometheusClient:
    """Instant queries against one Prometheus, one kept-alive connection per thread."""

    def __init__(self, port, time):
        self.port = port
        self.time = time
        self.local = threading.local()

    def query(self, text):
        """Prometheus's answer to text: ("parse-error", message), ("error", errorType
        and message) or ("ok", normalised data)."""
        path = "/api/v1/query?" + urllib.parse.urlencode(
            {"query": text, "time": self.time, "timeout": "20s"})
        for attempt in range(2):
            conn = getattr(self.local, "conn", None)
            if conn is None:
                conn = self.local.conn = http.client.HTTPConnection(LOOPBACK, self.port, timeout=60)
            try:
                conn.request("GET", path)
                resp = conn.getresponse()
                body = json.loads(resp.read())
                break
            except (OSError, http.client.HTTPException):
                conn.close()
                self.local.conn = None
                if attempt == 1:
                    raise
        if body.get("status") == "success":
            return ("ok", normalise(body["data"]))
        message = body.get("error", "")
        if body.get("errorType") == "bad_data" and "parse error" in message:
            return ("parse-error", message)
        return ("error", f'{body.get("errorType")}: {message}')


def normalise(data):
    """The answer with series in a fixed order (Prometheus does not promise one)."""
    result = data.get("result")
    if data.get("resultType") in ("vector", "matrix"):
        result = sorted(result, key=lambda s: json.dumps(s.get("metric", {}), sort_keys=True))
    return json.dumps({"resultType": data.get("resultType"), "result": result}, sort_keys=True)


def same_answer(a, b):
    if a[0] == "error" and b[0] == "error":
        # An execution error names the expression's position at most; compare
        # the kind and the text after any position prefix.
        return a[1].split(":", 1)[0] == b[1].split(":", 1)[0]
    return a == b


def _close(a, b):
    """a and b (parsed answers) alike, sample values within a relative 1e-9: an
    engine adds a project's series in an order of its own."""
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_close(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(_close(x, y) for x, y in zip(a, b))
    if isinstance(a, str) and isinstance(b, str) and a != b:
        try:
            x, y = float(a), float(b)
        except ValueError:
            return False
        return math.isclose(x, y, rel_tol=1e-9, abs_tol=1e-12)
    return a == b


def same_values(a, b):
    """same_answer, with sample values compared as _close does."""
    if a[0] == "ok" and b[0] == "ok":
        return _close(json.loads(a[1]), json.loads(b[1]))
    return same_answer(a, b)


_STRING = re.compile(r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'|`[^`]*`')
_EQUALITY = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)\s*=\s*("(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\')')
_WORD = re.compile(r'(?<![a-zA-Z0-9_:.])([a-zA-Z_:][a-zA-Z0-9_:]*)(?=\s*[^\s(a-zA-Z0-9_:]|\s*$)')
_BUCKETS = ("0.1", "1", "+Inf")
_MAX_SERIES = 20000


def _unquote(literal):
    try:
        return json.loads('"' + literal[1:-1].replace("\\'", "'") + '"')
    except ValueError:
        return None


def corpus_series(lines):
    """{(name, frozenset of label pairs)} for the names the corpus selects: per
    expression, each word that is not followed by "(" with the labels the
    expression compares with "=" (every word: extra series do no harm)."""
    series = set()
    for line in lines:
        labels = {}
        for name, literal in _EQUALITY.findall(line):
            value = _unquote(literal)
            if value and not name.startswith("__"):
                labels[name] = value
        for word in _WORD.findall(_STRING.sub('""', line)):
            if word.lower() in ("by", "without", "on", "ignoring", "group_left", "group_right",
                                "bool", "offset", "and", "or", "unless", "inf", "nan"):
                continue
            series.add((word, frozenset(labels.items())))
            series.add((word, frozenset()))
            if len(series) >= _MAX_SERIES:
                return series
    return series


def _escape(value):
    return value.replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')


def write_corpus_metrics(path, end, lines, step=60, span=3600, projects=None,
                         only_project=None):
    """The harness's sample series and corpus_series(lines) as OpenMetrics at
    path, every step seconds over span seconds ending at end; each series grows
    at its own rate, *_bucket series get le buckets. With projects, each corpus
    series is written once per project (with its project_id, growing faster for
    each next project); with only_project too, the view holds that project's
    series only (the sample series likewise)."""
    sample = write_sample_metrics(path + ".sample", end, only_project=only_project)
    with open(sample.path) as f:
        head = [ln for ln in f.read().split("\n") if ln and ln != "# EOF"]
    known = {ln.split()[2] for ln in head if ln.startswith("# TYPE ")}
    families = {}
    for name, labels in corpus_series(lines):
        if name in known or any(name.startswith(k + "_") for k in known):
            continue
        families.setdefault(name, []).append(dict(labels))
    times = range(end - span, end + 1, step)
    out = head
    for k, (name, label_sets) in enumerate(sorted(families.items())):
        out.append(f"# TYPE {name} gauge")
        # A bucket's own le replaces the one an expression compares with, so two label sets
        # can make one series: it is written once (a second run of its samples would go back
        # in time, which the backfill refuses).
        written = set()
        owners = list(enumerate(projects or [None]))
        for (pi, project), (j, labels) in itertools.product(owners, enumerate(label_sets)):
            if project is not None and only_project not in (None, project):
                continue
            rate = ((k % 7) + j + 1) * (pi + 1)
            if project is not None:
                labels = dict(labels, project_id=project)
            les = _BUCKETS if name.endswith("_bucket") else (None,)
            for b, le in enumerate(les):
                lab = dict(labels, le=le) if le else labels
                text = ",".join(f'{n}="{_escape(v)}"' for n, v in sorted(lab.items()))
                text = "{" + text + "}" if text else ""
                if text in written:
                    continue
                written.add(text)
                out += [f"{name}{text} {rate * (b + 1) * i} {t}" for i, t in enumerate(times)]
    out.append("# EOF")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    return SampleData(path, end)


def check_corpus(workers=4):
    """Runs the comparison; returns a dict of counts and lists of mismatches."""
    lines = read_corpus()
    ours = service_reading(lines)

    with Environment(prefix="promql-corpus-") as env:
        data = write_corpus_metrics(env.path("corpus.om"), sample_end(), lines)
        prom = env.add(Prometheus(env.path("prom"), data=data)).start(timeout=300)
        client = PrometheusClient(prom.port, prom.data_end)

        def one(i):
            text = lines[i]
            theirs = client.query(text)
            accepted, printed = ours[i]
            printed_answer = None
            if accepted and theirs[0] != "parse-error":
                printed_answer = theirs if printed == text else client.query(printed)
            return i, theirs, printed_answer

        report = {"total": len(lines), "both_accept": 0, "both_reject": 0, "non_empty": 0,
                  "refused_but_prometheus_accepts": [], "accepted_but_prometheus_rejects": [],
                  "different_answers": []}
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            for i, theirs, printed_answer in pool.map(one, range(len(lines))):
                accepted, printed = ours[i]
                prom_parses = theirs[0] != "parse-error"
                if accepted and prom_parses:
                    report["both_accept"] += 1
                    if theirs[0] == "ok" and '"result": []' not in theirs[1]:
                        report["non_empty"] += 1
                    if not same_answer(theirs, printed_answer):
                        report["different_answers"].append(
                            (lines[i], printed, theirs[1][:200], printed_answer[1][:200]))
                elif not accepted and not prom_parses:
                    report["both_reject"] += 1
                elif prom_parses:
                    report["refused_but_prometheus_accepts"].append((lines[i], printed))
                else:
                    report["accepted_but_prometheus_rejects"].append((lines[i], theirs[1]))
    return report


def summary(report):
    return (f'{report["total"]} expressions: {report["both_accept"]} accepted by both '
            f'({report["non_empty"]} with a non-empty answer), '
            f'{report["both_reject"]} rejected by both, '
            f'{len(report["refused_but_prometheus_accepts"])} refused that Prometheus accepts, '
            f'{len(report["accepted_but_prometheus_rejects"])} accepted that Prometheus rejects, '
            f'{len(report["different_answers"])} printed forms answered differently')


# The tenant sample: about this many expressions of the corpus, evenly spread.
TENANT_SAMPLE = 500

# absent() and absent_over_time() take their answer's labels from the selector's
# equality matchers, so the project's matcher shows in the answer: p1's store
# answers {} where the service answers {project_id="p1"}. They are left out.
_ABSENT = re.compile(r"\babsent(_over_time)?\s*\(")


def read_corpus():
    with open(CORPUS, encoding="utf-8", errors="surrogateescape") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def tenant_sample(lines):
    """Every k-th expression of the corpus (about TENANT_SAMPLE of them) that the
    service parses, absent() left out."""
    picked = [ln for ln in lines[::max(1, len(lines) // TENANT_SAMPLE)]
              if not _ABSENT.search(ln)]
    return [ln for ln, (ok, _) in zip(picked, service_reading(picked)) if ok]


class ServiceClient(PrometheusClient):
    """Instant queries through the service as one caller."""

    def __init__(self, port, time, token, extra=None):
        super().__init__(port, time)
        self.token = token
        self.extra = extra or {}

    def query(self, text):
        path = "/api/v1/query?" + urllib.parse.urlencode(
            {"query": text, "time": self.time, "timeout": "20s", **self.extra})
        status, _, raw = request(self.port, "GET", path, headers=auth_headers(self.token),
                                 timeout=60)
        body = json.loads(raw)
        if body.get("status") == "success":
            return ("ok", normalise(body["data"]))
        return ("error", f'{body.get("errorType")}: {body.get("error", "")}')


def check_tenant_sample(engine, lines, workers=4):
    """Runs the tenant sample in front of engine ("prometheus" or
    "victoria-metrics"): each expression through the service as p1 and straight
    to p1's own store, and through the service for all projects and straight to
    the store of every project (the service's printed form must mean what the
    caller wrote to the engine). Returns (compared, how many the oracle answered with data,
    [(expression, service's answer, oracle's) where they differ])."""
    store_class = {"prometheus": Prometheus, "victoria-metrics": VictoriaMetrics}[engine]
    with Environment(prefix="promql-tenant-") as env:
        end = sample_end()
        full = write_corpus_metrics(env.path("all.om"), end, lines, projects=["p1", "p2"])
        only_p1 = write_corpus_metrics(env.path("p1.om"), end, lines, projects=["p1", "p2"],
                                       only_project="p1")
        store = env.add(store_class(env.path("store"), data=full)).start(timeout=300)
        oracle = env.add(store_class(env.path("oracle"), data=only_p1)).start(timeout=300)
        ids = env.add(IdentityStandin({"tok-p1": Identity("p1"),
                                       "tok-admin": Identity("p1", admin=True)})).start()
        gate = env.add(Scopegate(env.dir, prometheus_address=store.address,
                                 backend_auth_url=ids.backend_url(), log_level="info")).start()
        tenant = ServiceClient(gate.port, end, "tok-p1")
        own = PrometheusClient(oracle.port, end)
        everyone = ServiceClient(gate.port, end, "tok-admin", {"all_projects": "true"})
        whole = PrometheusClient(store.port, end)

        def one(text):
            return text, tenant.query(text), own.query(text)

        def all_projects(text):
            return "all projects: " + text, everyone.query(text), whole.query(text)

        # The text the service sends for a caller's expression, and the store that answers
        # it for the caller's oracle.
        forwarded = {one: ("p1", own), all_projects: (None, whole)}

        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            answers = list(pool.map(one, lines))
            admin_answers = list(pool.map(all_projects, lines))
            # VictoriaMetrics keeps one of the series an expression makes alike (where
            # Prometheus refuses the query), and not always the same one: asked the same
            # expression twice, it may answer two ways. A difference counts when it
            # stays through a few fresh askings of both sides.
            retried = [(text, ask) for (text, got, want), ask in
                       zip(answers + admin_answers,
                           [one] * len(answers) + [all_projects] * len(admin_answers))
                       if not same_values(got, want)]
            different = []
            for text, ask in retried:
                line = text.removeprefix("all projects: ")
                again = [ask(line) for _ in range(3)]
                if any(same_values(got, want) for _, got, want in again):
                    continue
                _, got, want = again[-1]
                # Where VictoriaMetrics picks among alike series, which one it keeps can
                # follow the spelling of the expression: the service's printed form and the
                # caller's text may then be answered differently by the same store. The
                # service is faithful when it relays what the oracle answers to the very
                # text it sends (for a tenant, the oracle holds only the tenant's series).
                if engine == "victoria-metrics":
                    scope, store_of = forwarded[ask]
                    ok, sent = service_reading([line], scope)[0]
                    if ok and same_values(got, store_of.query(sent)):
                        print(f"{engine}: answered alike to the text sent, not to the "
                              f"caller's spelling: {text[:120]}")
                        continue
                different.append((text, got[1][:300], want[1][:300]))
    non_empty = sum(1 for _, _, want in answers
                    if want[0] == "ok" and '"result": []' not in want[1])
    return len(answers) + len(admin_answers), non_empty, different


@unittest.skipUnless(os.path.exists(CORPUS), "no PromQL corpus beside the repository")
class TenantCorpusSampleTest(unittest.TestCase):
    """A sample of the corpus as a confined caller, in front of each engine: every
    answer is what the caller's own store (of the same engine) answers; and as an
    administrator asking for all projects, what the whole store answers."""

    @classmethod
    def setUpClass(cls):
        cls.lines = tenant_sample(read_corpus())

    def check(self, engine):
        compared, non_empty, different = check_tenant_sample(engine, self.lines)
        print(f"\n{engine}: {len(self.lines)} corpus expressions, {compared} requests "
              f"compared with the oracle ({non_empty} of p1's with data), "
              f"{compared - len(different)} equal", file=sys.stderr)
        self.assertEqual(compared, 2 * len(self.lines))
        self.assertGreater(len(self.lines), TENANT_SAMPLE // 2)
        # Not vacuous: most answers hold series (p2 has the same ones, faster).
        self.assertGreater(non_empty, len(self.lines) // 2)
        self.assertEqual(different, [])

    def test_prometheus(self):
        self.check("prometheus")

    def test_victoria_metrics(self):
        self.check("victoria-metrics")


@unittest.skipUnless(os.path.exists(CORPUS), "no PromQL corpus beside the repository")
class PromqlCorpusTest(unittest.TestCase):
    def test_dialect_and_printing_match_prometheus(self):
        report = check_corpus()
        print(summary(report), file=sys.stderr)
        self.assertEqual(report["refused_but_prometheus_accepts"], [])
        self.assertEqual(report["accepted_but_prometheus_rejects"], [])
        self.assertEqual(report["different_answers"], [])


if __name__ == "__main__":
    unittest.main()
