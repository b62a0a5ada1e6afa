"""Harness of the integration tests: everything a test needs to run Scopegate for
real, on loopback, with a real Prometheus (or VictoriaMetrics) and stand-ins for its neighbours.
Python standard library only; every wait is bounded and everything started
through an Environment is stopped by its close().

  process     free ports, bounded waits, child processes, the children's environment
  http        one HTTP exchange with a loopback server; credential and form headers
  certs       a throwaway CA and a server certificate for 127.0.0.1/localhost
  prometheus  sample series (whole, or one project's) and a real Prometheus holding them
  victoria    a real VictoriaMetrics holding the same series, the second engine
  exposition  a scrape target giving such a Prometheus metadata and exemplars per project
  identity    made-up accounts and the identity service stand-in with its behaviours
  oracle      counting a suite's comparisons with its oracle, per engine
  keystone_real  the real Keystone (Debian's keystone) over HTTPS, and its API
  upstream    a stand-in posing as Prometheus that records what it is sent
  service     the Scopegate process and its log lines
  env         Environment: a temporary directory owning all of the above

Test files sit beside this package, so `from harness import ...` works when a test
runs as `python3 tests/integration/test_x.py`.
"""

from .certs import Certificates, make_ca
from .env import Environment
from .http import auth_headers, form_post_headers, request, with_params
from .keystone_real import Keystone, KeystoneError
from .identity import (BACKEND_PATH, LANDING_PATH, Delay, Hang, Identity, IdentityRequest,
                       IdentityStandin, Redirect, RedirectLoop, Refuse, SlowBody)
from .process import (LOOPBACK, REPO, clean_env, free_port, port_open, spawn, stop_process,
                      terminate_on_signals, wait_until)
from .exposition import EXPOSITION, ExpositionTarget, families_of, series_names_of
from .prometheus import (PROJECT_SERIES, SAMPLE_SPAN, SAMPLE_STEP, UNSCOPED_UP, Prometheus,
                         SampleData, sample_end, write_sample_metrics)
from .oracle import tally
from .service import Scopegate, parse_log_line, scopegate_binary
from .victoria import VictoriaMetrics
from .upstream import SLOW_MARKER, CannedAnswer, ForwardedRequest, UpstreamStandin
