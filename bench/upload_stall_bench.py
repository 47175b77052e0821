#!/usr/bin/env python3
"""Upload figures of the watch daemon when one request stalls, and in a big burst.

    python3 bench/upload_stall_bench.py [BUILD_DIR] [--files 20] [--burst-files 20000]
                                        [--server-delay 0.04] [--no-https] [--only stall|burst]

Build the test-paths program first (a Release build gives the figures worth
comparing):

    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build --target korvane_testpaths
    python3 bench/upload_stall_bench.py build --burst-files 3000   # a quicker run

Runs BUILD_DIR/test-paths/korvane (default build/) as `korvane daemon`, a
fresh process for every run, against a small threaded HTTP/1.1 keep-alive
server in this script on 127.0.0.1 (one thread per connection, so the up to
8 connections the daemon opens per host are served side by side). Its
configuration is written to BUILD_DIR/test-root/etc/talmora-korvane.json and
the previous file is put back (or the file removed) afterwards.

stall: the server never answers the first request of the run (it holds it
  until the run ends); N files are written right after the file that draws
  it. For every other file: delay = arrival at the server - its last write -
  the 2 s debounce; median and worst. Run over http and (unless --no-https)
  over https with a throw-away CA passed in SSL_CERT_FILE, and once more over
  https with the first TLS handshake never completed; each next to a
  baseline run where nothing stalls. The others are written --gap (50 ms)
  after the first file so that its request is the one that stalls; with
  --gap 0 a stalled handshake may carry any file, which then shows as worst.
burst: --burst-files files (distinct content each) written at once against a
  server that takes --server-delay per request: files delivered more than
  once, files never delivered, WARN "Upload attempt failed" records, and the
  time from the last write to the last delivery (the 2 s debounce included;
  the floor is files * delay / 8 connections).

Prints a table and, last, one line of JSON with every figure. Every wait is
bounded and --timeout bounds the whole run; the daemon is killed at the end.
The machine's load average is printed with each part: the figures are only
comparable on a quiet machine.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bench_daemon import Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
DEBOUNCE = 2.0
MAX_HOST_CONNECTIONS = 8
PROXY_VARS = ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
              "ALL_PROXY", "no_proxy", "NO_PROXY")
OUTCOMES = (b'msg="Upload finished"', b'msg="Failed to upload file after multiple retries"')
REPLY = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
         b"Content-Length: 2\r\n\r\n{}")


class RunTimeout(Exception):
    pass


def incident(key):
    return json.dumps({"casenumber": "B 1.2 240115 17", "caseheadword": "B 3 Brand",
                       "casetime": "2024-01-15T08:30:00+01:00", "casecategory": "B 3",
                       "caselocation": "Hauptstraße 1", "caseinfo": key}).encode()


def key_of(body):
    try:
        return json.loads(body).get("incidentDescription")
    except (ValueError, AttributeError):
        return None


def make_certificates(d):
    """A throw-away CA and a server certificate for 127.0.0.1 signed by it."""

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True, timeout=30)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return (os.path.join(d, "ca.pem"), os.path.join(d, "server.pem"),
            os.path.join(d, "server.key"))


class Server:
    """HTTP/1.1 keep-alive server, one thread per connection.

    Records (monotonic arrival time, body, answered) per request once its
    body is read, then answers 200 after `delay` seconds. hang="request"
    reads the run's first request and never answers it; hang="handshake"
    accepts the first TLS connection and never completes the handshake.
    """

    def __init__(self, tls=None, delay=0.0, hang=None):
        self.delay = delay
        self.hang = hang
        self.ctx = None
        if tls:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(tls[0], tls[1])
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.records = []  # (arrival, body, answered)
        self.conns = set()
        self.accepted = 0
        self.open_now = 0
        self.open_peak = 0
        self.requests = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.url = "%s://127.0.0.1:%d" % ("https" if tls else "http", self.port)

    def start(self):
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def stop(self):
        self.stopped.set()
        try:
            self.sock.close()
        except OSError:
            pass
        with self.lock:
            conns = list(self.conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _accept(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                index = self.accepted
                self.accepted += 1
                self.conns.add(conn)
                self.open_now += 1
                self.open_peak = max(self.open_peak, self.open_now)
            threading.Thread(target=self._serve, args=(conn, index), daemon=True).start()

    def _serve(self, conn, index):
        try:
            if self.ctx is not None:
                if self.hang == "handshake" and index == 0:
                    self.stopped.wait()
                    return
                conn.settimeout(30)
                conn = self.ctx.wrap_socket(conn, server_side=True)
                conn.settimeout(None)
            buf = b""
            while not self.stopped.is_set():
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                head, _, buf = buf.partition(b"\r\n\r\n")
                length, chunked, close = 0, False, False
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    name = name.strip().lower()
                    value = value.strip().lower()
                    if name == b"content-length":
                        length = int(value)
                    elif name == b"transfer-encoding" and value == b"chunked":
                        chunked = True
                    elif name == b"connection" and value == b"close":
                        close = True
                if chunked:
                    body, buf = self._read_chunked(conn, buf)
                    if body is None:
                        return
                else:
                    while len(buf) < length:
                        chunk = conn.recv(65536)
                        if not chunk:
                            return
                        buf += chunk
                    body, buf = buf[:length], buf[length:]
                now = time.monotonic()
                with self.lock:
                    hang = self.hang == "request" and self.requests == 0
                    self.requests += 1
                    self.records.append((now, body, not hang))
                if hang:
                    self.stopped.wait()
                    return
                if self.delay > 0:
                    time.sleep(self.delay)
                conn.sendall(REPLY)
                if close:
                    return
        except (OSError, ValueError, ssl.SSLError):
            pass
        finally:
            with self.lock:
                self.conns.discard(conn)
                self.open_now -= 1
            try:
                conn.close()
            except OSError:
                pass

    @staticmethod
    def _read_chunked(conn, buf):
        body = b""
        while True:
            while b"\r\n" not in buf:
                chunk = conn.recv(65536)
                if not chunk:
                    return None, b""
                buf += chunk
            line, _, buf = buf.partition(b"\r\n")
            size = int(line.split(b";")[0].strip(), 16)
            while len(buf) < size + 2:
                chunk = conn.recv(65536)
                if not chunk:
                    return None, b""
                buf += chunk
            if size == 0:
                return body, buf[2:]
            body += buf[:size]
            buf = buf[size + 2:]

    def snapshot(self):
        with self.lock:
            return list(self.records)


class Bench:
    def __init__(self, args):
        self.args = args
        self.binary = os.path.join(args.build, "test-paths", "korvane")
        self.config = os.path.join(args.build, "test-root", "etc", "talmora-korvane.json")
        self.tmp = tempfile.mkdtemp(prefix="korvane-stall-bench-")
        self.env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
        self.daemon = None
        self.server = None
        self.runs = 0

    def cleanup(self):
        if self.daemon is not None:
            self.daemon.stop(grace=2.0)
            self.daemon = None
        if self.server is not None:
            self.server.stop()
            self.server = None

    def start(self, server, extra_env=None):
        """A fresh watched directory and daemon for one run against server."""
        self.runs += 1
        jdir = os.path.join(self.tmp, "run-%d" % self.runs)
        os.makedirs(jdir)
        with open(self.config, "w") as f:
            json.dump({"api_key": "bench", "api_url": server.url, "json_dir": jdir,
                       "pdf_dir": "", "quarantine_dir": ""}, f)
        env = dict(self.env)
        env.update(extra_env or {})
        self.server = server
        self.daemon = Daemon(self.binary, os.path.join(self.tmp, "run-%d.log" % self.runs), env)
        if not self.daemon.wait_for("File watcher started", time.monotonic() + 20):
            raise SystemExit("daemon never logged it started:\n%s" % self.daemon.text()[-4000:])
        return jdir

    def finish(self):
        warns = self.daemon.count('msg="Upload attempt failed"')
        self.cleanup()
        return warns

    def stall_run(self, hang, tls, extra_env):
        args = self.args
        server = Server(tls=tls, hang=hang).start()
        jdir = self.start(server, extra_env)
        first = "stall-first"
        with open(os.path.join(jdir, "first.json"), "wb") as f:
            f.write(incident(first))
        time.sleep(args.gap)
        wrote = {}
        for i in range(args.files):
            key = "stall-%d" % i
            with open(os.path.join(jdir, "f-%02d.json" % i), "wb") as f:
                f.write(incident(key))
            wrote[key] = time.monotonic()
        deadline = time.monotonic() + args.stall_timeout
        while True:
            answered = {}
            hung_keys = set()
            for at, body, ok in server.snapshot():
                k = key_of(body)
                if ok:
                    answered.setdefault(k, at)
                else:
                    hung_keys.add(k)
            # The file that drew the stalled request is not measured; normally
            # that is the one written first.
            want = set(wrote) - hung_keys
            if want <= set(answered) or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        delays = sorted((answered[k] - wrote[k] - DEBOUNCE) * 1000 for k in want if k in answered)
        connections = server.accepted
        warns = self.finish()
        out = {"files": len(want), "arrived": len(delays), "warn_attempt_failed": warns,
               "connections": connections,
               "hung": sorted(k for k in hung_keys if k is not None)}
        if delays:
            out["median_ms"] = round(statistics.median(delays), 1)
            out["worst_ms"] = round(delays[-1], 1)
        return out

    def burst_run(self):
        args = self.args
        n = args.burst_files
        server = Server(delay=args.server_delay).start()
        jdir = self.start(server)
        cpu0 = self.daemon.cpu_seconds()
        keys = ["burst-%06d" % i for i in range(n)]
        first_write = time.monotonic()
        for i, key in enumerate(keys):
            with open(os.path.join(jdir, "b-%06d.json" % i), "wb") as f:
                f.write(incident(key))
        last_write = time.monotonic()
        want = set(keys)
        deadline = time.monotonic() + args.burst_timeout
        timed_out = False
        arrived = set()
        looked = 0
        while True:
            time.sleep(0.5)
            records = server.snapshot()
            arrived.update(key_of(b) for _, b, _ in records[looked:])
            looked = len(records)
            tally = self.daemon.tally(OUTCOMES)
            outcomes = sum(tally.get(o, 0) for o in OUTCOMES)
            if len(arrived & want) == n and outcomes >= n:
                break
            if time.monotonic() > deadline:
                timed_out = True
                break
            if self.daemon.proc.poll() is not None:
                break
        time.sleep(args.settle)  # a late duplicate would come now
        records = server.snapshot()
        text = self.daemon.text()
        cpu = self.daemon.cpu_seconds() - cpu0
        counts = {}
        bodies = {}
        last_arrival = None
        unknown = 0
        for at, body, _ in records:
            k = key_of(body)
            if k not in want:
                unknown += 1
                continue
            counts[k] = counts.get(k, 0) + 1
            bodies[body] = bodies.get(body, 0) + 1
            last_arrival = at if last_arrival is None else max(last_arrival, at)
        out = {
            "files": n,
            "server_delay_ms": round(args.server_delay * 1000, 1),
            "exactly_once": sum(1 for k in keys if counts.get(k) == 1),
            "duplicated_files": sum(1 for c in counts.values() if c > 1),
            "duplicate_requests": sum(c - 1 for c in bodies.values() if c > 1),
            "lost": sum(1 for k in keys if k not in counts),
            "requests": len(records),
            "unknown_bodies": unknown,
            "warn_attempt_failed": text.count('msg="Upload attempt failed"'),
            "failed_after_retries": text.count('msg="Failed to upload file after multiple retries"'),
            "queue_overflow": text.count("inotify event queue overflowed"),
            "write_s": round(last_write - first_write, 2),
            "last_write_to_last_delivery_s": (round(last_arrival - last_write, 2)
                                              if last_arrival is not None else None),
            "floor_s": round(DEBOUNCE + n * args.server_delay / MAX_HOST_CONNECTIONS, 1),
            "connections": server.accepted,
            "peak_open_connections": server.open_peak,
            "daemon_cpu_s": round(cpu, 1),
            "timed_out": timed_out,
        }
        self.finish()
        return out


def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


class LoadPeak:
    """The highest 1-minute load average seen, sampled every second."""

    def __init__(self):
        self.peak = os.getloadavg()[0]
        self.done = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self.done.wait(1.0):
            self.peak = max(self.peak, os.getloadavg()[0])


def fmt(v, unit=""):
    return "-" if v is None else "%s%s" % (v, unit)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n", 2)[2])
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--files", type=int, default=20, help="files after the stalled one (20)")
    ap.add_argument("--gap", type=float, default=0.05,
                    help="seconds between the stalled file and the others (0.05)")
    ap.add_argument("--stall-timeout", type=float, default=90.0,
                    help="seconds to wait for the files of one stall run (90)")
    ap.add_argument("--no-https", action="store_true", help="stall runs over http only")
    ap.add_argument("--burst-files", type=int, default=20000)
    ap.add_argument("--server-delay", type=float, default=0.04,
                    help="seconds the server takes per request in the burst (0.04)")
    ap.add_argument("--burst-timeout", type=float, default=600.0,
                    help="seconds to wait for every burst file's outcome (600)")
    ap.add_argument("--settle", type=float, default=2.0,
                    help="seconds to wait for late duplicates after the burst (2)")
    ap.add_argument("--only", choices=("stall", "burst"))
    ap.add_argument("--keep", action="store_true",
                    help="keep the run directory (daemon logs) and print its path")
    ap.add_argument("--timeout", type=float, default=1800.0,
                    help="hard limit for the whole run in seconds (1800)")
    args = ap.parse_args()

    bench = Bench(args)
    if not os.access(bench.binary, os.X_OK):
        sys.exit("%s not found; build the korvane_testpaths target first" % bench.binary)
    os.makedirs(os.path.dirname(bench.config), exist_ok=True)
    saved = None
    if os.path.exists(bench.config):
        with open(bench.config, "rb") as f:
            saved = f.read()

    def on_alarm(signum, frame):
        raise RunTimeout("hard timeout of %.0f s reached" % args.timeout)

    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, args.timeout)
    result = {"binary": os.path.abspath(bench.binary), "load_start": load()}
    peak = LoadPeak()
    failed = None
    try:
        if args.only in (None, "stall"):
            variants = [("http", None, None, {})]
            if not args.no_https:
                ca, cert, key = make_certificates(bench.tmp)
                tls_env = {"SSL_CERT_FILE": ca}
                variants.append(("https", (cert, key), "request", tls_env))
                variants.append(("https-handshake", (cert, key), "handshake", tls_env))
            stall = {}
            print("stall: %d files written %.0f ms after one whose request never gets an "
                  "answer; delay = arrival - last write - 2 s" % (args.files, args.gap * 1000))
            print("  %-16s %-9s %10s %10s %8s %6s %6s  load" %
                  ("api_url", "run", "median ms", "worst ms", "arrived", "WARN", "conns"))
            for name, tls, hang, env in variants:
                runs = {}
                for label, h in (("baseline", None), ("stalled", hang or "request")):
                    if name == "https-handshake" and label == "baseline":
                        continue  # same as the https baseline
                    r = bench.stall_run(h, tls, env)
                    r["load"] = load()
                    runs[label] = r
                    print("  %-16s %-9s %10s %10s %5d/%-2d %6d %6d  %s"
                          % (name, label, fmt(r.get("median_ms")), fmt(r.get("worst_ms")),
                             r["arrived"], r["files"], r["warn_attempt_failed"],
                             r["connections"], r["load"]))
                stall[name] = runs
            result["stall"] = stall
        if args.only in (None, "burst"):
            r = bench.burst_run()
            r["load"] = load()
            result["burst"] = r
            print("burst: %d files written in %.2f s, server %.0f ms per request"
                  % (r["files"], r["write_s"], r["server_delay_ms"]))
            rows = [("delivered exactly once", r["exactly_once"]),
                    ("files delivered more than once", r["duplicated_files"]),
                    ("duplicate requests", r["duplicate_requests"]),
                    ("files never delivered", r["lost"]),
                    ('WARN "Upload attempt failed"', r["warn_attempt_failed"]),
                    ("failed after all retries", r["failed_after_retries"]),
                    ("inotify queue overflows", r["queue_overflow"]),
                    ("last write -> last delivery",
                     fmt(r["last_write_to_last_delivery_s"], " s")),
                    ("  floor (2 s + files * delay / 8)", "%s s" % r["floor_s"]),
                    ("connections (peak open)",
                     "%d (%d)" % (r["connections"], r["peak_open_connections"])),
                    ("daemon CPU", "%s s" % r["daemon_cpu_s"]),
                    ("gave up waiting", r["timed_out"]),
                    ("load average after", r["load"])]
            for label, v in rows:
                print("  %-34s %s" % (label, v))
    except RunTimeout as e:
        failed = str(e)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        bench.cleanup()
        if saved is None:
            try:
                os.remove(bench.config)
            except FileNotFoundError:
                pass
        else:
            with open(bench.config, "wb") as f:
                f.write(saved)
        if args.keep:
            print("run directory kept: %s" % bench.tmp)
        else:
            shutil.rmtree(bench.tmp, True)
    result["load_end"] = load()
    result["load_peak_1min"] = round(peak.peak, 2)
    print("load average (1, 5, 15 min) at start %s, at end %s, peak 1-min %.2f on %d cores"
          % (result["load_start"], result["load_end"], peak.peak, os.cpu_count()))
    if failed:
        result["error"] = failed
        print("stopped: %s" % failed)
    print(json.dumps(result, sort_keys=True))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
