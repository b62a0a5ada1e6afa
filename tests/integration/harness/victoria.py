"""A real VictoriaMetrics holding the same sample series as a Prometheus view.

VictoriaMetrics is the second engine behind the service in the integration
tests: a store with the Prometheus HTTP API that reads parameters and syntax
Prometheus does not. /usr/bin/victoria-metrics (Debian package
victoria-metrics) runs on 127.0.0.1 with its own storage folder and no
self-scraping, and is loaded from a SampleData file (the OpenMetrics text
promtool backfills into Prometheus) through /api/v1/import/prometheus, with
the timestamps turned into milliseconds; /internal/force_flush then makes the
samples searchable, and start() returns once a query sees every series.

Views are made as for Prometheus, one file per view:

    full = write_sample_metrics(env.path("all.om"), end)
    only_p1 = write_sample_metrics(env.path("p1.om"), end, only_project="p1")
    vm = env.add(VictoriaMetrics(env.path("vm"), data=full)).start()
    oracle = env.add(VictoriaMetrics(env.path("vm-p1"), data=only_p1)).start()

It has no scrape targets: metadata and exemplars stay empty (VictoriaMetrics
1.79 answers both with empty data).
"""

import json
import os

from .http import request, with_params
from .process import LOOPBACK, clean_env, free_port, spawn, stop_process, wait_until

BINARY = "/usr/bin/victoria-metrics"

# Bytes of exposition text per import request (VictoriaMetrics takes up to 32 MiB).
_IMPORT_CHUNK = 4 << 20


def prometheus_text(openmetrics_path):
    """(exposition text lines, number of distinct series) of an OpenMetrics
    sample file: the sample lines with their timestamps in milliseconds, the
    comments and # EOF left out."""
    lines = []
    series = set()
    with open(openmetrics_path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            head, _, seconds = line.rpartition(" ")
            name_labels, _, _ = head.rpartition(" ")
            series.add(name_labels)
            lines.append(f"{head} {int(seconds) * 1000}")
    return lines, len(series)


class VictoriaMetrics:
    """A real VictoriaMetrics on 127.0.0.1:<free port> with its storage in
    workdir, loaded from data (a SampleData). `address` is what
    --prometheus-address takes; `data_end` is the newest sample time. Not
    thread-safe; stop() ends the process."""

    engine = "victoria-metrics"

    def __init__(self, workdir, *, data, binary=BINARY):
        self.workdir = workdir
        self.data = data
        self.binary = binary
        self.port = None
        self.proc = None
        self.log_path = os.path.join(workdir, "victoria-metrics.log")

    @property
    def address(self):
        return f"{LOOPBACK}:{self.port}"

    @property
    def data_end(self):
        return self.data.end

    def start(self, timeout=60):
        """Starts the process, imports the data and returns self once every series
        answers a query. Raises if VictoriaMetrics exits, refuses the data, or
        timeout passes."""
        os.makedirs(self.workdir, exist_ok=True)
        self.port = free_port()
        args = [self.binary, f"-storageDataPath={os.path.join(self.workdir, 'data')}",
                f"-httpListenAddr={LOOPBACK}:{self.port}",
                # Answers straight from the stored samples: no response cache, and the
                # newest samples visible at once (every sample is minutes old anyway).
                "-search.disableCache", "-search.latencyOffset=0",
                "-retentionPeriod=100y", "-loggerLevel=WARN",
                "-http.disableResponseCompression"]
        # Two cores are what CI has; the Go runtime would otherwise take every core.
        self.proc = spawn(args, self.log_path, env=clean_env(GOMAXPROCS="2"))
        wait_until(self._healthy, timeout, interval=0.1, what="VictoriaMetrics /health")
        lines, count = prometheus_text(self.data.path)
        self._import(lines)
        status, _, body = self.get("/internal/force_flush")
        if status != 200:
            raise RuntimeError(f"force_flush answered {status}: {body[:200]!r}")
        wait_until(lambda: self._series_count() >= count, timeout, interval=0.2,
                   what=f"VictoriaMetrics to serve {count} series")
        return self

    def get(self, path, params=None, timeout=30.0):
        """GET path with params straight from VictoriaMetrics; returns (status,
        headers, body) as harness.request does."""
        return request(self.port, "GET", with_params(path, params), timeout=timeout)

    def stop(self):
        stop_process(self.proc)

    def _import(self, lines):
        chunk, size = [], 0
        for line in lines + [None]:
            if line is not None:
                chunk.append(line)
                size += len(line) + 1
            if chunk and (line is None or size >= _IMPORT_CHUNK):
                status, _, body = request(self.port, "POST", "/api/v1/import/prometheus",
                                          body="\n".join(chunk) + "\n", timeout=120)
                if status not in (200, 204):
                    raise RuntimeError(f"import answered {status}: {body[:300]!r}")
                chunk, size = [], 0

    def _series_count(self):
        status, _, body = self.get("/api/v1/query", {
            "query": 'count({__name__=~".+"})', "time": self.data.end})
        if status != 200:
            return 0
        result = json.loads(body)["data"]["result"]
        return int(result[0]["value"][1]) if result else 0

    def _healthy(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"victoria-metrics exited with {self.proc.returncode}; "
                               f"see {self.log_path}")
        try:
            status, _, _ = self.get("/health", timeout=2)
            return status == 200
        except OSError:
            return False
