"""The real Keystone, as Debian's keystone package installs it, on loopback.

Keystone runs from a configuration of its own in a work directory: an SQLite
database, Fernet token keys and credential keys made there by keystone-manage
(db_sync, fernet_setup, credential_setup, bootstrap), served by uWSGI (the
server the package uses, Debian's uwsgi-plugin-python3) with
keystone-wsgi-public over HTTPS on 127.0.0.1, with a certificate the test's
throwaway CA signed (harness.certs). Bootstrap makes the user "admin" with the
role admin on the project "admin" of the domain "default".

The helpers below speak Keystone's own API as an operator or a user would:
projects, users, role assignments, tokens and application credentials. One
worker process with one thread serves it (SQLite takes one writer at a time),
so requests are answered one after the other; password hashing uses bcrypt's
fewest rounds, which keeps each authentication quick.

Not thread-safe; stop() ends the server and its workers.
"""

import contextlib
import http.client
import json
import os
import signal
import sqlite3
import ssl
import subprocess

from .process import LOOPBACK, clean_env, free_port, spawn, wait_until

KEYSTONE_MANAGE = "/usr/bin/keystone-manage"
UWSGI = "/usr/bin/uwsgi_python3"
WSGI_PUBLIC = "/usr/bin/keystone-wsgi-public"
ADMIN_PROJECT = "admin"  # and the user made by bootstrap
ADMIN_PASSWORD = "admin-password"


class KeystoneError(RuntimeError):
    """An API call answered with an unexpected status."""

    def __init__(self, method, path, status, body):
        super().__init__(f"{method} {path}: {status} {body[:500]!r}")
        self.status = status


class Keystone:
    """The real Keystone on 127.0.0.1:<free port> over HTTPS (see the module
    comment). `address` is what --keystone-address takes; `ca_file` is the CA
    that signed `cert_file`, trusted by the helpers' own requests."""

    def __init__(self, workdir, *, ca_file, cert_file, key_file):
        self.workdir = workdir
        self.ca_file = ca_file
        self.cert_file = cert_file
        self.key_file = key_file
        self.port = None
        self.proc = None
        self.config = os.path.join(workdir, "keystone.conf")
        self.log_path = os.path.join(workdir, "keystone.log")
        self._tls = ssl.create_default_context(cafile=ca_file)
        self._admin_token = None

    @property
    def address(self):
        return f"{LOOPBACK}:{self.port}"

    # -- the server
    def start(self, timeout=120):
        """Sets the database and keys up and starts the server; returns self once
        it answers GET /v3. Raises RuntimeError when a keystone-manage step fails
        or the server exits, TimeoutError after timeout."""
        for program in (KEYSTONE_MANAGE, UWSGI, WSGI_PUBLIC):
            if not os.access(program, os.X_OK):
                raise RuntimeError(f"{program} is missing: scripts/install-deps installs "
                                   "the keystone package")
        os.makedirs(self.workdir, exist_ok=True)
        self.port = free_port()
        self._write_config()
        owner = ["--keystone-user", str(os.getuid()), "--keystone-group", str(os.getgid())]
        self._manage("db_sync")
        # In write-ahead-log mode a write need not wait for readers. With SQLite's rollback
        # journal, revoking an application credential stalls until SQLite gives up
        # ("database is locked"): a read of the same request still holds the database.
        with contextlib.closing(sqlite3.connect(self._database())) as db:
            db.execute("PRAGMA journal_mode=WAL")
        self._manage("fernet_setup", *owner)
        self._manage("credential_setup", *owner)
        self._manage("bootstrap", "--bootstrap-password", ADMIN_PASSWORD,
                     "--bootstrap-username", ADMIN_PROJECT,
                     "--bootstrap-project-name", ADMIN_PROJECT,
                     "--bootstrap-role-name", "admin",
                     "--bootstrap-public-url", f"https://{self.address}/v3",
                     "--bootstrap-region-id", "RegionOne")
        args = [UWSGI, "--https-socket",
                f"{self.address},{self.cert_file},{self.key_file}",
                "--wsgi-file", WSGI_PUBLIC, "--master", "--processes", "1", "--threads", "1",
                "--need-app", "--die-on-term", "--no-orphans", "--lazy-apps",
                "--buffer-size", "65535"]
        self.proc = spawn(args, self.log_path, env=self._env())
        wait_until(self._ready, timeout, interval=0.2, what="Keystone to answer GET /v3")
        return self

    def stop(self):
        """SIGTERM to the server's process group (it runs in a session of its own),
        then SIGKILL after a grace period."""
        if self.proc is None or self.proc.poll() is not None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        except ProcessLookupError:
            pass

    def _env(self):
        return clean_env(OS_KEYSTONE_CONFIG_FILES=self.config)

    def _database(self):
        return os.path.join(self.workdir, "keystone.db")

    def _write_config(self):
        def p(name):
            return os.path.join(self.workdir, name)

        with open(self.config, "w") as f:
            f.write(f"""[DEFAULT]
use_stderr = true
[database]
connection = sqlite:///{self._database()}
[token]
provider = fernet
[fernet_tokens]
key_repository = {p("fernet-keys")}
[fernet_receipts]
key_repository = {p("fernet-receipts")}
[credential]
key_repository = {p("credential-keys")}
[identity]
password_hash_rounds = 4
[oslo_concurrency]
lock_path = {p("lock")}
[cache]
enabled = false
""")

    def _manage(self, *args):
        log = os.path.join(self.workdir, f"keystone-manage-{args[0]}.log")
        with open(log, "wb") as out:
            done = subprocess.run([KEYSTONE_MANAGE, "--config-file", self.config, *args],
                                  stdout=out, stderr=subprocess.STDOUT, env=self._env(),
                                  stdin=subprocess.DEVNULL, timeout=120)
        if done.returncode != 0:
            with open(log, "rb") as f:
                tail = f.read()[-2000:].decode(errors="replace")
            raise RuntimeError(f"keystone-manage {args[0]} failed ({done.returncode}): {tail}")

    def _ready(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"Keystone exited with {self.proc.returncode}; "
                               f"see {self.log_path}")
        try:
            status, _, _ = self.call("GET", "/v3", token=None, timeout=2)
            return status == 200
        except OSError:
            return False

    # -- the API
    def call(self, method, path, body=None, token=None, timeout=30.0):
        """One HTTPS exchange with Keystone; returns (status, headers, parsed JSON
        body or None)."""
        conn = http.client.HTTPSConnection(LOOPBACK, self.port, context=self._tls,
                                           timeout=timeout)
        try:
            headers = {"Content-Type": "application/json"} if body is not None else {}
            if token:
                headers["X-Auth-Token"] = token
            conn.request(method, path, body=json.dumps(body) if body is not None else None,
                         headers=headers)
            resp = conn.getresponse()
            raw = resp.read()
            return resp.status, resp.msg, json.loads(raw) if raw else None
        finally:
            conn.close()

    def _expect(self, status, method, path, body=None, token=None):
        got, headers, doc = self.call(method, path, body, token)
        if got != status:
            raise KeystoneError(method, path, got, json.dumps(doc))
        return headers, doc

    def password_token(self, user_id, password, project_id):
        """A token for the user, scoped to the project (the user must hold a role on
        it); the token is what X-Subject-Token carries."""
        headers, _ = self._expect(201, "POST", "/v3/auth/tokens", {"auth": {
            "identity": {"methods": ["password"],
                         "password": {"user": {"id": user_id, "password": password}}},
            "scope": {"project": {"id": project_id}}}})
        return headers["X-Subject-Token"]

    def admin_token(self):
        """A token of bootstrap's administrator on the project "admin"."""
        if self._admin_token is None:
            headers, _ = self._expect(201, "POST", "/v3/auth/tokens", {"auth": {
                "identity": {"methods": ["password"], "password": {"user": {
                    "name": ADMIN_PROJECT, "domain": {"id": "default"},
                    "password": ADMIN_PASSWORD}}},
                "scope": {"project": {"name": ADMIN_PROJECT, "domain": {"id": "default"}}}}})
            self._admin_token = headers["X-Subject-Token"]
        return self._admin_token

    def find_id(self, kind, name):
        """The ID of the project, user or role of that name."""
        _, doc = self._expect(200, "GET", f"/v3/{kind}?name={name}", token=self.admin_token())
        return doc[kind][0]["id"]

    def create_project(self, name):
        _, doc = self._expect(201, "POST", "/v3/projects",
                              {"project": {"name": name, "domain_id": "default"}},
                              token=self.admin_token())
        return doc["project"]["id"]

    def create_user(self, name, password, project_id, role="member"):
        """A user of the domain "default" holding `role` on the project."""
        _, doc = self._expect(201, "POST", "/v3/users", {"user": {
            "name": name, "domain_id": "default", "password": password,
            "default_project_id": project_id}}, token=self.admin_token())
        user_id = doc["user"]["id"]
        role_id = self.find_id("roles", role)
        self._expect(204, "PUT", f"/v3/projects/{project_id}/users/{user_id}/roles/{role_id}",
                     token=self.admin_token())
        return user_id

    def create_application_credential(self, user_id, user_token, name):
        """An application credential of the user for the project of user_token,
        with the token's roles; returns (id, secret)."""
        _, doc = self._expect(201, "POST", f"/v3/users/{user_id}/application_credentials",
                              {"application_credential": {"name": name}}, token=user_token)
        cred = doc["application_credential"]
        return cred["id"], cred["secret"]

    def delete_application_credential(self, user_id, user_token, credential_id):
        """Revokes the credential: Keystone refuses it from now on."""
        self._expect(204, "DELETE",
                     f"/v3/users/{user_id}/application_credentials/{credential_id}",
                     token=user_token)
