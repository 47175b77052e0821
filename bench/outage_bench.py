#!/usr/bin/env python3
"""A backlog through an API outage: what it costs the daemon.

    python3 bench/outage_bench.py [BUILD_DIR] [--files N] [--outage SECONDS]

Runs BUILD_DIR/test-paths/korvane (default build/) against the local test
API server, which drops every connection for the outage. N files (default
50,000) are written at once as the outage begins; when it ends, the bench
waits until each has arrived. Prints the daemon's peak memory (VmHWM) while
the backlog waits and in all, whether every file arrived exactly once, the
WARN and ERROR records and the quarantine copies left. The test program's
configuration file and ledger are put back afterwards.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from apiserver import APIServer  # noqa: E402


def hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--files", type=int, default=50000)
    ap.add_argument("--outage", type=float, default=60.0)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    root = os.path.join(build, "test-root")
    config = os.path.join(root, "etc", "talmora-korvane.json")
    lib = os.path.join(root, "var", "lib", "korvane")

    tmp = tempfile.mkdtemp(prefix="korvane-outage-")
    saved_lib = os.path.join(tmp, "lib")
    if os.path.isdir(lib):
        shutil.move(lib, saved_lib)
    saved_config = None
    if os.path.exists(config):
        with open(config) as f:
            saved_config = f.read()
    json_dir = os.path.join(tmp, "json")
    os.makedirs(json_dir)
    server = APIServer().start()
    server.script("*", {"drop": True})
    proc = None
    try:
        os.makedirs(os.path.dirname(config), exist_ok=True)
        with open(config, "w") as f:
            json.dump({"api_key": "k", "api_url": server.url, "json_dir": json_dir,
                       "pdf_dir": "", "quarantine_dir": os.path.join(tmp, "q")}, f)
        log_path = os.path.join(tmp, "log")
        proc = subprocess.Popen([os.path.join(build, "test-paths", "korvane"), "daemon"],
                                stdout=open(log_path, "w"), stderr=subprocess.STDOUT)
        time.sleep(1.0)
        start = time.monotonic()
        for i in range(args.files):
            with open(os.path.join(json_dir, "f%06d.json" % i), "w") as f:
                json.dump({"casenumber": "B %d" % i, "caseinfo": "file-%d" % i}, f)
        while time.monotonic() - start < args.outage:
            time.sleep(0.5)
        waiting_hwm = hwm_kib(proc.pid)
        server.reset()
        server.script("*", {"status": 200})
        back = time.monotonic()
        deadline = back + 1800
        while len(server.requests) < args.files and time.monotonic() < deadline:
            time.sleep(0.5)
        time.sleep(2.0)  # room for a duplicate
        total_hwm = hwm_kib(proc.pid)
        bodies = [r.body for r in server.requests]
        proc.terminate()
        proc.wait()
        with open(log_path) as f:
            log = f.read()
        qdir = os.path.join(tmp, "q")
        copies = len(os.listdir(qdir)) if os.path.isdir(qdir) else 0
        print("%d files through a %.0f s outage" % (args.files, args.outage))
        print("  peak while waiting: %.1f MiB; peak in all: %.1f MiB"
              % (waiting_hwm / 1024, total_hwm / 1024))
        print("  arrived: %d distinct of %d requests, %.1f s after the API came back"
              % (len(set(bodies)), len(bodies), time.monotonic() - back))
        print("  WARN records: %d, ERROR records: %d, quarantine copies left: %d"
              % (log.count("level=WARN"), log.count("level=ERROR"), copies))
    finally:
        if proc and proc.poll() is None:
            proc.kill()
        server.stop()
        if saved_config is None:
            if os.path.exists(config):
                os.remove(config)
        else:
            with open(config, "w") as f:
                f.write(saved_config)
        shutil.rmtree(lib, True)
        if os.path.isdir(saved_lib):
            shutil.move(saved_lib, lib)
        shutil.rmtree(tmp, True)


if __name__ == "__main__":
    main()
