"""`validate --online` against real peers: nginx (TLS with HTTP/2, and plain
HTTP), the fault server with certificates made here (self-signed, expired),
tinyproxy, a tunnelling proxy, and sockets in the states an operator meets (a
port nobody listens on, a server whose accept queue is full, one that accepts
and never answers). Each case checks every line after "Configuration is
valid." and the exit status.
"""

import calendar
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import netns
import nginx_harness
from apiserver import ProxyServer
from test_daemon import BIN, CONFIG, KEY, ROOT, keep_config
from test_proxy import TINYPROXY, Tinyproxy, stop_process

HERE = os.path.dirname(os.path.abspath(__file__))
FAULT_SERVER = os.path.join(HERE, "..", "upload", "fault_server.py")
# Settings of the environment the program reads; each case sets its own.
SETTINGS = {"http_proxy", "https_proxy", "no_proxy", "all_proxy", "ssl_cert_file", "ssl_cert_dir"}
API_NAME = "api.korvane.invalid"
DATE = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC"
# A silent name server: reads every query, answers none.
SILENT_DNS = ("import socket, sys\n"
              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
              "s.bind(('127.0.0.1', 53))\n"
              "print('ready', flush=True)\n"
              "sys.stdin.read()\n")


def pattern(line):
    """A line as a regular expression: literal text, where <DATE> stands for
    a certificate date and <ANY> for any text."""
    return re.escape(line).replace("<DATE>", DATE).replace("<ANY>", ".*")


def certificate(folder, name, san, not_before, not_after):
    """A self-signed certificate with these alternative names and dates
    (seconds since the epoch); returns (cert, key)."""
    d = os.path.join(folder, name)
    os.makedirs(d)
    cert, key, req, conf = (os.path.join(d, n) for n in ("cert.pem", "key.pem", "req.pem",
                                                         "ca.cnf"))
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "serial"), "w") as f:
        f.write("01\n")
    with open(conf, "w") as f:
        f.write("[ca]\ndefault_ca = own\n[own]\ndatabase = %s/index.txt\nnew_certs_dir = %s\n"
                "serial = %s/serial\ndefault_md = sha256\npolicy = any\ncopy_extensions = copy\n"
                "[any]\ncommonName = supplied\n" % (d, d, d))

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30)

    def stamp(t):
        return time.strftime("%Y%m%d%H%M%SZ", time.gmtime(t))

    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", req, "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san)
    openssl("ca", "-batch", "-config", conf, "-selfsign", "-keyfile", key, "-in", req,
            "-out", cert, "-startdate", stamp(not_before), "-enddate", stamp(not_after))
    return cert, key


class FaultServer:
    """tests/upload/fault_server.py with a certificate: a plain and a TLS port."""

    def __init__(self, cert, key):
        self.proc = subprocess.Popen([sys.executable, FAULT_SERVER, "--tls", cert, key,
                                      "--exit-on-eof"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.plain, self.tls = (int(p) for p in self.proc.stdout.readline().split())

    def hold_handshakes(self, n):
        req = urllib.request.Request("http://127.0.0.1:%d/_ctl/hold-handshakes?n=%d"
                                     % (self.plain, n), data=b"", method="POST")
        urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=10).close()

    def stop(self):
        stop_process(self.proc)


def listening(backlog):
    """A socket that listens on a loopback port and never accepts."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(backlog)
    return s


def start_peers(cls):
    """Starts, for a test class in its setUpClass (cls.tmp made): cls.own, the
    fault server with a certificate for API_NAME (cls.own_cert); cls.expired,
    one whose certificate for localhost and 127.0.0.1 expired in 2020
    (cls.expired_cert); cls.tinyproxy, taking CONNECT only to port 443 and
    only with a password (korv, s3cret); cls.unused, a bound port that refuses."""
    now = time.time()
    cls.own_cert, own_key = certificate(cls.tmp, API_NAME, "DNS:" + API_NAME,
                                        now - 86400, now + 2 * 86400)
    cls.own = FaultServer(cls.own_cert, own_key)
    cls.addClassCleanup(cls.own.stop)
    cls.expired_cert, expired_key = certificate(
        cls.tmp, "localhost", "DNS:localhost,IP:127.0.0.1",
        calendar.timegm((2020, 1, 1, 0, 0, 0)), calendar.timegm((2020, 2, 1, 0, 0, 0)))
    cls.expired = FaultServer(cls.expired_cert, expired_key)
    cls.addClassCleanup(cls.expired.stop)
    cls.tinyproxy = Tinyproxy(cls.tmp, "BasicAuth korv s3cret\nConnectPort 443\n")
    cls.addClassCleanup(cls.tinyproxy.stop)
    cls.unused = socket.socket()
    cls.unused.bind(("127.0.0.1", 0))
    cls.addClassCleanup(cls.unused.close)


def nxdomain():
    """Whether this machine's resolver answers that API_NAME does not exist."""
    try:
        socket.getaddrinfo(API_NAME, 443)
    except socket.gaierror as e:
        return e.errno == socket.EAI_NONAME
    return False


def localhost_resolves():
    """Whether this machine's resolver gives 127.0.0.1 for localhost (a
    minimal root file system may have no /etc/hosts)."""
    try:
        found = socket.getaddrinfo("localhost", 443, type=socket.SOCK_STREAM)
    except socket.gaierror:
        return False
    return any(a[4][0] == "127.0.0.1" for a in found)


def silent_resolver(test, timeout=1, prefix="korvane-dns"):
    """A network namespace of test's own whose resolv.conf (put in place by
    `ip netns exec`) names a server that reads every query and answers none,
    a lookup giving up after timeout seconds; returns its name. Skips test,
    with the reason, where a namespace cannot be set up."""
    ns = "%s-%d" % (prefix, os.getpid())
    netns.create(ns, test.addCleanup)
    if not os.path.isdir("/etc/netns"):
        os.mkdir("/etc/netns")
        test.addCleanup(os.rmdir, "/etc/netns")
    etc = os.path.join("/etc/netns", ns)
    os.mkdir(etc)
    test.addCleanup(shutil.rmtree, etc, True)
    with open(os.path.join(etc, "resolv.conf"), "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:%d attempts:1\n" % timeout)
    dns = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", SILENT_DNS],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    test.addCleanup(stop_process, dns)
    test.assertEqual(dns.stdout.readline(), "ready\n")
    return ns


@unittest.skipUnless(BIN and ROOT, "needs KORVANE_TEST_BIN and KORVANE_TEST_ROOT")
@unittest.skipUnless(nginx_harness.available(), "needs nginx and openssl")
@unittest.skipUnless(os.access(TINYPROXY, os.X_OK), "needs " + TINYPROXY)
class ValidateOnlineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="korvane-online-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.json_dir = os.path.join(cls.tmp, "json")
        for srv in ("https_nginx", "http_nginx"):
            setattr(cls, srv, nginx_harness.Nginx(tls=srv.startswith("https")).start())
            cls.addClassCleanup(getattr(cls, srv).stop)
        start_peers(cls)
        # Tunnels every CONNECT to the fault server's TLS port.
        cls.tunnel = ProxyServer(("127.0.0.1", cls.own.tls)).start()
        cls.addClassCleanup(cls.tunnel.stop)
        cls.silent = listening(8)  # connects, then never answers
        cls.addClassCleanup(cls.silent.close)
        # With its accept queue full, further connection requests go unanswered.
        cls.full = listening(0)
        cls.addClassCleanup(cls.full.close)
        for _ in range(3):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(cls.full.getsockname())
            cls.addClassCleanup(c.close)

    def setUp(self):
        keep_config(self)

    def start(self, url, env=None, netns=None):
        """Starts validate --online against url and returns it once its first
        line is out: it has read the configuration file, which the next case
        may then write."""
        with open(CONFIG, "w") as f:
            json.dump({"api_key": KEY, "api_url": url, "json_dir": self.json_dir}, f)
        full = {k: v for k, v in os.environ.items() if k.lower() not in SETTINGS}
        full.update(env or {})
        cmd = [BIN, "validate", "--online"]
        if netns:
            cmd = ["ip", "netns", "exec", netns] + cmd
        # Unbuffered, so that reading the first line takes nothing after it
        # from the pipe (communicate() reads the pipe itself, not a buffer).
        proc = subprocess.Popen(cmd, env=full, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                bufsize=0)
        self.addCleanup(stop_process, proc)
        return proc, proc.stdout.readline()

    def verify(self, started, want, code):
        """Checks every line of a started validate --online and its exit status."""
        proc, first = started
        rest, err = proc.communicate(timeout=90)
        out, err = (first + rest).decode(), err.decode()
        lines = out.splitlines()
        self.assertEqual((proc.returncode, lines[:1], err), (code, ["Configuration is valid."], ""),
                         out)
        self.assertEqual(len(lines) - 1, len(want), out)
        for got, line in zip(lines[1:], want):
            self.assertRegex(got, "^%s$" % pattern(line))
        self.assertNotIn(KEY, out)
        return out

    def check(self, url, env, want, code, netns=None):
        return self.verify(self.start(url, env, netns), want, code)

    def test_each_step_and_its_failures(self):
        tls_port, http_port = self.https_nginx.port, self.http_nginx.port
        nginx_ca = {"SSL_CERT_FILE": self.https_nginx.ca_file}
        own, own_ca = self.own, {"SSL_CERT_FILE": self.own_cert}
        unused = self.unused.getsockname()[1]
        silent, full = self.silent.getsockname()[1], self.full.getsockname()[1]
        tinyproxy, tunnel = self.tinyproxy.port, self.tunnel.port
        curl = " (libcurl: <ANY>)"
        # A name's lookup is shown through localhost where it resolves; the
        # other cases go by address.
        named = localhost_resolves()
        if not named:
            print("\n  skipped the lookup of a name: localhost does not resolve here",
                  file=sys.stderr)
        host = "localhost" if named else "127.0.0.1"
        cases = [
            ("https, HTTP/2 at nginx; a loopback API is never proxied",
             "https://%s:%d" % (host, tls_port),
             dict(nginx_ca, HTTPS_PROXY="http://127.0.0.1:%d" % unused),
             ["Proxy: not used for a loopback address"]
             + (["Resolving localhost: <ANY>127.0.0.1<ANY>"] if named else [])
             + ["Connecting to 127.0.0.1:%d: ok" % tls_port,
                "TLS handshake: ok (certificate valid until <DATE>)",
                "HTTP request: HEAD https://%s:%d/ answered 403" % (host, tls_port)], 0),
            ("plain http at nginx", "http://127.0.0.1:%d" % http_port, {},
             ["Connecting to 127.0.0.1:%d: ok" % http_port,
              "HTTP request: HEAD http://127.0.0.1:%d/ answered 403" % http_port], 0),
            ("nobody listens", "http://127.0.0.1:%d" % unused, {},
             ["Connecting to 127.0.0.1:%d: failed: connection refused" % unused + curl], 1),
            ("https to nginx's plain port", "https://127.0.0.1:%d" % http_port, nginx_ca,
             ["Connecting to 127.0.0.1:%d: ok" % http_port,
              'TLS handshake: failed: the port does not speak TLS: it answered "HTTP/"' + curl],
             1),
            ("https to a port that closes", "https://127.0.0.1:%d" % own.plain, own_ca,
             ["Connecting to 127.0.0.1:%d: ok" % own.plain,
              "TLS handshake: failed: the server closed the handshake" + curl], 1),
            ("a self-signed certificate not among the trusted",
             "https://127.0.0.1:%d" % own.tls, nginx_ca,
             ["Connecting to 127.0.0.1:%d: ok" % own.tls,
              "TLS handshake: failed: the certificate is not signed by a trusted authority: "
              "its issuer is CN=%s" % API_NAME + curl], 1),
            ("a certificate for another name", "https://127.0.0.1:%d" % own.tls, own_ca,
             ["Connecting to 127.0.0.1:%d: ok" % own.tls,
              "TLS handshake: failed: the certificate is issued for other names: DNS:%s"
              % API_NAME + curl], 1),
            ("an expired certificate", "https://127.0.0.1:%d" % self.expired.tls,
             {"SSL_CERT_FILE": self.expired_cert},
             ["Connecting to 127.0.0.1:%d: ok" % self.expired.tls,
              "TLS handshake: failed: the certificate expired on 2020-02-01 00:00:00 UTC"
              + curl], 1),
            ("through a tunnelling proxy", "https://" + API_NAME,
             dict(own_ca, https_proxy="http://127.0.0.1:%d" % tunnel),
             ["Proxy: http://127.0.0.1:%d (https_proxy)" % tunnel,
              "Connecting to proxy 127.0.0.1:%d: ok" % tunnel,
              "Proxy tunnel to %s:443: ok" % API_NAME,
              "TLS handshake: ok (certificate valid until <DATE>)",
              "HTTP request: HEAD https://%s/ answered 200" % API_NAME], 0),
            ("the proxy is down", "https://" + API_NAME,
             {"HTTPS_PROXY": "http://korv:s3cret@127.0.0.1:%d" % unused},
             ["Proxy: http://korv:xxxxx@127.0.0.1:%d (HTTPS_PROXY)" % unused,
              "Connecting to proxy 127.0.0.1:%d: failed: connection refused" % unused + curl],
             1),
            ("the proxy wants a password", "https://" + API_NAME,
             {"HTTPS_PROXY": "http://127.0.0.1:%d" % tinyproxy},
             ["Proxy: http://127.0.0.1:%d (HTTPS_PROXY)" % tinyproxy,
              "Connecting to proxy 127.0.0.1:%d: ok" % tinyproxy,
              "Proxy tunnel to %s:443: failed: the proxy requires authentication (407)"
              % API_NAME + curl], 1),
            ("the proxy refuses the tunnel", "https://%s:8443" % API_NAME,
             {"HTTPS_PROXY": "korv:s3cret@127.0.0.1:%d" % tinyproxy},
             ["Proxy: korv:xxxxx@127.0.0.1:%d (HTTPS_PROXY)" % tinyproxy,
              "Connecting to proxy 127.0.0.1:%d: ok" % tinyproxy,
              "Proxy tunnel to %s:8443: failed: the proxy rejected the tunnel: it answered 403"
              % API_NAME + curl], 1),
            ("a proxy setting libcurl cannot use", "http://" + API_NAME,
             {"HTTP_PROXY": "foo://korv:s3cret@127.0.0.1:1"},
             ['Proxy: foo://korv:xxxxx@127.0.0.1:1 (HTTP_PROXY): failed: libcurl knows no '
              'proxy scheme "foo"'], 1),
        ]
        if nxdomain():
            cases.append(("a name the DNS does not know", "https://" + API_NAME, {},
                          ["Resolving %s: failed: name not found (NXDOMAIN)" % API_NAME], 1))
        else:
            print("\n  skipped the NXDOMAIN case: this machine's resolver does not answer",
                  file=sys.stderr)
        for name, url, env, want, code in cases:
            with self.subTest(name):
                out = self.check(url, env, want, code)
                self.assertNotIn("s3cret", out)
        # The cases that wait out a limit wait side by side; the held
        # handshake is the next one at the fault server's TLS port, so
        # nothing else goes there meanwhile.
        own.hold_handshakes(1)
        waiting = [
            ("the accept queue is full", "http://127.0.0.1:%d" % full, {},
             ["Connecting to 127.0.0.1:%d: failed: connection timed out after 10 s" % full
              + curl]),
            ("connected, never answered", "http://127.0.0.1:%d" % silent, {},
             ["Connecting to 127.0.0.1:%d: ok" % silent,
              "HTTP request: HEAD http://127.0.0.1:%d/: failed: no reply within 30 s" % silent
              + curl]),
            ("the handshake is never answered", "https://127.0.0.1:%d" % own.tls, own_ca,
             ["Connecting to 127.0.0.1:%d: ok" % own.tls,
              "TLS handshake: failed: no answer to the handshake within 10 s" + curl]),
        ]
        started = [self.start(url, env) for _, url, env, _ in waiting]
        for (name, _, _, want), run in zip(waiting, started):
            with self.subTest(name):
                self.verify(run, want, 1)

    def test_a_resolver_that_does_not_answer(self):
        ns = silent_resolver(self)
        self.check("https://" + API_NAME, {}, [
            "Resolving %s: failed: the resolver is not answering (temporary failure in name "
            "resolution)" % API_NAME], 1, netns=ns)

if __name__ == "__main__":
    unittest.main()
