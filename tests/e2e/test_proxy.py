"""The daemon's uploads through a real forward proxy (tinyproxy).

Loopback targets never go through a proxy, so the API servers (one http, one
https) run in a network namespace of this test's own, reached over a veth
pair. The proxy settings are read from the environment once per process,
hence one daemon per case. Each case proves where the upload went from both
ends: the API server's records (tinyproxy adds a Via header to what it
forwards) and the proxy's log (a line per request or CONNECT it serves).
"""

import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from unittest import mock

import netns
from test_daemon import BIN, CONFIG, KEY, ROOT, Daemon, incident, keep_config

HERE = os.path.dirname(os.path.abspath(__file__))
TINYPROXY = "/usr/bin/tinyproxy"
GENERIC = "/api/incident/generic"
PROXY_VARS = {"http_proxy", "https_proxy", "no_proxy", "all_proxy"}
# The test's own control requests go straight to the servers, whatever the
# environment says.
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=30)


def must(*cmd):
    out = run(*cmd)
    if out.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(cmd), out.stderr.strip()))
    return out.stdout


def free_subnet():
    """A 10.213.<n>.0/30 that no interface of this host uses yet."""
    used = run("ip", "-4", "-o", "addr", "show").stdout + run("ip", "-4", "route").stdout
    start = os.getpid() % 250
    for i in range(250):
        n = (start + i) % 250 + 1
        if "10.213.%d." % n not in used:
            return n
    raise unittest.SkipTest("no free 10.213.n.0/30 subnet")


def make_certs(folder, ip):
    """A CA with a server certificate for ip, and an unrelated second CA."""
    def ca(name):
        key, pem = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
        must("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", key, "-out", pem, "-days", "2", "-subj", "/CN=korvane " + name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return key, pem

    ca_key, ca_pem = ca("ca")
    _, other_pem = ca("other-ca")
    key, csr, pem = (os.path.join(folder, "server" + e) for e in (".key", ".csr", ".pem"))
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n" % ip)
    must("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", csr, "-subj", "/CN=" + ip)
    must("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
         "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", pem)
    return ca_pem, other_pem, (pem, key)


def stop_process(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    for f in (proc.stdin, proc.stdout):
        if f:
            f.close()


class NamespacedAPI:
    """apiserver.py running inside the namespace, controlled over plain http."""

    def __init__(self, ns, host, tls=None):
        cmd = ["ip", "netns", "exec", ns, sys.executable, os.path.join(HERE, "apiserver.py"),
               "--host", host, "--port", "0", "--exit-on-eof"]
        if tls:
            cmd += ["--tls", tls[0], tls[1]]
        # stdin stays open: the server ends itself if this process vanishes.
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            stop_process(self.proc)
            raise RuntimeError("API server in %s did not start" % ns)
        self.port = int(line)
        self.url = "%s://%s:%d" % ("https" if tls else "http", host, self.port)
        self._ctl = "http://%s:%d/_ctl/" % (host, self.port)

    def _call(self, what, data=None):
        with DIRECT.open(self._ctl + what, data=data, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def reset(self):
        self._call("reset", b"{}")

    def requests(self):
        return self._call("requests")

    def stop(self):
        stop_process(self.proc)


class Tinyproxy:
    """tinyproxy in the foreground on a free loopback port, logging to a file."""

    def __init__(self, folder, extra_conf=""):
        self.log_path = os.path.join(folder, "tinyproxy.log")
        conf = os.path.join(folder, "tinyproxy.conf")
        for _ in range(5):  # the free port may be taken before tinyproxy binds it
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                self.port = s.getsockname()[1]
            with open(conf, "w") as f:
                f.write('Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n'
                        'Allow 127.0.0.1\nLogLevel Info\nLogFile "%s"\nPidFile "%s"\n%s'
                        % (self.port, self.log_path, os.path.join(folder, "tinyproxy.pid"),
                           extra_conf))
            out = open(os.path.join(folder, "tinyproxy.out"), "ab")
            self.proc = subprocess.Popen([TINYPROXY, "-d", "-c", conf], stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT)
            out.close()
            if self._accepting():
                self.url = "http://127.0.0.1:%d" % self.port
                return
            stop_process(self.proc)
        raise RuntimeError("tinyproxy did not start:\n" + self.log())

    def _accepting(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.proc.poll() is None:
            if "Accepting connections" in self.log():
                return True
            time.sleep(0.05)
        return False

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def requests_since(self, mark):
        """The request lines ("PUT http://..." or "CONNECT host:port") served after mark."""
        return re.findall(r"Request \(file descriptor \d+\): (.*) HTTP/1\.[01]$",
                          self.log()[mark:], re.M)

    def stop(self):
        stop_process(self.proc)


@unittest.skipUnless(BIN and ROOT, "needs KORVANE_TEST_BIN and KORVANE_TEST_ROOT")
@unittest.skipUnless(os.access(TINYPROXY, os.X_OK), "needs " + TINYPROXY)
@unittest.skipUnless(shutil.which("ip") and shutil.which("openssl"), "needs ip and openssl")
class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="korvane-proxy-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls._make_namespace()
        cls.ca, cls.other_ca, tls = make_certs(cls.tmp, cls.addr)
        cls.http_api = NamespacedAPI(cls.ns, cls.addr)
        cls.addClassCleanup(cls.http_api.stop)
        cls.https_api = NamespacedAPI(cls.ns, cls.addr, tls)
        cls.addClassCleanup(cls.https_api.stop)
        cls.proxy = Tinyproxy(cls.tmp)
        cls.addClassCleanup(cls.proxy.stop)
        # Bound but not listening: any connection to it is refused at once.
        cls.dead_sock = socket.socket()
        cls.dead_sock.bind(("127.0.0.1", 0))
        cls.addClassCleanup(cls.dead_sock.close)
        cls.dead = "http://127.0.0.1:%d" % cls.dead_sock.getsockname()[1]

    @classmethod
    def _make_namespace(cls):
        pid = os.getpid()
        cls.ns = "korvane-proxy-%d" % pid
        n = free_subnet()
        host_if, ns_if = "kvp%dh" % pid, "kvp%dn" % pid
        cls.addr = "10.213.%d.2" % n
        # Deleting the namespace also removes the veth pair (its peer lives there).
        netns.create(cls.ns, cls.addClassCleanup,
                     ("link", "add", host_if, "type", "veth", "peer", "name", ns_if,
                      "netns", cls.ns),
                     ("addr", "add", "10.213.%d.1/30" % n, "dev", host_if),
                     ("link", "set", host_if, "up"),
                     ("-n", cls.ns, "addr", "add", cls.addr + "/30", "dev", ns_if),
                     ("-n", cls.ns, "link", "set", ns_if, "up"))
        cls.addClassCleanup(run, "ip", "link", "del", host_if)  # if the namespace went first

    def setUp(self):
        keep_config(self)

    def upload(self, name, api, env, ca=None):
        """Starts a daemon with env (and no other proxy settings) against api and
        drops one incident; returns the daemon and the proxy log's mark before it."""
        api.reset()
        json_dir = tempfile.mkdtemp(prefix="json-", dir=self.tmp)
        with open(CONFIG, "w") as f:
            json.dump({"api_key": KEY, "api_url": api.url, "json_dir": json_dir + "/",
                       "pdf_dir": "", "quarantine_dir": os.path.join(self.tmp, "quarantine")}, f)
        full = {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARS}
        full.update(env, SSL_CERT_FILE=ca or self.ca)
        mark = len(self.proxy.log())
        with mock.patch.dict(os.environ, full, clear=True):
            d = Daemon()
        self.addCleanup(d.kill)
        d.wait_log(r'msg="File watcher started"')
        with open(os.path.join(json_dir, "a.json"), "wb") as f:
            f.write(incident(name))
        d.wait_log(r'msg="(File sent successfully|Upload attempt failed|Server rejected upload)')
        return d, mark

    def stop(self, d):
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0, d.log())

    def test_where_each_proxy_setting_sends_the_upload(self):
        p, dead, addr = self.proxy.url, self.dead, self.addr
        # A case may also name a dead proxy, for what must not be used.
        cases = [
            ("HTTP_PROXY for http", "http", {"HTTP_PROXY": p, "HTTPS_PROXY": dead}, "forward"),
            ("http_proxy alone", "http", {"http_proxy": p}, "forward"),
            ("upper case wins", "http", {"HTTP_PROXY": p, "http_proxy": dead}, "forward"),
            ("HTTPS_PROXY for https", "https", {"HTTPS_PROXY": p, "HTTP_PROXY": dead}, "tunnel"),
            ("NO_PROXY names the API", "http",
             {"HTTP_PROXY": p, "HTTPS_PROXY": p, "NO_PROXY": "example.invalid," + addr},
             "direct"),
        ]
        for name, scheme, env, route in cases:
            with self.subTest(name):
                api = self.https_api if scheme == "https" else self.http_api
                d, mark = self.upload(name, api, env)
                try:
                    self.check_case(name, api, d, mark, route)
                finally:
                    d.kill()  # a failed case must not leave it retrying

    def check_case(self, name, api, d, mark, route):
        log = d.log()
        self.assertRegex(log, r'msg="File sent successfully" .*url=%s%s .*http_status=200'
                         % (re.escape(api.url), GENERIC))
        self.stop(d)
        reqs = api.requests()
        self.assertEqual(len(reqs), 1, log)
        r = reqs[0]
        headers = {k.lower(): v for k, v in r["headers"]}
        self.assertEqual((r["method"], r["path"]), ("PUT", GENERIC))
        self.assertEqual(json.loads(base64.b64decode(r["body_b64"]))["incidentDescription"],
                         "case " + name)
        self.assertEqual(headers.get("authorization"), "Bearer " + KEY)
        seen = self.proxy.requests_since(mark)
        if route == "forward":
            self.assertEqual(seen, ["PUT %s%s" % (api.url, GENERIC)], self.proxy.log())
            self.assertIn("tinyproxy", headers.get("via", ""))
        elif route == "tunnel":
            self.assertEqual(seen, ["CONNECT %s:%d" % (self.addr, api.port)], self.proxy.log())
            self.assertNotIn("via", headers)  # inside the tunnel, untouched
        else:
            self.assertEqual(seen, [], self.proxy.log())
            self.assertNotIn("via", headers)

    def test_tunnelled_tls_is_verified_against_the_server(self):
        # A CA that did not sign the server's certificate: the tunnel opens,
        # the handshake inside it must fail, nothing reaches the API.
        d, mark = self.upload("wrong ca", self.https_api, {"HTTPS_PROXY": self.proxy.url},
                              ca=self.other_ca)
        self.assertRegex(d.log(), r'level=WARN msg="Upload attempt failed" .*attempt=1 '
                         r'.*error=".*certificate')
        self.stop(d)
        self.assertEqual(self.proxy.requests_since(mark),
                         ["CONNECT %s:%d" % (self.addr, self.https_api.port)], self.proxy.log())
        self.assertEqual(self.https_api.requests(), [])


if __name__ == "__main__":
    unittest.main()
