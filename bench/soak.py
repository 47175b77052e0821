#!/usr/bin/env python3
"""Soak run of the watch daemon: a steady stream of incident files for a long
time, watching the daemon's memory, descriptors and threads, and accounting
for every file at the end.

    python3 bench/soak.py [BUILD_DIR] [--rate 20] [--minutes 10] [--sample 5]

Runs BUILD_DIR/test-paths/korvane (default build/) as `korvane daemon`
against an in-process copy of the local test API server (tests/e2e/
apiserver.py) on 127.0.0.1. Its configuration is written to
BUILD_DIR/test-root/etc/talmora-korvane.json and the previous file is put
back afterwards; its log goes to a file in the run's temporary directory.

The stream, at --rate files per second for --minutes minutes:

- every --pdf-every-th file is a PDF in the PDF directory, the rest are
  incident JSON files; every file has its own name and content;
- every --reject-every-th file is refused by the server with a 422 reply,
  which the daemon does not retry: it must copy the file to the quarantine
  directory as <stem>_YYYYMMDD-HHMMSS<ext>;
- every --rewrite-every-th file, once its outcome is logged, is deleted and
  written again with the same bytes: it must go out (and, if refused, be
  quarantined) a second time;
- a file whose outcomes are all in is deleted, so the directories and the
  daemon's content-hash table stay bounded and what remains is the daemon's
  own footprint (--keep leaves every file in place instead; the hash table
  then grows by one entry per file, by design).

Every --sample seconds it reads VmRSS and Threads from /proc/PID/status and
counts /proc/PID/fd. At the end it stops the daemon with SIGTERM and prints:

- min / median / max of each figure over the load, and the averages of the
  first and the last minute (a quarter of the run when it is shorter than
  four minutes);
- per file: the requests the server received (must equal the times the file
  was written), the quarantine copies and their content (refused files:
  one byte-identical copy per write; accepted files: none); and the daemon's
  outcome records ("Upload finished" status=uploaded, "Copied failed file to
  quarantine" status=failed_quarantined_copy) as a cross-check.

Exits 1 if a file is lost or duplicated, an unexpected WARN/ERROR record
appears, the daemon does not stop cleanly, or the last-minute average
resident memory exceeds the first-minute one by more than
max(--max-growth-kib, --max-growth-pct %); or open descriptors or threads
grow by more than --max-growth-count on average. A one-minute smoke run:

    python3 bench/soak.py build-soak --minutes 1
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from apiserver import APIServer  # noqa: E402
from bench_daemon import proc_status  # noqa: E402

JSON_PATH = "/api/incident/generic"
PDF_PATH = "/api/incident/pdf"
REJECT_STATUS = 422
QUARANTINE_NAME = re.compile(r"^(?P<stem>.*)_(?P<ts>\d{8}-\d{6})(?P<ext>\.[^.]*)$")
ATTR = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)')
PDF_ID = re.compile(rb'name="incidentId"\r\n\r\n([^\r]*)\r\n')

# Records that mean something went wrong for a file in this run; anything at
# WARN or ERROR other than the expected refusal counts as unexpected too.
EXPECTED_PROBLEMS = ('msg="Server rejected upload, no retry"',)


class SoakServer(APIServer):
    """The test API server, answering by file: refused keys get a 4xx."""

    def __init__(self, reject_keys):
        super().__init__()
        self.reject_keys = reject_keys
        self.received = {}  # key -> number of requests
        self.unknown = 0

    @staticmethod
    def key_of(req):
        if req.path == JSON_PATH:
            try:
                return json.loads(req.body).get("incidentDescription")
            except (ValueError, AttributeError):
                return None
        m = PDF_ID.search(req.body)
        return m.group(1).decode("utf-8", "replace") if m else None

    def _record_and_pick(self, req):
        key = self.key_of(req)
        with self._lock:
            if key is None:
                self.unknown += 1
            else:
                self.received[key] = self.received.get(key, 0) + 1
        # Bodies are not kept: at 20 files a second they would only add to
        # this process's memory.
        if key is not None and key in self.reject_keys:
            return {"status": REJECT_STATUS, "body": "refused by soak test"}
        return {"status": 200}


class File:
    __slots__ = ("idx", "path", "key", "data", "reject", "rewrite", "writes", "outcomes",
                 "rewrite_at", "gone")

    def __init__(self, idx, path, key, data, reject, rewrite):
        self.idx, self.path, self.key, self.data = idx, path, key, data
        self.reject, self.rewrite = reject, rewrite
        self.writes = 0
        self.outcomes = 0
        self.rewrite_at = None
        self.gone = False

    def write(self):
        with open(self.path, "wb") as f:  # one write, like the alarm system's small files
            f.write(self.data)
        self.writes += 1


def incident_bytes(key):
    return json.dumps({"casenumber": "S 1.1 %s" % key[-6:], "caseheadword": "B 2 Soak",
                       "casetime": "2024-01-15T08:30:00+01:00", "casecategory": "B 2",
                       "caselocation": "Teststraße 1", "caseinfo": key}).encode()


def pdf_bytes(key):
    return b"%PDF-1.4\n% " + key.encode() + b"\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"


def sample(pid):
    st = proc_status(pid)
    return int(st["VmRSS"].split()[0]), len(os.listdir("/proc/%d/fd" % pid)), int(st["Threads"])


class LogTail:
    """Reads the daemon's log file as it grows and collects outcome records."""

    def __init__(self, path):
        self.f = open(path, "rb")
        self.partial = b""
        self.counts = {}
        self.problems = []  # unexpected WARN/ERROR lines
        self.outcomes = []  # (file, kind) in log order, consumed by the driver
        self.last_line = ""

    def poll(self):
        chunk = self.f.read()
        if not chunk:
            return
        lines = (self.partial + chunk).split(b"\n")
        self.partial = lines.pop()
        for raw in lines:
            line = raw.decode("utf-8", "replace")
            self.last_line = line
            attrs = {k: v for k, v in ATTR.findall(line)}
            msg = attrs.get("msg", "").strip('"')
            level = attrs.get("level", "")
            self.counts[msg] = self.counts.get(msg, 0) + 1
            status = attrs.get("status", "")
            if msg == "Upload finished" and status == "uploaded":
                self.outcomes.append((unquote(attrs.get("file", "")), "uploaded"))
            elif msg == "Copied failed file to quarantine" and status == "failed_quarantined_copy":
                self.outcomes.append((unquote(attrs.get("file", "")), "quarantined"))
            if level in ("WARN", "ERROR") and not any(p in line for p in EXPECTED_PROBLEMS):
                self.problems.append(line)

    def close(self):
        self.f.close()


def unquote(v):
    if len(v) >= 2 and v[0] == '"' and v[-1] == '"':
        return json.loads(v)
    return v


def window_avg(samples, lo, hi, i):
    vals = [s[i] for s in samples if lo <= s[0] <= hi]
    return statistics.fmean(vals) if vals else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n", 2)[2])
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--rate", type=float, default=20.0, help="files per second (20)")
    ap.add_argument("--minutes", type=float, default=10.0, help="length of the stream (10)")
    ap.add_argument("--sample", type=float, default=5.0, help="seconds between samples (5)")
    ap.add_argument("--reject-every", type=int, default=3, help="every n-th file refused (3)")
    ap.add_argument("--rewrite-every", type=int, default=10,
                    help="every n-th file deleted and written again (10)")
    ap.add_argument("--pdf-every", type=int, default=5, help="every n-th file a PDF (5)")
    ap.add_argument("--keep", action="store_true", help="leave settled files in place")
    ap.add_argument("--settle", type=float, default=60.0,
                    help="seconds to wait for outstanding outcomes after the stream (60)")
    ap.add_argument("--max-growth-kib", type=int, default=1024)
    ap.add_argument("--max-growth-pct", type=float, default=5.0)
    ap.add_argument("--max-growth-count", type=float, default=4.0,
                    help="allowed growth of the fd and thread averages (4)")
    ap.add_argument("--workdir", help="keep the run's files here instead of a temporary dir")
    args = ap.parse_args()

    binary = os.path.join(args.build, "test-paths", "korvane")
    config = os.path.join(args.build, "test-root", "etc", "talmora-korvane.json")
    if not os.access(binary, os.X_OK):
        sys.exit("soak: %s not found; build the korvane_testpaths target first" % binary)

    duration = args.minutes * 60.0
    total = int(round(args.rate * duration))
    files = []
    reject_keys = set()
    for i in range(total):
        if args.pdf_every > 0 and i % args.pdf_every == args.pdf_every - 1:
            key = "S %06d" % i  # the id the daemon derives from S-000123_soak.pdf
        else:
            key = "soak-%06d" % i
        if args.reject_every > 0 and i % args.reject_every == 0:
            reject_keys.add(key)

    server = SoakServer(reject_keys).start()
    tmp = args.workdir or tempfile.mkdtemp(prefix="korvane-soak-")
    jdir, pdir, qdir = (os.path.join(tmp, d) for d in ("json", "pdf", "quarantine"))
    for d in (jdir, pdir):
        os.makedirs(d, exist_ok=True)
    log_path = os.path.join(tmp, "daemon.log")

    os.makedirs(os.path.dirname(config), exist_ok=True)
    saved = None
    if os.path.exists(config):
        with open(config, "rb") as f:
            saved = f.read()
    proc = None
    log = None
    ok = True
    try:
        old_umask = os.umask(0o077)
        with open(config, "w") as f:
            json.dump({"api_key": "soak-key", "api_url": server.url, "json_dir": jdir,
                       "pdf_dir": pdir, "quarantine_dir": qdir}, f)
        os.umask(old_umask)
        out = open(log_path, "wb")
        proc = subprocess.Popen([binary, "daemon"], stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT)
        out.close()
        log = LogTail(log_path)
        deadline = time.monotonic() + 20
        while log.counts.get("File watcher started", 0) == 0:
            if proc.poll() is not None or time.monotonic() > deadline:
                log.poll()
                sys.exit("soak: the daemon did not start:\n" + open(log_path).read())
            time.sleep(0.05)
            log.poll()

        by_path = {}
        rewrites = []  # files deleted and waiting to be written again
        samples = []  # (seconds since the stream began, rss KiB, fds, threads)
        t0 = time.monotonic()
        next_sample = t0
        written = 0
        settled = 0
        expected_outcomes = 0
        print("soak: %d files over %.1f min at %.1f/s; daemon pid %d; log %s"
              % (total, args.minutes, args.rate, proc.pid, log_path), flush=True)
        last_report = t0
        stream_end = None
        while True:
            now = time.monotonic()
            if proc.poll() is not None:
                print("soak: the daemon exited during the run (status %s)" % proc.returncode)
                ok = False
                break
            # Write the files that are due.
            while written < total and now >= t0 + written / args.rate:
                i = written
                if args.pdf_every > 0 and i % args.pdf_every == args.pdf_every - 1:
                    key = "S %06d" % i
                    path = os.path.join(pdir, "S-%06d_soak.pdf" % i)
                    data = pdf_bytes(key)
                else:
                    key = "soak-%06d" % i
                    path = os.path.join(jdir, key + ".json")
                    data = incident_bytes(key)
                rewrite = args.rewrite_every > 0 and i % args.rewrite_every == 1
                f = File(i, path, key, data, key in reject_keys, rewrite)
                files.append(f)
                by_path[path] = f
                f.write()
                expected_outcomes += 1
                written += 1
            if written == total and stream_end is None:
                stream_end = now
            # Act on the outcomes the daemon logged.
            log.poll()
            for path, _kind in log.outcomes:
                f = by_path.get(path)
                if f is None:
                    continue
                f.outcomes += 1
                settled += 1
                if f.outcomes < f.writes:
                    continue
                if f.rewrite and f.writes == 1:
                    os.remove(f.path)
                    f.rewrite_at = now + 0.5  # written again with the same bytes
                    rewrites.append(f)
                elif not args.keep:
                    os.remove(f.path)
                    f.gone = True
            log.outcomes.clear()
            while rewrites and now >= rewrites[0].rewrite_at:
                f = rewrites.pop(0)
                f.rewrite_at = None
                f.write()
                expected_outcomes += 1
            # Sample the daemon.
            if now >= next_sample:
                try:
                    samples.append((now - t0,) + sample(proc.pid))
                except (FileNotFoundError, ProcessLookupError):
                    pass
                next_sample += args.sample
            if now - last_report >= 60:
                last_report = now
                s = samples[-1] if samples else (0, 0, 0, 0)
                print("soak: %5.0fs written %d, outcomes %d/%d, rss %d KiB, fds %d, threads %d"
                      % (now - t0, written, settled, expected_outcomes, s[1], s[2], s[3]),
                      flush=True)
            if stream_end is not None and settled >= expected_outcomes and not rewrites:
                break
            if stream_end is not None and now - stream_end > args.settle:
                print("soak: gave up waiting for %d outcomes" % (expected_outcomes - settled))
                break
            time.sleep(0.01)
        load_end = stream_end if stream_end is not None else time.monotonic()

        # Stop the daemon the way systemd does.
        clean_exit = False
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                rc = proc.wait(60)
            except subprocess.TimeoutExpired:
                proc.kill()
                rc = proc.wait()
            time.sleep(0.1)
            log.poll()
            clean_exit = rc == 0 and 'msg="All uploads finished. Exiting."' in log.last_line
            if not clean_exit:
                print("soak: the daemon did not stop cleanly (status %d)" % rc)
        ok = ok and clean_exit

        ok = report(args, files, server, qdir, log, samples, load_end - t0) and ok
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        if log is not None:
            log.close()
        server.stop()
        if saved is None:
            if os.path.exists(config):
                os.remove(config)
        else:
            with open(config, "wb") as f:
                f.write(saved)
    if ok and not args.workdir:
        shutil.rmtree(tmp, ignore_errors=True)
    else:
        print("soak: files of the run left in %s" % tmp)
    sys.exit(0 if ok else 1)


def report(args, files, server, qdir, log, samples, load_secs):
    ok = True
    # Quarantine copies, by the source's base name.
    copies = {}
    bad_names = []
    quarantined = 0
    for name in sorted(os.listdir(qdir)) if os.path.isdir(qdir) else []:
        quarantined += 1
        m = QUARANTINE_NAME.match(name)
        if not m:
            bad_names.append(name)
            continue
        with open(os.path.join(qdir, name), "rb") as f:
            copies.setdefault(m.group("stem") + m.group("ext"), []).append(f.read())

    lost, duplicated, wrong_copy = [], [], []
    writes = accepted_writes = refused_writes = rewritten = 0
    for f in files:
        writes += f.writes
        rewritten += f.writes > 1
        got = server.received.get(f.key, 0)
        mine = copies.pop(os.path.basename(f.path), [])
        if f.reject:
            refused_writes += f.writes
        else:
            accepted_writes += f.writes
        want_copies = f.writes if f.reject else 0
        if got < f.writes or len(mine) < want_copies:
            lost.append(f)
        elif got > f.writes or len(mine) > want_copies:
            duplicated.append(f)
        if any(c != f.data for c in mine):
            wrong_copy.append(f)
    stray_copies = sorted(copies)

    w = 52
    print()
    print("== Files (%.0f s of stream, %d files)" % (load_secs, len(files)))
    rows = [
        ("files written (distinct names)", len(files)),
        ("  of which PDF", sum(1 for f in files if f.path.endswith(".pdf"))),
        ("  deleted and written again", rewritten),
        ("writes in all", writes),
        ("writes the server accepts", accepted_writes),
        ("writes the server refuses (%d)" % REJECT_STATUS, refused_writes),
        ("requests received, accepted files", sum(server.received.get(f.key, 0)
                                                  for f in files if not f.reject)),
        ("requests received, refused files", sum(server.received.get(f.key, 0)
                                                 for f in files if f.reject)),
        ("requests not matching any file", server.unknown),
        ("quarantine copies in all", quarantined),
        ("lost (fewer requests or copies than writes)", len(lost)),
        ("duplicated (more requests or copies)", len(duplicated)),
        ("quarantine copies with wrong content", len(wrong_copy)),
        ("quarantine copies of no refused file", len(stray_copies)),
        ("quarantine names not stem_YYYYMMDD-HHMMSS.ext", len(bad_names)),
    ]
    for label, value in rows:
        print("  %-*s %8d" % (w, label, value))

    print()
    print("== Daemon log (cross-check)")
    logrows = [
        ('"Upload finished" status=uploaded', log.counts.get("Upload finished", 0),
         accepted_writes),
        ('"Server rejected upload, no retry"', log.counts.get("Server rejected upload, no retry", 0),
         refused_writes),
        ('"Copied failed file to quarantine"', log.counts.get("Copied failed file to quarantine", 0),
         refused_writes),
        ("other WARN/ERROR records", len(log.problems), 0),
    ]
    print("  %-*s %8s %8s" % (w, "", "logged", "expected"))
    for label, got, want in logrows:
        print("  %-*s %8d %8d%s" % (w, label, got, want, "" if got == want else "   <-- differs"))
        if got != want:
            ok = False
    for line in log.problems[:10]:
        print("    " + line)

    if lost or duplicated or wrong_copy or stray_copies or bad_names or server.unknown:
        ok = False
        for what, lst in (("lost", lost), ("duplicated", duplicated), ("wrong copy", wrong_copy)):
            for f in lst[:10]:
                print("  %s: %s (writes %d, requests %d, refused %s)"
                      % (what, f.path, f.writes, server.received.get(f.key, 0), f.reject))
        for name in (stray_copies + bad_names)[:10]:
            print("  unexpected quarantine file: %s" % name)

    print()
    load = [s for s in samples if s[0] <= load_secs]
    win = 60.0 if load_secs >= 240 else load_secs / 4
    print("== Daemon footprint (%d samples every %.0f s; windows of %.0f s)"
          % (len(load), args.sample, win))
    print("  %-14s %10s %10s %10s %12s %12s %10s"
          % ("", "min", "median", "max", "first avg", "last avg", "change"))
    for i, (label, unit) in enumerate((("VmRSS", "KiB"), ("open fds", ""), ("threads", "")), 1):
        vals = [s[i] for s in load]
        if not vals:
            print("  no samples")
            return False
        first = window_avg(load, 0, win, i)
        last = window_avg(load, load_secs - win, load_secs, i)
        change = last - first
        print("  %-14s %10d %10.0f %10d %12.1f %12.1f %+10.1f"
              % (label + (" " + unit if unit else ""), min(vals), statistics.median(vals),
                 max(vals), first, last, change))
        if i == 1:
            limit = max(args.max_growth_kib, first * args.max_growth_pct / 100.0)
            if change > limit:
                print("  resident memory grew by %.0f KiB (limit %.0f KiB)" % (change, limit))
                ok = False
        elif change > args.max_growth_count:
            print("  %s grew by %.1f on average (limit %.1f)"
                  % (label, change, args.max_growth_count))
            ok = False
    print()
    print("soak: %s" % ("PASS" if ok else "FAIL"))
    return ok


if __name__ == "__main__":
    main()
