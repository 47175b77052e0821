#!/usr/bin/env python3
"""Memory and time of the watch daemon sending one large PDF.

    python3 bench/pdf_stream_bench.py [BUILD_DIR] [--size-mib 200] [--verify]

Build the test-paths program first (a Release build gives the figures worth
comparing):

    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build --target korvane_testpaths
    python3 bench/pdf_stream_bench.py build

Writes a --size-mib file of random bytes (after a "%PDF-" line) outside the
watched directories, then runs BUILD_DIR/test-paths/korvane (default build/)
as `korvane daemon` with a pdf_dir, configured through
BUILD_DIR/test-root/etc/talmora-korvane.json (the previous file is put back,
or the file removed, afterwards), against a small HTTP/1.1 server in this
script on 127.0.0.1 that reads each request body and throws it away,
counting its bytes (the count must equal Content-Length). Once the daemon
watches, the file is renamed into pdf_dir, as a user drops a file there.

Reported for the daemon:
  RSS before: VmRSS once it watches, before the file comes;
  peak RSS:   VmHWM after the delivery ("Upload finished"), before it stops;
  delay:      end of the body at the server - end of the rename - the 2 s
              debounce (it hashes the file before sending it, so the delay
              is hashing + sending), split into "to request" (the request
              headers arrive) and "body" (headers to last byte).
Next to it, against the same server and the same (cached) file:
  curl -T FILE http://127.0.0.1:PORT/x   wall time and peak RSS (VmHWM, polled);
  sha256sum FILE                         wall time and peak RSS.
Goal: daemon peak RSS under 24 MiB whatever the size, delay at most curl's
+ sha256sum's wall time.

--verify also hashes the file part of each body at the server and compares
it with the file's digest; off by default because hashing in this process
competes with the daemon for CPU and so lengthens the delay it measures.

Prints a table and, last, one line of JSON with every figure. Every wait is
bounded and --timeout bounds the whole run; the daemon is killed at the end
and the big file removed. The load average is printed: the times are only
comparable on a quiet machine.
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from bench_daemon import Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
DEBOUNCE = 2.0
MIB = 1024 * 1024
PROXY_VARS = ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
              "ALL_PROXY", "no_proxy", "NO_PROXY")
REPLY = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
         b"Content-Length: 2\r\n\r\n{}")
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
BAD = (b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


class RunTimeout(Exception):
    pass


class FilePart:
    """Digest of the file field of a multipart body read in pieces: the
    bytes after the file part's headers, without the closing boundary."""

    def __init__(self, boundary):
        self.tail_len = len(b"\r\n--" + boundary + b"--\r\n")
        self.head = b""
        self.started = False
        self.held = b""
        self.sha = hashlib.sha256()
        self.ok = True

    def feed(self, data):
        if not self.started:
            self.head += data
            at = self.head.find(b'name="file"')
            end = self.head.find(b"\r\n\r\n", at) if at >= 0 else -1
            if end < 0:
                if len(self.head) > 65536:
                    self.ok = False
                    self.started = True
                return
            self.started = True
            data = self.head[end + 4:]
            self.head = b""
        data = self.held + data
        cut = max(0, len(data) - self.tail_len)
        self.sha.update(data[:cut])
        self.held = data[cut:]

    def digest(self):
        return self.sha.hexdigest() if self.ok else None


class Server:
    """HTTP/1.1 keep-alive server, one thread per connection, that reads and
    discards each body (Content-Length only) and answers 200.

    Records one dict per request: path, content type, Content-Length, bytes
    read, monotonic times of the headers and of the body's end, and (with
    verify) the digest of the multipart file part.
    """

    def __init__(self, verify=False):
        self.verify = verify
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.records = []
        self.conns = set()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port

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

    def snapshot(self):
        with self.lock:
            return list(self.records)

    def _accept(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns.add(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        buf = bytearray(1024 * 1024)
        view = memoryview(buf)
        pending = b""
        try:
            while not self.stopped.is_set():
                while b"\r\n\r\n" not in pending:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    pending += chunk
                    if len(pending) > 65536:
                        conn.sendall(BAD)
                        return
                head, _, pending = pending.partition(b"\r\n\r\n")
                headers_at = time.monotonic()
                lines = head.split(b"\r\n")
                parts = lines[0].split(b" ")
                path = parts[1].decode("latin-1") if len(parts) > 1 else ""
                length, ctype, expect, close = None, "", False, False
                for line in lines[1:]:
                    name, _, value = line.partition(b":")
                    name = name.strip().lower()
                    value = value.strip()
                    if name == b"content-length":
                        length = int(value)
                    elif name == b"content-type":
                        ctype = value.decode("latin-1")
                    elif name == b"transfer-encoding":
                        conn.sendall(BAD)  # neither sender here chunks a known size
                        return
                    elif name == b"expect" and value.lower() == b"100-continue":
                        expect = True
                    elif name == b"connection" and value.lower() == b"close":
                        close = True
                if length is None:
                    conn.sendall(BAD)
                    return
                part = None
                if self.verify and "boundary=" in ctype:
                    part = FilePart(ctype.split("boundary=", 1)[1].strip('"').encode())
                if expect:
                    conn.sendall(CONTINUE)
                got = min(len(pending), length)
                if part and got:
                    part.feed(pending[:got])
                pending = pending[got:]
                while got < length:
                    n = conn.recv_into(view, min(len(buf), length - got))
                    if n == 0:
                        break
                    if part:
                        part.feed(bytes(view[:n]))
                    got += n
                end_at = time.monotonic()
                rec = {"path": path, "content_type": ctype, "content_length": length,
                       "bytes": got, "headers_at": headers_at, "end_at": end_at,
                       "file_sha256": part.digest() if part else None}
                with self.lock:
                    self.records.append(rec)
                if got < length:
                    return
                conn.sendall(REPLY)
                if close:
                    return
        except (OSError, ValueError):
            pass
        finally:
            with self.lock:
                self.conns.discard(conn)
            try:
                conn.close()
            except OSError:
                pass


def proc_status(pid):
    """VmRSS and VmHWM of pid in KiB."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
    return out


def run_measured(argv, timeout, env):
    """Runs argv; returns (exit status, wall s, peak RSS KiB, stderr).

    The peak is the child's VmHWM, polled from /proc until it exits. Not
    ru_maxrss: exec carries the high-water mark of the address space it
    replaces into it, so a child started from this (larger) process would
    show this process's size.
    """
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=env)
    ended = []
    waiter = threading.Thread(target=lambda: ended.append((proc.wait(), time.monotonic())),
                              daemon=True)
    waiter.start()
    killer = threading.Timer(timeout, proc.kill)
    killer.start()
    hwm = None
    try:
        while waiter.is_alive():
            try:
                got = proc_status(proc.pid).get("VmHWM")
            except (OSError, ValueError):
                got = None
            if got is not None:
                hwm = got if hwm is None else max(hwm, got)
            time.sleep(0.002)
        waiter.join()
    finally:
        killer.cancel()
    code, end = ended[0]
    err = proc.stderr.read().decode("utf-8", "replace").strip()
    proc.stderr.close()
    return code, end - start, hwm, err


def write_file(path, size):
    """size bytes: a PDF header line, then random bytes (nothing compresses or
    repeats, so no layer can take a short cut)."""
    with open(path, "wb") as f:
        head = b"%PDF-1.7\n"
        f.write(head)
        left = size - len(head)
        while left > 0:
            n = min(left, 4 * MIB)
            f.write(os.urandom(n))
            left -= n


def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def mib(kib):
    return None if kib is None else round(kib / 1024, 1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n", 2)[2])
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--size-mib", type=int, default=200, help="size of the PDF in MiB (200)")
    ap.add_argument("--verify", action="store_true",
                    help="hash the file part at the server and compare it with the file")
    ap.add_argument("--tmp", default=None,
                    help="folder for the run directory (default: the system's temp folder)")
    ap.add_argument("--upload-timeout", type=float, default=180.0,
                    help="seconds to wait for the daemon's delivery (180)")
    ap.add_argument("--keep", action="store_true",
                    help="keep the run directory (daemon log, not the PDF) and print its path")
    ap.add_argument("--timeout", type=float, default=600.0,
                    help="hard limit for the whole run in seconds (600)")
    args = ap.parse_args()

    binary = os.path.join(args.build, "test-paths", "korvane")
    config = os.path.join(args.build, "test-root", "etc", "talmora-korvane.json")
    if not os.access(binary, os.X_OK):
        sys.exit("%s not found; build the korvane_testpaths target first" % binary)
    size = args.size_mib * MIB
    tmp = tempfile.mkdtemp(prefix="korvane-pdf-bench-", dir=args.tmp)
    free = shutil.disk_usage(tmp).free
    if free < size + 512 * MIB:
        shutil.rmtree(tmp, True)
        sys.exit("not enough free space in %s: %d MiB free, %d MiB needed"
                 % (os.path.dirname(tmp), free // MIB, args.size_mib + 512))
    os.makedirs(os.path.dirname(config), exist_ok=True)
    saved = None
    if os.path.exists(config):
        with open(config, "rb") as f:
            saved = f.read()
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}

    def on_alarm(signum, frame):
        raise RunTimeout("hard timeout of %g s reached" % args.timeout)

    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, args.timeout)
    result = {"binary": os.path.abspath(binary), "size_mib": args.size_mib,
              "load_start": load()}
    server = daemon = None
    failed = None
    try:
        jdir = os.path.join(tmp, "json")
        pdir = os.path.join(tmp, "pdf")
        outside = os.path.join(tmp, "outside")
        for d in (jdir, pdir, outside):
            os.makedirs(d)
        name = "E-2024-0815_report.pdf"
        staged = os.path.join(outside, name)
        t0 = time.monotonic()
        write_file(staged, size)
        result["write_s"] = round(time.monotonic() - t0, 2)
        digest = None
        if args.verify:
            h = hashlib.sha256()
            with open(staged, "rb") as f:
                for block in iter(lambda: f.read(4 * MIB), b""):
                    h.update(block)
            digest = h.hexdigest()

        server = Server(verify=args.verify).start()
        with open(config, "w") as f:
            json.dump({"api_key": "bench", "api_url": server.url, "json_dir": jdir,
                       "pdf_dir": pdir, "quarantine_dir": ""}, f)
        daemon = Daemon(binary, os.path.join(tmp, "daemon.log"), env)
        if not daemon.wait_for("File watcher started", time.monotonic() + 20):
            raise SystemExit("daemon never logged 'File watcher started':\n"
                             + daemon.text()[-4000:])
        time.sleep(0.5)  # let start-up settle before the baseline
        before = proc_status(daemon.proc.pid)

        dropped = os.path.join(pdir, name)
        os.rename(staged, dropped)  # same file system: the whole file appears at once
        arrived = time.monotonic()
        delivered = daemon.wait_for('msg="Upload finished"',
                                    time.monotonic() + args.upload_timeout)
        after = proc_status(daemon.proc.pid)
        records = [r for r in server.snapshot() if r["path"] == "/api/incident/pdf"]
        text = daemon.text()
        daemon.stop()
        daemon = None
        last = records[-1] if records else None
        d = {
            "delivered": delivered,
            "requests": len(records),
            "complete_bodies": sum(1 for r in records if r["bytes"] == r["content_length"]),
            "rss_before_mib": mib(before.get("VmRSS")),
            "hwm_before_mib": mib(before.get("VmHWM")),
            "peak_rss_mib": mib(after.get("VmHWM")),
            "rss_after_mib": mib(after.get("VmRSS")),
            "warn_attempt_failed": text.count('msg="Upload attempt failed"'),
            "file_sent_successfully": text.count('msg="File sent successfully"'),
        }
        if last is not None:
            d["body_bytes"] = last["bytes"]
            d["content_length"] = last["content_length"]
            d["form_overhead_bytes"] = last["content_length"] - size
            d["delay_s"] = round(last["end_at"] - arrived - DEBOUNCE, 3)
            d["to_request_s"] = round(last["headers_at"] - arrived - DEBOUNCE, 3)
            d["body_s"] = round(last["end_at"] - last["headers_at"], 3)
            if args.verify:
                d["file_part_matches"] = last["file_sha256"] == digest
        d["load"] = load()
        result["daemon"] = d

        url = server.url + "/x"
        code, wall, rss, err = run_measured(
            ["curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-T", dropped, url],
            args.upload_timeout, env)
        curl_recs = [r for r in server.snapshot() if r["path"] == "/x"]
        result["curl"] = {"exit": code, "wall_s": round(wall, 3), "peak_rss_mib": mib(rss),
                          "complete": bool(curl_recs) and
                          curl_recs[-1]["bytes"] == curl_recs[-1]["content_length"] == size,
                          "error": err or None}
        code, wall, rss, err = run_measured(["sha256sum", dropped], args.upload_timeout, env)
        result["sha256sum"] = {"exit": code, "wall_s": round(wall, 3), "peak_rss_mib": mib(rss),
                               "error": err or None}
        result["load_end"] = load()

        budget = result["curl"]["wall_s"] + result["sha256sum"]["wall_s"]
        result["goal"] = {
            "peak_under_24_mib": d["peak_rss_mib"] is not None and d["peak_rss_mib"] < 24,
            "delay_budget_s": round(budget, 3),
            "delay_within_budget": d.get("delay_s") is not None and d["delay_s"] <= budget,
        }

        print("PDF of %d MiB (%d bytes) dropped into pdf_dir by rename; load at start %s"
              % (args.size_mib, size, result["load_start"]))
        print("  %-12s %10s %10s %9s %12s %9s  %s"
              % ("", "RSS before", "peak RSS", "time s", "to request s", "body s", "body"))
        body = "-"
        if last is not None:
            body = "%d/%d bytes%s" % (last["bytes"], last["content_length"],
                                      "" if last["bytes"] == last["content_length"]
                                      else " INCOMPLETE")
            if args.verify:
                body += ", file part %s" % ("matches" if d["file_part_matches"] else "DIFFERS")
        print("  %-12s %10s %10s %9s %12s %9s  %s"
              % ("daemon", "%s MiB" % d["rss_before_mib"], "%s MiB" % d["peak_rss_mib"],
                 d.get("delay_s", "-"), d.get("to_request_s", "-"), d.get("body_s", "-"), body))
        c = result["curl"]
        print("  %-12s %10s %10s %9s %12s %9s  %s"
              % ("curl -T", "", "%s MiB" % c["peak_rss_mib"], c["wall_s"], "", "",
                 "exit %d, %s" % (c["exit"], "complete" if c["complete"] else "INCOMPLETE")))
        s = result["sha256sum"]
        print("  %-12s %10s %10s %9s %12s %9s  exit %d"
              % ("sha256sum", "", "%s MiB" % s["peak_rss_mib"], s["wall_s"], "", "", s["exit"]))
        print("  daemon time = end of body at the server - end of rename - 2 s debounce;"
              " requests %d, WARN \"Upload attempt failed\" %d, delivered %s"
              % (d["requests"], d["warn_attempt_failed"], d["delivered"]))
        g = result["goal"]
        print("  goal: peak < 24 MiB: %s; time <= curl + sha256sum (%.3f s): %s"
              % ("yes" if g["peak_under_24_mib"] else "NO", g["delay_budget_s"],
                 "yes" if g["delay_within_budget"] else "NO"))
    except RunTimeout as e:
        failed = str(e)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        if daemon is not None:
            daemon.stop(grace=2.0)
        if server is not None:
            server.stop()
        if saved is None:
            try:
                os.remove(config)
            except FileNotFoundError:
                pass
        else:
            with open(config, "wb") as f:
                f.write(saved)
        for d in ("outside", "pdf"):
            shutil.rmtree(os.path.join(tmp, d), True)  # the big file goes in any case
        if args.keep:
            print("run directory kept: %s" % tmp)
        else:
            shutil.rmtree(tmp, True)
    result.setdefault("load_end", load())
    print("load average (1, 5, 15 min) at start %s, at end %s on %d cores"
          % (result["load_start"], result["load_end"], os.cpu_count()))
    if failed:
        result["error"] = failed
        print("stopped: %s" % failed)
    print(json.dumps(result, sort_keys=True))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
