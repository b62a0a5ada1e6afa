"""Hostile callers against the real binary ($SCOPEGATE_BIN) on loopback: what a
caller can make the service hold (memory, descriptors, upstream work) by
sending too much, too slowly or not at all, and header blocks the service must
refuse. Memory is the process's VmRSS (/proc/<pid>/status), descriptors the
entries of /proc/<pid>/fd.

Every attack is a bounded loop. The fast cases run with the other tests; those
that need the real time limits (60 s, 75 s), thousands of connections or a
small descriptor limit for long run only with SCOPEGATE_STRESS=1 (`make stress`).
Each case prints its figures on standard error."""

import os
import select
import socket
import sys
import time
import unittest

from harness import (LOOPBACK, SLOW_MARKER, Environment, Identity, IdentityStandin, Scopegate,
                     UpstreamStandin, free_port, wait_until)

STRESS = os.environ.get("SCOPEGATE_STRESS") == "1"
MIB = 1 << 20
HEADER_BLOCK_LIMIT = MIB + 4096
QUERY = "/api/v1/query"


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def figure(name, **values):
    print(f"[figure] {name}: " + ", ".join(f"{k}={v}" for k, v in values.items()),
          file=sys.stderr, flush=True)


def connect(port):
    s = socket.create_connection((LOOPBACK, port), timeout=10)
    s.setblocking(False)
    return s


def read_status(sock, timeout):
    """The status code of the first answer on sock, or None when the connection
    ends (or nothing arrives) first."""
    sock.setblocking(True)
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    if not data.startswith(b"HTTP/1."):
        return None
    return int(data.split(b" ", 2)[1])


def sees_close(sock, timeout):
    """True when the peer ends the connection (EOF or reset) within timeout;
    whatever it sends before is read and dropped."""
    sock.setblocking(True)
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if not sock.recv(65536):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True
    return False


def pump(socks, payloads, seconds):
    """Sends payloads[i] on socks[i] (non-blocking) for at most `seconds`, as
    fast as the service takes them; returns the bytes sent in all. A socket
    the service closes or stops reading simply stops taking bytes."""
    offsets = [0] * len(socks)
    live = set(range(len(socks)))
    deadline = time.monotonic() + seconds
    sent = 0
    while live and time.monotonic() < deadline:
        _, writable, _ = select.select([], [socks[i] for i in live], [], 0.2)
        index = {id(s): i for i, s in enumerate(socks)}
        for s in writable:
            i = index[id(s)]
            try:
                n = s.send(payloads[i][offsets[i]:offsets[i] + 256 * 1024])
            except BlockingIOError:
                continue
            except OSError:
                live.discard(i)
                continue
            offsets[i] += n
            sent += n
            if offsets[i] >= len(payloads[i]):
                live.discard(i)
    return sent


def unfinished_header_block(size, line=8000):
    """A request whose header block is `size` bytes long and never ends: many
    fields of `line` bytes, no blank line."""
    head = b"GET /api/v1/query HTTP/1.1\r\nHost: x\r\n"
    fields = []
    total = len(head)
    i = 0
    while total < size:
        f = b"X-F%d: " % i + b"a" * (line - 10) + b"\r\n"
        fields.append(f)
        total += len(f)
        i += 1
    return (head + b"".join(fields))[:size]


def complete_header_block(size):
    """A request (to an unrouted path) whose header block is exactly `size`
    bytes, blank line included, in fields of at most 8000 bytes."""
    head = b"GET /nothing HTTP/1.1\r\nHost: x\r\n"
    room = size - len(head) - 2
    fields = []
    i = 0
    while room > 0:
        n = min(8000, room)
        if room - n and room - n < 16:
            n -= 16  # leave enough for one more field line
        prefix = b"X-F%d: " % i
        fields.append(prefix + b"a" * (n - len(prefix) - 2) + b"\r\n")
        room -= n
        i += 1
    block = head + b"".join(fields) + b"\r\n"
    assert len(block) == size, len(block)
    return block


def peak_rss(pid, seconds):
    """The largest VmRSS seen over `seconds` (the service may still be reading
    what the kernel holds for it)."""
    peak = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        peak = max(peak, rss_bytes(pid))
        time.sleep(0.1)
    return peak


def serving_cpu_sets():
    """CPU sets to run the service on, one per figure: two cores, and every
    core this process may use (the service runs a serving thread per core it
    may run on)."""
    cpus = sorted(os.sched_getaffinity(0))
    sets = [cpus[:2]]
    if len(cpus) > 2:
        sets.append(cpus)
    return sets


def taskset(cpus):
    return ("taskset", "-c", ",".join(str(c) for c in cpus))


def read_answers(sock, timeout):
    """Everything the service sends on sock until it ends the connection (or
    nothing more arrives within timeout)."""
    sock.setblocking(True)
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data


def settled_rss(pid, base, margin, seconds=5):
    """VmRSS once it is back within margin of base, or after `seconds`."""
    deadline = time.monotonic() + seconds
    while rss_bytes(pid) - base >= margin and time.monotonic() < deadline:
        time.sleep(0.1)
    return rss_bytes(pid)


def balanced_or(count):
    """A query of `count` distinct selectors joined by `or` as a balanced tree."""
    def tree(lo, hi):
        if hi - lo == 1:
            return f"m{lo}"
        mid = (lo + hi) // 2
        return f"({tree(lo, mid)} or {tree(mid, hi)})"
    return tree(0, count)


class HostileCallersTest(unittest.TestCase):
    """One service per test, so that one attack's leftovers do not cloud the
    next one's figures."""

    def setUp(self):
        self.env = Environment()
        self.addCleanup(self.env.close)
        self.ids = self.env.add(IdentityStandin({"tok": Identity("p1")})).start()
        self.upstream = self.env.add(UpstreamStandin(slow_seconds=20)).start()
        self.socks = []
        self.addCleanup(self.close_sockets)

    def close_sockets(self):
        for s in self.socks:
            s.close()
        self.socks = []

    def start_gate(self, wrapper=()):
        gate = Scopegate(self.env.dir, prometheus_address=self.upstream.address,
                         backend_auth_url=self.ids.backend_url(), log_level="error")
        gate.args = list(wrapper) + gate.args
        self.gate = self.env.add(gate).start()
        self.pid = self.gate.proc.pid
        return self.gate

    def open_many(self, count):
        for _ in range(count):
            self.socks.append(connect(self.gate.port))
        return self.socks[-count:]

    # Row 1: bodies of callers without credentials are not read.
    def test_unfinished_bodies_without_token_are_not_buffered(self):
        self.start_gate()
        base = rss_bytes(self.pid)
        socks = self.open_many(16)
        head = (b"POST /api/v1/query HTTP/1.1\r\nHost: x\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: %d\r\n\r\n" % (64 * MIB))
        # Each sends 64 MiB - 1 byte: the body never completes.
        payload = head + b"q" * (64 * MIB - 1)
        sent = pump(socks, [payload] * len(socks), seconds=8 if STRESS else 4)
        peak = peak_rss(self.pid, 2)
        statuses = [read_status(s, 5) for s in socks]
        figure("row 1: 16 unfinished 64 MiB bodies, no token",
               sent_mib=sent // MIB, rss_before_mib=base // MIB, rss_after_mib=peak // MIB)
        self.assertEqual(statuses, [401] * len(socks))
        self.assertLess(peak - base, 32 * MIB)
        self.assertTrue(all(sees_close(s, 5) for s in socks))
        self.assertTrue(self.gate.alive())

    # Row 2: incomplete header blocks hold a bounded amount of memory together.
    def test_unfinished_header_blocks_are_bounded_together(self):
        self.start_gate()
        base = rss_bytes(self.pid)
        count = 1000 if STRESS else 200
        socks = self.open_many(count)
        payload = unfinished_header_block(MIB)
        sent = pump(socks, [payload] * count, seconds=20 if STRESS else 8)
        peak = peak_rss(self.pid, 3)
        closed = sum(1 for s in socks if sees_close(s, 0.01))
        figure(f"row 2: {count} unfinished 1 MiB header blocks", sent_mib=sent // MIB,
               rss_before_mib=base // MIB, rss_after_mib=peak // MIB, closed=closed)
        # 64 MiB of header blocks at most, plus what reading costs on the way.
        self.assertLess(peak - base, 128 * MIB)
        self.assertGreater(sent, 128 * MIB, "the attack did not get its bytes through")
        self.assertGreater(closed, 0)
        # A normal caller is still served.
        status, _, _ = self.gate.get(QUERY, {"query": "up"}, timeout=10)
        self.assertEqual(status, 401)

    # Row 3: descriptors running out do not stop the service.
    def test_idle_connections_beyond_the_descriptor_limit(self):
        self.start_gate(wrapper=("prlimit", "--nofile=1024:1024", "--"))
        count = 1100
        self.open_many(count)
        start = time.monotonic()
        status, _, _ = self.gate.get(QUERY, {"query": "up"}, timeout=20)
        waited = time.monotonic() - start
        fds = open_descriptors(self.pid)
        figure("row 3: 1100 idle connections, descriptor limit 1024",
               normal_caller_seconds=round(waited, 2), descriptors=fds,
               rss_mib=rss_bytes(self.pid) // MIB)
        self.assertEqual(status, 401)
        self.assertLess(waited, 10)
        self.assertLessEqual(fds, 1024)

    # Row 5: a caller that pipelines past the watch limit and leaves is noticed.
    def test_leaving_after_pipelining_past_the_watch_limit_abandons_the_query(self):
        self.start_gate()
        status, _, _ = self.gate.get(QUERY, {"query": "up"}, headers={"X-Auth-Token": "tok"})
        self.assertEqual(status, 200)  # the identity is cached
        before = len(self.upstream.requests())
        sock = socket.create_connection((LOOPBACK, self.gate.port), timeout=10)
        try:
            sock.sendall(f"GET {QUERY}?query={SLOW_MARKER} HTTP/1.1\r\nHost: x\r\n"
                         "X-Auth-Token: tok\r\n\r\n".encode())
            wait_until(lambda: len(self.upstream.requests()) > before, 10,
                       what="the forwarded request")
            sock.setblocking(False)
            pump([sock], [b"GET /next HTTP/1.1\r\nHost: x\r\n\r\n" * (100 * 1024)], seconds=5)
        finally:
            sock.close()
        fwd = self.upstream.requests()[before]
        start = time.monotonic()
        self.assertTrue(fwd.done.wait(10), "forwarded request still open")
        figure("row 5: pipelined 3 MiB behind a slow query, then left",
               abandoned_after_seconds=round(time.monotonic() - start, 2))
        self.assertTrue(fwd.abandoned)

    # Row 4: a url-encoded POST of a million parameters from a validated caller.
    # The forwarded URL would be longer than Prometheus reads, so it is refused
    # with the bad_data document before anything is sent; no log line carries
    # the whole request, and the memory the form took goes back afterwards.
    def test_million_parameter_form_is_refused_in_bounded_lines_and_memory(self):
        # On two serving threads and on every core: what one thread keeps
        # after such a request, each would.
        for cpus in serving_cpu_sets():
            with self.subTest(threads=len(cpus)):
                self.check_million_parameter_form(cpus)

    def check_million_parameter_form(self, cpus):
        gate = Scopegate(self.env.dir, prometheus_address=self.upstream.address,
                         backend_auth_url=self.ids.backend_url(), log_level="debug")
        gate.args = list(taskset(cpus)) + gate.args
        self.gate = self.env.add(gate).start()
        self.pid = gate.proc.pid
        status, _, _ = gate.get(QUERY, {"query": "up"}, headers={"X-Auth-Token": "tok"})
        self.assertEqual(status, 200)
        base = rss_bytes(self.pid)
        body = b"query=up&" + b"&".join(b"time=%d" % (i % 10) for i in range(1_000_000))
        self.assertLess(len(body), 10 * MIB)  # within the form reader's limit
        forwarded_before = len(self.upstream.requests())
        rounds = 20 if STRESS else 2
        for _ in range(rounds):
            with socket.create_connection((LOOPBACK, gate.port), timeout=60) as sock:
                sock.sendall(f"POST {QUERY} HTTP/1.1\r\nHost: x\r\nX-Auth-Token: tok\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n"
                             f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
                sock.settimeout(60)
                answer = b""
                while b"\r\n\r\n" not in answer or not answer.rstrip().endswith(b"}"):
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:200])
            self.assertIn(b'"errorType":"bad_data"', answer)
            self.assertIn(b"forwarded request target", answer)
        self.assertEqual(len(self.upstream.requests()), forwarded_before)
        longest = max(len(line) for line in gate.log_text().splitlines())
        deadline = time.monotonic() + 5
        while rss_bytes(self.pid) - base >= 16 * MIB and time.monotonic() < deadline:
            time.sleep(0.1)
        after = rss_bytes(self.pid)
        figure(f"row 4, {len(cpus)} threads: {rounds} url-encoded POSTs of 1 M parameters "
               f"({len(body) // MIB} MiB)",
               rss_before_mib=base // MIB, rss_after_mib=after // MIB, longest_log_line=longest)
        # One value is cut at 4 KiB; a line holds a few short fields besides.
        self.assertLess(longest, 4096 + 512)
        self.assertLess(after - base, 16 * MIB)
        gate.stop()

    # Memory a large request takes goes back to the system afterwards.
    def test_memory_of_a_large_request_is_given_back(self):
        self.start_gate()
        status, _, _ = self.gate.get(QUERY, {"query": "up"}, headers={"X-Auth-Token": "tok"})
        self.assertEqual(status, 200)
        base = rss_bytes(self.pid)
        # A multipart form: its fields are read into the form but not forwarded.
        boundary = "b0undary"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"query\"\r\n\r\nup\r\n"
                f"--{boundary}\r\nContent-Disposition: form-data; name=\"pad\"\r\n\r\n"
                ).encode() + b"p" * (24 * MIB) + f"\r\n--{boundary}--\r\n".encode()
        # Twice: the C library serves the second from its heap once the first,
        # mapped on its own, has raised its threshold.
        for _ in range(2):
            with socket.create_connection((LOOPBACK, self.gate.port), timeout=30) as sock:
                sock.sendall(f"POST {QUERY} HTTP/1.1\r\nHost: x\r\nX-Auth-Token: tok\r\n"
                             f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
                             f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
                status = read_status(sock, 30)
                self.assertEqual(status, 200)
        # The answer may go out just before the request's memory is freed.
        deadline = time.monotonic() + 5
        while rss_bytes(self.pid) - base >= 8 * MIB and time.monotonic() < deadline:
            time.sleep(0.1)
        after = rss_bytes(self.pid)
        figure("two 24 MiB requests", rss_before_mib=base // MIB, rss_after_mib=after // MIB)
        self.assertLess(after - base, 8 * MIB)

    # A body that is a whole second request, under framings a proxy in front may
    # read otherwise: the service answers once and forwards nothing smuggled.
    def test_request_smuggled_in_a_body_is_never_served(self):
        self.start_gate()
        status, _, _ = self.gate.get(QUERY, {"query": "up"}, headers={"X-Auth-Token": "tok"})
        self.assertEqual(status, 200)  # the identity is cached
        smuggled = (f"GET {QUERY}?query=smuggled HTTP/1.1\r\nHost: x\r\n"
                    "X-Auth-Token: tok\r\n\r\n").encode()
        length = b"Content-Length: %d\r\n" % len(smuggled)
        cases = [
            # name, framing fields, body, status
            ("xchunked", b"Transfer-Encoding: xchunked\r\n" + length, smuggled, 400),
            ("chunked, identity", b"Transfer-Encoding: chunked, identity\r\n" + length,
             smuggled, 400),
            ("identity", b"Transfer-Encoding: identity\r\n" + length, smuggled, 400),
            ("chunked and a length", length + b"Transfer-Encoding: chunked\r\n",
             b"0\r\n\r\n" + smuggled, 400),
        ]
        before = len(self.upstream.requests())
        for name, framing, body, want in cases:
            with self.subTest(name):
                with socket.create_connection((LOOPBACK, self.gate.port), timeout=10) as s:
                    s.sendall(f"POST {QUERY} HTTP/1.1\r\nHost: x\r\nX-Auth-Token: tok\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\n".encode() +
                              framing + b"\r\n" + body)
                    answers = read_answers(s, 5)
                self.assertEqual(answers.count(b"HTTP/1."), 1, answers[:300])
                self.assertTrue(answers.startswith(b"HTTP/1.1 %d " % want), answers[:300])
        # HTTP/1.0 knows no transfer codings.
        with socket.create_connection((LOOPBACK, self.gate.port), timeout=10) as s:
            s.sendall(f"POST {QUERY} HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n"
                      "X-Auth-Token: tok\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
                      .encode() + smuggled)
            answers = read_answers(s, 5)
        self.assertEqual(answers.count(b"HTTP/1."), 1, answers[:300])
        self.assertEqual(answers.split(b" ", 2)[1], b"400", answers[:300])
        forwarded = [r.query_text for r in self.upstream.requests()[before:]]
        figure("smuggled requests", answers_on_connection=1, forwarded=len(forwarded))
        self.assertFalse(any("smuggled" in q for q in forwarded), forwarded)

    # Callers without credentials that declare a body and send one byte of it,
    # more of them than the service has descriptors: the refusals end their
    # connections, and a normal caller is answered at once.
    def test_unauthenticated_slow_bodies_beyond_the_descriptor_limit(self):
        self.start_gate(wrapper=("prlimit", "--nofile=1024:1024", "--"))
        count = 1100
        socks = self.open_many(count)
        head = (b"POST /api/v1/query HTTP/1.1\r\nHost: x\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: 65536\r\n\r\nq")
        for s in socks:
            try:
                s.send(head)
            except OSError:
                pass
        time.sleep(1)
        worst = 0.0
        for _ in range(5):
            start = time.monotonic()
            status, _, _ = self.gate.get(QUERY, {"query": "up"}, timeout=20)
            worst = max(worst, time.monotonic() - start)
            self.assertEqual(status, 401)
        closed = sum(1 for s in socks if sees_close(s, 0.05))
        fds = open_descriptors(self.pid)
        figure("1100 unauthenticated 1-byte bodies of 64 KiB, descriptor limit 1024",
               normal_caller_worst_seconds=round(worst, 3), closed=closed, descriptors=fds)
        self.assertLess(worst, 1.0)
        self.assertGreater(closed, count // 2)
        self.assertLessEqual(fds, 1024)

    # A large query on a connection the caller ends with the answer, on two
    # serving threads and on every core: memory goes back all the same.
    def test_memory_of_a_large_query_on_a_closed_connection_is_given_back(self):
        query = balanced_or(1 << 17 if not STRESS else 1 << 19)
        boundary = "b0undary"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"query\"\r\n\r\n"
                f"{query}\r\n--{boundary}--\r\n").encode()
        for cpus in serving_cpu_sets():
            with self.subTest(threads=len(cpus)):
                self.start_gate(wrapper=taskset(cpus))
                status, _, _ = self.gate.get(QUERY, {"query": "up"},
                                             headers={"X-Auth-Token": "tok"})
                self.assertEqual(status, 200)
                base = rss_bytes(self.pid)
                # One per serving thread, in turn (20 under stress).
                rounds = 20 if STRESS else len(cpus)
                for _ in range(rounds):
                    with socket.create_connection((LOOPBACK, self.gate.port), timeout=60) as s:
                        s.sendall(f"POST {QUERY} HTTP/1.1\r\nHost: x\r\n"
                                  "X-Auth-Token: tok\r\nConnection: close\r\n"
                                  f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
                                  f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
                        answer = read_answers(s, 60)
                    self.assertTrue(answer.startswith(b"HTTP/1.1 "), answer[:200])
                after = settled_rss(self.pid, base, 32 * MIB)
                figure(f"{len(cpus)} threads: {rounds} queries of {len(body) // 1000} kB "
                       "on closed connections", rss_before_mib=base // MIB,
                       rss_after_mib=after // MIB)
                self.assertLess(after - base, 32 * MIB)
                self.gate.stop()

    # Rows 8 and 9: header blocks the service refuses, and the limits it states.
    def test_header_block_refusals(self):
        self.start_gate()
        def field(n):
            # A field line of n bytes, line end included.
            return b"X-Big: " + b"b" * (n - 9) + b"\r\n"
        cases = [
            # name, request, status
            ("folded line", b"GET /nothing HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400),
            ("folded with a tab", b"GET /nothing HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n",
             400),
            ("field of 65,535 bytes", b"GET /nothing HTTP/1.1\r\nHost: x\r\n" + field(65535) +
             b"\r\n", 404),
            ("field of 66,000 bytes", b"GET /nothing HTTP/1.1\r\nHost: x\r\n" + field(66000) +
             b"\r\n", 431),
            ("block of 1 MiB + 4 KiB", complete_header_block(HEADER_BLOCK_LIMIT), 404),
            ("block one byte longer", complete_header_block(HEADER_BLOCK_LIMIT + 1), 431),
        ]
        for name, req, want in cases:
            with self.subTest(name):
                with socket.create_connection((LOOPBACK, self.gate.port), timeout=10) as s:
                    s.sendall(req)
                    self.assertEqual(read_status(s, 5), want)
        # A block just over the limit that never ends is refused at once, not held.
        with socket.create_connection((LOOPBACK, self.gate.port), timeout=10) as s:
            s.setblocking(False)
            pump([s], [unfinished_header_block(HEADER_BLOCK_LIMIT + 100)], seconds=5)
            start = time.monotonic()
            self.assertEqual(read_status(s, 5), 431)
            self.assertLess(time.monotonic() - start, 5)

    # The caller's side has time limits (the real ones: 60 s and 75 s).
    @unittest.skipUnless(STRESS, "real time limits; run with SCOPEGATE_STRESS=1")
    def test_time_limits_close_stalled_connections(self):
        self.start_gate()
        silent = self.open_many(50)  # never send a byte
        partial = self.open_many(50)
        for s in partial:
            s.send(b"GET /nothing HTTP/1.1\r\nHost: x\r\n")
        stalled_body = connect(self.gate.port)
        self.socks.append(stalled_body)
        stalled_body.send(b"POST /api/v1/query HTTP/1.1\r\nHost: x\r\nX-Auth-Token: tok\r\n"
                          b"Content-Type: application/x-www-form-urlencoded\r\n"
                          b"Content-Length: 100\r\n\r\nquery=up")
        kept = connect(self.gate.port)
        self.socks.append(kept)
        kept.send(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(read_status(kept, 5), 404)
        fds_before = open_descriptors(self.pid)
        start = time.monotonic()
        # Header blocks and bodies: 60 s; kept alive between requests: 75 s.
        self.assertTrue(all(sees_close(s, 70) for s in silent + partial))
        self.assertTrue(sees_close(stalled_body, 10))
        header_closed = time.monotonic() - start
        self.assertFalse(sees_close(kept, 1))
        self.assertTrue(sees_close(kept, 20))
        idle_closed = time.monotonic() - start
        fds_after = open_descriptors(self.pid)
        figure("time limits", header_and_body_closed_after_s=round(header_closed, 1),
               kept_alive_closed_after_s=round(idle_closed, 1), descriptors_before=fds_before,
               descriptors_after=fds_after)
        self.assertGreater(header_closed, 55)
        self.assertGreater(idle_closed, 70)
        self.assertLess(fds_after, fds_before - 90)

    # Idle connections cost little and are reclaimed (10,000 of them).
    @unittest.skipUnless(STRESS, "10,000 connections for a minute; run with SCOPEGATE_STRESS=1")
    def test_ten_thousand_idle_connections_are_reclaimed(self):
        self.start_gate()
        base = rss_bytes(self.pid)
        self.open_many(10000)
        wait_until(lambda: open_descriptors(self.pid) > 10000, 30, what="accepted connections")
        held = rss_bytes(self.pid)
        wait_until(lambda: open_descriptors(self.pid) < 100, 90, interval=1,
                   what="idle connections closed")
        figure("10,000 idle connections", rss_held_mib=(held - base) // MIB,
               descriptors_after=open_descriptors(self.pid))


if __name__ == "__main__":
    unittest.main()
