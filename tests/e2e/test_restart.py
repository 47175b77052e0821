"""What the daemon leaves undone when it ends (a signal, a kill, a lost
event queue, a vanished directory) is done after it starts again, and only
regular files are ever read from the watched directories."""

import json
import os
import re
import shutil
import signal
import tempfile
import time
import unittest

from apiserver import APIServer
from ledger_view import LEDGER, wait_settled
from test_daemon import BIN, CONFIG, KEY, ROOT, Daemon, fired, incident, keep_config

STATE = os.path.join(ROOT, "var", "lib", "korvane", "state")
GENERIC = "/api/incident/generic"


def remove_ledger():
    """Starts the test-paths program's daemon without a ledger or state file."""
    for path in (LEDGER, LEDGER + "-wal", LEDGER + "-shm", STATE):
        if os.path.exists(path):
            os.remove(path)
    lib = os.path.dirname(LEDGER)
    if os.path.isdir(lib):
        for name in os.listdir(lib):
            if ".corrupt-" in name:
                os.remove(os.path.join(lib, name))


class DaemonFixture:
    """One JSON directory, a quarantine directory, the local API server, and
    daemons started and stopped on them; no ledger or state file at first."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="korvane-restart-")
        self.json_dir = os.path.join(self.tmp, "json")
        self.quarantine = os.path.join(self.tmp, "quarantine")
        os.makedirs(self.json_dir)
        self.server = APIServer().start()
        self.addCleanup(self.server.stop)
        keep_config(self)
        remove_ledger()
        self.addCleanup(shutil.rmtree, self.tmp, True)
        with open(CONFIG, "w") as f:
            json.dump({"api_key": KEY, "api_url": self.server.url, "json_dir": self.json_dir,
                       "pdf_dir": "", "quarantine_dir": self.quarantine}, f)
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.kill()

    def start(self):
        d = Daemon()
        self.daemons.append(d)
        d.wait_log(r'msg="File watcher started"')
        return d

    def stop(self, d):
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0, d.log())

    def write(self, name, n):
        path = os.path.join(self.json_dir, name)
        with open(path, "wb") as f:
            f.write(incident(n))
        return path

    def bodies(self):
        return sorted(json.loads(r.body)["incidentDescription"]
                      for r in self.server.requests if r.path == GENERIC)

    def logs(self):
        return "\n".join(d.log() for d in self.daemons)

    def settled(self, timeout=30.0):
        """Waits until the ledger shows the daemon done with the JSON directory."""
        wait_settled({self.json_dir: ".json"}, timeout, self.logs)

    def wait_bodies(self, want, timeout=20.0):
        self.assertTrue(self.server.wait_for_requests(len(want), timeout), self.logs())
        self.settled()
        self.assertEqual(self.bodies(), sorted(want))


@unittest.skipUnless(BIN and ROOT, "needs KORVANE_TEST_BIN and KORVANE_TEST_ROOT")
class RestartTest(DaemonFixture, unittest.TestCase):
    def test_files_inside_the_debounce_at_sigterm_are_sent_after_restart(self):
        d = self.start()
        for i in range(5):
            self.write("f%d.json" % i, i)
        time.sleep(0.5)
        self.stop(d)
        lines = d.log().splitlines()
        self.assertRegex(lines[-2], r'level=INFO msg="Files left for the next start" files=5$')
        self.assertIn('msg="All uploads finished. Exiting."', lines[-1])
        self.assertEqual(self.server.requests, [])
        st = os.stat(LEDGER)
        self.assertEqual(st.st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(LEDGER)).st_mode & 0o777, 0o700)

        d2 = self.start()
        d2.wait_log(r'msg="Catching up on files changed while not watched" dir=%s files=5$'
                    % re.escape(self.json_dir))
        self.wait_bodies(["case %d" % i for i in range(5)])
        self.stop(d2)
        # Everything has an outcome now: a third start sends nothing again.
        d3 = self.start()
        d3.wait_log(r'msg="Catching up on files changed while not watched" dir=%s files=0$'
                    % re.escape(self.json_dir))
        self.settled()
        self.assertEqual(len(self.server.requests), 5)

    def test_uploads_cancelled_in_a_pause_are_sent_after_restart(self):
        self.server.script("*", {"drop": True})
        d = self.start()
        self.write("a.json", "a")
        self.write("b.json", "b")
        d.wait_log(r'msg="Upload attempt failed"', 2)
        self.stop(d)
        self.assertEqual(d.count(r"status=cancelled"), 2)
        self.assertRegex(d.log(), r'msg="Files left for the next start" files=2')
        self.server.reset()
        d2 = self.start()
        self.wait_bodies(["case a", "case b"])

    def test_an_upload_killed_in_flight_is_sent_after_restart_and_the_ledger_checked(self):
        checked = r'msg="Delivery ledger checked"'
        self.stop(self.start())
        self.server.script("*", {"hang": True})
        d = self.start()
        # Stopped in good order before: the ledger is trusted as it was left.
        self.assertEqual(d.count(checked), 0, d.log())
        self.write("a.json", "a")
        self.assertTrue(self.server.wait_for_requests(1, 10), d.log())
        d.proc.kill()  # SIGKILL: no shutdown at all
        d.wait()
        self.server.reset()
        d = self.start()
        self.assertRegex(d.log(), r'level=INFO %s rows=\d+ ms=\d+\n' % checked)
        self.wait_bodies(["case a"])

    def test_a_lost_event_queue_is_caught_up(self):
        # The kernel queues 16,384 events per instance by default; each new
        # file makes two (created, written).
        d = self.start()
        self.write("first.json", "first")  # gives the state file a checkpoint
        self.wait_bodies(["case first"])
        self.server.reset()
        d.signal(signal.SIGSTOP)
        n = 9000
        for i in range(n):
            self.write("q%05d.json" % i, i)
        d.signal(signal.SIGCONT)
        d.wait_log(r'level=ERROR msg="Watcher error" error="inotify event queue overflowed"')
        self.assertTrue(self.server.wait_for_requests(n, 90), d.log()[-3000:])
        self.settled(60)
        self.assertEqual(len(self.bodies()), n)
        self.assertEqual(len(set(self.bodies())), n)
        self.stop(d)

    def test_a_watched_directory_deleted_or_moved_is_watched_again(self):
        d = self.start()
        shutil.rmtree(self.json_dir)
        d.wait_log(r'level=ERROR msg="Watched directory is gone, watching it again once it exists"'
                   r' dir=%s$' % re.escape(self.json_dir))
        d.wait_log(r'msg="Watching directory again" dir=%s$' % re.escape(self.json_dir))
        self.assertEqual(os.stat(self.json_dir).st_mode & 0o777, 0o755)
        self.write("after-delete.json", "after delete")
        self.wait_bodies(["case after delete"])

        os.rename(self.json_dir, self.json_dir + ".away")
        d.wait_log(r'msg="Watching directory again"', 2)
        self.write("after-move.json", "after move")
        self.wait_bodies(["case after delete", "case after move"])
        self.stop(d)

    def test_only_regular_files_are_read(self):
        secret = os.path.join(self.tmp, "secret.json")
        with open(secret, "wb") as f:
            f.write(incident("secret"))
        os.chmod(secret, 0o600)
        d = self.start()
        os.symlink(secret, os.path.join(self.json_dir, "link.json"))
        os.mkdir(os.path.join(self.json_dir, "dir.json"))
        os.mkfifo(os.path.join(self.json_dir, "pipe.json"))
        self.write("real.json", "real")
        self.wait_bodies(["case real"])
        for name, kind in (("link.json", "symbolic link"), ("dir.json", "directory"),
                           ("pipe.json", "named pipe")):
            path = os.path.join(self.json_dir, name)
            d.wait_log(r'level=WARN msg="Skipping file that is not a regular file" file=%s '
                       r'type="?%s"?$' % (re.escape(path), kind))
        self.assertEqual(os.listdir(self.quarantine), [])
        self.stop(d)

    def test_an_old_state_file_is_taken_over_and_removed(self):
        # Written by the earlier version: its checkpoint says which files of
        # the directory were not sent yet.
        self.write("sent-before.json", "sent before")
        time.sleep(0.05)
        checkpoint = os.stat(os.path.join(self.json_dir, "sent-before.json")).st_ctime_ns + 1
        time.sleep(0.05)
        self.write("not-sent.json", "not sent")
        os.makedirs(os.path.dirname(STATE), mode=0o700, exist_ok=True)
        with open(STATE, "w") as f:
            json.dump({"version": 1, "checkpoints": {self.json_dir: str(checkpoint)}}, f)
        d = self.start()
        self.wait_bodies(["case not sent"])
        d.wait_log(r'msg="Old state file taken over by the delivery ledger and removed"')
        self.assertFalse(os.path.exists(STATE))
        self.assertEqual(d.count(r"Directory new to the delivery ledger"), 0)
        self.stop(d)

    def test_a_corrupt_state_file_or_ledger_is_replaced(self):
        os.makedirs(os.path.dirname(STATE), mode=0o700, exist_ok=True)
        with open(STATE, "w") as f:
            f.write("{not json")
        d = self.start()
        self.assertEqual(d.count(r'level=WARN msg="State file unreadable, starting without it"'),
                         1, d.log())
        self.write("a.json", "a")
        self.wait_bodies(["case a"])
        self.stop(d)
        self.assertFalse(os.path.exists(STATE))

        # A ledger that is no database any more: moved aside, started anew,
        # and what changed since its last write is sent; older files are not.
        with open(LEDGER, "r+b") as f:
            f.write(b"garbage" * 100)
        time.sleep(0.05)
        self.write("b.json", "b")
        self.server.reset()
        d = self.start()
        d.wait_log(r'level=ERROR msg="Delivery ledger unreadable, moved aside and started anew" '
                   r'file=%s moved_to=%s\.corrupt-\d{8}-\d{6} error='
                   % (re.escape(LEDGER), re.escape(LEDGER)))
        self.wait_bodies(["case b"])
        self.stop(d)


if __name__ == "__main__":
    unittest.main()
