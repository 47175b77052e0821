#!/usr/bin/env python3
"""End-to-end figures of the watch daemon: idle cost, latency, a burst.

    python3 bench/watch_daemon_bench.py [BUILD_DIR] [--burst N] [--latency N] [--server raw]

Runs the daemon of BUILD_DIR (default build/) against the local test API
server on 127.0.0.1, with its configuration in BUILD_DIR/test-root (the
previous file is put back afterwards): BUILD_DIR/bench/korvane_daemon_harness
when it is built (the same daemon code, which reports the event loop's
longest turn when it ends), else `BUILD_DIR/test-paths/korvane daemon`.

    cmake --build build --target korvane_daemon_harness korvane_testpaths

Prints:

- idle: resident memory and threads after start, and the context switches
  of all threads over 10 quiet seconds (0 means nothing wakes up);
- latency: from the debounce firing (the log record's time stamp, 1 ms
  resolution) to the request's arrival, and from the last write to the
  arrival minus the 2 s debounce, median and worst over N files in turn;
- burst: N files written at once; whether each arrived exactly once, the
  time from the last write to the last arrival beyond the 2 s debounce, and
  peak memory (VmHWM) and threads while it ran (--burst 0: no burst);
- loop: the longest time one turn of the daemon's event loop ran its
  callbacks over the whole run, start-up and shutdown included (with the
  harness only): a long turn delays everything that became ready meanwhile.

With --server raw the requests go to a minimal HTTP/1.1 responder that
stamps each request at its first byte, instead of the test API server
(whose own request parsing in Python takes about a millisecond): the
latency then shows the daemon's own share. Its stamp is the time the kernel
received the bytes (SO_TIMESTAMPNS), not the time the responder's thread got
round to them, which on two cores lags by 0.1 to 0.8 ms while this script's
other threads read the daemon's log; --stamp user takes the latter, as
earlier versions of this benchmark did.

Of the two latency figures, the one from the last write has no rounding in
it; the firing record's stamp is cut to the millisecond, so the figure from
the firing is too high by 0.5 ms on average.
"""

import argparse
import datetime
import json
import os
import selectors
import socket
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from apiserver import APIServer  # noqa: E402
from bench_daemon import proc_status  # noqa: E402

DEBOUNCE = 2.0
SO_TIMESTAMPNS = 35  # also SCM_TIMESTAMPNS (Linux, asm-generic numbering); a struct timespec


def incident(n):
    return json.dumps({"casenumber": "B 1.2 240115 %d" % n, "caseheadword": "B 3 Brand",
                       "casetime": "2024-01-15T08:30:00+01:00",
                       "caseinfo": "file-%d" % n}).encode()


def kib(v):
    return int(v.split()[0])


def rollup(pid):
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if v.strip().endswith("kB"):
                out[k] = int(v.split()[0])
    return out


def switches(pid):
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            st = proc_status("%d/task/%s" % (pid, tid))
        except FileNotFoundError:
            continue
        total += int(st["voluntary_ctxt_switches"]) + int(st["nonvoluntary_ctxt_switches"])
    return total


class RawServer:
    """Answers every request with 200 at once; calls printer(body, t) with
    the wall-clock time the request's first byte arrived: as the kernel
    stamped it (kernel_stamp), else as this thread read it."""

    def __init__(self, printer, kernel_stamp=True):
        self.printer = printer
        self.kernel_stamp = kernel_stamp
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.listener.setblocking(False)
        self.url = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.listener, selectors.EVENT_READ)
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping = True
        self.thread.join()

    def _run(self):
        conns = {}  # socket -> [buffer, first-byte time of the request under way]
        while not self.stopping:
            for key, _ in self.sel.select(0.1):
                if key.fileobj is self.listener:
                    c, _ = self.listener.accept()
                    c.setblocking(False)
                    if self.kernel_stamp:
                        c.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
                    self.sel.register(c, selectors.EVENT_READ)
                    conns[c] = [b"", None]
                    continue
                c = key.fileobj
                now = time.time()
                try:
                    data, ancillary, _, _ = c.recvmsg(1 << 16, 64)
                except OSError:
                    data, ancillary = b"", []
                for level, kind, stamp in ancillary:
                    if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                        sec, nsec = struct.unpack("@ll", stamp[:struct.calcsize("@ll")])
                        now = sec + nsec / 1e9
                if not data:
                    self.sel.unregister(c)
                    c.close()
                    del conns[c]
                    continue
                st = conns[c]
                if not st[0]:
                    st[1] = now
                st[0] += data
                while True:
                    head, sep, rest = st[0].partition(b"\r\n\r\n")
                    if not sep:
                        break
                    n = 0
                    for line in head.split(b"\r\n")[1:]:
                        k, _, v = line.partition(b":")
                        if k.strip().lower() == b"content-length":
                            n = int(v)
                    if len(rest) < n:
                        break
                    self.printer(rest[:n], st[1])
                    st[0] = rest[n:]
                    st[1] = now if st[0] else None
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")


class Daemon:
    def __init__(self, command):
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not any(text in l for l in self.lines):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SystemExit("daemon never logged %r:\n%s" % (text, "\n".join(self.lines)))
                self.cond.wait(left)

    def fired_at(self, path):
        """Wall-clock time of the firing record for path."""
        with self.cond:
            for l in self.lines:
                if "Debouncer: File event triggered" in l and l.endswith("file=" + path):
                    stamp = l.split(" ", 1)[0][len("time="):]
                    return datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00")).timestamp()
        return None

    def stop(self):
        """Exit status, once the daemon's last line has been read."""
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(30)
        self.reader.join(5)
        return rc


def finish(d):
    rc = d.stop()
    print("daemon exit status %d" % rc)
    turn = [l for l in d.lines if l.startswith("loop longest turn")]
    print(turn[0] if turn else "loop longest turn: not measured (build korvane_daemon_harness)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--burst", type=int, default=2000)
    ap.add_argument("--latency", type=int, default=20)
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--server", choices=["api", "raw"], default="api")
    ap.add_argument("--stamp", choices=["kernel", "user"], default="kernel",
                    help="raw server: whose time stamp a request's arrival takes")
    args = ap.parse_args()
    harness = os.path.join(args.build, "bench", "korvane_daemon_harness")
    if os.path.exists(harness):
        command = [harness]
    else:
        command = [os.path.join(args.build, "test-paths", "korvane"), "daemon"]
    config = os.path.join(args.build, "test-root", "etc", "talmora-korvane.json")

    arrivals = {}  # caseinfo -> list of wall-clock arrival times
    lock = threading.Lock()

    def record_body(body, at):
        try:
            key = json.loads(body).get("incidentDescription")
        except ValueError:
            key = None
        with lock:
            arrivals.setdefault(key, []).append(at)

    if args.server == "raw":
        server = RawServer(record_body, args.stamp == "kernel").start()
    else:
        server = APIServer(printer=lambda req: record_body(req.body, time.time())).start()
    tmp = tempfile.mkdtemp(prefix="korvane-wd-")
    jdir = os.path.join(tmp, "json")
    os.makedirs(jdir)
    os.makedirs(os.path.dirname(config), exist_ok=True)
    saved = None
    if os.path.exists(config):
        with open(config, "rb") as f:
            saved = f.read()
    with open(config, "w") as f:
        json.dump({"api_key": "bench", "api_url": server.url, "json_dir": jdir, "pdf_dir": "",
                   "quarantine_dir": ""}, f)
    d = Daemon(command)
    try:
        d.wait_line("File watcher started")
        pid = d.proc.pid

        # Idle.
        time.sleep(1.0)
        st = proc_status(pid)
        ru = rollup(pid)
        before = switches(pid)
        time.sleep(args.idle)
        after = switches(pid)
        print("idle: VmRSS %d KiB (anonymous %d KiB, shared-library files %d KiB; PSS %d KiB), "
              "threads %s, context switches of all threads over %.0f s: %d"
              % (kib(st["VmRSS"]), kib(st["RssAnon"]), kib(st["RssFile"]), ru.get("Pss", -1),
                 st["Threads"], args.idle, after - before))

        # Latency: one file at a time.
        from_fire, from_write = [], []
        for i in range(args.latency):
            path = os.path.join(jdir, "lat-%d.json" % i)
            with open(path, "wb") as f:
                f.write(incident(i))
            wrote = time.time()
            key = "file-%d" % i
            deadline = time.monotonic() + 15
            while True:
                with lock:
                    got = arrivals.get(key)
                if got:
                    break
                if time.monotonic() > deadline:
                    raise SystemExit("latency file %d never arrived" % i)
                time.sleep(0.002)
            arrived = got[0]
            fired = None
            while fired is None:
                fired = d.fired_at(path)
                time.sleep(0.001)
            from_fire.append((arrived - fired) * 1000)
            from_write.append((arrived - wrote - DEBOUNCE) * 1000)
        print("latency firing->arrival over %d files: median %.1f ms, worst %.1f ms "
              "(firing stamp has 1 ms resolution)"
              % (args.latency, statistics.median(from_fire), max(from_fire)))
        print("latency last write->arrival minus 2 s: median %.2f ms, worst %.1f ms"
              % (statistics.median(from_write), max(from_write)))

        # Burst.
        if args.burst <= 0:
            finish(d)
            return
        with lock:
            arrivals.clear()
        peak_threads = [0]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                try:
                    peak_threads[0] = max(peak_threads[0], int(proc_status(pid)["Threads"]))
                except (FileNotFoundError, KeyError, ValueError):
                    pass
                time.sleep(0.01)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        base = 100000
        for i in range(args.burst):
            with open(os.path.join(jdir, "burst-%d.json" % i), "wb") as f:
                f.write(incident(base + i))
        last_write = time.time()
        deadline = time.monotonic() + 120
        want = {"file-%d" % (base + i) for i in range(args.burst)}
        while True:
            with lock:
                seen = set(arrivals) & want
            if len(seen) == len(want) or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        time.sleep(1.0)  # any duplicate would have come by now
        sampling.set()
        sampler.join()
        st = proc_status(pid)
        with lock:
            counts = [len(arrivals.get(k, [])) for k in want]
            last = max(t for k in want for t in arrivals.get(k, [0]))
        once = sum(1 for c in counts if c == 1)
        print("burst of %d files: %d arrived exactly once, %d missing, %d duplicated"
              % (args.burst, once, sum(1 for c in counts if c == 0),
                 sum(1 for c in counts if c > 1)))
        print("burst: last write -> last arrival beyond the 2 s debounce: %.0f ms"
              % ((last - last_write - DEBOUNCE) * 1000))
        print("burst: peak VmHWM %d KiB, peak threads %d, VmRSS after %d KiB, threads after %s"
              % (kib(st["VmHWM"]), peak_threads[0], kib(st["VmRSS"]), st["Threads"]))
        finish(d)
    finally:
        if d.proc.poll() is None:
            d.proc.kill()
        server.stop()
        if saved is None:
            os.remove(config)
        else:
            with open(config, "wb") as f:
                f.write(saved)
        shutil.rmtree(tmp, True)


if __name__ == "__main__":
    main()
