"""A throwaway certificate authority made with the openssl command: a CA and a
server certificate for 127.0.0.1 and localhost signed by it, valid two days."""

import os
import subprocess
from typing import NamedTuple


class Certificates(NamedTuple):
    """Paths of the PEM files; unpacks as (ca_file, cert_file, key_file)."""
    ca_file: str     # the CA certificate: what a client trusts (SSL_CERT_FILE)
    cert_file: str   # the server certificate
    key_file: str    # its private key


def make_ca(directory):
    """Writes a fresh CA and a server certificate into directory (created if
    missing). Raises subprocess.CalledProcessError when openssl fails."""
    os.makedirs(directory, exist_ok=True)

    def p(name):
        return os.path.join(directory, name)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=60)

    ext = p("server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out",
        p("ca.pem"), "-days", "2", "-subj", "/CN=Scopegate test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"), "-out",
        p("server.csr"), "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
        "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", ext)
    return Certificates(p("ca.pem"), p("server.pem"), p("server.key"))
