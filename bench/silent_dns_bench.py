#!/usr/bin/env python3
"""A new incident while older ones retry against a name server that never
answers: how long after its debounce its first attempt starts.

    python3 bench/silent_dns_bench.py [BUILD_DIR] [--files N] [--later SECONDS]
                                      [--resolver-timeout SECONDS]

Needs root (a network namespace of its own, with /etc/netns/<name>/resolv.conf
naming a silent server on 127.0.0.1:53). Runs BUILD_DIR/test-paths/korvane
(default build/) in it with the API at an https name that cannot be resolved.
N files (default 40) are written at once; `later` seconds on (default 15) one
more. Prints when that file's debounce fired and when its first attempt
started: the delivery ledger's row of the file turning to `sending`
(sampled every 20 ms), and the record of that attempt's failure, which
comes at the latest the resolver's time out later (every lookup here fails
after that long; a request may join a lookup already under way). The test program's
configuration file and ledger are put back afterwards.
"""

import argparse
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

SILENT_DNS = ("import socket, sys\n"
              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
              "s.bind(('127.0.0.1', 53))\n"
              "print('ready', flush=True)\n"
              "sys.stdin.read()\n")
API_NAME = "api.korvane.invalid"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--files", type=int, default=40)
    ap.add_argument("--later", type=float, default=15.0)
    ap.add_argument("--resolver-timeout", type=int, default=5)
    ap.add_argument("--watch", type=float, default=90.0, help="seconds to wait for the attempt")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    root = os.path.join(build, "test-root")
    config = os.path.join(root, "etc", "talmora-korvane.json")
    lib = os.path.join(root, "var", "lib", "korvane")
    ledger = os.path.join(lib, "ledger.db")

    tmp = tempfile.mkdtemp(prefix="korvane-dns-")
    saved_lib = os.path.join(tmp, "lib")
    if os.path.isdir(lib):
        shutil.move(lib, saved_lib)
    saved_config = None
    if os.path.exists(config):
        with open(config) as f:
            saved_config = f.read()
    ns = "korvane-bench-%d" % os.getpid()
    etc = os.path.join("/etc/netns", ns)
    dns = proc = None
    try:
        subprocess.run(["ip", "netns", "add", ns], check=True)
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        os.makedirs(etc)
        with open(os.path.join(etc, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:%d attempts:1\n" % args.resolver_timeout)
        dns = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", SILENT_DNS],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert dns.stdout.readline() == "ready\n"

        json_dir = os.path.join(tmp, "json")
        os.makedirs(json_dir)
        os.makedirs(os.path.dirname(config), exist_ok=True)
        with open(config, "w") as f:
            json.dump({"api_key": "k", "api_url": "https://" + API_NAME, "json_dir": json_dir,
                       "pdf_dir": "", "quarantine_dir": os.path.join(tmp, "q")}, f)
        proc = subprocess.Popen(["ip", "netns", "exec", ns,
                                 os.path.join(build, "test-paths", "korvane"), "daemon"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []  # (monotonic time, line)

        def read():
            for line in proc.stdout:
                lines.append((time.monotonic(), line.rstrip("\n")))
        threading.Thread(target=read, daemon=True).start()
        while not any("File watcher started" in l for _, l in lines):
            time.sleep(0.05)

        for i in range(args.files):
            with open(os.path.join(json_dir, "old%03d.json" % i), "w") as f:
                json.dump({"casenumber": "B %d" % i, "caseinfo": "old %d" % i}, f)
        time.sleep(args.later)
        new = os.path.join(json_dir, "new.json")
        with open(new, "w") as f:
            json.dump({"casenumber": "B new", "caseinfo": "new"}, f)

        fired = failed = sending = None
        deadline = time.monotonic() + args.watch
        db = None
        while time.monotonic() < deadline and (failed is None or sending is None):
            for t, l in list(lines):
                if fired is None and "File event triggered" in l and l.endswith("file=" + new):
                    fired = t
                if failed is None and ("file=" + new + " ") in l and (
                        ("Upload attempt failed" in l and re.search(r"attempt=1\b", l))
                        or "New file tried at once" in l):
                    failed = t
            if sending is None and fired is not None and os.path.exists(ledger):
                try:
                    db = db or sqlite3.connect("file:%s?mode=ro" % ledger, uri=True, timeout=1)
                    row = db.execute("SELECT state, attempts FROM files WHERE path = ?",
                                     (new,)).fetchone()
                    if row and (row[0] == "sending" or row[1] > 0):
                        sending = time.monotonic()
                except sqlite3.Error:
                    pass
            time.sleep(0.02)
        if db:
            db.close()
        print("files retrying: %d, new file written %.0f s later, resolver time out %d s"
              % (args.files, args.later, args.resolver_timeout))
        if fired is None:
            print("the new file's debounce never fired")
            return 1
        if sending is not None:
            print("ledger row sending:           %6.2f s after the debounce" % (sending - fired))
        if failed is None:
            print("no failed first attempt within %.0f s" % args.watch)
            return 1
        print("first attempt failed:         %6.2f s after the debounce" % (failed - fired))
        return 0
    finally:
        if proc:
            proc.terminate()
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if dns:
            dns.stdin.close()
            dns.wait(5)
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(etc, True)
        if os.path.isdir(lib):
            shutil.rmtree(lib)
        if os.path.isdir(saved_lib):
            shutil.move(saved_lib, lib)
        if saved_config is None:
            if os.path.exists(config):
                os.remove(config)
        else:
            with open(config, "w") as f:
                f.write(saved_config)
        shutil.rmtree(tmp, True)


if __name__ == "__main__":
    sys.exit(main())
