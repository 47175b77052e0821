#!/usr/bin/env python3
"""The delivery ledger under outages, kills and restarts: what each costs.

    python3 bench/outage_bench.py [BUILD_DIR] MODE [options]

Runs BUILD_DIR/test-paths/korvane (default build/) against the local test
API server. The test program's configuration file and ledger are put back
afterwards. Modes:

  trickle  one incident every --every seconds (5) through an outage of
           --outage seconds (60): how many were written, delivered, sent
           twice, and the longest wait after the API came back.
  backlog  --files files (50,000) written at once as an outage of --outage
           seconds (60) begins; then the API answers after --server-delay
           seconds (0.005). Peak memory (VmHWM) while the backlog waits and
           in all, idle VmRSS before the files and after they are all
           delivered, whether each arrived exactly once, WARN and ERROR
           records, quarantine copies left.
  catchup  --files files (20,000) written while the daemon is stopped, then
           owed at its next start, the API answering after --server-delay
           seconds (0.001): when all arrived, the peak, and idle VmRSS (by
           kind) before the stop and --idle seconds (20) after the last
           arrived.
  kill     --files files (5,000) written at once; the daemon is killed with
           SIGKILL --kills times (10) while it sends them, each time started
           again after --restart-after seconds (3). Files lost, files sent
           twice (and whether each of those was in the server's hands when
           a kill came), files read again after a restart although the
           ledger had them as delivered.
  startup  a directory of --files files (100,000) all in the ledger: time
           from the daemon's start to its scan's record, and the files it
           opened on the way. Each start follows a graceful stop (SIGTERM),
           or with --unclean a SIGKILL, after which the ledger is checked.
  storage  --files incidents (10), --every seconds apart (0: at once): what
           the daemon wrote to storage per delivered incident (/proc/PID/io
           write_bytes, its own log subtracted) and in the --idle seconds
           after.

--down says how the API is away in an outage: refuse (nothing listens on
its port; the default), drop (every connection closed unanswered) or 503.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import random
import re
import signal
import socket
import sqlite3
import struct
import sys
import threading
import time
from collections import Counter, defaultdict

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from apiserver import APIServer  # noqa: E402
from bench_daemon import Daemon, TestRoot  # noqa: E402

FILE_ID = re.compile(rb"file-(\d+)")
CHECKED = re.compile(r'msg="Delivery ledger checked" (.*)')
SCANNED = "Catching up on files changed while not watched"
BASELINED = "Directory new to the delivery ledger"


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_parts(pid):
    """Resident memory by kind: the heap and other private memory, mapped
    files (the program and its libraries), shared memory (the ledger's
    WAL index)."""
    return {k: status_kib(pid, k) for k in ("RssAnon", "RssFile", "RssShmem")}


def load():
    return "load %.2f" % os.getloadavg()[0]


def write_incident(json_dir, i):
    with open(os.path.join(json_dir, "f%06d.json" % i), "w") as f:
        json.dump({"casenumber": "B %d" % i, "caseinfo": "file-%d" % i}, f)


def file_ids(requests):
    """The file each request carried, in the order they came."""
    out = []
    for r in requests:
        m = FILE_ID.search(r.body)
        out.append(int(m.group(1)) if m else -1)
    return out


class OpenWatch:
    """Every open of a file in a directory, by any process, seen through
    inotify: which files the daemon read, and when, without slowing it."""

    IN_OPEN = 0x20
    IN_ISDIR = 0x40000000
    IN_Q_OVERFLOW = 0x4000

    def __init__(self, path):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, path.encode(), self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.opens = []  # (monotonic time, name)
        self.overflowed = False
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                buf = os.read(self.fd, 1 << 16)
            except OSError:
                return
            now = time.monotonic()
            pos = 0
            with self._lock:
                while pos + 16 <= len(buf):
                    _, mask, _, length = struct.unpack_from("iIII", buf, pos)
                    name = buf[pos + 16:pos + 16 + length].rstrip(b"\0").decode()
                    pos += 16 + length
                    if mask & self.IN_Q_OVERFLOW:
                        self.overflowed = True
                    elif name and not mask & self.IN_ISDIR:
                        self.opens.append((now, name))

    def since(self, t):
        with self._lock:
            return [name for when, name in self.opens if when >= t]

    def close(self):
        os.close(self.fd)


class Bench(TestRoot):
    """A temporary world for the test-paths daemon: its configuration file
    pointing at a watched directory of its own, an empty ledger, and the
    API on a port of its own; all put back on exit."""

    def __init__(self, build):
        super().__init__(build, "korvane-outage-")
        self.ledger = os.path.join(self.lib, "ledger.db")
        self.server = None
        self.daemons = []

    def __enter__(self):
        super().__enter__()
        self.json_dir = os.path.join(self.tmp, "json")
        self.qdir = os.path.join(self.tmp, "q")
        os.makedirs(self.json_dir)
        with socket.socket() as s:  # a port nothing listens on until the API starts
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        with open(self.config, "w") as f:
            json.dump({"api_key": "k", "api_url": "http://127.0.0.1:%d" % self.port,
                       "json_dir": self.json_dir, "pdf_dir": "", "quarantine_dir": self.qdir}, f)
        return self

    def __exit__(self, *exc):
        for d in self.daemons:
            if d.proc.poll() is None:
                d.proc.kill()
                d.proc.wait()
        if self.server:
            self.server.stop()
        super().__exit__(*exc)

    def start_daemon(self):
        d = Daemon(self.binary, os.path.join(self.tmp, "log%d" % len(self.daemons)), os.environ)
        self.daemons.append(d)
        return d

    def api_up(self, response):
        """The API answers with response from now on; requests recorded
        while it was down are forgotten."""
        if self.server is None:
            self.server = APIServer(port=self.port).start()
        self.server.reset()
        self.server.script("*", response)
        return time.monotonic()

    def api_down(self, how):
        if how == "refuse":
            return
        self.api_up({"drop": True} if how == "drop" else {"status": 503})

    def wait_delivered(self, files, limit):
        deadline = time.monotonic() + limit
        while self.server is None or len(set(file_ids(self.server.requests))) < files:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.2)
        return True

    def log_text(self):
        return "".join(d.text() for d in self.daemons)

    def quarantine_copies(self):
        return len(os.listdir(self.qdir)) if os.path.isdir(self.qdir) else 0


def wait_scanned(daemon, needle=SCANNED, limit=120):
    if not daemon.wait_for(needle, time.monotonic() + limit):
        raise SystemExit("no %r record within %d s" % (needle, limit))


def report_arrivals(b, written):
    ids = file_ids(b.server.requests)
    counts = Counter(ids)
    lost = sorted(set(range(written)) - set(counts))
    twice = sum(1 for n in counts.values() if n > 1)
    log = b.log_text()
    print("  delivered %d of %d written; %d lost; %d sent more than once"
          % (len(counts), written, len(lost), twice))
    print("  WARN records: %d, ERROR records: %d, quarantine copies left: %d"
          % (log.count("level=WARN"), log.count("level=ERROR"), b.quarantine_copies()))
    return ids, lost


def trickle(b, args):
    d = b.start_daemon()
    wait_scanned(d, BASELINED)
    b.api_down(args.down)
    start = time.monotonic()
    written = 0
    while time.monotonic() - start < args.outage:
        write_incident(b.json_dir, written)
        written += 1
        time.sleep(max(0.0, start + written * args.every - time.monotonic()))
    back = b.api_up({"status": 200})
    b.wait_delivered(written, args.outage + 900)
    time.sleep(3.0)  # room for a duplicate
    print("one incident every %g s through a %.0f s outage (%s), %s"
          % (args.every, args.outage, args.down, load()))
    report_arrivals(b, written)
    first = {}
    for r, i in zip(b.server.requests, file_ids(b.server.requests)):
        first.setdefault(i, r.time)
    if first:
        print("  longest wait after the API came back: %.1f s" % (max(first.values()) - back))


def backlog(b, args):
    d = b.start_daemon()
    wait_scanned(d, BASELINED)
    b.api_down(args.down)
    time.sleep(3.0)
    idle_before = status_kib(d.proc.pid, "VmRSS")
    parts_before = rss_parts(d.proc.pid)
    start = time.monotonic()
    for i in range(args.files):
        write_incident(b.json_dir, i)
    while time.monotonic() - start < args.outage:
        time.sleep(0.5)
    waiting_hwm = status_kib(d.proc.pid, "VmHWM")
    back = b.api_up({"status": 200, "delay": args.server_delay})
    b.wait_delivered(args.files, 1800)
    took = time.monotonic() - back
    time.sleep(args.idle)
    total_hwm = status_kib(d.proc.pid, "VmHWM")
    idle_after = status_kib(d.proc.pid, "VmRSS")
    parts_after = rss_parts(d.proc.pid)
    print("%d files through a %.0f s outage (%s), then %g ms a request, %s"
          % (args.files, args.outage, args.down, args.server_delay * 1000, load()))
    print("  peak while waiting: %.1f MiB; peak in all: %.1f MiB"
          % (waiting_hwm / 1024, total_hwm / 1024))
    print("  idle resident before the files: %.1f MiB; %.0f s after the last arrived: %.1f MiB"
          " (%+d KiB)" % (idle_before / 1024, args.idle, idle_after / 1024,
                          idle_after - idle_before))
    print("  of it: %s" % ", ".join("%s %+d KiB" % (k, parts_after[k] - parts_before[k])
                                     for k in parts_before))
    print("  all arrived %.1f s after the API came back" % took)
    report_arrivals(b, args.files)


def catchup(b, args):
    d = b.start_daemon()
    wait_scanned(d, BASELINED)
    b.api_up({"status": 200, "delay": args.server_delay})
    time.sleep(3.0)
    idle_before = rss_parts(d.proc.pid)
    d.proc.send_signal(signal.SIGTERM)
    d.proc.wait()
    for i in range(args.files):
        write_incident(b.json_dir, i)
    d = b.start_daemon()
    start = time.monotonic()
    b.wait_delivered(args.files, 1800)
    took = time.monotonic() - start
    time.sleep(args.idle)
    idle_after = rss_parts(d.proc.pid)
    print("%d files owed at the start, then %g ms a request, %s"
          % (args.files, args.server_delay * 1000, load()))
    print("  all arrived %.1f s after the start; peak %.1f MiB"
          % (took, status_kib(d.proc.pid, "VmHWM") / 1024))
    print("  idle before the stop / %.0f s after the last arrived, KiB: %s"
          % (args.idle, ", ".join("%s %d / %d" % (k, idle_before[k], idle_after[k])
                                  for k in idle_before)))
    report_arrivals(b, args.files)


def delivered_rows(ledger):
    """Names of the files the ledger has as delivered (read between a kill
    and the next start, as the next start will find them)."""
    db = sqlite3.connect("file:%s?mode=ro" % ledger, uri=True)
    try:
        rows = db.execute("SELECT path FROM files WHERE state = 'delivered'").fetchall()
    finally:
        db.close()
    return {os.path.basename(p) for (p,) in rows}


def kill(b, args):
    b.api_up({"status": 200, "delay": args.server_delay})
    d = b.start_daemon()
    wait_scanned(d, BASELINED)
    for i in range(args.files):
        write_incident(b.json_dir, i)
    opens = OpenWatch(b.json_dir)
    kills = []  # server time of each SIGKILL
    misread = []  # files opened after a start that the ledger had as delivered
    rng = random.Random(args.seed)
    try:
        for _ in range(args.kills):
            seen = len(b.server.requests)
            deadline = time.monotonic() + 60
            while len(b.server.requests) == seen and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(rng.uniform(0.2, 1.0))
            d.proc.send_signal(signal.SIGKILL)
            d.proc.wait()
            kills.append(time.monotonic())
            done = delivered_rows(b.ledger)
            time.sleep(args.restart_after)
            restart = time.monotonic()
            d = b.start_daemon()
            wait_scanned(d)
            # Files are never changed here: a start reads only what it sends.
            time.sleep(3.0)
            misread += [n for n in set(opens.since(restart)) if n in done]
        b.wait_delivered(args.files, 600)
        time.sleep(3.0)
    finally:
        opens.close()
    print("%d files, SIGKILL %d times while they are sent (%g ms a request), %s"
          % (args.files, args.kills, args.server_delay * 1000, load()))
    _, lost = report_arrivals(b, args.files)
    arrivals = defaultdict(list)
    for r, i in zip(b.server.requests, file_ids(b.server.requests)):
        arrivals[i].append(r.time)
    per_kill = Counter()
    unexplained = 0
    for times in arrivals.values():
        for earlier, later in zip(times, times[1:]):
            between = [k for k, t in enumerate(kills) if earlier <= t <= later]
            if between:
                per_kill[between[0]] += 1
            else:
                unexplained += 1
    print("  sent again after a kill: %d (most for one kill: %d); sent again with no kill"
          " between: %d" % (sum(per_kill.values()), max(per_kill.values(), default=0), unexplained))
    print("  files read after a restart that the ledger had as delivered: %d%s"
          % (len(misread), " (the open watch overflowed)" if opens.overflowed else ""))
    if lost:
        print("  lost:", lost[:20])


def startup(b, args):
    def end(d):
        if args.unclean:
            d.proc.kill()
            d.proc.wait()
        else:
            d.stop()

    t = time.monotonic()
    for i in range(args.files):
        write_incident(b.json_dir, i)
    print("%d files written in %.1f s" % (args.files, time.monotonic() - t))
    b.api_up({"status": 200})
    d = b.start_daemon()
    wait_scanned(d, BASELINED, 600)
    end(d)
    opens = OpenWatch(b.json_dir)
    try:
        for run in range(args.runs):
            start = time.monotonic()
            d = b.start_daemon()
            wait_scanned(d, SCANNED, 600)
            took = time.monotonic() - start
            time.sleep(2.0)
            with open("/proc/%d/io" % d.proc.pid) as f:
                io = dict(line.split(": ") for line in f.read().splitlines())
            # Not the probe file with which the configuration check tries
            # the directory's write access.
            opened = [n for n in opens.since(start) if n.endswith(".json")]
            rss = status_kib(d.proc.pid, "VmHWM")
            checked = CHECKED.search(d.text())
            end(d)
            print("  start %d: scan recorded %.2f s after the start; %d incident files opened %s; "
                  "read %.1f MiB in all (the ledger's pages); peak %.1f MiB; ledger %s; %s"
                  % (run + 1, took, len(opened), sorted(set(opened))[:5],
                     int(io["rchar"]) / 2**20, rss / 1024,
                     "checked, " + checked.group(1) if checked else "not checked", load()))
    finally:
        opens.close()
    print("  requests made: %d" % len(b.server.requests))


def proc_io(pid):
    with open("/proc/%d/io" % pid) as f:
        return {k: int(v) for k, v in (line.split(": ") for line in f.read().splitlines())}


def storage(b, args):
    b.api_up({"status": 200})
    d = b.start_daemon()
    wait_scanned(d, BASELINED)
    time.sleep(1.5)
    io0, log0 = proc_io(d.proc.pid), os.path.getsize(d.log_path)
    for i in range(args.files):
        write_incident(b.json_dir, i)
        if args.every:
            time.sleep(args.every)
    b.wait_delivered(args.files, 600)
    time.sleep(2.5)  # the last outcome's commit
    io1, log1 = proc_io(d.proc.pid), os.path.getsize(d.log_path)
    time.sleep(args.idle)
    io2, log2 = proc_io(d.proc.pid), os.path.getsize(d.log_path)
    d.stop()
    own = (io1["write_bytes"] - io0["write_bytes"]) - (log1 - log0)
    print("%d incidents %s: %.1f KiB written to storage per incident (the daemon's log "
          "subtracted: %.1f KiB of it), %.1f write calls per incident; idle %g s after: %d bytes; %s"
          % (args.files, "%g s apart" % args.every if args.every else "at once",
             own / args.files / 1024, (log1 - log0) / args.files / 1024,
             (io1["syscw"] - io0["syscw"]) / args.files, args.idle,
             (io2["write_bytes"] - io1["write_bytes"]) - (log2 - log1), load()))
    report_arrivals(b, args.files)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("mode", choices=["trickle", "backlog", "catchup", "kill", "startup", "storage"])
    ap.add_argument("--files", type=int)
    ap.add_argument("--outage", type=float, default=60.0)
    ap.add_argument("--every", type=float, default=5.0)
    ap.add_argument("--down", choices=["refuse", "drop", "503"], default="refuse")
    ap.add_argument("--server-delay", type=float)
    ap.add_argument("--idle", type=float)
    ap.add_argument("--kills", type=int, default=10)
    ap.add_argument("--restart-after", type=float, default=3.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--unclean", action="store_true")
    args = ap.parse_args()
    defaults = {"backlog": (50000, 0.005), "catchup": (20000, 0.001), "kill": (5000, 0.02),
                "startup": (100000, 0.0), "trickle": (0, 0.0), "storage": (10, 0.0)}
    files, delay = defaults[args.mode]
    if args.idle is None:
        args.idle = 20.0 if args.mode == "catchup" else 5.0
    args.files = args.files if args.files is not None else files
    args.server_delay = args.server_delay if args.server_delay is not None else delay
    with Bench(args.build) as b:
        globals()[args.mode](b, args)


if __name__ == "__main__":
    main()
