"""A scrape target that gives a real Prometheus what backfilled data cannot:
metric metadata (HELP, TYPE, UNIT), which Prometheus only learns from scrapes,
and exemplars.

ExpositionTarget serves, on 127.0.0.1, /metrics/<project> in the OpenMetrics
text format: that project's families of EXPOSITION, without a project_id label.
A Prometheus scrapes one job per project (`scrape_config`), and the job's target
label project_id=<project> puts the project on every series of the job, the
job's own `up` and `scrape_*` series included. A view of one project (an
oracle) scrapes only that project's job from the same target, so its series,
their labels and their exemplars are exactly the project's series of a view
that scrapes every project.

The server answers on daemon threads and keeps no state beyond `end`.
"""

import http.server
import threading

from .process import LOOPBACK

SCRAPE_INTERVAL = "1s"

# family -> (type, unit, help, {project: [(labels, value)]}); every project's
# series of one family share its metadata, so Prometheus keeps one entry each.
EXPOSITION = {
    "jobs_processed": ("counter", "", "Jobs processed.",
                       {"p1": [({"queue": "default"}, 42)],
                        "p2": [({"queue": "default"}, 7), ({"queue": "bulk"}, 9)]}),
    "queue_depth": ("gauge", "", "Jobs waiting in the queue.",
                    {"p1": [({"queue": "default"}, 3)]}),
    "cache_evictions": ("counter", "", "Entries evicted from the cache.",
                        {"p2": [({"cache": "sessions"}, 11)]}),
    "task_duration_seconds": ("histogram", "seconds", "Time spent on one task.",
                              {"p1": [({}, None)]}),
}
# Exemplar trace IDs per (family, project); counters carry one on their _total.
TRACE_IDS = {("jobs_processed", "p1"): "trace-p1", ("jobs_processed", "p2"): "trace-p2"}


def _labels(labels):
    if not labels:
        return ""
    return "{" + ",".join(f'{k}="{v}"' for k, v in labels.items()) + "}"


def families_of(project):
    """The family names a scrape of project's job yields metadata for."""
    return sorted(name for name, (_, _, _, series) in EXPOSITION.items() if project in series)


def series_names_of(project):
    """The __name__ values of project's exposition series."""
    names = set()
    for name, (mtype, _, _, series) in EXPOSITION.items():
        if project not in series:
            continue
        if mtype == "counter":
            names.add(name + "_total")
        elif mtype == "histogram":
            names.update(name + s for s in ("_bucket", "_count", "_sum"))
        else:
            names.add(name)
    return names


def exposition_text(project, exemplar_time):
    """The OpenMetrics text of project's families; exemplars at exemplar_time."""
    out = []
    for name, (mtype, unit, help_text, series) in EXPOSITION.items():
        if project not in series:
            continue
        out.append(f"# TYPE {name} {mtype}")
        if unit:
            out.append(f"# UNIT {name} {unit}")
        out.append(f"# HELP {name} {help_text}")
        for labels, value in series[project]:
            if mtype == "counter":
                trace = TRACE_IDS.get((name, project))
                exemplar = (f' # {{trace_id="{trace}"}} 1.0 {exemplar_time}.000'
                            if trace else "")
                out.append(f"{name}_total{_labels(labels)} {value}{exemplar}")
            elif mtype == "histogram":
                for le, count in (("0.5", 2), ("1.0", 3), ("+Inf", 4)):
                    out.append(f"{name}_bucket{_labels(dict(labels, le=le))} {count}")
                out.append(f"{name}_count{_labels(labels)} 4")
                out.append(f"{name}_sum{_labels(labels)} 2.5")
            else:
                out.append(f"{name}{_labels(labels)} {value}")
    out.append("# EOF")
    return "\n".join(out) + "\n"


class ExpositionTarget:
    """The scrape target (see the module comment). exemplar_time: the time, in
    seconds since the epoch, of every exemplar served."""

    def __init__(self, exemplar_time):
        self.exemplar_time = int(exemplar_time)

        class Handler(_ExpositionHandler):
            target = self

        self._server = http.server.ThreadingHTTPServer((LOOPBACK, 0), Handler)
        self._server.daemon_threads = True

    @property
    def address(self):
        return f"{LOOPBACK}:{self._server.server_address[1]}"

    def scrape_config(self, projects):
        """The scrape_configs entries (YAML text) of one job per project."""
        jobs = []
        for project in projects:
            jobs.append(f"  - job_name: exposition-{project}\n"
                        f"    scrape_interval: {SCRAPE_INTERVAL}\n"
                        f"    metrics_path: /metrics/{project}\n"
                        f"    static_configs:\n"
                        f"      - targets: ['{self.address}']\n"
                        f"        labels: {{project_id: '{project}'}}\n")
        return "".join(jobs)

    def start(self):
        threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1},
                         daemon=True).start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


class _ExpositionHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    target = None  # the ExpositionTarget, set per server

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        project = self.path.split("?", 1)[0].rsplit("/", 1)[-1]
        known = any(project in series for *_, series in EXPOSITION.values())
        body = exposition_text(project, self.target.exemplar_time).encode() if known else b""
        self.send_response(200 if known else 404)
        self.send_header("Content-Type",
                         "application/openmetrics-text; version=1.0.0; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
