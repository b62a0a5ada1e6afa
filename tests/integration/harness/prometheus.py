"""Sample series and a real Prometheus holding them.

The sample data is an OpenMetrics file backfilled into a fresh storage with
`promtool tsdb create-blocks-from openmetrics`; /usr/bin/prometheus then serves
that storage on 127.0.0.1. Series of the data:

  up                        per project two series (job, instance, project_id),
                            plus two series with no project_id; always 1
  requests_total            counter per project series; series k of project j
                            (both from 0) grows by (j + 1) * 10 + k per second,
                            so p1's rates are 10 and 11, p2's 20 and 21
  request_duration_seconds  histogram per project (job, project_id; buckets
                            0.1, 0.5, 1, +Inf)
  build_info                one series with no project_id

Several Prometheus instances can hold views of the same data: write the file
once per view with one `end` and, for a view of one project alone (an oracle
of what a confined caller may see), `only_project`; then give each file to its
own Prometheus:

    end = sample_end()
    full = write_sample_metrics(env.path("all.om"), end)
    only_p1 = write_sample_metrics(env.path("p1.om"), end, only_project="p1")
    prom = env.add(Prometheus(env.path("prom"), data=full)).start()
    oracle = env.add(Prometheus(env.path("oracle-p1"), data=only_p1)).start()

Metadata and exemplars come only from scrapes: give each view the same
ExpositionTarget (harness.exposition) and the projects it scrapes, e.g.
`scrape=(target, ["p1", "p2"])` and `scrape=(target, ["p1"])` for the oracle;
start() then returns once the view holds every scraped family's metadata.
"""

import json
import os
import subprocess
import time
from dataclasses import dataclass

from .exposition import TRACE_IDS, families_of
from .http import request, with_params
from .process import LOOPBACK, free_port, spawn, stop_process, wait_until

SAMPLE_STEP = 30          # seconds between samples
SAMPLE_SPAN = 2 * 3600    # seconds of history
SAMPLE_LAG = 120          # the newest sample is at least this many seconds old

# (job, instance) of each project's series, and of the `up` series of no project.
PROJECT_SERIES = {
    "p1": [("api", "api-1"), ("api", "api-2")],
    "p2": [("web", "web-1"), ("web", "web-2")],
}
UNSCOPED_UP = [("node", "node-1"), ("node", "node-2")]
BUCKETS = ("0.1", "0.5", "1", "+Inf")


@dataclass(frozen=True)
class SampleData:
    """An OpenMetrics file of sample series and the time of its newest samples
    (seconds since the epoch)."""
    path: str
    end: int


@dataclass(frozen=True)
class _Family:
    """One metric family: its TYPE line and its samples as (sample name, labels,
    value, time), in the order OpenMetrics wants them."""
    name: str
    type: str
    samples: list


def sample_end(now=None):
    """The newest sample time for data written now: SAMPLE_LAG seconds or more in
    the past, on a multiple of SAMPLE_STEP."""
    now = int(time.time()) if now is None else int(now)
    return (now - SAMPLE_LAG) // SAMPLE_STEP * SAMPLE_STEP


def _label_text(labels):
    return "{" + ",".join(f'{k}="{v}"' for k, v in labels.items()) + "}"


def _families(times):
    up = []
    for project, series in PROJECT_SERIES.items():
        for job, inst in series:
            up += [("up", dict(job=job, instance=inst, project_id=project), 1, t)
                   for t in times]
    for job, inst in UNSCOPED_UP:
        up += [("up", dict(job=job, instance=inst), 1, t) for t in times]

    requests = []
    for pi, (project, series) in enumerate(PROJECT_SERIES.items()):
        for si, (job, inst) in enumerate(series):
            rate = (pi + 1) * 10 + si  # requests per second, distinct per series
            labels = dict(job=job, instance=inst, project_id=project)
            requests += [("requests_total", labels, rate * SAMPLE_STEP * i, t)
                         for i, t in enumerate(times)]

    durations = []
    for project, series in PROJECT_SERIES.items():
        job, _ = series[0]
        labels = dict(job=job, project_id=project)
        for i, t in enumerate(times):
            n = 10 * i
            counts = (n // 2, n * 3 // 4, n * 9 // 10, n)
            durations += [("request_duration_seconds_bucket", dict(labels, le=le), c, t)
                          for le, c in zip(BUCKETS, counts)]
            durations.append(("request_duration_seconds_count", labels, n, t))
            durations.append(("request_duration_seconds_sum", labels, f"{n * 0.3:.1f}", t))

    build_info = [("build_info", dict(version="1.0"), 1, t) for t in times]
    return [_Family("up", "gauge", up), _Family("requests", "counter", requests),
            _Family("request_duration_seconds", "histogram", durations),
            _Family("build_info", "gauge", build_info)]


def write_sample_metrics(path, end, only_project=None):
    """Writes the sample series to path as OpenMetrics, samples every SAMPLE_STEP
    seconds from end - SAMPLE_SPAN to end (end a multiple of SAMPLE_STEP). With
    only_project, only the series whose project_id is that project are written
    (series of no project are left out too); a family left empty is omitted.
    Returns the SampleData."""
    times = range(end - SAMPLE_SPAN, end + 1, SAMPLE_STEP)
    out = []
    for family in _families(times):
        lines = [f"{name}{_label_text(labels)} {value} {t}"
                 for name, labels, value, t in family.samples
                 if only_project is None or labels.get("project_id") == only_project]
        if lines:
            out.append(f"# TYPE {family.name} {family.type}")
            out += lines
    out.append("# EOF")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    return SampleData(path, end)


class Prometheus:
    """A real Prometheus on 127.0.0.1:<free port> over a storage in workdir
    backfilled from data (a SampleData; by default the full sample data ending
    now, written into workdir). `address` is what --prometheus-address takes (with
    the route prefix as its path when one is given); `data_end` is the newest
    sample time. With scrape_targets (host:port addresses) it also scrapes their
    /metrics as job "scopegate" every scrape_interval, and evaluates rule_files
    at that interval, or at evaluation_interval when given (a rule test wants
    its alerts soon). query_max_concurrency, when given, is Prometheus's
    --query.max-concurrency (how many queries it evaluates at once; 20 by
    default). Not thread-safe; stop() ends the process."""

    def __init__(self, workdir, *, data=None, route_prefix=None, scrape=None,
                 binary="/usr/bin/prometheus", promtool="/usr/bin/promtool",
                 scrape_targets=(), scrape_interval="1m", rule_files=(),
                 evaluation_interval=None, query_max_concurrency=None):
        self.workdir = workdir
        self.data = data
        self.scrape = scrape  # (ExpositionTarget, [project, ...]) or None
        self.route_prefix = route_prefix.rstrip("/") if route_prefix else ""
        self.binary = binary
        self.promtool = promtool
        self.port = None
        self.proc = None
        self.log_path = os.path.join(workdir, "prometheus.log")
        # host:port addresses scraped as job "scopegate" (its /metrics).
        self.scrape_targets = list(scrape_targets)
        self.scrape_interval = scrape_interval  # and rule evaluation interval
        self.rule_files = list(rule_files)
        self.evaluation_interval = evaluation_interval or scrape_interval
        self.query_max_concurrency = query_max_concurrency

    @property
    def address(self):
        return f"{LOOPBACK}:{self.port}{self.route_prefix}"

    @property
    def data_end(self):
        return self.data.end if self.data else None

    def start(self, timeout=60):
        """Backfills the storage and starts Prometheus; returns self once it answers
        /-/ready. Raises if promtool fails, Prometheus exits, or timeout passes."""
        os.makedirs(self.workdir, exist_ok=True)
        if self.data is None:
            self.data = write_sample_metrics(os.path.join(self.workdir, "sample.om"),
                                             sample_end())
        storage = os.path.join(self.workdir, "tsdb")
        backfill = subprocess.run([self.promtool, "tsdb", "create-blocks-from", "openmetrics",
                                   "--quiet", self.data.path, storage],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        if backfill.returncode != 0:
            raise RuntimeError(f"promtool backfill of {self.data.path} failed "
                               f"({backfill.returncode}): {backfill.stderr.decode(errors='replace')}")
        config = os.path.join(self.workdir, "prometheus.yml")
        with open(config, "w") as f:
            f.write(f"global:\n  scrape_interval: {self.scrape_interval}\n"
                    f"  evaluation_interval: {self.evaluation_interval}\n")
            if self.rule_files:
                f.write("rule_files: [" + ", ".join(f'"{r}"' for r in self.rule_files) + "]\n")
            jobs = ""
            if self.scrape:
                target, projects = self.scrape
                jobs += target.scrape_config(projects)
            if self.scrape_targets:
                targets = ", ".join(f'"{t}"' for t in self.scrape_targets)
                jobs += (f"  - job_name: scopegate\n"
                         f"    static_configs: [{{targets: [{targets}]}}]\n")
            f.write("scrape_configs:\n" + jobs if jobs else "scrape_configs: []\n")
        self.port = free_port()
        args = [self.binary, f"--config.file={config}", f"--storage.tsdb.path={storage}",
                f"--web.listen-address={LOOPBACK}:{self.port}",
                "--storage.tsdb.retention.time=7d", "--log.level=warn"]
        if self.route_prefix:
            args.append(f"--web.route-prefix={self.route_prefix}")
        if self.scrape:
            args.append("--enable-feature=exemplar-storage")
        if self.query_max_concurrency is not None:
            args.append(f"--query.max-concurrency={self.query_max_concurrency}")
        self.proc = spawn(args, self.log_path)
        wait_until(self._ready, timeout, interval=0.1, what="Prometheus /-/ready")
        if self.scrape:
            wait_until(self._scraped, timeout, interval=0.2, what="the first scrapes")
        return self

    def get(self, path, params=None, timeout=30.0):
        """GET path (below the route prefix) with params straight from Prometheus;
        returns (status, headers, body) as harness.request does."""
        return request(self.port, "GET", with_params(self.route_prefix + path, params),
                       timeout=timeout)

    def stop(self):
        stop_process(self.proc)

    def _scraped(self):
        """True once every scraped project's families have metadata and its
        exemplars are stored."""
        _, projects = self.scrape
        status, _, body = self.get("/api/v1/metadata")
        have = set(json.loads(body)["data"]) if status == 200 else set()
        if not all(set(families_of(p)) <= have for p in projects):
            return False
        status, _, body = self.get("/api/v1/query_exemplars", {
            "query": '{__name__=~".+"}', "start": 0, "end": 2 ** 31})
        traces = {e["labels"].get("trace_id") for s in json.loads(body)["data"]
                  for e in s["exemplars"]} if status == 200 else set()
        want = {t for (_, p), t in TRACE_IDS.items() if p in projects}
        return want <= traces

    def _ready(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"prometheus exited with {self.proc.returncode}; "
                               f"see {self.log_path}")
        try:
            status, _, _ = self.get("/-/ready", timeout=2)
            return status == 200
        except OSError:
            return False
