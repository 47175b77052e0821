"""The delivery ledger as a user meets it: an API outage loses nothing, a
SIGKILL in a burst sends nothing twice that was recorded as delivered, the
catch-up after a restart does not go by file times, and the resend trigger
file is acted on at once."""

import json
import os
import sqlite3
import time
import unittest

from ledger_view import LEDGER, rows
from test_daemon import BIN, ROOT
from test_restart import GENERIC, DaemonFixture


def ledger_rows():
    """path -> state, read as `queue` reads it, beside the running daemon."""
    return {path: r["state"] for path, r in rows().items()}


@unittest.skipUnless(BIN and ROOT, "needs KORVANE_TEST_BIN and KORVANE_TEST_ROOT")
class LedgerTest(DaemonFixture, unittest.TestCase):
    def sent(self, since=0):
        """How often each incident was sent (in requests from number since on)."""
        counts = {}
        for r in self.server.requests[since:]:
            if r.path == GENERIC:
                text = json.loads(r.body)["incidentDescription"]
                counts[text] = counts.get(text, 0) + 1
        return counts

    def test_an_api_outage_loses_nothing(self):
        d = self.start()
        self.server.script("*", {"drop": True})
        n = 8
        for i in range(n):
            self.write("o%d.json" % i, "outage %d" % i)
            time.sleep(1.5)
        # Back after about 12 s: one file at a time tried it meanwhile.
        self.server.script("*", {"status": 200})
        # A new file's first try reaches the server during the outage too:
        # only what came after it is answered counts as arrived.
        back = len(self.server.requests)
        want = {"case outage %d" % i for i in range(n)}
        deadline = time.monotonic() + 60
        while not want <= set(self.sent(back)) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.settled()
        log = d.log()
        self.assertEqual(set(self.sent()), want, log)
        # Each incident went through once; the failed attempts are the
        # trying file's (and the first attempts before the API counted as
        # unreachable), and no more than one file was parked with a copy.
        rows = ledger_rows()
        self.assertEqual(sorted(rows.values()), ["delivered"] * n, rows)
        copies = os.listdir(self.quarantine) if os.path.isdir(self.quarantine) else []
        self.assertLessEqual(len(copies), 1)
        self.assertLessEqual(d.count(r'msg="Upload attempt failed"'), 5 + 2, log)
        self.assertEqual(d.count(r"status=cancelled"), 0, log)
        self.stop(d)

    def test_sigkill_in_a_burst_loses_nothing_and_resends_nothing_recorded(self):
        n = 400
        d = self.start()
        for i in range(n):
            self.write("k%03d.json" % i, "kill %d" % i)
        kills = []  # per kill: the requests before the restart, and what was recorded delivered
        for _ in range(2):
            self.assertTrue(self.server.wait_for_requests(len(self.server.requests) + 60, 30),
                            d.log()[-2000:])
            d.proc.kill()
            d.wait()
            recorded = {"case kill %d" % int(os.path.basename(p)[1:4])
                        for p, state in ledger_rows().items() if state == "delivered"}
            kills.append((len(self.server.requests), recorded))
            d = self.start()
        want = {"case kill %d" % i for i in range(n)}
        deadline = time.monotonic() + 60
        while not want <= set(self.sent()) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.settled()
        self.assertEqual(set(self.sent()), want)
        for before, recorded in kills:
            after = {json.loads(r.body)["incidentDescription"]
                     for r in self.server.requests[before:] if r.path == GENERIC}
            self.assertEqual(after & recorded, set())
        # Sent once more only what was on its way, unrecorded, at a kill.
        self.assertLessEqual(max(self.sent().values()), 1 + len(kills))
        self.stop(d)

    def test_catch_up_after_a_restart_does_not_go_by_file_times(self):
        d = self.start()
        for name in ("kept", "touched", "changed"):
            self.write(name + ".json", name)
        self.wait_bodies(["case changed", "case kept", "case touched"])
        self.stop(d)
        self.server.reset()
        # While the daemon is away: times from long ago on a changed file
        # and on a new one, and a file only touched.
        long_ago = (978307200, 978307200)  # 2001-01-01
        self.write("changed.json", "changed again")
        self.write("new.json", "new")
        for name in ("changed.json", "new.json", "touched.json"):
            os.utime(os.path.join(self.json_dir, name), long_ago)
        d = self.start()
        self.wait_bodies(["case changed again", "case new"])
        self.stop(d)

    def test_the_resend_trigger_is_acted_on_at_once(self):
        d = self.start()
        self.write("a.json", "a")
        self.wait_bodies(["case a"])
        path = os.path.join(self.json_dir, "a.json")
        deadline = time.monotonic() + 5
        while ledger_rows().get(path) != "delivered" and time.monotonic() < deadline:
            time.sleep(0.1)
        # What `resend a.json` does: the row waiting, the sequence number up,
        # then the trigger file touched.
        db = sqlite3.connect(LEDGER)
        with db:
            seq = int((db.execute("SELECT value FROM meta WHERE key = 'resend_seq'").fetchone()
                       or ["0"])[0]) + 1
            db.execute("UPDATE files SET state = 'waiting', attempts = 0, resend_seq = ? "
                       "WHERE path = ?", (seq, path))
            db.execute("INSERT INTO meta (key, value) VALUES ('resend_seq', ?) "
                       "ON CONFLICT (key) DO UPDATE SET value = excluded.value", (str(seq),))
        db.close()
        self.server.reset()
        with open(os.path.join(os.path.dirname(LEDGER), "resend"), "a"):
            pass
        self.assertTrue(self.server.wait_for_requests(1, 10), d.log())
        d.wait_log(r'msg="Files asked for again" files=1')
        self.stop(d)


if __name__ == "__main__":
    unittest.main()
