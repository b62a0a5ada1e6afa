"""The real binary's HTTP face ($SCOPEGATE_BIN): the router's own answers and
the refusal of a query without credentials, over a real loopback socket, with
a listening stand-in for Prometheus that must never be contacted."""

import http.client
import socket
import unittest

from harness import LOOPBACK, Environment, Scopegate, free_port


class HttpFaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = env = Environment()
        cls.addClassCleanup(env.close)
        # Something listens where Prometheus would be, so that a forwarded
        # request would be seen rather than refused.
        cls.prometheus = socket.socket()
        cls.addClassCleanup(cls.prometheus.close)
        cls.prometheus.bind((LOOPBACK, 0))
        cls.prometheus.listen(16)
        cls.prometheus.setblocking(False)
        cls.gate = env.add(Scopegate(
            env.dir, prometheus_address=f"{LOOPBACK}:{cls.prometheus.getsockname()[1]}",
            keystone_address=f"{LOOPBACK}:{free_port()}",
            backend_auth_url=f"http://{LOOPBACK}:{free_port()}/whoami/")).start()
        cls.port = cls.gate.port

    def setUp(self):
        self.conn = http.client.HTTPConnection(LOOPBACK, self.port, timeout=10)

    def tearDown(self):
        self.conn.close()

    def exchange(self, method, path, body=None, headers=None):
        self.conn.request(method, path, body=body, headers=headers or {})
        res = self.conn.getresponse()
        return res, res.read()

    def assert_prometheus_untouched(self):
        with self.assertRaises(BlockingIOError):
            self.prometheus.accept()[0].close()

    def test_router_answers_on_one_keep_alive_connection(self):
        cases = [
            # method, path, status, location, content type, allow, body
            ("GET", "/api/v1/query/?query=up", 301, "/api/v1/query?query=up",
             "text/html; charset=utf-8", None,
             b'<a href="/api/v1/query?query=up">Moved Permanently</a>.\n\n'),
            ("POST", "/api/v1/query_range/", 307, "/api/v1/query_range", None, None, b""),
            ("GET", "/Api/V1/QUERY", 301, "/api/v1/query", "text/html; charset=utf-8", None,
             b'<a href="/api/v1/query">Moved Permanently</a>.\n\n'),
            ("PUT", "/api/v1/query", 405, None, "text/plain; charset=utf-8",
             "GET, POST, OPTIONS", b"Method Not Allowed\n"),
            ("OPTIONS", "/api/v1/query_range", 200, None, None, "GET, POST, OPTIONS", b""),
            ("GET", "/nothing", 404, None, "text/plain; charset=utf-8", None,
             b"404 page not found\n"),
        ]
        for method, path, status, location, ctype, allow, body in cases:
            with self.subTest(method=method, path=path):
                res, got = self.exchange(method, path)
                self.assertEqual(res.status, status)
                self.assertEqual(res.getheader("Location"), location)
                self.assertEqual(res.getheader("Content-Type"), ctype)
                self.assertEqual(res.getheader("Allow"), allow)
                self.assertEqual(res.getheader("Content-Length"), str(len(body)))
                self.assertEqual(got, body)
        self.assert_prometheus_untouched()

    def test_query_without_token_is_refused(self):
        for method, body, headers in [
            ("GET", None, {}),
            ("POST", "query=up", {"Content-Type": "application/x-www-form-urlencoded"}),
        ]:
            with self.subTest(method=method):
                res, got = self.exchange(method, "/api/v1/query?query=up", body, headers)
                self.assertEqual(res.status, 401)
                self.assertEqual(res.getheader("Content-Type"), "application/json")
                self.assertEqual(res.getheader("Content-Length"), "0")
                self.assertEqual(got, b"")
        self.assert_prometheus_untouched()

    def test_malformed_request_gets_400_and_close(self):
        with socket.create_connection((LOOPBACK, self.port), timeout=10) as s:
            s.sendall(b"NOT A REQUEST\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 400 "), data)
        self.assertTrue(self.gate.alive())


if __name__ == "__main__":
    unittest.main()
