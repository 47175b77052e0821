"""No record of the daemon shows the API key or a password.

The API echoes the request headers (Authorization included) in a rejection,
in temporary replies and in a success, as some gateways do; the proxy
variables carry passwords, and in the second case are broken so that
libcurl quotes them in its error. Every record of the run is searched for
every form of each secret.
"""

import base64
import json
import os
import re
import shutil
import signal
import tempfile
import unittest
from unittest import mock

from apiserver import APIServer
from test_daemon import BIN, CONFIG, KEY, PDF, ROOT, Daemon, incident, keep_config

GENERIC = "/api/incident/generic"
PDF_PATH = "/api/incident/pdf"


def b64(text):
    return base64.b64encode(text.encode()).decode()


@unittest.skipUnless(BIN and ROOT, "needs KORVANE_TEST_BIN and KORVANE_TEST_ROOT")
class SecretsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="korvane-secrets-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.json_dir = os.path.join(self.tmp, "json")
        self.pdf_dir = os.path.join(self.tmp, "pdf")
        for d in (self.json_dir, self.pdf_dir):
            os.makedirs(d)
        keep_config(self)
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.kill()

    def run_daemon(self, api_url, proxy):
        """Starts the daemon with proxy in every proxy variable."""
        cfg = {"api_key": KEY, "api_url": api_url, "json_dir": self.json_dir,
               "pdf_dir": self.pdf_dir, "quarantine_dir": ""}
        with open(CONFIG, "w") as f:
            json.dump(cfg, f)
        env = {name: proxy for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy")}
        with mock.patch.dict(os.environ, env):
            self.daemon = Daemon()
        self.daemon.wait_log(r'msg="File watcher started"')
        return self.daemon

    def stop(self):
        self.daemon.signal(signal.SIGTERM)
        self.assertEqual(self.daemon.wait(), 0, self.daemon.log())
        self.daemon.kill()  # closes its output

    def assert_no_secret(self, secrets):
        leaks = [(s, line) for line in self.daemon.lines for s in secrets if s in line]
        self.assertEqual(leaks, [], self.daemon.log())

    def test_replies_that_echo_the_key(self):
        server = APIServer().start()
        self.addCleanup(server.stop)
        echo = {"echo": True, "body": "end of echo"}
        big = "y" * 5_000_000
        server.script(GENERIC, dict(echo, status=400), {"status": 400, "body": big})
        server.script(PDF_PATH, dict(echo, status=502), dict(echo, status=502),
                      dict(echo, status=200))
        # Loopback is never proxied: the proxy's password only has to stay
        # out of the records.
        url = "http://apiuser:api-pass-9@127.0.0.1:%d" % server.port
        d = self.run_daemon(url, "http://puser:proxy-pass-1@127.0.0.1:9")

        echoed = os.path.join(self.json_dir, "echoed.json")
        with open(echoed, "wb") as f:
            f.write(incident("echoed"))
        with open(os.path.join(self.pdf_dir, "scan.pdf"), "wb") as f:
            f.write(PDF)
        d.wait_log(r'msg="Server rejected upload, no retry" file=%s ' % re.escape(echoed))
        huge = os.path.join(self.json_dir, "huge.json")
        with open(huge, "wb") as f:
            f.write(incident("huge"))
        d.wait_log(r'msg="Server rejected upload, no retry" file=%s ' % re.escape(huge))
        d.wait_log(r'msg="Upload finished" file=.*scan\.pdf')
        self.stop()

        self.assertTrue(all(r.header("Authorization") == "Bearer " + KEY
                            for r in server.requests))
        # The echoes did reach the records, hidden.
        self.assertEqual(d.count(r'level=ERROR .*body=".*Authorization: Bearer xxxxx\\n'), 1,
                         d.log())
        self.assertEqual(d.count(r'level=WARN msg="Upload attempt failed" .*attempt=[12] '
                                 r'error="temporary HTTP Error: status code 502, '
                                 r'body: .*Bearer xxxxx\\n'), 2, d.log())
        # 5 MB of rejection: one KiB of it in a record, and how much is left out.
        rejected = [l for l in d.lines if "file=" + huge in l and "level=ERROR" in l]
        self.assertEqual(len(rejected), 1, d.log())
        self.assertTrue(rejected[0].endswith(
            ' body="%s\u2026 (%d more bytes)" status=failed' % ("y" * 1024, len(big) - 1024)),
            rejected[0][:200])
        self.assertLess(len(rejected[0].encode()), 1400)
        self.assert_no_secret([KEY, "api-pass-9", b64("apiuser:api-pass-9"),
                               "proxy-pass-1", b64("puser:proxy-pass-1")])

    def test_broken_proxy_settings(self):
        # A mistyped scheme and an unclosed "[": libcurl's errors quote the
        # whole setting. The target is no loopback address, so the proxy is
        # used (and fails before anything leaves the machine).
        cases = [("foo://user:s3cret-pw@host:3128", "Unsupported proxy scheme"),
                 ("http://user:p%40ss-pw@[::1:3128", "Unsupported proxy syntax"),
                 ("user:s3cret-pw@[host:3128", "Unsupported proxy syntax")]
        for n, (proxy, says) in enumerate(cases):
            with self.subTest(proxy=proxy):
                d = self.run_daemon("https://192.0.2.1", proxy)
                path = os.path.join(self.json_dir, "p%d.json" % n)
                with open(path, "wb") as f:
                    f.write(incident(proxy))
                d.wait_log(r'msg="Upload attempt failed" file=%s attempt=2 error=".*%s.*xxxxx'
                           % (re.escape(path), says))
                self.stop()
                os.remove(path)  # the next daemon would take it up again
                self.assert_no_secret(["s3cret-pw", "p%40ss-pw", "p@ss-pw",
                                       b64("user:s3cret-pw"), b64("user:p@ss-pw"),
                                       b64("user:p%40ss-pw")])


if __name__ == "__main__":
    unittest.main()
