"""The daemon, run as the service runs it, against the local test API server.

The program's 2-second debounce is real here, so each test drives many files
through one daemon at once instead of one daemon per case.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from apiserver import APIServer
from ledger_view import wait_settled

BIN = os.environ.get("KORVANE_TEST_BIN", "")
ROOT = os.environ.get("KORVANE_TEST_ROOT", "")
CONFIG = os.path.join(ROOT, "etc", "talmora-korvane.json")
KEY = "k3y-never-logged"

INCIDENT = {
    "casenumber": "B 1.2 240115 17",
    "caseheadword": "B 3 Wohnungsbrand",
    "casetime": "2024-01-15T08:30:00+01:00",
    "casecategory": "THL 1",
    "caselocation": "Hauptstraße 1",
}
PDF = b"%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"


def incident(n):
    """Valid incident content, distinct per n."""
    doc = dict(INCIDENT)
    doc["caseinfo"] = "case %s" % n
    return json.dumps(doc).encode()


class Daemon:
    """A running `korvane daemon` whose log lines are collected as they come."""

    def __init__(self, prefix=(), env=None):
        """prefix: a command that runs the daemon (say, in a network namespace);
        env: variables set for it besides the test's own environment."""
        self.proc = subprocess.Popen([*prefix, BIN, "daemon"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env={**os.environ, **(env or {})})
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()

    def count(self, pattern):
        with self._cond:
            return sum(1 for l in self.lines if re.search(pattern, l))

    def wait_log(self, pattern, n=1, timeout=15.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while sum(1 for l in self.lines if re.search(pattern, l)) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %d lines matching %r in log:\n%s"
                                         % (n, pattern, "\n".join(self.lines)))
                self._cond.wait(left)

    def log(self):
        with self._cond:
            return "\n".join(self.lines)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=15.0):
        rc = self.proc.wait(timeout)
        self._reader.join(5)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(5)
        self.proc.stdout.close()


def keep_config(test):
    """Puts the test-paths program's configuration file back as it was (or
    removes it) when test ends."""
    os.makedirs(os.path.dirname(CONFIG), exist_ok=True)
    saved = None
    if os.path.exists(CONFIG):
        with open(CONFIG, "rb") as f:
            saved = f.read()

    def restore():
        if saved is None:
            if os.path.exists(CONFIG):
                os.remove(CONFIG)
        else:
            with open(CONFIG, "wb") as f:
                f.write(saved)
    test.addCleanup(restore)


def fired(path):
    return r'msg="Debouncer: File event triggered" file=%s$' % re.escape(path)


@unittest.skipUnless(BIN and ROOT, "needs KORVANE_TEST_BIN and KORVANE_TEST_ROOT")
class DaemonTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="korvane-daemon-")
        self.json_dir = os.path.join(self.tmp, "json")
        self.pdf_dir = os.path.join(self.tmp, "pdf")
        self.outside = os.path.join(self.tmp, "outside")
        for d in (self.json_dir, self.pdf_dir, self.outside):
            os.makedirs(d)
        self.server = APIServer().start()
        self.addCleanup(self.server.stop)
        keep_config(self)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.kill()

    def write_config(self, **over):
        cfg = {"api_key": KEY, "api_url": self.server.url, "json_dir": self.json_dir + "/",
               "pdf_dir": self.pdf_dir, "quarantine_dir": os.path.join(self.tmp, "quarantine")}
        cfg.update(over)
        with open(CONFIG, "w") as f:
            json.dump(cfg, f)

    def start(self):
        self.daemon = Daemon()
        self.daemon.wait_log(r'msg="File watcher started"')
        return self.daemon

    def put(self, path, data, chunks=1, pause=0.0):
        """Writes data in chunks with pauses, as a slow writer would."""
        step = max(1, len(data) // chunks)
        with open(path, "wb") as f:
            for i in range(0, len(data), step):
                f.write(data[i:i + step])
                f.flush()
                if pause:
                    time.sleep(pause)

    def requests_for(self, path):
        return [r for r in self.server.requests if r.path == path]

    def bodies(self, path):
        return sorted(json.loads(r.body)["incidentDescription"] for r in self.requests_for(path))

    def settled(self):
        """Waits until the ledger shows the daemon done with both directories."""
        wait_settled({self.json_dir: ".json", self.pdf_dir: ".pdf"}, context=self.daemon.log)

    def stop_daemon(self):
        self.daemon.signal(signal.SIGTERM)
        self.assertEqual(self.daemon.wait(), 0, self.daemon.log())

    def test_uploads_new_and_changed_files_of_both_watches(self):
        j, p = self.json_dir, self.pdf_dir
        self.put(os.path.join(j, "old.json"), incident("old"))  # present before start
        self.write_config()
        d = self.start()
        # The whole rest of its line; a record may follow it already.
        self.assertRegex(d.log(), r'(?m)msg="File watcher started" dir=%s dir=%s$'
                         % (re.escape(j), re.escape(p)))

        # Round 1: everything at once.
        self.put(os.path.join(j, "burst.json"), incident("burst"), chunks=5, pause=0.3)
        for name in ("same.json", "gone.json", "moved.json", "UPPER.JSON"):
            self.put(os.path.join(j, name), incident(name))
        self.put(os.path.join(p, "E-2024-7_scan.pdf"), PDF)
        os.makedirs(os.path.join(j, "sub"))
        self.put(os.path.join(j, "sub", "deep.json"), incident("deep"))
        ignored = [os.path.join(j, n) for n in ("note.txt", "a.json.tmp", "noext", "dot.")]
        ignored += [os.path.join(j, "doc.pdf"), os.path.join(p, "x.json")]
        for path in ignored:
            self.put(path, b"{}")

        self.assertTrue(self.server.wait_for_requests(6, 15), d.log())
        for path in ignored:
            d.wait_log(fired(path))
        self.settled()
        generic = "/api/incident/generic"
        self.assertEqual(self.bodies(generic), ["case UPPER.JSON", "case burst", "case gone.json",
                                                "case moved.json", "case same.json"])
        self.assertEqual(d.count(fired(os.path.join(j, "burst.json"))), 1)
        pdfs = self.requests_for("/api/incident/pdf")
        self.assertEqual(len(pdfs), 1)
        self.assertIn(b'name="incidentId"\r\n\r\nE 2024 7\r\n', pdfs[0].body)
        for r in self.server.requests:
            self.assertEqual(r.method, "PUT")
            self.assertEqual(r.header("Authorization"), "Bearer " + KEY)
        self.assertEqual(len(self.server.requests), 6)
        self.assertEqual(d.count(fired(os.path.join(j, "sub", "deep.json"))), 0)
        self.assertEqual(d.count(fired(os.path.join(j, "sub"))), 1)  # the directory itself
        self.assertEqual(d.count(fired(os.path.join(j, "old.json"))), 0)

        # Round 2: unchanged content, delete and rewrite, move out and back,
        # and the file that was there before start gets written.
        self.server.reset()
        self.put(os.path.join(j, "same.json"), incident("same.json"))
        os.remove(os.path.join(j, "gone.json"))
        self.put(os.path.join(j, "gone.json"), incident("gone.json"))
        os.rename(os.path.join(j, "moved.json"), os.path.join(self.outside, "moved.json"))
        os.rename(os.path.join(self.outside, "moved.json"), os.path.join(j, "moved.json"))
        self.put(os.path.join(j, "old.json"), incident("old"))
        for name in ("same.json", "moved.json"):
            d.wait_log(fired(os.path.join(j, name)), 2)
        self.assertTrue(self.server.wait_for_requests(2, 10), d.log())
        self.settled()
        self.assertEqual(self.bodies(generic), ["case gone.json", "case old"])
        self.assertNotIn(KEY, d.log())
        self.stop_daemon()
        self.assertRegex(d.log(), r'msg="Shutdown signal received. Gracefully shutting down..."'
                         r'\n.*msg="All uploads finished. Exiting."$')

    def test_sigterm_ends_uploads_waiting_between_attempts(self):
        self.server.script("*", {"drop": True})  # every attempt fails and is retried
        self.write_config(pdf_dir="")
        d = self.start()
        # The whole rest of its line; a record may follow it already.
        self.assertRegex(d.log(), r'(?m)msg="File watcher started" dir=%s$'
                         % re.escape(self.json_dir))
        a, b = os.path.join(self.json_dir, "a.json"), os.path.join(self.json_dir, "b.json")
        self.put(a, incident("a"))
        self.put(b, incident("b"))
        d.wait_log(r'msg="Upload attempt failed"', 2)
        late = os.path.join(self.json_dir, "late.json")
        self.put(late, incident("late"))  # its timer is still pending at the signal
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0, d.log())
        lines = d.log().splitlines()
        shutdown = next(i for i, l in enumerate(lines) if "Shutdown signal received" in l)
        self.assertIn('msg="All uploads finished. Exiting."', lines[-1])
        ended = [l for l in lines[shutdown:] if "status=cancelled" in l]
        self.assertEqual(len(ended), 2, d.log())
        self.assertEqual(d.count(fired(late)), 0)
        self.assertFalse(any(late in r.body.decode("utf-8", "replace")
                             for r in self.server.requests))

    def test_second_signal_during_shutdown_ends_at_once(self):
        self.write_config(pdf_dir="")
        d = self.start()
        # Hashing this (sparse) file keeps a handler busy for a while, so the
        # shutdown waits for it.
        big = os.path.join(self.json_dir, "big.json")
        with open(big, "wb") as f:
            f.truncate(16 << 30)
        d.wait_log(fired(big))
        d.signal(signal.SIGTERM)
        d.wait_log(r"Shutdown signal received")
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(5), -signal.SIGTERM, d.log())
        self.assertNotIn("All uploads finished", d.log())

    def test_start_up_failures(self):
        cases = [
            ("missing", None, "Failed to load config. Please run 'korvane config'."),
            ("broken", "{", "Failed to load config. Please run 'korvane config'."),
            ("invalid", {"json_dir": ""}, "Invalid config. Please run 'korvane validate'."),
        ]
        for name, cfg, message in cases:
            with self.subTest(name):
                if cfg is None:
                    if os.path.exists(CONFIG):
                        os.remove(CONFIG)
                elif isinstance(cfg, str):
                    with open(CONFIG, "w") as f:
                        f.write(cfg)
                else:
                    self.write_config(**cfg)
                out = subprocess.run([BIN, "daemon"], stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=30)
                self.assertEqual(out.returncode, 1)
                lines = out.stdout.decode().splitlines()
                self.assertEqual(len(lines), 2, lines)
                self.assertRegex(lines[0], r'level=INFO msg="Starting korvane daemon"$')
                self.assertIn('level=ERROR msg="%s" error=' % message, lines[1])
                self.assertEqual(out.stderr, b"")


if __name__ == "__main__":
    unittest.main()
