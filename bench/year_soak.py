#!/usr/bin/env python3
"""A year of faults in an hour: the daemon under a million incident files,
every kind of outage, kills, stops, a deleted directory, a lost event queue
and clock steps; every file accounted for at the end.

    python3 bench/year_soak.py [BUILD_DIR] [--files 1000000] [--minutes 60]
                               [--seed 1] [knobs, see --help]

Runs BUILD_DIR/test-paths/korvane (default build/) as `korvane daemon`
against a local API (tests/e2e/apiserver.py's server, answering by phase).
The test program's configuration file and ledger are put aside and back
afterwards (bench_daemon.TestRoot). Needs root for the network namespace;
without one the silent-name-server outage is skipped, and the output says
so. Everything random comes from --seed.

The stream: --files files over --minutes minutes of stream time, in bursts
(four times the mean rate), trickles (a tenth), pauses and ordinary spells;
--pdf-share of them PDFs in the PDF directory, the rest incident JSON; each
file has its own name and content (its number, in the body the API gets).
A cleaner deletes each file a random 0.5-5 s after the API answered 200 for
it, except --keep-share of them, which stay to the end; so the directories
stay bounded and the end has files for the ledger to hold rows of.

The faults, at seeded moments of the stream:

- outages of each kind, --outages times each, --outage-min to --outage-max
  seconds long: `refuse` (the listening socket closed, idle connections
  shut, so nothing answers on the port), `503` replies, `dns` (the daemon
  runs in a network namespace whose resolv.conf names a small responder on
  127.0.0.1:53; api_url uses a host name that it answers with 127.0.0.1,
  or, in this outage, not at all), `hang` (requests read, never answered:
  the daemon's 30 s limit ends them);
- --kills SIGKILLs and --terms SIGTERMs, each followed by a start 2-5 s
  later (files keep coming meanwhile);
- the JSON directory deleted with its files (some still waiting) once
  (the daemon creates it again; files keep coming into it);
- the inotify queue overflowed once: the daemon is stopped with SIGSTOP,
  max_queued_events + 500 files are written, then SIGCONT; the daemon must
  scan the directories again and lose nothing;
- the wall clock stepped back by --clock-step seconds for --clock-window
  seconds, and later forward by as much: Debian's libfaketime is preloaded
  into every daemon process with a timestamp file the bench rewrites
  ("+0", "-3600", "+3600"), read at most once a second
  (FAKETIME_CACHE_DURATION=1); FAKETIME_DONT_FAKE_MONOTONIC=1 leaves the
  monotonic clock alone, as a real step does. libfaketime 0.9.10 still
  moves an absolute CLOCK_MONOTONIC deadline given to timerfd_settime by the
  offset (a timer due in 2 s fires an hour later after a step back: the
  daemon's loop, which keeps every timer on one monotonic timerfd, stood
  still), so a small library compiled into the run's directory and
  preloaded before it hands timerfd_settime and timerfd_gettime straight to
  libc (the daemon arms no realtime timerfd). NO_FAKE_STAT=1: the files'
  times are the kernel's. With stat faked, every file already in the ledger
  would show times shifted by the offset at the step, which no real step
  does (the kernel never rewrites an inode's times), and each start inside
  the window would find every row's file changed; unfaked, files written
  inside the window carry times an hour off the daemon's clock, like files
  from a writer whose clock disagrees. Without libfaketime the phase is
  skipped and the output says so;
- --quiets quiet phases at even intervals: no new files, the bench waits
  until every file is delivered, then --quiet seconds more, and samples the
  daemon's VmRSS, open descriptors and threads.

At the end: a last quiet phase, the metrics file (KORVANE_TEXTFILE_DIR)
read against the API's count and the ledger, a last SIGTERM, and a table on
stdout, also written as summary.md in the run's directory beside the
daemon's logs (daemon-NN.log, one per process). Bounds (exit status 1 when
one fails): no file lost (written, not deleted by the test with its
directory, and never answered 200); files sent more than once at most
--slots (the daemon's request slots) per stop, and none without a stop
between its two arrivals; every SIGTERM a clean exit; resident memory
after each quiet phase within --max-rss-diff-kib of the first; descriptors
and threads flat (within --max-count-diff); ledger rows equal to the files
present; the last process's uploaded counter equal to the 200 replies it
got, and the ledger gauges equal to the ledger's rows by state.

Storage per delivered incident: write_bytes of every daemon process (taken
from wait4's rusage, so the last commit after a SIGTERM counts), the
daemon's own log files subtracted, over the files the API received.

A smoke run of a few minutes:

    python3 bench/year_soak.py build --files 20000 --minutes 4 --kills 3 --terms 3 \\
        --outages 1 --outage-min 10 --outage-max 25 --quiets 2 --clock-window 20
"""

import argparse
import array
import bisect
import ctypes
import datetime
import heapq
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter, deque

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import apiserver  # noqa: E402
from bench_daemon import TestRoot, proc_status  # noqa: E402

API_NAME = "api.year-soak.test"
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
# Undoes libfaketime's timerfd wrappers, which shift monotonic deadlines too.
TIMERFD_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/timerfd.h>
static void* libc_sym(const char* name) {
  void* h = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  return h ? dlsym(h, name) : 0;
}
int timerfd_settime(int fd, int flags, const struct itimerspec* n, struct itimerspec* o) {
  static int (*real)(int, int, const struct itimerspec*, struct itimerspec*);
  if (!real) real = libc_sym("timerfd_settime");
  return real(fd, flags, n, o);
}
int timerfd_gettime(int fd, struct itimerspec* cur) {
  static int (*real)(int, struct itimerspec*);
  if (!real) real = libc_sym("timerfd_gettime");
  return real(fd, cur);
}
"""
KEY = re.compile(rb"ysoak-(\d{7})")
LOG_TIME = re.compile(rb"^time=(\S+)")
LOG_LEVEL_MSG = re.compile(rb'level=(WARN|ERROR) msg=("(?:[^"\\]|\\.)*"|\S*)')
CLONE_NEWNET = 0x40000000
OUTAGE_KINDS = ("refuse", "503", "dns", "hang")

# File flags.
PDF, KEEP, WITH_DIR, CLEANED = 1, 2, 4, 8


# ---------------------------------------------------------------- the API

class Handler(apiserver._Handler):
    """One connection; it says whether a request is on it, and closes after
    its reply once the API stops listening."""

    def setup(self):
        super().setup()
        self.server.api._conn(self, True)

    def finish(self):
        self.server.api._conn(self, False)
        super().finish()

    def parse_request(self):
        ok = super().parse_request()
        if ok:
            self.server.api._busy(self, True)
        return ok

    def _handle(self):
        api = self.server.api
        api.tl.pending = None
        try:
            super()._handle()
        finally:
            api._busy(self, False)
        pending = api.tl.pending
        if pending is not None:
            api._answered(pending)
        if api.listening is not self.server:
            self.close_connection = True

    do_GET = do_PUT = do_POST = do_DELETE = do_PATCH = do_HEAD = _handle


class YearAPI(apiserver.APIServer):
    """The test API server with phases: up (200), 503, hang, or not
    listening at all. Counts a file as received only once its 200 reply
    is written."""

    def __init__(self, port):
        super().__init__(port=port)
        self._httpd.RequestHandlerClass = Handler
        self.listening = self._httpd
        self.tl = threading.local()
        self.mode = "up"
        self.conns = {}  # handler -> busy
        self.receipts = deque()  # (monotonic time, file number), drained by the bench
        self.answered_200 = 0
        self.unknown = 0
        self._hang_release = threading.Event()
        self._stopped = self._hang_release

    def in_flight(self):
        with self._lock:
            return sum(1 for busy in self.conns.values() if busy)

    def _conn(self, h, alive):
        with self._lock:
            if alive:
                self.conns[h] = False
            else:
                self.conns.pop(h, None)

    def _busy(self, h, busy):
        with self._lock:
            if h in self.conns:
                self.conns[h] = busy

    def _record_and_pick(self, req):
        m = KEY.search(req.body)
        if m is None:
            with self._lock:
                self.unknown += 1
            return {"status": 400, "body": "no file number"}
        mode = self.mode
        if mode == "503":
            return {"status": 503, "body": "down for maintenance"}
        if mode == "hang":
            return {"hang": True}
        self.tl.pending = int(m.group(1))
        return {"status": 200}

    def _answered(self, number):
        now = time.monotonic()
        with self._lock:
            self.answered_200 += 1
            self.receipts.append((now, number))

    def set_mode(self, mode):
        """up, 503, hang or refuse."""
        if self.mode == "hang" and mode != "hang":
            # The hung requests get their connection closed, no reply.
            self._hang_release.set()
            self._hang_release = threading.Event()
            self._stopped = self._hang_release
        if mode == "refuse" and self.listening is not None:
            srv, self.listening = self.listening, None
            srv.shutdown()
            srv.server_close()
            with self._lock:
                idle = [h for h, busy in self.conns.items() if not busy]
            for h in idle:
                try:
                    h.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        elif mode != "refuse" and self.listening is None:
            srv = apiserver._ThreadingServer((self.host, self.port), Handler, self, None)
            self._httpd = self.listening = srv
            threading.Thread(target=srv.serve_forever, daemon=True).start()
        self.mode = mode

    def stop(self):
        self._hang_release.set()
        if self.listening is not None:
            self.listening.shutdown()
            self.listening.server_close()


# ------------------------------------------------------ the name server

class NameServer:
    """A DNS responder on 127.0.0.1:53 (UDP): the API's name is 127.0.0.1,
    no AAAA record, every other name unknown; silent while `silent`."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.silent = False
        self.queries = 0
        self.unanswered = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(1500)
            except OSError:
                return
            self.queries += 1
            if self.silent:
                self.unanswered += 1
                continue
            try:
                reply = self.answer(data)
            except (IndexError, struct.error):
                continue
            try:
                self.sock.sendto(reply, peer)
            except OSError:
                pass

    @staticmethod
    def answer(q):
        qid, _flags, qd = struct.unpack("!HHH", q[:6])
        pos, labels = 12, []
        while q[pos]:
            labels.append(q[pos + 1:pos + 1 + q[pos]].decode("ascii", "replace").lower())
            pos += 1 + q[pos]
        qtype, _ = struct.unpack("!HH", q[pos + 1:pos + 5])
        question = q[12:pos + 5]
        name = ".".join(labels)
        if name != API_NAME:
            return struct.pack("!HHHHHH", qid, 0x8183, 1, 0, 0, 0) + question  # NXDOMAIN
        if qtype != 1:
            return struct.pack("!HHHHHH", qid, 0x8180, 1, 0, 0, 0) + question  # no such record
        rr = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
        return struct.pack("!HHHHHH", qid, 0x8180, 1, 1, 0, 0) + question + rr

    def close(self):
        self.sock.close()


def enter_namespace(name):
    """A network namespace with its loopback up, this process in it (before
    any thread or socket exists), and its resolv.conf. None, or why not."""
    steps = (["ip", "netns", "add", name], ["ip", "-n", name, "link", "set", "lo", "up"])
    for cmd in steps:
        out = subprocess.run(cmd, capture_output=True, text=True)
        if out.returncode != 0:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
            return "`%s` failed: %s" % (" ".join(cmd), (out.stderr or out.stdout).strip())
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open("/var/run/netns/" + name, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
            return "setns: %s" % os.strerror(err)
    finally:
        os.close(fd)
    etc = os.path.join("/etc/netns", name)
    os.makedirs(etc, exist_ok=True)
    with open(os.path.join(etc, "resolv.conf"), "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:2 attempts:1\n")
    return None


def leave_namespace(name):
    subprocess.run(["ip", "netns", "del", name], capture_output=True)
    shutil.rmtree(os.path.join("/etc/netns", name), True)


# ---------------------------------------------------------- the daemon

class Proc:
    """One daemon process: its log, its start, how it ended."""

    def __init__(self, n, cmd, env, log_path):
        self.n = n
        self.log_path = log_path
        with open(log_path, "wb") as log:
            self.popen = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                          stderr=subprocess.STDOUT, env=env)
        self.pid = self.popen.pid
        self.started = time.monotonic()
        self.watching = False
        self._scan_pos = 0
        self.ended = None
        self.rc = None
        self.write_bytes = 0
        self.stopped_by = None

    def alive(self):
        return self.rc is None

    def reap(self, block=False):
        if self.rc is not None:
            return True
        pid, status, ru = os.wait4(self.pid, 0 if block else os.WNOHANG)
        if pid == 0:
            return False
        self.rc = os.waitstatus_to_exitcode(status)
        self.popen.returncode = self.rc
        self.write_bytes = ru.ru_oublock * 512
        self.ended = time.monotonic()
        return True

    def check_watching(self):
        if not self.watching:
            with open(self.log_path, "rb") as f:
                f.seek(self._scan_pos)
                chunk = f.read(1 << 20)
            if b'msg="File watcher started"' in chunk:
                self.watching = True
            else:
                self._scan_pos += max(0, len(chunk) - 200)
        return self.watching

    def log_size(self):
        return os.path.getsize(self.log_path)


def task_waits(pid):
    """Where each of the process's threads waits (wchan), counted."""
    c = Counter()
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/wchan" % (pid, tid)) as f:
                c[f.read().strip() or "running"] += 1
        except OSError:
            pass
    return ", ".join("%s x%d" % kv if kv[1] > 1 else kv[0] for kv in sorted(c.items()))


STOP_LAG = 1.0  # seconds; below the shortest pause before a restart (2 s)


def status_of(pid):
    out = proc_status(pid)
    fds = sockets = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except FileNotFoundError:
            continue
        fds += 1
        sockets += target.startswith("socket:")
    return (int(out["VmRSS"].split()[0]), (fds, sockets), int(out["Threads"]))


def read_prom(path):
    out = {}
    try:
        with open(path) as f:
            for line in f:
                if line.startswith("korvane_"):
                    name, _, value = line.rpartition(" ")
                    out[name] = float(value)
    except FileNotFoundError:
        pass
    return out


# ------------------------------------------------------------ the plan

def rate_profile(rng, seconds, total):
    """Files to write in each second of the stream: spells of bursts,
    trickles, pauses and ordinary flow, scaled to `total`."""
    weights = []
    while len(weights) < seconds:
        kind = rng.choices(("normal", "burst", "trickle", "pause"), (5, 2, 2, 1))[0]
        if kind == "normal":
            n, level = rng.randint(10, 60), rng.uniform(0.6, 1.4)
        elif kind == "burst":
            n, level = rng.randint(2, 15), 4.0
        elif kind == "trickle":
            n, level = rng.randint(10, 40), 0.1
        else:
            n, level = rng.randint(3, 10), 0.0
        weights += [level] * n
    weights = weights[:seconds]
    scale = total / (sum(weights) or 1.0)
    cum, acc = [0.0], 0.0
    for w in weights:
        acc += w * scale
        cum.append(acc)
    return cum  # cum[s]: files due by second s


def plan(args, rng, outage_kinds, clock_ok):
    """Events at moments of the stream (seconds): (t, order, kind, arg)."""
    d = args.minutes * 60.0
    q = args.quiets
    span = d / (q + 1)
    events = [(span * (k + 1), 0, "quiet", None) for k in range(q)]
    windows = [("outage", kind, rng.uniform(args.outage_min, args.outage_max))
               for kind in outage_kinds for _ in range(args.outages)]
    rng.shuffle(windows)
    by_span = [[] for _ in range(q + 1)]
    for i, w in enumerate(windows):
        by_span[i % (q + 1)].append(w)
    if clock_ok:
        # Back in one span, forward in another (one after the other if
        # there is only one).
        spans = rng.sample(range(q + 1), 2) if q else [0, 0]
        for k, step in zip(spans, (-args.clock_step, args.clock_step)):
            by_span[k].append(("clock", step, args.clock_window))
    for k, items in enumerate(by_span):
        lo, hi = span * k + 3.0, span * (k + 1) - 5.0
        outs = [w for w in items if w[0] == "outage"]
        free = (hi - lo) - sum(w[2] for w in outs)
        if free < 0:
            sys.exit("year_soak: the outages do not fit between the quiet phases; "
                     "fewer or shorter outages, or a longer run")
        cuts = sorted(rng.uniform(0, free) for _ in outs)
        t, used = lo, 0.0
        for w, cut in zip(outs, cuts):
            t = lo + cut + used
            events.append((t, 1, "outage", w[1]))
            events.append((t + w[2], 1, "outage_end", w[1]))
            used += w[2]
        clocks = [w for w in items if w[0] == "clock"]
        room = (hi - lo) / max(1, len(clocks))
        for i, w in enumerate(clocks):
            start = lo + room * i + rng.uniform(0, max(0.0, room - w[2]))
            events.append((start, 2, "clock", w[1]))
            events.append((start + w[2], 2, "clock", 0))
    for kind, n in (("kill", args.kills), ("term", args.terms)):
        for _ in range(n):
            events.append((rng.uniform(5.0, d - 5.0), 3, kind, None))
    events.append((rng.uniform(0.2 * d, 0.8 * d), 4, "dirgone", None))
    events.append((rng.uniform(0.2 * d, 0.8 * d), 4, "overflow", None))
    events.sort()
    return events


# ----------------------------------------------------------- the bench

class Year:
    def __init__(self, args, root, run, netns, clock_ok):
        self.args, self.root, self.run, self.netns, self.clock_ok = args, root, run, netns, clock_ok
        self.rng = random.Random(args.seed)
        self.jdir = os.path.join(run, "json")
        self.pdir = os.path.join(run, "pdf")
        self.qdir = os.path.join(run, "quarantine")
        self.metrics_dir = os.path.join(run, "metrics")
        self.faketime_file = os.path.join(run, "faketime")
        for p in (self.jdir, self.pdir, self.metrics_dir):
            os.makedirs(p, exist_ok=True)
        self.set_clock(0)
        self.clock_steps = []
        self.ledger = os.path.join(root.lib, "ledger.db")
        self.procs = []
        self.proc = None
        self.stops = []  # (monotonic time, kind, requests in flight)
        self.clean_exits = 0
        self.unclean_terms = []
        self.samples = []  # (label, process number, rss KiB, fds, threads)
        self.notes = []
        self.overflow_records = 0
        self.clock_jumps = []  # (process number, seconds) between two records in a row
        cap = args.files + 200000
        self.flags = bytearray(cap)
        self.recv = array.array("H", bytes(2 * cap))
        self.first = array.array("d", bytes(8 * cap))
        self.again = {}  # file number -> later arrival times
        self.written = 0
        self.cleaner = []  # (due, number), a heap by due time
        self.cleaned = 0
        self.frozen = 0.0  # seconds the stream stood still (quiet phases, overflow)
        self.pending_restart = None
        self.with_dir = 0
        self.self_exits = 0

    # --- files

    def path_of(self, n):
        if self.flags[n] & PDF:
            return os.path.join(self.pdir, "S-%07d_year.pdf" % n)
        return os.path.join(self.jdir, "y%07d.json" % n)

    def write_file(self, pdf=None):
        n = self.written
        rng = self.rng
        if pdf is None:
            pdf = rng.random() < self.args.pdf_share
        self.flags[n] = (PDF if pdf else 0) | (KEEP if rng.random() < self.args.keep_share else 0)
        key = "ysoak-%07d" % n
        if pdf:
            data = (b"%PDF-1.4\n% " + key.encode() + b" " + os.urandom(6).hex().encode()
                    + b"\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n")
        else:
            data = json.dumps({"casenumber": "Y %07d" % n, "caseheadword": "B 2 Year",
                               "casetime": "2024-01-15T08:30:00+01:00",
                               "casecategory": "B 2", "caselocation": "Teststraße %d" % (n % 97),
                               "caseinfo": "%s %s" % (key, os.urandom(6).hex())}).encode()
        path = self.path_of(n)
        try:
            with open(path, "wb") as f:
                f.write(data)
        except FileNotFoundError:  # the directory is being made again
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        self.written += 1

    # --- the daemon

    def set_clock(self, offset):
        tmp = self.faketime_file + ".new"
        with open(tmp, "w") as f:
            f.write("%+d\n" % offset)
        os.replace(tmp, self.faketime_file)

    def start(self):
        env = dict(os.environ)
        env["KORVANE_TEXTFILE_DIR"] = self.metrics_dir
        pre = []
        if self.clock_ok:
            pre = ["env", "LD_PRELOAD=%s %s" % (self.clock_ok, FAKETIME_LIB),
                   "FAKETIME_TIMESTAMP_FILE=" + self.faketime_file,
                   "FAKETIME_CACHE_DURATION=1", "FAKETIME_DONT_FAKE_MONOTONIC=1",
                   "NO_FAKE_STAT=1"]
        cmd = pre + [self.root.binary, "daemon"]
        if self.netns:
            cmd = ["ip", "netns", "exec", self.netns] + cmd
        n = len(self.procs)
        self.proc = Proc(n, cmd, env, os.path.join(self.run, "daemon-%02d.log" % n))
        self.procs.append(self.proc)
        self.pending_restart = None

    def wait_watching(self, limit=60.0):
        deadline = time.monotonic() + limit
        while not self.proc.check_watching():
            if self.proc.reap() or time.monotonic() > deadline:
                sys.exit("year_soak: daemon %d did not start (status %s); see %s"
                         % (self.proc.n, self.proc.rc, self.proc.log_path))
            self.pump(0.05)

    def stop(self, sig, kind):
        p = self.proc
        inflight = self.api.in_flight()
        self.stops.append((time.monotonic(), kind, inflight))
        p.stopped_by = kind
        os.kill(p.pid, sig)
        deadline = time.monotonic() + 60
        while not p.reap():
            if time.monotonic() > deadline:
                os.kill(p.pid, signal.SIGKILL)
                p.reap(block=True)
                break
            self.pump(0.02, stream=kind != "final")
        if sig == signal.SIGTERM:
            with open(p.log_path, "rb") as f:
                f.seek(max(0, p.log_size() - 4096))
                tail = f.read()
            if p.rc == 0 and b'msg="All uploads finished. Exiting."' in tail:
                self.clean_exits += 1
            else:
                self.unclean_terms.append((p.n, p.rc))
        return inflight

    # --- the loop

    def drain(self):
        """Takes the API's receipts; schedules the cleaner; deletes what is due."""
        now = time.monotonic()
        rec = self.api.receipts
        while rec:
            t, n = rec.popleft()
            if n >= self.written:
                self.api.unknown += 1
                continue
            c = self.recv[n]
            if c == 0:
                self.first[n] = t
                if not self.flags[n] & (KEEP | WITH_DIR):
                    heapq.heappush(self.cleaner, (t + self.rng.uniform(0.5, 5.0), n))
            else:
                self.again.setdefault(n, []).append(t)
            self.recv[n] = min(c + 1, 65535)
        while self.cleaner and self.cleaner[0][0] <= now:
            n = heapq.heappop(self.cleaner)[1]
            if not self.flags[n] & (CLEANED | WITH_DIR):
                try:
                    os.unlink(self.path_of(n))
                except FileNotFoundError:
                    pass
                self.flags[n] |= CLEANED
                self.cleaned += 1

    def stream_time(self):
        return time.monotonic() - self.t0 - self.frozen

    def pump(self, seconds, stream=False):
        """Drains receipts, cleans and notices a daemon that exited, for
        `seconds`; with stream, keeps writing files as they are due."""
        end = time.monotonic() + seconds
        while True:
            self.drain()
            if stream:
                self.write_due()
            if self.proc is not None and self.proc.alive() and self.proc.stopped_by is None:
                if self.proc.reap():
                    self.note("daemon %d exited by itself (status %s)"
                              % (self.proc.n, self.proc.rc))
                    self.proc.stopped_by = "exit"
                    self.self_exits += 1
                    self.pending_restart = time.monotonic() + 2.0
            if time.monotonic() >= end:
                return
            time.sleep(0.01)

    def write_due(self):
        s = self.stream_time()
        cum = self.cum
        i = int(s)
        if i >= len(cum) - 1:
            due = self.stream_total
        else:
            due = cum[i] + (cum[i + 1] - cum[i]) * (s - i)
        due = int(due) + self.extra
        while self.written < min(due, self.extra + self.stream_total):
            self.write_file()

    def outstanding(self):
        """Files written, not deleted with their directory, never received."""
        return sum(1 for n in range(self.written)
                   if self.recv[n] == 0 and not self.flags[n] & WITH_DIR)

    def note(self, text):
        self.notes.append(text)
        print("year_soak: %7.1fs  %s" % (time.monotonic() - self.t0, text), flush=True)

    # --- the phases

    def quiet(self, label):
        t = time.monotonic()
        if self.proc is None or not self.proc.alive():
            self.start()
        self.wait_watching()
        deadline = time.monotonic() + self.args.settle
        left = self.outstanding()
        while left:
            if time.monotonic() > deadline:
                self.note("%s: %d files still undelivered after %.0f s; sampled anyway"
                          % (label, left, self.args.settle))
                break
            self.pump(1.0)
            left = self.outstanding()
        delivered_at = time.monotonic()
        self.pump(self.args.quiet)
        rss, fds, threads = status_of(self.proc.pid)
        waits = task_waits(self.proc.pid)
        self.samples.append((label, self.proc.n, rss, fds, threads))
        self.frozen += time.monotonic() - t
        self.note("%s: all delivered %.1f s after the stream stopped; VmRSS %d KiB, "
                  "%d fds (%d sockets), %d threads (waiting in %s; daemon %d)"
                  % (label, delivered_at - t, rss, fds[0], fds[1], threads, waits, self.proc.n))

    def overflow(self):
        t = time.monotonic()
        with open("/proc/sys/fs/inotify/max_queued_events") as f:
            limit = int(f.read())
        p = self.proc
        os.kill(p.pid, signal.SIGSTOP)
        extra = limit + 500
        for _ in range(extra):
            self.write_file(pdf=False)
        self.extra += extra
        os.kill(p.pid, signal.SIGCONT)
        self.frozen += time.monotonic() - t
        self.overflow_proc = p
        self.note("overflow: daemon %d stopped, %d files written, continued" % (p.n, extra))

    def dirgone(self):
        d = self.jdir
        present = 0
        for name in os.listdir(d):
            m = re.match(r"y(\d{7})\.json$", name)
            if m:
                n = int(m.group(1))
                if not self.flags[n] & CLEANED:
                    self.flags[n] |= WITH_DIR
                    present += 1
        waiting = sum(1 for n in range(self.written)
                      if self.flags[n] & WITH_DIR and self.recv[n] == 0)
        shutil.rmtree(d)
        self.with_dir = present
        self.note("dirgone: %s deleted with %d files, %d of them not yet received"
                  % (d, present, waiting))

    def run_stream(self):
        args = self.args
        self.api = self.api_server
        d = args.minutes * 60.0
        self.extra = 0
        self.stream_total = args.files
        self.cum = rate_profile(self.rng, int(d), args.files)
        events = plan(args, self.rng, self.outage_kinds, self.clock_ok)
        self.t0 = time.monotonic()
        self.start()
        self.wait_watching()
        last_report = time.monotonic()
        while True:
            self.pump(0.0, stream=True)
            s = self.stream_time()
            now = time.monotonic()
            if self.pending_restart is not None and now >= self.pending_restart:
                self.start()
            while events and events[0][0] <= s:
                t, _, kind, arg = events[0]
                up = self.proc.alive() and self.proc.stopped_by is None
                if kind in ("kill", "term", "overflow", "dirgone") and not (
                        up and self.proc.check_watching()):
                    # Down or starting: a moment later.
                    events.pop(0)
                    bisect.insort(events, (t + 3.0, 3, kind, arg))
                    continue
                events.pop(0)
                self.event(kind, arg)
            if now - last_report >= 60:
                last_report = now
                self.note("stream %.0f s: written %d, received %d, in flight %d, daemon %d"
                          % (s, self.written, self.api.answered_200, self.api.in_flight(),
                             self.proc.n))
            if s >= d and not events and self.written >= self.stream_total + self.extra:
                break
            time.sleep(0.005)

    def event(self, kind, arg):
        if kind == "quiet":
            self.quiet("quiet %d" % (len(self.samples) + 1))
        elif kind == "outage":
            if arg == "dns":
                self.dns.silent = True
            else:
                self.api.set_mode(arg)
            self.note("outage %s begins" % arg)
        elif kind == "outage_end":
            if arg == "dns":
                self.dns.silent = False
            else:
                self.api.set_mode("up")
            self.note("outage %s ends" % arg)
        elif kind == "clock":
            self.set_clock(arg)
            self.clock_steps.append(arg)
            self.note("clock offset %+d s" % arg)
        elif kind in ("kill", "term"):
            n = self.proc.n
            inflight = self.stop(signal.SIGKILL if kind == "kill" else signal.SIGTERM, kind)
            self.pending_restart = time.monotonic() + self.rng.uniform(2.0, 5.0)
            self.note("%s daemon %d (%d requests in flight)"
                      % ("SIGKILL" if kind == "kill" else "SIGTERM", n, inflight))
        elif kind == "overflow":
            self.overflow()
        elif kind == "dirgone":
            self.dirgone()


def report(y, args, lines):
    """The table; returns whether every bound held."""
    ok = True
    rows = []

    def row(what, value, bound="", good=True):
        nonlocal ok
        ok = ok and good
        rows.append((what, str(value), bound, "" if good else "FAIL"))

    written = y.written
    pdfs = sum(1 for n in range(written) if y.flags[n] & PDF)
    received = sum(1 for n in range(written) if y.recv[n])
    lost = [n for n in range(written) if y.recv[n] == 0 and not y.flags[n] & WITH_DIR]
    with_dir_got = sum(1 for n in range(written) if y.flags[n] & WITH_DIR and y.recv[n])
    stops = [s[0] for s in y.stops]
    twice = explained = unexplained_n = 0
    unexplained = []
    for n, later in y.again.items():
        twice += 1
        times = [y.first[n]] + later
        for a, b in zip(times, times[1:]):
            # The server stamps a request once it has answered: one a
            # stopped daemon sent may be stamped just after the stop. No
            # daemon runs within STOP_LAG of a stop (the next starts 2 s
            # later at the earliest), so such an arrival is the stopped one's.
            i = bisect.bisect_left(stops, a - STOP_LAG)
            if i < len(stops) and stops[i] <= b:
                explained += 1
            else:
                unexplained_n += 1
                unexplained.append(n)
    n_stops = sum(1 for s in y.stops if s[1] in ("kill", "term"))
    inflight = sum(s[2] for s in y.stops if s[1] in ("kill", "term"))
    bound = args.slots * n_stops
    row("files written (%d PDF)" % pdfs, written)
    row("deleted by the test with their directory (received anyway)",
        "%d (%d)" % (y.with_dir, with_dir_got))
    row("received (answered 200), distinct files", received)
    row("lost", len(lost), "0", not lost)
    row("sent more than once (extra arrivals after a stop)", "%d (%d)" % (twice, explained),
        "<= %d (%d slots x %d stops)" % (bound, args.slots, n_stops), explained <= bound)
    row("  requests in flight at the stops", inflight)
    row("  extra arrivals with no stop between", unexplained_n, "0", unexplained_n == 0)
    row("daemon processes that exited by themselves", y.self_exits, "0", y.self_exits == 0)
    row("SIGKILLs / SIGTERMs", "%d / %d" % (sum(1 for s in y.stops if s[1] == "kill"),
                                            sum(1 for s in y.stops if s[1] == "term")))
    row("SIGTERMs ending in a clean exit", "%d of %d" % (y.clean_exits,
                                                          y.clean_exits + len(y.unclean_terms)),
        "all", not y.unclean_terms)
    row("overflow records (\"inotify event queue overflowed\")", y.overflow_records,
        ">= 1", y.overflow_records >= 1)
    if y.clock_ok:
        row("clock steps made / seen as jumps between two records of a log, s",
            "%s / %s" % (" ".join("%+d" % c for c in y.clock_steps) or "none",
                         " ".join("%+d (daemon %d)" % (j, n) for n, j in y.clock_jumps)
                         or "none"))
    if y.samples:
        rss0 = y.samples[0][2]
        diff = max(abs(s[2] - rss0) for s in y.samples)
        row("VmRSS after each quiet phase, KiB", " ".join(str(s[2]) for s in y.samples))
        row("  max difference from the first, KiB", diff, "<= %d" % args.max_rss_diff_kib,
            diff <= args.max_rss_diff_kib)
        # The API connections an idle daemon keeps depend on what it went
        # through; every other descriptor is its own and must stay put.
        row("open fds after each quiet phase (sockets)",
            " ".join("%d (%d)" % s[3] for s in y.samples))
        for label, vals in (("  fds other than sockets", [s[3][0] - s[3][1] for s in y.samples]),
                            ("threads after each quiet phase", [s[4] for s in y.samples])):
            spread = max(vals) - min(vals)
            row(label, " ".join(map(str, vals)),
                "spread <= %d" % args.max_count_diff, spread <= args.max_count_diff)
        socks = max(s[3][1] for s in y.samples)
        row("  sockets at most", socks, "<= %d (API connections, libcurl's wake-up pair)" % args.max_sockets,
            socks <= args.max_sockets)
        row("  daemon process at each sample", " ".join(str(s[1]) for s in y.samples))
    row("ledger rows after the last SIGTERM / files present", "%d / %d"
        % (y.ledger_rows, y.files_present), "equal", y.ledger_rows == y.files_present)
    wb = sum(p.write_bytes for p in y.procs)
    logs = sum(p.log_size() for p in y.procs)
    if received:
        row("storage written per delivered incident (log subtracted)",
            "%.1f KiB" % ((wb - logs) / received / 1024))
    row("  write_bytes of all %d daemon processes / their logs" % len(y.procs),
        "%.1f / %.1f MiB" % (wb / 2**20, logs / 2**20))
    row("  write_bytes by process, MiB",
        " ".join("%.0f" % ((p.write_bytes - p.log_size()) / 2**20) for p in y.procs))
    if y.dns is not None:
        row("name server queries / left unanswered in its outages",
            "%d / %d" % (y.dns.queries, y.dns.unanswered))
    m = y.metrics
    got = m.get('korvane_deliveries_total{outcome="uploaded"}')
    row("last process: uploaded counter / 200 replies since its start",
        "%s / %d" % ("none" if got is None else "%d" % got, y.last_answered),
        "equal", got is not None and int(got) == y.last_answered)
    gauges_ok = True
    parts = []
    for state in sorted(set(y.rows_by_state) | {"waiting", "parked", "delivered"}):
        g = m.get('korvane_ledger_files{state="%s"}' % state)
        r = y.rows_by_state.get(state, 0)
        parts.append("%s %s/%d" % (state, "-" if g is None else "%d" % g, r))
        gauges_ok = gauges_ok and g is not None and int(g) == r
    row("ledger gauges / rows by state", ", ".join(parts), "equal", gauges_ok)

    w1 = max(len(r[0]) for r in rows)
    w2 = max(len(r[1]) for r in rows)
    out = ["| what | figure | bound | |", "|---|---|---|---|"]
    out += ["| %s | %s | %s | %s |" % r for r in rows]
    print()
    for r in rows:
        print("  %-*s  %-*s  %s %s" % (w1, r[0], w2, r[1], r[2], r[3]))
    if lost:
        print("  lost:", " ".join(os.path.basename(y.path_of(n)) for n in lost[:20]))
    if unexplained:
        print("  sent again with no stop between:",
              " ".join(os.path.basename(y.path_of(n)) for n in unexplained[:20]))
    print()
    print("year_soak: %s" % ("PASS" if ok else "FAIL"))
    with open(os.path.join(y.run, "summary.md"), "w") as f:
        f.write("# year_soak %s\n\n" % " ".join(sys.argv[1:]))
        f.write("\n".join(lines) + "\n\n")
        f.write("\n".join(out) + "\n")
        if lost:
            f.write("\nlost: %s\n" % " ".join(os.path.basename(y.path_of(n)) for n in lost))
        f.write("\n%s\n" % ("PASS" if ok else "FAIL"))
    return ok


def log_time(line):
    m = LOG_TIME.match(line)
    if not m:
        return None
    try:
        return datetime.datetime.fromisoformat(m.group(1).decode()).timestamp()
    except ValueError:
        return None


def problems(y):
    """WARN and ERROR records of all processes, by message; the queue
    overflows under ("overflow", ""). Notes the jumps of more than ten
    minutes between one record's time and the next's in y.clock_jumps."""
    c = Counter()
    for p in y.procs:
        prev_minute, prev_line = None, None
        with open(p.log_path, "rb") as f:
            for line in f:
                minute = line[5:21]  # time=YYYY-MM-DDTHH:MM
                if minute != prev_minute:
                    if prev_minute is not None:
                        a, b = log_time(prev_line), log_time(line)
                        if a is not None and b is not None and abs(b - a) > 600:
                            y.clock_jumps.append((p.n, round(b - a)))
                    prev_minute = minute
                prev_line = line
                if b"level=WARN" in line or b"level=ERROR" in line:
                    if b"inotify event queue overflowed" in line:
                        c[("overflow", "")] += 1
                    m = LOG_LEVEL_MSG.search(line)
                    if m:
                        c[(m.group(1).decode(), m.group(2).decode("utf-8", "replace"))] += 1
    return c


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n", 2)[2])
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--files", type=int, default=1000000)
    ap.add_argument("--minutes", type=float, default=60.0, help="stream time (60)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--pdf-share", type=float, default=0.03)
    ap.add_argument("--keep-share", type=float, default=0.01,
                    help="share of files the cleaner leaves in place (0.01)")
    ap.add_argument("--outages", type=int, default=2, help="outages of each kind (2)")
    ap.add_argument("--outage-min", type=float, default=20.0)
    ap.add_argument("--outage-max", type=float, default=180.0)
    ap.add_argument("--kills", type=int, default=20)
    ap.add_argument("--terms", type=int, default=20)
    ap.add_argument("--quiets", type=int, default=6)
    ap.add_argument("--quiet", type=float, default=30.0,
                    help="seconds of quiet after the last delivery (30)")
    ap.add_argument("--settle", type=float, default=900.0,
                    help="seconds a quiet phase waits for every file (900)")
    ap.add_argument("--clock-step", type=int, default=3600)
    ap.add_argument("--clock-window", type=float, default=120.0)
    ap.add_argument("--slots", type=int, default=12, help="the daemon's request slots (12)")
    ap.add_argument("--max-rss-diff-kib", type=int, default=2048)
    ap.add_argument("--max-count-diff", type=int, default=0)
    ap.add_argument("--max-sockets", type=int, default=10,
                    help="sockets an idle daemon may keep: its 8 API connections and "
                    "libcurl's wake-up pair (10)")
    ap.add_argument("--workdir", help="the run's directory (default: a new one in /var/tmp)")
    args = ap.parse_args()

    root = TestRoot(args.build, "korvane-year-root-")
    if not os.access(root.binary, os.X_OK):
        sys.exit("year_soak: %s not found; build the korvane_testpaths target" % root.binary)
    lines = []

    def say(text):
        lines.append(text)
        print("year_soak: " + text, flush=True)

    ns = "korvane-year-%d" % os.getpid()
    why = enter_namespace(ns) if os.geteuid() == 0 else "not root"
    netns = None if why else ns
    kinds = [k for k in OUTAGE_KINDS if netns or k != "dns"]
    if why:
        say("no network namespace (%s): the silent name server outage is skipped" % why)
    run = args.workdir or tempfile.mkdtemp(prefix="korvane-year-", dir="/var/tmp")
    os.makedirs(run, exist_ok=True)
    clock_ok = None  # the shim's path once the clock can be stepped
    if not os.path.exists(FAKETIME_LIB):
        say("%s not found (apt-get install faketime): the clock steps are skipped"
            % FAKETIME_LIB)
    else:
        shim = os.path.join(run, "timerfd_shim.so")
        out = subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, "-x", "c", "-",
                              "-ldl"], input=TIMERFD_SHIM, capture_output=True, text=True)
        if out.returncode == 0:
            clock_ok = shim
        else:
            say("the timerfd shim did not compile (%s): the clock steps are skipped"
                % out.stderr.strip()[:200])
    ok = False
    dns = api = y = None
    try:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        api = YearAPI(port).start()
        dns = NameServer() if netns else None
        with root:
            y = Year(args, root, run, netns, clock_ok)
            y.api_server, y.dns, y.outage_kinds = api, dns, kinds
            host = API_NAME if netns else "127.0.0.1"
            with open(root.config, "w") as f:
                json.dump({"api_key": "year-key", "api_url": "http://%s:%d" % (host, port),
                           "json_dir": y.jdir, "pdf_dir": y.pdir, "quarantine_dir": y.qdir}, f)
            os.chmod(root.config, 0o600)
            say("%d files over %.0f min of stream, seed %d; outages %s x %d (%g-%g s); "
                "%d SIGKILLs, %d SIGTERMs; %d quiet phases; run directory %s"
                % (args.files, args.minutes, args.seed, "/".join(kinds), args.outages,
                   args.outage_min, args.outage_max, args.kills, args.terms, args.quiets, run))
            started = time.monotonic()
            y.run_stream()
            y.quiet("final")
            time.sleep(16.0)  # the metrics file's 15 s hold
            y.drain()
            last = y.proc
            y.last_answered = sum(1 for n in range(y.written) if y.recv[n] and
                                  y.first[n] >= last.started) + sum(
                1 for ts in y.again.values() for t in ts if t >= last.started)
            y.metrics = read_prom(os.path.join(y.metrics_dir, "korvane.prom"))
            db = sqlite3.connect("file:%s?mode=ro" % y.ledger, uri=True, timeout=10)
            y.rows_by_state = dict(db.execute("SELECT state, count(*) FROM files GROUP BY state"))
            db.close()
            y.stop(signal.SIGTERM, "final")
            db = sqlite3.connect("file:%s?mode=ro" % y.ledger, uri=True, timeout=10)
            y.ledger_rows = db.execute("SELECT count(*) FROM files").fetchone()[0]
            y.ledger_paths = {p for (p,) in db.execute("SELECT path FROM files")}
            db.close()
            present = set()
            for dirpath in (y.jdir, y.pdir):
                for name in os.listdir(dirpath):
                    present.add(os.path.join(dirpath, name))
            y.files_present = len(present)
            say("stream and quiet phases took %.0f s; %d daemon processes"
                % (time.monotonic() - started, len(y.procs)))
            extra_rows = sorted(y.ledger_paths - present)[:5]
            missing_rows = sorted(present - y.ledger_paths)[:5]
            if extra_rows or missing_rows:
                say("rows without a file: %s; files without a row: %s"
                    % (extra_rows, missing_rows))
            probs = problems(y)
            y.overflow_records = probs.pop(("overflow", ""), 0)
            for (level, msg), n in probs.most_common(12):
                say("%s %s: %d" % (level, msg, n))
            ok = report(y, args, lines)
    finally:
        for p in (y.procs if y else []):
            if p.alive():
                os.kill(p.pid, signal.SIGKILL)
                p.reap(block=True)
        if api:
            api.stop()
        if dns:
            dns.close()
        if netns:
            leave_namespace(netns)
    if ok:
        for d in ("json", "pdf", "quarantine"):
            shutil.rmtree(os.path.join(run, d), True)
    print("year_soak: the run's logs and summary.md are in %s" % run)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
