"""Single HTTP exchanges with a server on loopback, bounded in time, and the
request pieces tests keep building (credentials, form posts, query strings)."""

import http.client
import urllib.parse

from .process import LOOPBACK

FORM_CONTENT_TYPE = "application/x-www-form-urlencoded"


def request(port, method, path, headers=None, body=None, timeout=30.0):
    """One HTTP/1.1 exchange with 127.0.0.1:port on a fresh connection. Returns
    (status, headers, body bytes); the headers as an http.client.HTTPMessage
    (case-insensitive get). A str body is sent UTF-8 encoded."""
    conn = http.client.HTTPConnection(LOOPBACK, port, timeout=timeout)
    try:
        if isinstance(body, str):
            body = body.encode()
        conn.request(method, path, body=body, headers=dict(headers or {}))
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, resp.msg, data
    finally:
        conn.close()


def with_params(path, params=None):
    """path with params (a mapping; list values repeat the name) appended as a
    query string; path unchanged when params is empty."""
    if not params:
        return path
    return path + "?" + urllib.parse.urlencode(params, doseq=True)


def form_post_headers(headers=None):
    """headers (a mapping) with the form Content-Type added unless they set one."""
    h = {"Content-Type": FORM_CONTENT_TYPE}
    h.update(headers or {})
    return h


def auth_headers(token, cookie=None):
    """The credential headers of a caller: X-Auth-Token, and Cookie when given."""
    h = {"X-Auth-Token": token}
    if cookie is not None:
        h["Cookie"] = cookie
    return h
