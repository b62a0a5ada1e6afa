"""Answers relayed as they arrive, end to end: a stand-in Prometheus generates a
1 GiB answer (plain with Content-Length, and gzip-compressed and chunked) and the
service relays it with its resident memory staying small; a caller that leaves
mid-answer frees the upstream connection; an upstream that fails mid-answer makes
the service close the caller's connection without a complete answer."""

import hashlib
import os
import socket
import threading
import time
import unittest
import zlib

from harness import (Environment, Identity, IdentityStandin, Scopegate, parse_log_line,
                     wait_until)

GIB = 1 << 30
BLOCK = bytes((i * 7 + i // 251) % 256 for i in range(1 << 20))  # 1 MiB, repeated
RSS_LIMIT = 64 << 20


def expected_md5(size):
    h = hashlib.md5()
    for _ in range(size // len(BLOCK)):
        h.update(BLOCK)
    return h.hexdigest()


class GeneratingUpstream:
    """Answers every request with `size` bytes of BLOCK repeated, as the forwarded
    expression names: "plain" with a Content-Length, "gzip" gzip-compressed and
    chunked, "broken" announcing size bytes and closing after `break_after`. Records, per request, how many body bytes
    it wrote and whether its peer went away before the end."""

    def __init__(self, size, break_after=5 << 20):
        self.size = size
        self.break_after = break_after
        self.lock = threading.Lock()
        self.records = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def stop(self):
        self.stopping = True
        self.sock.close()

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            data = b""
            while True:
                while b"\r\n\r\n" not in data:
                    more = conn.recv(65536)
                    if not more:
                        return
                    data += more
                head, data = data.split(b"\r\n\r\n", 1)
                target = head.split(b" ")[1].decode()
                path = next((w for w in ("plain", "gzip", "broken") if w in target), "plain")
                record = {"path": path, "written": 0, "abandoned": False, "done": False}
                with self.lock:
                    self.records.append(record)
                try:
                    self._answer(conn, path, record)
                except OSError:
                    record["abandoned"] = True
                    return
                finally:
                    record["done"] = True
                if path == "broken":
                    return

    def _answer(self, conn, path, record):
        if path == "gzip":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n")
            z = zlib.compressobj(1, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
            for _ in range(self.size // len(BLOCK)):
                self._chunk(conn, z.compress(BLOCK), record)
                record["written"] += len(BLOCK)
            self._chunk(conn, z.flush(), record)
            conn.sendall(b"0\r\n\r\n")
            return
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n" % self.size)
        limit = self.break_after if path == "broken" else self.size
        while record["written"] < limit:
            conn.sendall(BLOCK)
            record["written"] += len(BLOCK)
        if path == "broken":
            conn.shutdown(socket.SHUT_RDWR)

    @staticmethod
    def _chunk(conn, data, record):
        if data:
            conn.sendall(b"%x\r\n" % len(data) + data + b"\r\n")


def rss_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def open_answer(port, path, token="tok"):
    """Sends GET path and returns (socket, status, headers dict, bytes of body read with
    the head)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nX-Auth-Token: {token}\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        more = s.recv(65536)
        if not more:
            raise AssertionError(f"connection closed before the head: {data!r}")
        data += more
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    headers = {}
    for ln in lines[1:]:
        k, v = ln.split(":", 1)
        headers[k.strip().lower()] = v.strip()
    return s, int(lines[0].split()[1]), headers, rest


class ChunkReader:
    """Decodes a chunked body as it is read; complete once the last chunk is seen."""

    def __init__(self):
        self.buf = b""
        self.complete = False

    def feed(self, data):
        self.buf += data
        out = []
        while not self.complete:
            end = self.buf.find(b"\r\n")
            if end < 0:
                break
            size = int(self.buf[:end].split(b";")[0], 16)
            if size == 0:
                self.complete = True
                break
            if len(self.buf) < end + 2 + size + 2:
                break
            out.append(self.buf[end + 2:end + 2 + size])
            self.buf = self.buf[end + 2 + size + 2:]
        return b"".join(out)


class StreamingTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.env = env = Environment()
        cls.addClassCleanup(env.close)
        cls.up = GeneratingUpstream(GIB)
        env.on_close(cls.up.stop)
        cls.ids = env.add(IdentityStandin({"tok": Identity("p1")})).start()
        cls.gate = env.add(Scopegate(env.dir, prometheus_address=cls.up.address,
                                     backend_auth_url=cls.ids.backend_url(),
                                     log_level="error")).start()
        cls.md5 = expected_md5(GIB)

    def relay(self, path):
        """Reads the whole answer to `path`; returns (status, headers, body bytes, md5,
        the most RSS seen)."""
        pid = self.gate.proc.pid
        s, status, headers, rest = open_answer(self.gate.port, path)
        chunked = headers.get("transfer-encoding", "").lower() == "chunked"
        reader = ChunkReader() if chunked else None
        h = hashlib.md5()
        total = 0
        most = rss_of(pid)
        last = time.monotonic()

        def take(data):
            nonlocal total
            body = reader.feed(data) if chunked else data
            h.update(body)
            total += len(body)

        def finished():
            return reader.complete if chunked else total >= int(headers["content-length"])

        take(rest)
        with s:
            while not finished():
                data = s.recv(1 << 20)
                if not data:
                    break
                take(data)
                if time.monotonic() - last > 0.1:
                    most = max(most, rss_of(pid))
                    last = time.monotonic()
        return status, headers, total, h.hexdigest(), max(most, rss_of(pid))

    def test_one_gib_answer_is_relayed_in_bounded_memory(self):
        for expr, framing in (("plain", "content-length"), ("gzip", "transfer-encoding")):
            with self.subTest(expr=expr):
                status, headers, total, md5, most = self.relay("/api/v1/query?query=" + expr)
                self.assertEqual(status, 200)
                self.assertIn(framing, headers)
                self.assertNotIn("content-encoding", headers)  # relayed inflated
                self.assertEqual(total, GIB)
                self.assertEqual(md5, self.md5)
                self.assertLess(most, RSS_LIMIT, f"RSS reached {most >> 20} MiB")

    def test_caller_leaving_mid_answer_frees_the_upstream_connection(self):
        before = len(self.up.records)
        s, status, _, _ = open_answer(self.gate.port, "/api/v1/query?query=plain")
        self.assertEqual(status, 200)
        got = 0
        while got < (8 << 20):
            got += len(s.recv(1 << 20))
        s.close()
        record = self.up.records[before]
        wait_until(lambda: record["done"], 20, what="the upstream connection to be closed")
        self.assertTrue(record["abandoned"])
        self.assertLess(record["written"], GIB)

    def test_upstream_failing_mid_answer_closes_the_caller_connection(self):
        mark = self.gate.mark()
        s, status, headers, rest = open_answer(self.gate.port, "/api/v1/query?query=broken")
        self.assertEqual(status, 200)
        self.assertEqual(int(headers["content-length"]), GIB)
        total = len(rest)
        with s:
            while True:
                try:
                    data = s.recv(1 << 20)
                except ConnectionResetError:
                    break
                if not data:
                    break
                total += len(data)
        self.assertLess(total, GIB)  # never passed off as complete
        lines = self.gate.wait_for_lines(mark, r"^level=error ")
        errors = [parse_log_line(ln) for ln in lines if ln.startswith("level=error")]
        self.assertEqual(len(errors), 1, lines)
        self.assertIn("reading the answer", errors[0]["err"])


if __name__ == "__main__":
    unittest.main()
