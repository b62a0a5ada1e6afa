"""The command line of the real binary ($SCOPEGATE_BIN): exit statuses and what
goes to standard output and to standard error, for help, the man page,
completion, argument files and the start-up failures."""

import fcntl
import os
import pty
import shutil
import socket
import struct
import subprocess
import tempfile
import termios
import unittest

from harness import clean_env, free_port, scopegate_binary

BIN = scopegate_binary()

USAGE_80 = """usage: scopegate [<flags>]

The Scopegate

Flags:
  --help                       Show context-sensitive help (also try --help-long
                               and --help-man).
  --listen-address="0.0.0.0:3101"  
                               Address to listen on.
  --keystone-address="127.0.0.1:5000"  
                               Keystone address
  --keystone-auth-url="/v3/auth/tokens"  
                               Keystone authentication URL
  --backend-auth-url="https://127.0.0.1:8888/api/v2/accounts/whoami/"  
                               Backend authentication URL
  --prometheus-address="127.0.0.1:9090"  
                               Prometheus address
  --cache-max-size=1000        The maximum size of tokens cache
  --cache-item-ttl=120         Default cache TTL
  --upstream-max-in-flight=20  Most requests forwarded to Prometheus at once
  --upstream-max-queued-per-project=100  
                               Most requests of one project waiting for
                               Prometheus
  --log-level=info             Only log messages with the given severity or
                               above. One of: [debug, info, warn, error]

"""

CONTEXT = "Error parsing commandline arguments: "


def run(*args, columns="80", timeout=10):
    """Runs the binary with pipes for both outputs; returns (status, stdout, stderr)."""
    env = clean_env()
    env.pop("COLUMNS", None)
    if columns is not None:
        env["COLUMNS"] = columns
    p = subprocess.run([BIN, *args], capture_output=True, env=env, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class HelpAndScripts(unittest.TestCase):
    def test_help_goes_to_stderr_and_exits_0(self):
        for args in (["--help"], ["--help", "--log-level=bogus"], ["--log-level=x", "--help"]):
            with self.subTest(args=args):
                self.assertEqual(run(*args), (0, "", USAGE_80))

    def test_width_comes_from_columns_else_80(self):
        status, out, err = run("--help", columns="100")
        self.assertEqual(status, 0)
        self.assertIn("  --log-level=info             Only log messages with the given severity or"
                      " above. One of: [debug,\n                               info, warn, error]\n",
                      err)
        self.assertEqual(run("--help", columns=None), (0, "", USAGE_80))  # pipes: no terminal
        self.assertEqual(run("--help", columns="wide"), (0, "", USAGE_80))

    def test_width_of_the_terminal_when_columns_is_unset(self):
        master, slave = pty.openpty()
        try:
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
            env = clean_env()
            env.pop("COLUMNS", None)
            p = subprocess.run([BIN, "--help"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=slave, env=env, timeout=10)
            os.close(slave)
            slave = -1
            data = b""
            while True:  # the usage text is far smaller than the terminal's buffer
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                data += chunk
        finally:
            if slave >= 0:
                os.close(slave)
            os.close(master)
        self.assertEqual((p.returncode, p.stdout), (0, b""))
        err = data.decode().replace("\r\n", "\n")
        self.assertIn("  --log-level=info             Only log messages with the given severity or"
                      " above. One of: [debug, info, warn, error]\n", err)

    def test_long_help_man_page_and_scripts_go_to_stdout(self):
        self.assertEqual(run("--help-long"), (0, USAGE_80, ""))
        status, out, err = run("--help-man", "--bogus")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith('.TH scopegate 1  ""\n.SH "NAME"\nscopegate\n'), out)
        self.assertIn('.TP\n\\fB--listen-address="0.0.0.0:3101"\\fR\nAddress to listen on.\n', out)
        status, out, err = run("--completion-script-bash")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("complete -F _scopegate_bash_autocomplete", out)
        status, out, err = run("--completion-script-zsh")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("#compdef scopegate\n"), out)

    def test_completion_candidates(self):
        names = ["--help", "--listen-address", "--keystone-address", "--keystone-auth-url",
                 "--backend-auth-url", "--prometheus-address", "--cache-max-size",
                 "--cache-item-ttl", "--upstream-max-in-flight",
                 "--upstream-max-queued-per-project", "--log-level"]
        self.assertEqual(run("--completion-bash", "--"), (0, "\n".join(names), ""))
        self.assertEqual(run("--completion-bash", "--log-level"), (0, "", ""))
        self.assertEqual(run("--completion-bash", "--bogus", "x"), (0, "\n".join(names), ""))

    @unittest.skipUnless(shutil.which("bash"), "bash not installed")
    def test_bash_script_completes_a_partial_option(self):
        _, script, _ = run("--completion-script-bash")
        probe = script + (
            'COMP_WORDS=("$BIN" --log-level=info --keys); COMP_CWORD=2\n'
            "_scopegate_bash_autocomplete\n"
            'printf "%s\\n" "${COMPREPLY[@]}"\n')
        p = subprocess.run(["bash", "-c", probe], capture_output=True, timeout=10,
                           env=clean_env(BIN=BIN))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.decode().split(), ["--keystone-address", "--keystone-auth-url"])


class BadCommandLines(unittest.TestCase):
    def test_reading_errors_print_the_parser_line(self):
        for args, message in ((["--verbose"], "unknown long flag '--verbose'"),
                              (["-h"], "unknown short flag '-h'"),
                              (["--", "foo"], "unexpected foo"),
                              (["--listen-address"], "expected argument for flag '--listen-address'"),
                              (["@/nonexistent/opts"], 'failed to open arguments file '
                                                       '"/nonexistent/opts": no such file or directory')):
            with self.subTest(args=args):
                self.assertEqual(run(*args),
                                 (1, "", CONTEXT + message + "\nscopegate: error: " + message + "\n"))

    def test_value_errors_print_the_usage(self):
        for args, message in ((["--log-level=loud"], "unrecognized log level: loud"),
                              (["--log-level=debug", "--log-level=info"],
                               "flag 'log-level' cannot be repeated"),
                              (["--cache-max-size=1_000"],
                               'strconv.ParseFloat: parsing "1_000": invalid syntax')):
            with self.subTest(args=args):
                self.assertEqual(run(*args), (1, "", CONTEXT + message + "\n" + USAGE_80))


class ArgumentFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", newline="") as f:
            f.write(text)
        return path

    def test_lines_become_words(self):
        man = self.write("man", "# a comment line\r\n--help-man\r\n")
        status, out, err = run("@" + man)
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith(".TH scopegate 1"), out)
        # The comment is skipped, the value on the next line is read.
        bad = self.write("bad", "# --log-level=debug\n--log-level\nnope\n")
        self.assertEqual(run("@" + bad),
                         (1, "", CONTEXT + "unrecognized log level: nope\n" + USAGE_80))


class StartupFailures(unittest.TestCase):
    def test_bad_prometheus_address(self):
        port = free_port()
        self.assertEqual(
            run("--prometheus-address=127.0.0.1:x", f"--listen-address=127.0.0.1:{port}"),
            (1, "", 'Failed to initialize scopegate: parse "http://127.0.0.1:x": '
                    'invalid port ":x" after host\n'))

    def test_listen_address_in_use(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            status, out, err = run(f"--listen-address=127.0.0.1:{port}",
                                   "--prometheus-address=127.0.0.1:1")
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith("Failed to initialize http server: "), err)
        self.assertEqual(err.count("\n"), 1, err)


if __name__ == "__main__":
    unittest.main()
