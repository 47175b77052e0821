"""Self-update against a local HTTPS registry whose certificate authority is
made at test time; the real curl downloads, a fake systemctl restarts."""

import hashlib
import http.server
import os
import platform
import shutil
import ssl
import stat
import subprocess
import tempfile
import threading
import unittest

from fake_programs import SYSTEM_PATH, FakePrograms, run_korvane

ROOT = os.environ["KORVANE_TEST_ROOT"]
PORT = int(os.environ["KORVANE_UPDATE_PORT"])
BIN_DIR = os.path.join(ROOT, "usr", "local", "bin")
PROGRAM = os.path.join(BIN_DIR, "korvane")
TMP = PROGRAM + ".tmp"
BASE = "/api/packages/talmora-admin/generic/talmora-korvane"
ARCH = {"x86_64": "amd64", "aarch64": "arm64", "armv7l": "arm", "i686": "386"}[platform.machine()]
OLD = b"#!/bin/sh\necho old\n"
NEW = b"#!/bin/sh\necho new\n" + bytes(range(256)) * 300  # several read chunks
NOT_FOUND = 'exec: "{}": executable file not found in $PATH'


def make_certificates(d):
    """A throw-away CA and a server certificate for 127.0.0.1 signed by it."""

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=korvane test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


class Registry(http.server.ThreadingHTTPServer):
    """Answers GET from a table path -> (status, body, extra headers)."""

    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, addr, ctx):
        super().__init__(addr, Handler)
        self.socket = ctx.wrap_socket(self.socket, server_side=True)
        self.routes = {}
        self.requests = []


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.requests.append(self.path)
        status, body, headers = self.server.routes.get(self.path, (404, b"not found\n", {}))
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class UpdateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="korvane-certs-")
        make_certificates(cls.certs)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(cls.certs, "server.pem"),
                            os.path.join(cls.certs, "server.key"))
        cls.registry = Registry(("127.0.0.1", PORT), ctx)
        cls.thread = threading.Thread(target=cls.registry.serve_forever, daemon=True)
        cls.thread.start()
        cls.fakes = FakePrograms("systemctl")
        ca = os.path.join(cls.certs, "ca.pem")
        cls.env = {"CURL_CA_BUNDLE": ca, "SSL_CERT_FILE": ca}

    @classmethod
    def tearDownClass(cls):
        cls.registry.shutdown()
        cls.registry.server_close()
        cls.fakes.cleanup()
        shutil.rmtree(cls.certs, ignore_errors=True)

    def setUp(self):
        self.fakes.reset()
        self.registry.routes.clear()
        self.registry.requests.clear()
        shutil.rmtree(BIN_DIR, ignore_errors=True)
        os.makedirs(BIN_DIR)
        with open(PROGRAM, "wb") as f:
            f.write(OLD)
        os.chmod(PROGRAM, 0o700)

    def publish(self, version, body, checksum=None):
        path = f"{BASE}/{version}/korvane-{ARCH}"
        self.registry.routes[path] = (200, body, {})
        if checksum is None:
            checksum = hashlib.sha256(body).hexdigest() + f"  korvane-{ARCH}\n"
        if checksum is not False:
            self.registry.routes[path + ".sha256"] = (200, checksum.encode(), {})
        return path

    def update(self, *args, path=None):
        return run_korvane(["update", *args], path or self.fakes.bin + ":" + SYSTEM_PATH, self.env)

    def assert_replaced(self):
        with open(PROGRAM, "rb") as f:
            self.assertEqual(f.read(), NEW)
        self.assertEqual(stat.S_IMODE(os.stat(PROGRAM).st_mode), 0o755)
        self.assertFalse(os.path.exists(TMP))

    def assert_unchanged(self):
        with open(PROGRAM, "rb") as f:
            self.assertEqual(f.read(), OLD)
        self.assertEqual(stat.S_IMODE(os.stat(PROGRAM).st_mode), 0o700)
        self.assertFalse(os.path.exists(TMP))
        self.assertEqual(self.fakes.calls("systemctl"), [])

    def test_successful_update_replaces_program_and_restarts(self):
        cases = [([], "latest"), (["--version", "v1.2.3"], "v1.2.3"), (["--version="], "latest"),
                 (["--version", ""], "latest")]
        for args, version in cases:
            with self.subTest(args=args):
                self.setUp()
                path = self.publish(version, NEW)
                self.fakes.behave("systemctl", {"*": {"stdout": "noise\n", "stderr": "noise\n"}})
                r = self.update(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(
                    r.stdout,
                    f"Downloading version {version} for architecture {ARCH}...\n"
                    "Update successful. Restarting service...\n"
                    "Service restarted successfully.\n",
                )
                self.assertNotIn("noise", r.stderr)
                self.assertEqual(self.registry.requests, [path, path + ".sha256"])
                self.assert_replaced()
                self.assertEqual(self.fakes.calls("systemctl"), [["restart", "korvane.service"]])

    def test_redirect_is_followed(self):
        final = self.publish("v9", NEW)
        self.registry.routes[f"{BASE}/latest/korvane-{ARCH}"] = (302, b"", {"Location": final})
        self.registry.routes[f"{BASE}/latest/korvane-{ARCH}.sha256"] = (
            302, b"", {"Location": final + ".sha256"})
        r = self.update()
        self.assertIn("Service restarted successfully.", r.stdout)
        self.assert_replaced()

    def test_failed_restart_still_replaces_program(self):
        for name, fakes_in_path, rules, reason in [
            ("systemctl fails", True, {"restart": {"exit": 1}}, "exit status 1"),
            ("no systemctl", False, {}, NOT_FOUND.format("systemctl")),
        ]:
            with self.subTest(name):
                self.setUp()
                self.publish("latest", NEW)
                self.fakes.behave("systemctl", rules)
                path = None
                if not fakes_in_path:
                    # Only curl, no systemctl.
                    path = os.path.join(self.fakes.root, "curl-only")
                    os.makedirs(path, exist_ok=True)
                    if not os.path.exists(os.path.join(path, "curl")):
                        os.symlink(shutil.which("curl", path=SYSTEM_PATH), os.path.join(path, "curl"))
                r = self.update(path=path)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(
                    r.stdout,
                    f"Downloading version latest for architecture {ARCH}...\n"
                    "Update successful. Restarting service...\n"
                    f"Warning: service restart failed: {reason}\n"
                    "Please restart manually with 'sudo korvane restart'.\n",
                )
                self.assert_replaced()

    def test_failed_download_or_check_changes_nothing(self):
        good = hashlib.sha256(NEW).hexdigest()
        wrong = hashlib.sha256(b"something else").hexdigest()
        cases = [
            ("release missing", lambda: None, "Download failed: exit status 22"),
            ("checksum missing", lambda: self.publish("latest", NEW, checksum=False),
             "Download failed: checksum could not be fetched: exit status 22"),
            ("checksum wrong", lambda: self.publish("latest", NEW, checksum=wrong + "  x\n"),
             f"Download failed: checksum mismatch: published {wrong}, downloaded file has {good}"),
            ("checksum not a digest", lambda: self.publish("latest", NEW, checksum="<html>\n"),
             f"Download failed: checksum https://127.0.0.1:{PORT}{BASE}/latest/korvane-{ARCH}.sha256"
             " is unusable: content does not start with 64 hexadecimal digits"),
        ]
        for name, prepare, line in cases:
            with self.subTest(name):
                self.setUp()
                prepare()
                r = self.update()
                self.assertEqual(r.returncode, 0)
                lines = r.stdout.splitlines()
                self.assertEqual(lines[0], f"Downloading version latest for architecture {ARCH}...")
                self.assertEqual(lines[1:], [line])
                self.assert_unchanged()
        # curl's own complaint reaches the user on standard error.
        self.setUp()
        self.assertIn("404", self.update().stderr)

    def test_download_step_failures(self):
        self.publish("latest", NEW)
        r = self.update(path=self.fakes.bin)  # no curl at all
        self.assertEqual(r.stdout.splitlines()[1], "Download failed: " + NOT_FOUND.format("curl"))
        self.assert_unchanged()

        # The temporary file cannot be written: nothing is left behind.
        shutil.rmtree(BIN_DIR)
        r = self.update()
        self.assertEqual(r.stdout.splitlines()[1], "Download failed: exit status 23")
        self.assertFalse(os.path.exists(BIN_DIR))
        self.assertEqual(self.fakes.calls("systemctl"), [])


if __name__ == "__main__":
    unittest.main()
