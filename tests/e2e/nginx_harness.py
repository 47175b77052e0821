"""Debian's nginx as a receiving API, started and stopped by the tests.

Each instance runs its own nginx master in the foreground with everything
(config, pid, logs, temp paths, stored bodies, TLS files) in a temporary
folder, listening on a free loopback port. It either stores every PUT on
/api/incident/generic and /api/incident/pdf as its own file (the dav module
always writes a request body to a file; the URI is rewritten per request to a
unique name), or proxies everything to a backend the test runs.

    srv = Nginx(tls=True, http2=True, keepalive_requests=5).start()
    ... srv.url, srv.ca_file, srv.records(), srv.bodies(), srv.reload() ...
    srv.stop()
"""

import os
import pwd
import grp
import shutil
import signal
import socket
import subprocess
import tempfile
import time

NGINX = "/usr/sbin/nginx"

# One access-log line per request, tab-separated, in this order.
FIELDS = ("protocol", "connection", "request_no", "status", "method", "uri", "stored",
          "content_type", "pid", "request_time", "msec")
LOG_FORMAT = "\\t".join(("$server_protocol", "$connection", "$connection_requests", "$status",
                         "$request_method", "$request_uri", "$uri", "$content_type", "$pid",
                         "$request_time", "$msec"))


def available():
    return os.access(NGINX, os.X_OK) and shutil.which("openssl") is not None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certs(folder):
    """A CA and a server certificate for 127.0.0.1 and localhost signed by it.

    Returns (ca_file, cert_file, key_file)."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr = os.path.join(folder, "server.key"), os.path.join(folder, "server.csr")
    cert, ext = os.path.join(folder, "server.pem"), os.path.join(folder, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30)

    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=korvane test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-new", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-days", "2", "-extfile", ext, "-out", cert)
    return ca, cert, key


class Nginx:
    def __init__(self, tls=False, http2=None, keepalive_requests=None, proxy_to=None,
                 proxy_read_timeout=300, directives=()):
        """tls: serve https (HTTP/2 unless http2=False); plain listeners speak HTTP/1.1.
        proxy_to: (host, port) of a backend that gets every request instead of the store.
        directives: further server-level lines, e.g. "keepalive_timeout 1s"."""
        self.tls = tls
        self.http2 = tls if http2 is None else http2
        self.keepalive_requests = keepalive_requests
        self.proxy_to = proxy_to
        self.proxy_read_timeout = proxy_read_timeout
        self.directives = list(directives)
        self.dir = None
        self.port = None
        self.proc = None
        self.ca_file = None

    # -- paths --------------------------------------------------------------

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % ("https" if self.tls else "http", self.port)

    @property
    def store(self):
        return self.path("store")

    def _cmd(self, *extra):
        return [NGINX, "-p", self.dir + "/", "-c", self.path("nginx.conf"),
                "-e", self.path("error.log"), *extra]

    # -- life cycle ---------------------------------------------------------

    def start(self, timeout=10.0):
        self.dir = tempfile.mkdtemp(prefix="korvane-nginx-")
        for d in ("store", "tmp"):
            os.makedirs(self.path(d))
        if self.tls:
            self.ca_file, self.cert, self.key = make_certs(self.dir)
        for attempt in range(5):  # another program may take the port in between
            self.port = free_port()
            self._write_config()
            if self._launch(timeout):
                return self
        raise RuntimeError("nginx did not start:\n" + self.error_log())

    def _launch(self, timeout):
        open(self.path("error.log"), "w").close()  # only this attempt's complaints
        self.proc = subprocess.Popen(self._cmd("-g", "daemon off;"), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                if "Address already in use" in self.error_log():
                    return False
                raise RuntimeError("nginx exited with %d:\n%s"
                                   % (self.proc.returncode, self.error_log()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                if os.path.exists(self.path("nginx.pid")):
                    return True
            except OSError:
                pass
            time.sleep(0.02)
        self.stop()
        raise RuntimeError("nginx did not listen in time:\n" + self.error_log())

    def _write_config(self):
        d = self.dir
        user = ""
        if os.geteuid() == 0:  # else the workers would run as nobody and not reach the folder
            user = "user %s %s;" % (pwd.getpwuid(os.geteuid()).pw_name,
                                    grp.getgrgid(os.getegid()).gr_name)
        listen = "listen 127.0.0.1:%d%s%s;" % (self.port, " ssl" if self.tls else "",
                                               " http2" if self.http2 else "")
        server = [listen]
        if self.tls:
            server += ["ssl_certificate %s;" % self.cert, "ssl_certificate_key %s;" % self.key]
        if self.keepalive_requests is not None:
            server.append("keepalive_requests %d;" % self.keepalive_requests)
        server += [x.rstrip(";") + ";" for x in self.directives]
        if self.proxy_to:
            server.append("""location / {
        proxy_pass http://%s:%d;
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        proxy_read_timeout %ds;
    }""" % (self.proxy_to[0], self.proxy_to[1], self.proxy_read_timeout))
        else:
            # The dav module writes each body to a temporary file and renames it
            # to root + URI; a name per request keeps every body.
            server.append("root %s/store;" % d)
            for kind in ("generic", "pdf"):
                server.append("""location = /api/incident/%s {
        rewrite ^ /%s-$connection-$connection_requests-$request_id break;
        dav_methods PUT;
        dav_access user:rw;
    }""" % (kind, kind))
        conf = """%(user)s
worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log info;
events { worker_connections 1024; }
http {
    log_format records '%(fmt)s';
    access_log %(d)s/access.log records;
    client_body_temp_path %(d)s/tmp/body;
    proxy_temp_path %(d)s/tmp/proxy;
    fastcgi_temp_path %(d)s/tmp/fastcgi;
    uwsgi_temp_path %(d)s/tmp/uwsgi;
    scgi_temp_path %(d)s/tmp/scgi;
    client_max_body_size 0;
    server {
    %(server)s
    }
}
""" % {"user": user, "d": d, "fmt": LOG_FORMAT, "server": "\n    ".join(server)}
        with open(self.path("nginx.conf"), "w") as f:
            f.write(conf)

    def reload(self):
        """Graceful: new workers take the listener, old ones finish what they serve."""
        subprocess.run(self._cmd("-s", "reload"), check=True, capture_output=True, timeout=10)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            workers = self._workers()
            self.proc.send_signal(signal.SIGTERM)  # fast shutdown, workers included
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            for pid in workers:  # never leave a worker behind a killed master
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        self.proc = None
        if self.dir:
            shutil.rmtree(self.dir, True)
            self.dir = None

    def _workers(self):
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                return [int(p) for p in f.read().split()]
        except OSError:
            return []

    # -- what arrived -------------------------------------------------------

    def error_log(self):
        try:
            with open(self.path("error.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def records(self):
        """The access log as dicts (see FIELDS); connection, request_no and
        status are ints, stored is the file name under store (or None)."""
        out = []
        try:
            with open(self.path("access.log"), errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            return out
        for line in lines:
            rec = dict(zip(FIELDS, line.split("\t")))
            for k in ("connection", "request_no", "status"):
                rec[k] = int(rec[k])
            stored = rec["stored"].lstrip("/")
            rec["stored"] = stored if stored and not self.proxy_to and os.path.exists(
                os.path.join(self.store, stored)) else None
            out.append(rec)
        return out

    def bodies(self):
        """{stored name: body bytes} of every stored request."""
        out = {}
        for name in os.listdir(self.store):
            with open(os.path.join(self.store, name), "rb") as f:
                out[name] = f.read()
        return out

    def wait_bodies(self, n, timeout=30.0):
        """Waits until at least n bodies are stored; returns whether they are."""
        return self._wait(lambda: len(os.listdir(self.store)) >= n, timeout)

    def wait_records(self, n, timeout=10.0):
        """Waits until the access log holds at least n requests (nginx writes a
        line only after the reply went out, so it can trail the client)."""
        return self._wait(lambda: len(self.records()) >= n, timeout)

    @staticmethod
    def _wait(done, timeout):
        deadline = time.monotonic() + timeout
        while not done():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True
