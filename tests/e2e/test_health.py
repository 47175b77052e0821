"""What the daemon tells about itself: readiness, the watchdog's pings and a
status line to the service manager (systemd's notify protocol, received
here on a socket of the test's own), and metrics for node_exporter's
textfile collector."""

import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest
import urllib.request

from fake_programs import SYSTEM_PATH, run_korvane
from test_daemon import BIN, ROOT, Daemon
from test_restart import GENERIC, DaemonFixture

NODE_EXPORTER = shutil.which("prometheus-node-exporter")


class NotifySocket:
    """A datagram socket standing in for systemd's NOTIFY_SOCKET: collects
    each message the daemon sends as a dict of its assignments."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.messages = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            fields = dict(line.split("=", 1) for line in data.decode().split("\n") if "=" in line)
            with self._cond:
                self.messages.append(fields)
                self._cond.notify_all()

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()

    def with_key(self, key):
        with self._cond:
            return [m for m in self.messages if key in m]

    def wait(self, key, n=1, timeout=15.0):
        """The first n messages that set key, once there are that many."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [m for m in self.messages if key in m]
                if len(found) >= n:
                    return found[:n]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%d messages with %s expected, got %s"
                                         % (n, key, self.messages))
                self._cond.wait(left)


@unittest.skipUnless(BIN and ROOT, "needs KORVANE_TEST_BIN and KORVANE_TEST_ROOT")
class NotifyTest(DaemonFixture, unittest.TestCase):
    def start_notified(self, **env):
        notify = NotifySocket(os.path.join(self.tmp, "notify"))
        self.addCleanup(notify.close)
        d = Daemon(env={"NOTIFY_SOCKET": notify.path, **env})
        self.daemons.append(d)
        return d, notify

    def test_ready_once_watching_then_watchdog_pings_and_stopping(self):
        d, notify = self.start_notified(WATCHDOG_USEC="1000000")
        notify.wait("READY")
        # Ready only once the directory is watched.
        self.assertIn('msg="File watcher started"', d.log())
        # Every half of the watchdog's interval, for as long as it runs.
        notify.wait("WATCHDOG", 4, timeout=10)
        self.assertEqual({m["WATCHDOG"] for m in notify.with_key("WATCHDOG")}, {"1"})
        self.assertEqual(notify.with_key("STOPPING"), [])
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0, d.log())
        self.assertEqual(notify.wait("STOPPING")[0]["STOPPING"], "1")
        self.assertEqual(len(notify.with_key("READY")), 1)

    def test_status_line_follows_the_files_and_a_resend(self):
        d, notify = self.start_notified()
        ready = notify.wait("READY")[0]
        self.assertEqual(ready["STATUS"], "0 waiting, 0 parked, 0 rejected; "
                                          "no delivery since start; API reachable")

        def status_with(text, since=0):
            """Every status line so far, once one from number since on holds text."""
            deadline = time.monotonic() + 20
            while True:
                lines = [m["STATUS"] for m in notify.with_key("STATUS")]
                if any(text in l for l in lines[since:]):
                    return lines
                if time.monotonic() > deadline:
                    raise AssertionError("no status line with %r in %s\n%s"
                                         % (text, lines[since:], d.log()))
                time.sleep(0.1)

        self.write("a.json", "a")
        status_with("0 waiting, 0 parked, 0 rejected; last delivery ")
        self.server.script(GENERIC, {"status": 400, "body": "no"})
        self.write("r.json", "r")
        lines = status_with("0 waiting, 0 parked, 1 rejected; ")
        self.assertRegex(lines[-1], r"^0 waiting, 0 parked, 1 rejected; last delivery \d+ s ago; "
                                    r"API reachable$")
        # At most one line in five seconds, each one new.
        self.assertEqual(len(lines), len(set(lines)), lines)
        # Idle without a watchdog: the age in the line is not worth a
        # wake-up of its own.
        time.sleep(6)
        self.assertEqual([m["STATUS"] for m in notify.with_key("STATUS")], lines)

        # `resend` changes the row in its own process; the daemon counts
        # anew when it takes the request up.
        self.server.script(GENERIC, {"status": 200})
        r = run_korvane(["resend", "--rejected"], SYSTEM_PATH)
        self.assertEqual(r.stdout, "Queued 1 file to be sent again.\n", r.stderr)
        self.assertTrue(self.server.wait_for_requests(3, 15), d.log())
        self.settled()
        status_with("0 waiting, 0 parked, 0 rejected; last delivery ", len(lines))
        self.stop(d)

    def test_no_pings_without_a_watchdog(self):
        # A watchdog meant for another process is none either.
        d, notify = self.start_notified(WATCHDOG_USEC="200000", WATCHDOG_PID="1")
        notify.wait("READY")
        time.sleep(1.0)  # five of the intervals asked for (of another process)
        self.assertEqual(notify.with_key("WATCHDOG"), [])
        self.stop(d)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape(port):
    """The korvane_ and node_textfile_ series node_exporter serves, as
    {series: value} (the series with its labels, as written)."""
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as r:
        text = r.read().decode()
    series = {}
    for line in text.splitlines():
        if line.startswith(("korvane_", "node_textfile_")):
            name, value = line.rsplit(" ", 1)
            series[name] = float(value)
    return series


@unittest.skipUnless(BIN and ROOT, "needs KORVANE_TEST_BIN and KORVANE_TEST_ROOT")
@unittest.skipUnless(NODE_EXPORTER, "needs prometheus-node-exporter (scripts/deps.sh --test)")
class MetricsTest(DaemonFixture, unittest.TestCase):
    """Debian's node_exporter, started by hand on a loopback port with its
    textfile collector reading the directory the daemon is pointed at."""

    def setUp(self):
        super().setUp()
        self.textfile = os.path.join(self.tmp, "textfile")
        os.makedirs(self.textfile)
        self.port = free_port()
        self.exporter = subprocess.Popen(
            [NODE_EXPORTER, "--web.listen-address=127.0.0.1:%d" % self.port,
             "--collector.disable-defaults", "--collector.textfile",
             "--collector.textfile.directory=" + self.textfile],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.stop_exporter)
        deadline = time.monotonic() + 15
        while True:
            try:
                scrape(self.port)
                break
            except OSError:
                if self.exporter.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("node_exporter did not come up: %s"
                                         % self.exporter.stderr.read().decode())
                time.sleep(0.1)

    def stop_exporter(self):
        self.exporter.terminate()
        self.exporter.wait(10)
        self.exporter.stderr.close()

    def wait_series(self, want, timeout=40):
        """Scrapes until every series of want has its value; the daemon
        writes at most every 15 s."""
        deadline = time.monotonic() + timeout
        while True:
            got = scrape(self.port)
            if all(got.get(k) == v for k, v in want.items()):
                return got
            if time.monotonic() > deadline:
                raise AssertionError("series not as wanted: %s\n%s"
                                     % ({k: got.get(k) for k in want}, self.logs()))
            time.sleep(0.5)

    def test_series_show_what_the_api_saw(self):
        started = time.time()
        d = Daemon(env={"KORVANE_TEXTFILE_DIR": self.textfile})
        self.daemons.append(d)
        d.wait_log(r'msg="Writing metrics for node_exporter" file=%s$'
                   % re.escape(os.path.join(self.textfile, "korvane.prom")))
        version = run_korvane(["version"], SYSTEM_PATH).stdout.split()[2]
        got = self.wait_series({'korvane_build_info{version="%s"}' % version: 1})
        self.assertAlmostEqual(got["korvane_start_time_seconds"], started, delta=5)
        self.assertEqual(got.get("node_textfile_scrape_error"), 0)

        # Busy once, then taken; one refused; one with nothing to send.
        self.server.script(GENERIC, {"status": 503}, {"status": 200})
        self.write("busy.json", "busy")
        self.assertTrue(self.server.wait_for_requests(2, 20), d.log())
        self.settled()
        self.server.script(GENERIC, {"status": 422, "body": "no"})
        self.write("refused.json", "refused")
        open(os.path.join(self.json_dir, "empty.json"), "wb").close()
        self.assertTrue(self.server.wait_for_requests(3, 20), d.log())
        self.settled()

        taken = self.server.requests[1]
        taken_at = time.time() - time.monotonic() + taken.time
        got = self.wait_series({
            'korvane_deliveries_total{outcome="uploaded"}': 1,
            'korvane_deliveries_total{outcome="rejected"}': 1,
            'korvane_deliveries_total{outcome="empty"}': 1,
            'korvane_deliveries_total{outcome="given_up"}': 0,
            'korvane_failed_attempts_total{stage="http_5xx"}': 1,
            'korvane_failed_attempts_total{stage="connect"}': 0,
            'korvane_ledger_files{state="delivered"}': 1,
            'korvane_ledger_files{state="rejected"}': 1,
            'korvane_ledger_files{state="empty"}': 1,
            'korvane_ledger_files{state="waiting"}': 0,
            "korvane_api_reachable": 1,
        })
        self.assertEqual(len(self.server.requests), 3)
        self.assertAlmostEqual(got["korvane_last_delivery_timestamp_seconds"], taken_at, delta=2)
        failed = {k: v for k, v in got.items() if k.startswith("korvane_failed_attempts_total")}
        self.assertEqual(sum(failed.values()), 1, failed)
        prom = os.path.join(self.textfile, "korvane.prom")
        self.assertEqual(os.stat(prom).st_mode & 0o777, 0o644)
        self.assertEqual(os.listdir(self.textfile), ["korvane.prom"])
        self.stop(d)
