#!/usr/bin/env python3
"""Whether one file's failure holds another back: the daemon under failing files.

    python3 bench/independence_bench.py [BUILD_DIR] [--rows a1,a2,a3,a4,a5,b] [--quick]

Runs BUILD_DIR/test-paths/korvane daemon (default build/) against the local
test API server on 127.0.0.1; each row has a fresh daemon, fresh
directories and an empty ledger. The test program's configuration file and
ledger are put back afterwards.

Rows a1 to a5: --failing files (100) that fail are written first; once
their first attempts have happened (their log records, or their requests at
the API), --good good incidents (10) are written together. For each good
file: the time from its debounce's end (its "Debouncer: File event
triggered" record) to its request's arrival at the API, worst and median,
and how many did not arrive within --limit seconds (60). The failing files
fail by:

  a1  invalid JSON: no body can be built, they fail before any request;
  a2  the API answers 503 to their bodies, 200 to the others;
  a3  the API redirects their bodies to the same address (--redirect, 307:
      the PUT is repeated; 302: it goes on as a GET, which is redirected
      likewise) until the daemon's redirect limit;
  a4  the API reads their requests and never answers: the daemon's request
      limit (30 s) ends each one;
  a5  a real outage: nothing listens on the API's port while all the files
      are written (every file fails, the good ones too); --outage seconds
      (20) after the good files are written the API comes back and answers
      200 to everything. The delay is counted from the API's return, and
      (row a5') from the first request it answered after it.

Row b: 200 valid and 26 invalid files written together; for every file the
time from its debounce record to its attempt 1: a valid file's request at
the API, an invalid file's WARN "Upload attempt failed" with attempt 1.

The debounce record's stamp is cut to the millisecond and the API's own
request parsing (Python) takes about one, so a figure of 1-2 ms is the
floor. --quick: fewer files, a 20 s limit and a 10 s outage. --logs DIR
keeps each row's daemon log as DIR/ROW.log.
"""

import argparse
import datetime
import json
import os
import re
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from apiserver import APIServer  # noqa: E402
from bench_daemon import Daemon, TestRoot  # noqa: E402

DEBOUNCE = 2.0
MARK = re.compile(rb"(good|fail)-(\d+)")
RECORD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)')
FIRED = "Debouncer: File event triggered"
ATTEMPT_FAILED = "Upload attempt failed"
NOT_COUNTED = "New file tried at once, API still unreachable: it waits with the others"
BASELINED = "Directory new to the delivery ledger"

ROWS = {
    "a1": "invalid JSON",
    "a2": "API answers 503",
    "a3": "redirect loop",
    "a4": "reply never comes",
    "a5": "real outage (refused), API back",
    "b": "valid and invalid JSON together",
}


def load():
    return "load %.2f" % os.getloadavg()[0]


def valid_incident(mark):
    return json.dumps({"casenumber": "B 1.2 240115 %s" % mark, "caseheadword": "B 3 Brand",
                       "casetime": "2024-01-15T08:30:00+01:00", "caseinfo": mark})


def invalid_incident(mark):
    return '{"casenumber": "B 1.2 240115 %s", "caseinfo": "%s", ' % (mark, mark)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


class MarkedAPI(APIServer):
    """The test API answering by the body: a request whose body carries a
    "fail-N" marker (or has no body: a redirect followed as a GET) gets
    `failing`, every other one 200. Each request keeps its wall-clock
    arrival (`wall`) and its marker (`mark`)."""

    def __init__(self, port, failing=None):
        super().__init__(port=port)
        self.failing = failing

    def _record_and_pick(self, req):
        req.wall = time.time()
        m = MARK.search(req.body)
        req.mark = m.group(0).decode() if m else None
        with self._lock:
            self.requests.append(req)
            self._changed.notify_all()
        fails = req.mark is not None and req.mark.startswith("fail-") or not req.body
        if self.failing is None or not fails:
            return {"status": 200}
        resp = dict(self.failing)
        if resp.get("location") == "self":
            resp["location"] = "http://127.0.0.1:%d%s" % (self.port, req.path)
        return resp

    def first_arrivals(self):
        """marker -> wall-clock time of its first request."""
        out = {}
        with self._lock:
            for r in self.requests:
                if r.mark is not None:
                    out.setdefault(r.mark, r.wall)
        return out


class Log:
    """The daemon's records, parsed as the log file grows."""

    def __init__(self, daemon):
        self.daemon = daemon
        self.pos = 0
        self.rest = b""
        self.records = []

    def update(self):
        with open(self.daemon.log_path, "rb") as f:
            f.seek(self.pos)
            chunk = f.read()
        self.pos += len(chunk)
        lines = (self.rest + chunk).split(b"\n")
        self.rest = lines.pop()
        for raw in lines:
            rec = {}
            for k, v in RECORD.findall(raw.decode("utf-8", "replace")):
                rec[k] = json.loads(v) if v.startswith('"') else v
            if "time" in rec:
                rec["wall"] = datetime.datetime.fromisoformat(rec["time"]).timestamp()
                self.records.append(rec)
        return self.records

    def first(self, msg, **attrs):
        """file -> wall-clock time of its first record msg with attrs."""
        out = {}
        for r in self.update():
            if r.get("msg") == msg and all(r.get(k) == v for k, v in attrs.items()):
                out.setdefault(r.get("file"), r["wall"])
        return out

    def count(self, level):
        return sum(1 for r in self.update() if r.get("level") == level)


class World:
    """One row's world: its own watched and quarantine directories, an empty
    ledger, the configuration pointing at them and at a port of its own, a
    daemon; all stopped and removed on exit."""

    def __init__(self, bench, name):
        self.bench = bench
        self.name = name
        self.server = None
        self.daemon = None

    def __enter__(self):
        b = self.bench
        self.tmp = tempfile.mkdtemp(prefix="korvane-indep-")
        self.json_dir = os.path.join(self.tmp, "json")
        os.makedirs(self.json_dir)
        shutil.rmtree(b.lib, True)
        with socket.socket() as s:  # nothing listens here until the API starts
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        with open(b.config, "w") as f:
            json.dump({"api_key": "k", "api_url": "http://127.0.0.1:%d" % self.port,
                       "json_dir": self.json_dir, "pdf_dir": "",
                       "quarantine_dir": os.path.join(self.tmp, "q")}, f)
        return self

    def __exit__(self, *exc):
        try:
            if self.daemon is not None:
                self.daemon.stop()
        finally:
            if self.daemon is not None and self.daemon.proc.poll() is None:
                self.daemon.proc.kill()
                self.daemon.proc.wait()
            if self.server is not None:
                self.server.stop()
            if self.bench.logs and self.daemon is not None:
                os.makedirs(self.bench.logs, exist_ok=True)
                shutil.copy(self.daemon.log_path,
                            os.path.join(self.bench.logs, "%s.log" % self.name))
            shutil.rmtree(self.tmp, True)

    def api_up(self, failing=None):
        self.server = MarkedAPI(self.port, failing).start()
        return time.time()

    def start_daemon(self):
        self.daemon = Daemon(self.bench.binary, os.path.join(self.tmp, "log"), os.environ)
        self.log = Log(self.daemon)
        if not self.daemon.wait_for(BASELINED, time.monotonic() + 30):
            raise SystemExit("no %r record within 30 s" % BASELINED)

    def path(self, name):
        return os.path.join(self.json_dir, name)

    def arrivals(self):
        return self.server.first_arrivals() if self.server else {}


class Bench(TestRoot):
    """Puts the test program's configuration and ledger aside, and back."""

    def __init__(self, build, logs=None):
        super().__init__(build, "korvane-indep-saved-")
        self.logs = logs

    def __enter__(self):
        if not os.path.exists(self.binary):
            raise SystemExit("%s not built (cmake --build BUILD --target korvane_testpaths)"
                             % self.binary)
        return super().__enter__()


def ms(seconds):
    return "%.0f ms" % (seconds * 1000) if seconds < 10 else "%.1f s" % seconds


def summary(delays):
    if not delays:
        return None, None
    return max(delays), statistics.median(delays)


def wait_first_attempts(w, paths, args):
    """Until every failing file has had its first attempt (a WARN attempt 1,
    the INFO of a first try that found the API still away, or its request at
    the API), or nothing more happened for 2 s once all of them fired."""
    want = set(paths)
    marks = {p: os.path.basename(p)[:-len(".json")] for p in paths}
    deadline = time.monotonic() + args.limit
    last, seen_n = time.monotonic(), -1
    while True:
        fired = set(w.log.first(FIRED)) & want
        done = set(w.log.first(ATTEMPT_FAILED, attempt="1")) | set(w.log.first(NOT_COUNTED))
        arrived = w.arrivals()
        done |= {p for p in want if marks[p] in arrived}
        done &= want
        now = time.monotonic()
        if len(done) != seen_n:
            seen_n, last = len(done), now
        if len(done) == len(want) or now > deadline or (
                len(fired) == len(want) and now - last > 2.0):
            return len(done)
        time.sleep(0.05)


def good_delays(w, good_paths, since, args):
    """Waits up to args.limit s after the good files' debounce for their
    requests; the delay of each from its debounce record (or from `since`
    when given: the API's return), None when it did not arrive in time."""
    wrote = time.time()
    end = since + args.limit if since else wrote + DEBOUNCE + args.limit
    marks = {p: os.path.basename(p)[:-len(".json")] for p in good_paths}
    while time.time() < end:
        if all(m in w.arrivals() for m in marks.values()):
            break
        time.sleep(0.05)
    arrived = w.arrivals()
    fired = w.log.first(FIRED)
    out = {}
    for p, m in marks.items():
        start = since if since else fired.get(p, wrote + DEBOUNCE)
        t = arrived.get(m)
        out[p] = t - start if t is not None and t - start <= args.limit else None
    return out


def row_a(bench, row, args):
    failing = {
        "a2": {"status": 503, "body": "busy"},
        "a3": {"status": args.redirect, "location": "self"},
        "a4": {"hang": True},
    }.get(row)
    with World(bench, row) as w:
        if row != "a5":
            w.api_up(failing)
        w.start_daemon()
        fail_paths = []
        for i in range(args.failing):
            p = w.path("fail-%d.json" % i)
            write(p, (invalid_incident if row == "a1" else valid_incident)("fail-%d" % i))
            fail_paths.append(p)
        reached = wait_first_attempts(w, fail_paths, args)
        good_paths = [w.path("good-%d.json" % i) for i in range(args.good)]
        for i, p in enumerate(good_paths):
            write(p, valid_incident("good-%d" % i))
        back = None
        if row == "a5":
            time.sleep(args.outage)
            back = w.api_up()
        delays = good_delays(w, good_paths, back, args)
        got = [d for d in delays.values() if d is not None]
        worst, median = summary(got)
        print("%s (%s): %d failing files, %d with a first attempt before %d good ones were "
              "written; good delivered within %.0f s: %d of %d; worst %s, median %s; "
              "WARN %d, ERROR %d; %s"
              % (row, ROWS[row], args.failing, reached, args.good, args.limit, len(got),
                 args.good, ms(worst) if got else "-", ms(median) if got else "-",
                 w.log.count("WARN"), w.log.count("ERROR"), load()), flush=True)
        late = sorted(os.path.basename(p) for p, d in delays.items() if d is None)
        if late:
            print("  not within %.0f s: %s" % (args.limit, " ".join(late)), flush=True)
        bound = 1.0 if row == "a5" else (30.0 if row == "a4" else 0.1)
        result = {"row": row, "what": "%d good beside %d failing: %s"
                  % (args.good, args.failing, ROWS[row]),
                  "worst": worst, "median": median, "missing": args.good - len(got),
                  "of": args.good, "bound": bound,
                  "from": "the API's return" if row == "a5" else "debounce"}
        if row != "a5":
            return result
        # The held files wait for the next try of the API (at most 16 s
        # after its return); the first request it answers releases them.
        answered = [t for t in w.arrivals().values() if t >= back]
        first = min(answered) if answered else None
        if first is not None:
            print("  the API's first answered request came %.1f s after its return"
                  % (first - back), flush=True)
        after = [back + d - first for d in got] if first is not None else []
        worst_after, median_after = summary(after)
        return [result, {"row": "a5'", "what": "the same, from the API's first answered "
                         "request", "worst": worst_after, "median": median_after,
                         "missing": args.good - len(after), "of": args.good, "bound": 1.0,
                         "from": "its first answer"}]


def row_b(bench, args):
    with World(bench, "b") as w:
        w.api_up()
        w.start_daemon()
        n = args.valid + args.invalid
        step = n / args.invalid if args.invalid else n + 1
        bad = {int(k * step) for k in range(args.invalid)}
        valid, invalid = {}, []
        for i in range(n):
            p = w.path("b-%03d.json" % i)
            if i in bad:
                write(p, invalid_incident("bad-%d" % i))
                invalid.append(p)
            else:
                write(p, valid_incident("good-%d" % i))
                valid[p] = "good-%d" % i
        deadline = time.monotonic() + DEBOUNCE + args.limit
        while time.monotonic() < deadline:
            arrived = w.arrivals()
            warned = w.log.first(ATTEMPT_FAILED, attempt="1")
            if all(m in arrived for m in valid.values()) and all(p in warned for p in invalid):
                break
            time.sleep(0.1)
        arrived = w.arrivals()
        warned = w.log.first(ATTEMPT_FAILED, attempt="1")
        fired = w.log.first(FIRED)
        d_valid = [arrived[m] - fired[p] for p, m in valid.items() if m in arrived and p in fired]
        d_invalid = [warned[p] - fired[p] for p in invalid if p in warned and p in fired]
        missing = n - len(d_valid) - len(d_invalid)
        both = d_valid + d_invalid
        worst, median = summary(both)
        print("b (%s): %d valid, %d invalid; attempt 1 after the debounce: all worst %s, "
              "median %s; valid worst %s, invalid worst %s; later than 0.1 s: %d valid, "
              "%d invalid; no attempt 1 within %.0f s: %d; %s"
              % (ROWS["b"], args.valid, args.invalid, ms(worst) if both else "-",
                 ms(median) if both else "-", ms(max(d_valid)) if d_valid else "-",
                 ms(max(d_invalid)) if d_invalid else "-",
                 sum(1 for d in d_valid if d > 0.1), sum(1 for d in d_invalid if d > 0.1),
                 args.limit, missing, load()), flush=True)
        late = [d for d in d_invalid if d > 0.1]
        if late:
            print("  invalid files late: %d, from %s to %s"
                  % (len(late), ms(min(late)), ms(max(late))), flush=True)
        return {"row": "b", "what": "%d valid and %d invalid JSON together, to attempt 1"
                % (args.valid, args.invalid),
                "worst": worst, "median": median, "missing": missing, "of": n, "bound": 0.1,
                "from": "debounce"}


def table(results, args):
    print()
    print("| row | what | delay from | worst | median | not within %.0f s | bound | met |"
          % args.limit)
    print("|---|---|---|---|---|---|---|---|")
    for r in results:
        met = r["missing"] == 0 and r["worst"] is not None and r["worst"] <= r["bound"]
        print("| %s | %s | %s | %s | %s | %d of %d | <= %s | %s |"
              % (r["row"], r["what"], r["from"],
                 ms(r["worst"]) if r["worst"] is not None else "-",
                 ms(r["median"]) if r["median"] is not None else "-",
                 r["missing"], r["of"], ms(r["bound"]) if r["bound"] < 10 else
                 "%.0f s (request limit)" % r["bound"], "yes" if met else "no"))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--rows", default=",".join(ROWS),
                    help="comma-separated, of %s" % ", ".join(ROWS))
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--failing", type=int)
    ap.add_argument("--good", type=int)
    ap.add_argument("--valid", type=int)
    ap.add_argument("--invalid", type=int)
    ap.add_argument("--limit", type=float)
    ap.add_argument("--outage", type=float)
    ap.add_argument("--logs", metavar="DIR", help="keep each row's daemon log there")
    ap.add_argument("--redirect", type=int, choices=[302, 307], default=307)
    args = ap.parse_args()
    quick = {"failing": 20, "good": 5, "valid": 40, "invalid": 6, "limit": 20.0, "outage": 10.0}
    full = {"failing": 100, "good": 10, "valid": 200, "invalid": 26, "limit": 60.0,
            "outage": 20.0}
    for k, v in (quick if args.quick else full).items():
        if getattr(args, k) is None:
            setattr(args, k, v)
    rows = [r.strip() for r in args.rows.split(",") if r.strip()]
    for r in rows:
        if r not in ROWS:
            ap.error("unknown row %r" % r)

    def terminated(*_):
        raise SystemExit("terminated")

    signal.signal(signal.SIGTERM, terminated)
    results = []
    with Bench(args.build, args.logs) as bench:
        for r in rows:
            got = row_b(bench, args) if r == "b" else row_a(bench, r, args)
            results.extend(got if isinstance(got, list) else [got])
    table(results, args)


if __name__ == "__main__":
    main()
