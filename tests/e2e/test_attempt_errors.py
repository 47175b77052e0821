"""What the daemon's records say when an upload cannot get through: each
failed attempt's error names the step that failed (the name, the connection,
the proxy, the TLS handshake) and why, in the words of `validate --online`,
with libcurl's own text after it. One daemon per case, against the peers an
operator meets: a resolver, tinyproxy, nginx, the fault server with
certificates made here, ports nobody listens on.
"""

import json
import os
import re
import shutil
import tempfile
import unittest
from unittest import mock

import nginx_harness
from apiserver import APIServer
from test_daemon import BIN, CONFIG, KEY, ROOT, Daemon, incident, keep_config
from test_proxy import TINYPROXY
from test_validate_online import (API_NAME, SETTINGS, nxdomain, pattern, silent_resolver,
                                  start_peers)

GENERIC = "/api/incident/generic"
FAILED = r'msg="Upload attempt failed"'
REJECTED = r'msg="Server rejected upload, no retry"'


def attribute(line, name):
    """The value of a record's attribute, unquoted."""
    m = re.search(r' %s=("(?:[^"\\]|\\.)*"|\S*)' % name, line)
    if m is None:
        return None
    value = m.group(1)
    return json.loads(value) if value.startswith('"') else value


@unittest.skipUnless(BIN and ROOT, "needs KORVANE_TEST_BIN and KORVANE_TEST_ROOT")
@unittest.skipUnless(nginx_harness.available(), "needs nginx and openssl")
@unittest.skipUnless(os.access(TINYPROXY, os.X_OK), "needs " + TINYPROXY)
class AttemptErrorsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="korvane-attempts-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.nginx = nginx_harness.Nginx(tls=False).start()  # plain HTTP only
        cls.addClassCleanup(cls.nginx.stop)
        start_peers(cls)
        cls.api = APIServer().start()
        cls.addClassCleanup(cls.api.stop)
        # Serves as a plain proxy that answers every request with a 407.
        cls.strict_proxy = APIServer().start()
        cls.addClassCleanup(cls.strict_proxy.stop)
        cls.strict_proxy.script("*", {"status": 407,
                                      "headers": {"Proxy-Authenticate": 'Basic realm="korv"'}})

    def setUp(self):
        keep_config(self)

    def upload(self, url, env, until, prefix=()):
        """A daemon with only env's settings against url, one incident dropped in;
        returns the daemon once a record matching until came."""
        json_dir = tempfile.mkdtemp(prefix="json-", dir=self.tmp)
        with open(CONFIG, "w") as f:
            json.dump({"api_key": KEY, "api_url": url, "json_dir": json_dir + "/", "pdf_dir": "",
                       "quarantine_dir": os.path.join(self.tmp, "quarantine")}, f)
        full = {k: v for k, v in os.environ.items() if k.lower() not in SETTINGS}
        full.update(env)
        with mock.patch.dict(os.environ, full, clear=True):
            d = Daemon(prefix)
        self.addCleanup(d.kill)
        d.wait_log(r'msg="File watcher started"')
        with open(os.path.join(json_dir, "a.json"), "wb") as f:
            f.write(incident(url))
        d.wait_log(until, timeout=60)
        return d

    def first(self, d, msg):
        return next(l for l in d.log().splitlines() if re.search(msg, l))

    def test_each_step_in_the_first_failed_attempt(self):
        own, unused, proxy = self.own, self.unused.getsockname()[1], self.tinyproxy.port
        own_ca = {"SSL_CERT_FILE": self.own_cert}
        api = "https://" + API_NAME
        curl = " (libcurl: <ANY>)"
        cases = [
            ("nobody listens", "http://127.0.0.1:%d" % unused, {},
             "connecting to 127.0.0.1:%d: connection refused" % unused + curl),
            ("the proxy is down", api, {"HTTPS_PROXY": "http://korv:s3cret@127.0.0.1:%d" % unused},
             "connecting to proxy 127.0.0.1:%d: connection refused" % unused + curl),
            ("the proxy wants a password for the tunnel", api,
             {"HTTPS_PROXY": "http://127.0.0.1:%d" % proxy},
             "proxy tunnel to %s:443: the proxy requires authentication (407)" % API_NAME
             + curl),
            ("the proxy refuses the tunnel", api + ":8443",
             {"HTTPS_PROXY": "korv:s3cret@127.0.0.1:%d" % proxy},
             "proxy tunnel to %s:8443: the proxy rejected the tunnel: it answered 403"
             % API_NAME + curl),
            # The proxy's word, not the API's: retried, never a rejection. One
            # proxy resets the connection after its answer, the other does not.
            ("a plain proxy wants a password", "http://" + API_NAME,
             {"HTTP_PROXY": "http://127.0.0.1:%d" % proxy},
             "the proxy requires authentication (407)<ANY>"),
            ("a plain proxy wants a password and reads the request", "http://" + API_NAME,
             {"HTTP_PROXY": self.strict_proxy.url}, "the proxy requires authentication (407)"),
            ("the server closes the handshake", "https://127.0.0.1:%d" % own.plain, own_ca,
             "TLS handshake with 127.0.0.1:%d: the server closed the handshake" % own.plain
             + curl),
            ("plain HTTP on the https port", "https://127.0.0.1:%d" % self.nginx.port, own_ca,
             'TLS handshake with 127.0.0.1:%d: the port does not speak TLS: it answered "HTTP/"'
             % self.nginx.port + curl),
            ("a certificate not among the trusted", "https://127.0.0.1:%d" % own.tls,
             {"SSL_CERT_FILE": self.expired_cert},
             "TLS handshake with 127.0.0.1:%d: the certificate is not signed by a trusted "
             "authority: its issuer is CN=%s" % (own.tls, API_NAME) + curl),
            ("a certificate for another name", "https://127.0.0.1:%d" % own.tls, own_ca,
             "TLS handshake with 127.0.0.1:%d: the certificate is issued for other names: DNS:%s"
             % (own.tls, API_NAME) + curl),
            ("an expired certificate", "https://127.0.0.1:%d" % self.expired.tls,
             {"SSL_CERT_FILE": self.expired_cert},
             "TLS handshake with 127.0.0.1:%d: the certificate expired on 2020-02-01 00:00:00 UTC"
             % self.expired.tls + curl),
        ]
        if nxdomain():
            cases.append(("a name the DNS does not know", api, {},
                          "resolving %s: name not found (NXDOMAIN)" % API_NAME))
        try:
            ns = silent_resolver(self)
            cases.append(("the resolver does not answer", api, {"netns": ns},
                          "resolving %s: the resolver is not answering <ANY>" % API_NAME))
        except unittest.SkipTest as e:
            print("\n  skipped the silent resolver: %s" % e)
        for name, url, env, want in cases:
            with self.subTest(name):
                env = dict(env)
                ns = env.pop("netns", None)
                d = self.upload(url, env, FAILED, ("ip", "netns", "exec", ns) if ns else ())
                line = self.first(d, FAILED)
                self.assertRegex(line, r"level=WARN .* attempt=1 ")
                self.assertRegex(attribute(line, "error"),
                                 "^%s$" % pattern('Put "%s%s": ' % (url, GENERIC) + want))
                self.assertNotIn("s3cret", d.log())
                if want.startswith("the proxy requires"):
                    d.wait_log(FAILED + r".* attempt=2 ")
                    self.assertEqual(d.count(REJECTED), 0, d.log())
                d.kill()

    def test_a_rejection_names_the_url_it_went_to(self):
        # The path of api_url is dropped: the operator sees where the PUT went.
        self.api.script(GENERIC, {"status": 404, "body": "no such page"})
        d = self.upload(self.api.url + "/korvane", {}, REJECTED)
        self.assertEqual(attribute(self.first(d, REJECTED), "url"), self.api.url + GENERIC)
        self.assertEqual(d.count(FAILED), 0, d.log())


if __name__ == "__main__":
    unittest.main()
