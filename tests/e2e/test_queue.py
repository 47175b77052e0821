"""`queue` and `resend` as an operator runs them, on the test-paths program's
delivery ledger. Rows are written by korvane_ledger_fixture, which uses the
ledger's own code, so the tests never depend on how the ledger stores them."""

import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

BIN = os.environ.get("KORVANE_TEST_BIN", "")
ROOT = os.environ.get("KORVANE_TEST_ROOT", "")
FIXTURE = os.environ.get("KORVANE_LEDGER_FIXTURE", "")
LEDGER_DIR = os.path.join(ROOT, "var", "lib", "korvane")
LEDGER = os.path.join(LEDGER_DIR, "ledger.db")
TRIGGER = os.path.join(LEDGER_DIR, "resend")

# Ages well inside their unit, so a slow run still shows the same text.
ROWS = [
    {"path": "/srv/in/a.json", "age_seconds": 125},
    {"path": "/srv/in/b.json", "state": "parked", "attempts": 5, "age_seconds": 400,
     "last_error": 'Put "http://127.0.0.1:9/api": connection refused',
     "quarantine_copy": "/srv/q/b_20240115-092300.json"},
    {"path": "/srv/in/c.json", "state": "rejected", "attempts": 1, "age_seconds": 200000,
     "http_status": 400, "last_error": "bad field"},
    {"path": "/srv/in/d.json", "state": "delivered", "attempts": 1},
    {"path": "/srv/in/e.json", "state": "sending", "attempts": 2, "age_seconds": 7300},
    {"path": "/srv/in/f.json", "state": "empty"},
    {"path": "/srv/in/g.json", "state": "baseline"},
]

QUEUE_TEXT = """\
waiting    1
sending    1
parked     1
rejected   1
delivered  1
empty      1
baseline   1

STATE       AGE  ATTEMPTS  FILE
waiting      2m         0  /srv/in/a.json
sending      2h         2  /srv/in/e.json
parked       6m         5  /srv/in/b.json
                           error: Put "http://127.0.0.1:9/api": connection refused
                           quarantine copy: /srv/q/b_20240115-092300.json
rejected     2d         1  /srv/in/c.json
                           error (HTTP 400): bad field
"""

NO_LEDGER = "No delivery ledger yet at %s: the daemon has not run.\n" % LEDGER


def run(*args, cwd=None, prefix=()):
    p = subprocess.run([*prefix, BIN, *args], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=30, cwd=cwd)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def write_rows(rows):
    lines = "".join(json.dumps(r) + "\n" for r in rows)
    subprocess.run([FIXTURE, LEDGER], input=lines.encode(), check=True, timeout=30)


def remove_ledger():
    for name in ("ledger.db", "ledger.db-wal", "ledger.db-shm", "resend"):
        try:
            os.remove(os.path.join(LEDGER_DIR, name))
        except FileNotFoundError:
            pass


@unittest.skipUnless(BIN and ROOT and FIXTURE, "KORVANE_TEST_BIN, KORVANE_TEST_ROOT and "
                     "KORVANE_LEDGER_FIXTURE must be set")
class QueueTest(unittest.TestCase):
    def setUp(self):
        remove_ledger()
        self.addCleanup(remove_ledger)

    def queue_json(self):
        status, out, err = run("queue", "--json")
        self.assertEqual((status, err), (0, ""))
        return json.loads(out)

    def test_no_ledger_yet(self):
        self.assertEqual(run("queue"), (0, NO_LEDGER, ""))
        status, out, err = run("queue", "--json")
        self.assertEqual((status, err), (0, NO_LEDGER))
        doc = json.loads(out)
        self.assertEqual(doc["files"], [])
        self.assertEqual(set(doc["counts"].values()), {0})
        self.assertEqual(run("resend", "/srv/in/a.json"), (1, "", NO_LEDGER))
        self.assertFalse(os.path.exists(LEDGER))

    def test_every_state_as_text_and_json(self):
        write_rows(ROWS)
        self.assertEqual(run("queue"), (0, QUEUE_TEXT, ""))

        doc = self.queue_json()
        self.assertEqual(doc["counts"], {s: 1 for s in (
            "waiting", "sending", "parked", "rejected", "delivered", "empty", "baseline")})
        self.assertEqual([f["path"] for f in doc["files"]],
                         ["/srv/in/a.json", "/srv/in/e.json", "/srv/in/b.json", "/srv/in/c.json"])
        rejected = doc["files"][3]
        stamp = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
        self.assertRegex(rejected.pop("first_seen"), stamp)
        self.assertRegex(rejected.pop("updated"), stamp)
        self.assertAlmostEqual(rejected.pop("age_seconds"), 200000, delta=60)
        self.assertEqual(rejected, {
            "path": "/srv/in/c.json", "state": "rejected", "attempts": 1,
            "last_error": "bad field", "http_status": 400, "quarantine_copy": None})
        self.assertEqual(doc["files"][2]["quarantine_copy"], "/srv/q/b_20240115-092300.json")
        self.assertIsNone(doc["files"][0]["last_error"])

    def test_resend_named_files_relative_to_the_working_directory(self):
        watched = tempfile.mkdtemp(prefix="korvane-queue-")
        self.addCleanup(shutil.rmtree, watched)
        write_rows([{"path": watched + "/a.json", "state": "delivered", "attempts": 1},
                    {"path": watched + "/b.json", "state": "rejected", "attempts": 1}])

        status, out, err = run("resend", "a.json", "sub/../b.json", "nothere.json", cwd=watched)
        self.assertEqual((status, out), (0, "Queued 2 files to be sent again.\n"))
        self.assertEqual(err, "Not in the delivery ledger: %s/nothere.json\n" % watched)
        self.assertEqual(stat.S_IMODE(os.stat(TRIGGER).st_mode), 0o600)
        files = self.queue_json()["files"]
        self.assertEqual([(f["path"], f["state"], f["attempts"]) for f in files],
                         [(watched + "/a.json", "waiting", 0), (watched + "/b.json", "waiting", 0)])

    def test_resend_parked_and_rejected(self):
        write_rows(ROWS)
        self.assertEqual(run("resend", "--parked"), (0, "Queued 1 file to be sent again.\n", ""))
        os.utime(TRIGGER, (1000, 1000))
        self.assertEqual(run("resend", "--rejected"), (0, "Queued 1 file to be sent again.\n", ""))
        self.assertGreater(os.stat(TRIGGER).st_mtime, 1000)  # each request is seen
        counts = self.queue_json()["counts"]
        self.assertEqual((counts["waiting"], counts["parked"], counts["rejected"]), (3, 0, 0))
        self.assertEqual(run("resend", "--parked", "--rejected"),
                         (0, "No files to send again.\n", ""))

    def test_nothing_queued_leaves_the_trigger_alone(self):
        write_rows(ROWS)
        self.assertEqual(run("resend", "/srv/in/zz.json"),
                         (1, "", "Not in the delivery ledger: /srv/in/zz.json\n"))
        self.assertFalse(os.path.exists(TRIGGER))
        status, out, err = run("resend")
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith(
            "Error: name the files to send again, or give --parked or --rejected\nUsage:\n"
            "  korvane resend [file...] [flags]\n"), err)

    def test_reads_while_a_writer_holds_a_transaction(self):
        write_rows(ROWS)
        with subprocess.Popen([FIXTURE, LEDGER, "--hold"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE) as holder:
            try:
                self.assertEqual(holder.stdout.readline(), b"holding\n")
                # The writer's uncommitted deletes are not seen, and nothing waits.
                self.assertEqual(run("queue"), (0, QUEUE_TEXT, ""))
            finally:
                holder.stdin.close()
                holder.wait(timeout=30)
        self.assertEqual(holder.returncode, 0)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_without_root_suggests_sudo(self):
        write_rows(ROWS)
        nobody = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        status, out, err = run("queue", prefix=nobody)
        if "failed to execute" in err:
            self.skipTest("the program is out of the unprivileged user's reach: " + err)
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith(
            "Failed to read delivery ledger (sudo required): ledger " + LEDGER), err)
        status, out, err = run("resend", "--parked", prefix=nobody)
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith(
            "Failed to update delivery ledger (sudo required): ledger " + LEDGER), err)


if __name__ == "__main__":
    unittest.main()
