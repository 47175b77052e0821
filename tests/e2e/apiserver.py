#!/usr/bin/env python3
"""A local stand-in for the web API, for tests and the demo.

It records every request (method, path, headers, body) and answers by
script: status, body, gzip-encoded body, extra headers, a delay, a redirect,
a hang (never answers) or a dropped connection. It also counts the
connections that carried API requests, so tests can see connection reuse.

As a module:

    srv = APIServer(tls=("cert.pem", "key.pem"))   # or no tls
    srv.start()
    srv.script("/api/incident/generic", {"status": 401, "body": "no"})
    ... srv.requests, srv.connections, srv.wait_for_requests(n) ...
    srv.stop()

As a command:

    python3 apiserver.py --port 0 [--host 127.0.0.1] [--tls CERT KEY] [--print]
                                          [--proxy-to HOST:PORT] [--exit-on-eof]

prints its port on the first line; with --print, then each request received
(method and path, the headers with the Authorization value hidden, and the
body). A running server is scripted over HTTP on the same port (plain text also
on a TLS server: it tells the two apart by the first byte):

    POST /_ctl/script    {"path": "/x" or "*", "responses": [ {...}, ... ]}
    GET  /_ctl/requests  the recorded requests as JSON (bodies in base64)
    GET  /_ctl/stats     {"connections": n, "requests": n}
    POST /_ctl/reset     forget requests, scripts and counts

A response is a JSON object; every key is optional:
    status (200), body (text), headers ({name: value}), gzip (false),
    delay (seconds before answering), location (sets Location),
    hang (true: read the request, never answer), drop (true: close at once),
    echo (true: the body starts with the request's headers, as some
    gateways answer).
A path's responses are used in order and the last one keeps answering;
paths without a script use the "*" script, by default a plain 200.

With --proxy-to the process is instead an HTTP proxy that sends every
tunnel (CONNECT) and every forwarded request to HOST:PORT, whatever host
the client named; GET /_ctl/requests on it lists what it was asked for.
"""

import argparse
import base64
import gzip
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time

CONTROL_PREFIX = "/_ctl/"


class Request:
    def __init__(self, method, path, headers, body, conn_id):
        self.method = method
        self.path = path
        self.headers = headers  # list of (name, value) in the order received
        self.body = body  # bytes
        self.conn_id = conn_id
        self.time = time.monotonic()

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def to_json(self):
        return {
            "method": self.method,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers],
            "body_b64": base64.b64encode(self.body).decode("ascii"),
            "conn": self.conn_id,
            "time": self.time,
        }


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "apiserver"
    sys_version = ""

    def setup(self):
        ctx = self.server.tls_context
        if ctx is not None:
            # A TLS client starts with a handshake record (0x16); anything
            # else is served in plain text, so control requests need no TLS.
            self.request.settimeout(30)
            first = self.request.recv(1, socket.MSG_PEEK)
            if first == b"\x16":
                self.request = ctx.wrap_socket(self.request, server_side=True)
            self.request.settimeout(None)
        super().setup()
        self.conn_id = self.server.api._new_connection_id()
        self.counted = False

    def log_message(self, fmt, *args):  # keep test output clean
        pass

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def _path(self):
        p = self.path
        for scheme in ("http://", "https://"):
            if p.startswith(scheme):  # absolute form, as proxies forward it
                rest = p[len(scheme):]
                slash = rest.find("/")
                p = rest[slash:] if slash >= 0 else "/"
        return p

    def _handle(self):
        body = self._read_body()
        path = self._path()
        api = self.server.api
        if path.startswith(CONTROL_PREFIX):
            self._control(path, body)
            return
        if not self.counted:
            self.counted = True
            api._count_connection()
        req = Request(self.command, path, list(self.headers.items()), body, self.conn_id)
        resp = api._record_and_pick(req)
        if resp.get("drop"):
            self.close_connection = True
            return
        if resp.get("hang"):
            api._stopped.wait(3600)
            self.close_connection = True
            return
        if resp.get("delay"):
            time.sleep(float(resp["delay"]))
        payload = resp.get("body", "")
        if resp.get("echo"):
            payload = "".join("%s: %s\n" % h for h in req.headers) + payload
        payload = payload.encode("utf-8") if isinstance(payload, str) else bytes(payload)
        headers = dict(resp.get("headers") or {})
        if resp.get("gzip"):
            payload = gzip.compress(payload)
            headers["Content-Encoding"] = "gzip"
        if resp.get("location"):
            headers["Location"] = resp["location"]
        self.send_response(int(resp.get("status", 200)))
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    def _control(self, path, body):
        api = self.server.api
        status, out = 200, {}
        if path == CONTROL_PREFIX + "script":
            request = json.loads(body or b"{}")
            api.script(request.get("path", "*"), *request.get("responses", []))
        elif path == CONTROL_PREFIX + "requests":
            out = [r.to_json() for r in api.requests]
        elif path == CONTROL_PREFIX + "stats":
            out = {"connections": api.connections, "requests": len(api.requests)}
        elif path == CONTROL_PREFIX + "reset":
            api.reset()
        else:
            status, out = 404, {"error": "unknown control path"}
        payload = json.dumps(out).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_PUT = do_POST = do_DELETE = do_PATCH = do_HEAD = _handle


class _ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024

    def __init__(self, addr, handler, api, tls_context):
        self.api = api
        self.tls_context = tls_context
        super().__init__(addr, handler)

    def handle_error(self, request, client_address):
        pass  # clients that vanish mid-request are normal in these tests


class APIServer:
    def __init__(self, host="127.0.0.1", port=0, tls=None, printer=None):
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._stopped = threading.Event()
        self._routes = {}
        self._next_conn = 0
        self.requests = []
        self.connections = 0
        self.printer = printer
        ctx = None
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls[0], tls[1])
        self._httpd = _ThreadingServer((host, port), _Handler, self, ctx)
        self.host = host
        self.port = self._httpd.server_address[1]
        self.scheme = "https" if tls else "http"
        self._thread = None

    @property
    def url(self):
        return "%s://%s:%d" % (self.scheme, self.host, self.port)

    def start(self):
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopped.set()
        self._httpd.shutdown()
        self._httpd.server_close()

    def script(self, path, *responses):
        with self._lock:
            self._routes[path] = [dict(r) for r in responses] or [{"status": 200}]

    def reset(self):
        with self._lock:
            self._routes = {}
            self.requests = []
            self.connections = 0

    def wait_for_requests(self, n, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._changed:
            while len(self.requests) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
        return True

    def _new_connection_id(self):
        with self._lock:
            self._next_conn += 1
            return self._next_conn

    def _count_connection(self):
        with self._lock:
            self.connections += 1

    def _record_and_pick(self, req):
        with self._lock:
            self.requests.append(req)
            self._changed.notify_all()
            queue = self._routes.get(req.path) or self._routes.get("*") or [{"status": 200}]
            resp = queue.pop(0) if len(queue) > 1 else queue[0]
        if self.printer:
            self.printer(req)
        return resp


def print_request(req, out=sys.stdout):
    lines = ["%s %s" % (req.method, req.path)]
    for k, v in req.headers:
        lines.append("  %s: %s" % (k, "(hidden)" if k.lower() == "authorization" else v))
    lines.append("  body: %s" % req.body.decode("utf-8", "replace"))
    out.write("\n".join(lines) + "\n")
    out.flush()


class ProxyServer:
    """An HTTP proxy that sends everything to one upstream address."""

    def __init__(self, upstream, host="127.0.0.1", port=0):
        self.upstream = upstream
        self.targets = []  # (method, request target) of each proxied request
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, port))
        self._sock.listen(128)
        self.port = self._sock.getsockname()[1]
        self.url = "http://%s:%d" % (host, self.port)

    def start(self):
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def stop(self):
        try:
            self._sock.close()
        except OSError:
            pass

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            method, target = line.split(" ")[0:2]
            if target.startswith(CONTROL_PREFIX):
                with self._lock:
                    payload = json.dumps(
                        [{"method": m, "target": t} for m, t in self.targets]).encode()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Connection: close\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(payload), payload))
                return
            with self._lock:
                self.targets.append((method, target))
            up = socket.create_connection(self.upstream)
            if method == "CONNECT":
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                rest = head.split(b"\r\n\r\n", 1)[1]
                if rest:
                    up.sendall(rest)
            else:
                up.sendall(head)  # the server accepts the absolute form as it is
            t = threading.Thread(target=_pipe, args=(up, conn), daemon=True)
            t.start()
            _pipe(conn, up)
            t.join()
        except (OSError, ValueError):
            pass
        finally:
            conn.close()


def _pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--print", action="store_true", help="print each request received")
    ap.add_argument("--proxy-to", metavar="HOST:PORT", help="run as a proxy to this address")
    ap.add_argument("--exit-on-eof", action="store_true",
                    help="exit when standard input closes (the parent went away)")
    args = ap.parse_args(argv)
    if args.proxy_to:
        host, port = args.proxy_to.rsplit(":", 1)
        srv = ProxyServer((host, int(port)), args.host, args.port).start()
    else:
        srv = APIServer(args.host, args.port, args.tls,
                        print_request if args.print else None).start()
    print(srv.port, flush=True)
    if args.exit_on_eof:
        def watch_stdin():
            sys.stdin.buffer.read()
            os._exit(0)
        threading.Thread(target=watch_stdin, daemon=True).start()
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    srv.stop()


if __name__ == "__main__":
    main()
