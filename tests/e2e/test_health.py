"""What the daemon tells about itself: readiness, the watchdog's pings and a
status line to the service manager (systemd's notify protocol, received
here on a socket of the test's own), and metrics for node_exporter's
textfile collector."""

import os
import re
import signal
import socket
import threading
import time
import unittest

from test_daemon import BIN, ROOT, Daemon
from test_restart import DaemonFixture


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

    def test_no_pings_without_a_watchdog(self):
        # A watchdog meant for another process is none either.
        d, notify = self.start_notified(WATCHDOG_USEC="200000", WATCHDOG_PID="1")
        notify.wait("READY")
        time.sleep(1.0)  # five of the intervals asked for (of another process)
        self.assertEqual(notify.with_key("WATCHDOG"), [])
        self.stop(d)
