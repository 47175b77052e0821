#!/usr/bin/env python3
"""An HTTP(S) server that misbehaves on request, for the upload tests.

    python3 fault_server.py [--tls CERT KEY] [--exit-on-eof]

listens on 127.0.0.1 (plain HTTP, and with --tls a second port for HTTPS)
and prints "PLAIN_PORT TLS_PORT" on its first line (TLS_PORT 0 without
--tls). Both ports share one state and answer by the request's path:

    /hang                  read the request, never answer (the connection
                           stays open until the server stops)
    /trickle?size=&chunk=&interval=
                           200 with the headers at once, then the body a
                           few bytes at a time
    /reset?size=&sent=     200 with Content-Length size, sent bytes of the
                           body, then a reset (SO_LINGER 0 and close)
    /close-reused[?rst=1]  the first request on a connection gets a 200; a
                           later one on the same connection is read, then
                           the connection is closed without a reply (with
                           rst=1 by a reset)
    /busy-then-ok?status=503&retry_after=S&body=
                           that status (with Retry-After when given), then 200
    anything else          200 "ok"

times=N on /trickle, /reset and /busy-then-ok limits the fault to the
first N requests for that exact path and query; later ones get a plain
200 (without times the fault never ends). Add any other parameter (id=a)
to give two uploads counters of their own.

Control calls (plain port):

    GET  /_ctl/requests          every request read, in order, as JSON:
                                 method, target, path, body, conn, tls, time,
                                 status (null: never answered) and outcome:
                                 "answered", "partial" (reply cut off) or
                                 "unanswered"
    GET  /_ctl/stats             {"connections": n, "held_handshakes": n}
                                 (connections: those served, control
                                 calls included)
    POST /_ctl/hold-handshakes?n=N
                                 the next N connections to the TLS port are
                                 accepted but their handshake never answered
    POST /_ctl/reset             forget requests, counters and pending holds

A request counts as processed once the server has started its reply
(status not null); a hang or a dropped reused connection only read it.
"""

import argparse
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

CONTROL_PREFIX = "/_ctl/"
RESET = "reset"


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.requests = []
        self.counters = {}
        self.next_conn = 0
        self.hold_handshakes = 0
        self.held = 0

    def new_conn(self):
        with self.lock:
            self.next_conn += 1
            return self.next_conn

    def record(self, rec):
        with self.lock:
            self.requests.append(rec)

    def take_fault(self, target, times):
        """True while the fault of this target has uses left."""
        with self.lock:
            n = self.counters.get(target, 0)
            self.counters[target] = n + 1
        return times is None or n < times

    def take_hold(self):
        with self.lock:
            if self.hold_handshakes <= 0:
                return False
            self.hold_handshakes -= 1
            self.held += 1
            return True

    def reset(self):
        with self.lock:
            self.requests = []
            self.counters = {}
            self.hold_handshakes = 0
            self.held = 0


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target
        self.headers = headers
        self.body = body
        split = urllib.parse.urlsplit(target)
        self.path = split.path
        self.query = {k: v[-1] for k, v in urllib.parse.parse_qs(split.query).items()}

    def arg(self, name, default=None, conv=str):
        v = self.query.get(name)
        return default if v is None else conv(v)


def read_request(f):
    """One request from the buffered reader f; None at a clean end."""
    line = f.readline(65536)
    while line in (b"\r\n", b"\n"):
        line = f.readline(65536)
    if not line:
        return None
    parts = line.decode("latin-1").split()
    if len(parts) != 3:
        raise ValueError("bad request line")
    headers = []
    while True:
        h = f.readline(65536)
        if not h:
            raise ValueError("connection ended inside the headers")
        if h in (b"\r\n", b"\n"):
            break
        name, _, value = h.decode("latin-1").partition(":")
        headers.append((name.strip(), value.strip()))
    hmap = {k.lower(): v for k, v in headers}
    if hmap.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            size = int(f.readline().split(b";")[0].strip(), 16)
            if size == 0:
                f.readline()
                break
            body += f.read(size)
            f.readline()
    else:
        n = int(hmap.get("content-length") or 0)
        body = f.read(n) if n > 0 else b""
        if len(body) < n:
            raise ValueError("connection ended inside the body")
    return Request(parts[0], parts[1], headers, body)


def head(status, length, extra=None):
    reasons = {200: "OK", 400: "Bad Request", 408: "Request Timeout",
               429: "Too Many Requests", 500: "Internal Server Error",
               502: "Bad Gateway", 503: "Service Unavailable", 504: "Gateway Timeout"}
    lines = ["HTTP/1.1 %d %s" % (status, reasons.get(status, "Status")),
             "Content-Length: %d" % length]
    for k, v in (extra or {}).items():
        lines.append("%s: %s" % (k, v))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def reset_close(sock):
    # Linger 0: close sends RST instead of FIN.
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class Server:
    def __init__(self, tls=None):
        self.state = State()
        self.plain = self._listen()
        self.tls_sock = None
        self.tls_ctx = None
        if tls:
            self.tls_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls_ctx.load_cert_chain(tls[0], tls[1])
            self.tls_sock = self._listen()

    @staticmethod
    def _listen():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(256)
        return s

    def ports(self):
        tls = self.tls_sock.getsockname()[1] if self.tls_sock else 0
        return self.plain.getsockname()[1], tls

    def start(self):
        for s, tls in ((self.plain, False), (self.tls_sock, True)):
            if s is not None:
                threading.Thread(target=self._accept, args=(s, tls), daemon=True).start()
        return self

    def stop(self):
        self.state.stopped.set()
        for s in (self.plain, self.tls_sock):
            if s is not None:
                s.close()

    def _accept(self, lsock, tls):
        while True:
            try:
                conn, _ = lsock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn, tls), daemon=True).start()

    def _serve(self, conn, tls):
        st = self.state
        try:
            if tls:
                if st.take_hold():
                    # Accept the TCP connection, read the client's hello and
                    # never answer it.
                    conn.settimeout(0.2)
                    while not st.stopped.is_set():
                        try:
                            if not conn.recv(4096):
                                break
                        except socket.timeout:
                            pass
                    return
                conn = self.tls_ctx.wrap_socket(conn, server_side=True)
            elif conn.recv(1, socket.MSG_PEEK) == b"\x16":
                # A TLS hello on the plain port: close at once, as a server
                # that speaks only HTTP would, rather than reading the random
                # bytes of the hello as a request line.
                return
            conn_id = st.new_conn()
            f = conn.makefile("rb")
            served = 0
            end = True
            while end is True and not st.stopped.is_set():
                req = read_request(f)
                if req is None:
                    break
                served += 1
                end = self._dispatch(conn, req, conn_id, tls, served)
            # The descriptor closes only once the reader is closed too.
            f.close()
            if end == RESET:
                reset_close(conn)
        except (OSError, ValueError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _record(self, req, conn_id, tls, status, outcome):
        rec = {
            "method": req.method,
            "target": req.target,
            "path": req.path,
            "body": req.body.decode("utf-8", "replace"),
            "conn": conn_id,
            "tls": tls,
            "time": time.monotonic(),
            "status": status,
            "outcome": outcome,
        }
        self.state.record(rec)
        return rec

    def _dispatch(self, conn, req, conn_id, tls, served):
        """Answers one request: True to read the next one, False to close the
        connection, RESET to reset it."""
        st = self.state
        if req.path.startswith(CONTROL_PREFIX):
            return self._control(conn, req)
        times = req.arg("times", None, int)
        if req.path == "/hang":
            self._record(req, conn_id, tls, None, "unanswered")
            st.stopped.wait(3600)
            return False
        if req.path == "/close-reused" and served > 1:
            self._record(req, conn_id, tls, None, "unanswered")
            return RESET if req.arg("rst") == "1" else False
        if req.path == "/trickle" and st.take_fault(req.target, times):
            size = req.arg("size", 40, int)
            chunk = req.arg("chunk", 4, int)
            interval = req.arg("interval", 0.1, float)
            rec = self._record(req, conn_id, tls, 200, "partial")
            conn.sendall(head(200, size))
            sent = 0
            while sent < size:
                if st.stopped.wait(interval):
                    return False
                n = min(chunk, size - sent)
                conn.sendall(b"x" * n)
                sent += n
            rec["outcome"] = "answered"
            return True
        if req.path == "/reset" and st.take_fault(req.target, times):
            size = req.arg("size", 100, int)
            sent = req.arg("sent", 10, int)
            self._record(req, conn_id, tls, 200, "partial")
            conn.sendall(head(200, size) + b"x" * sent)
            time.sleep(0.05)  # let the client read what it got first
            return RESET
        if req.path == "/busy-then-ok" and st.take_fault(req.target, times):
            status = req.arg("status", 503, int)
            body = req.arg("body", "server busy").encode()
            extra = {}
            if req.arg("retry_after") is not None:
                extra["Retry-After"] = req.arg("retry_after")
            self._record(req, conn_id, tls, status, "answered")
            conn.sendall(head(status, len(body), extra) + body)
            return True
        self._record(req, conn_id, tls, 200, "answered")
        conn.sendall(head(200, 2) + b"ok")
        return True

    def _control(self, conn, req):
        st = self.state
        status, out = 200, {}
        name = req.path[len(CONTROL_PREFIX):]
        if name == "requests":
            with st.lock:
                out = list(st.requests)
        elif name == "stats":
            with st.lock:
                out = {"connections": st.next_conn, "held_handshakes": st.held}
        elif name == "hold-handshakes":
            with st.lock:
                st.hold_handshakes = req.arg("n", 1, int)
        elif name == "reset":
            st.reset()
        else:
            status, out = 404, {"error": "unknown control path"}
        payload = json.dumps(out).encode()
        conn.sendall(head(status, len(payload), {"Content-Type": "application/json",
                                                 "Connection": "close"}) + payload)
        return False


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--exit-on-eof", action="store_true",
                    help="exit when standard input closes (the parent went away)")
    args = ap.parse_args(argv)
    srv = Server(args.tls).start()
    print("%d %d" % srv.ports(), flush=True)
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
