"""The daemon against Debian's nginx: TLS, HTTP/2, connection limits, reloads
and a backend that never answers one request.

The 2-second debounce is real, so each test pushes a whole burst of files
through one daemon.
"""

import collections
import json
import os
import re
import shutil
import signal
import tempfile
import threading
import time
import unittest
from unittest import mock

from apiserver import APIServer
from ledger_view import wait_settled
from nginx_harness import Nginx, available
from test_daemon import BIN, CONFIG, KEY, ROOT, Daemon, incident, keep_config

SOURCE_DIR = os.environ.get("KORVANE_SOURCE_DIR",
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
EXAMPLE = os.path.join(SOURCE_DIR, "tests", "incident", "data", "worked_example")
SENT = r'msg="File sent successfully"'
FAILED = r'msg="Upload attempt failed"'
HANG = "HANG"  # name of the incident file the backend never answers
HELD = "case %s" % HANG  # its description


def read(path):
    with open(path, "rb") as f:
        return f.read()


def multipart_parts(body, content_type):
    """[(headers text, content bytes)] of a multipart/form-data body."""
    m = re.fullmatch(r'multipart/form-data; boundary=(\S+)', content_type)
    assert m, content_type
    delimiter = b"--" + m.group(1).encode()
    pieces = body.split(delimiter)
    assert pieces[0] == b"" and pieces[-1] == b"--\r\n", body[:200]
    parts = []
    for piece in pieces[1:-1]:
        assert piece.startswith(b"\r\n") and piece.endswith(b"\r\n"), piece[:200]
        head, _, content = piece[2:-2].partition(b"\r\n\r\n")
        parts.append((head.decode(), content))
    return parts


class HoldingBackend(APIServer):
    """Answers every request at once, except one whose body carries the marker:
    that one is held until release is set."""

    def __init__(self):
        super().__init__()
        self.release = threading.Event()

    def _record_and_pick(self, req):
        resp = super()._record_and_pick(req)
        if HELD.encode() in req.body:
            self.release.wait(120)
        return resp

    def stop(self):
        self.release.set()
        super().stop()

    def descriptions(self):
        return collections.Counter(json.loads(r.body)["incidentDescription"]
                                   for r in list(self.requests))


@unittest.skipUnless(BIN and ROOT, "needs KORVANE_TEST_BIN and KORVANE_TEST_ROOT")
@unittest.skipUnless(available(), "needs /usr/sbin/nginx and openssl")
class NginxTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="korvane-nginx-test-")
        self.json_dir = os.path.join(self.tmp, "json")
        self.pdf_dir = os.path.join(self.tmp, "pdf")
        for d in (self.json_dir, self.pdf_dir):
            os.makedirs(d)
        keep_config(self)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.kill()

    # -- helpers ------------------------------------------------------------

    def nginx(self, **kw):
        srv = Nginx(**kw).start()
        self.addCleanup(srv.stop)
        return srv

    def start_daemon(self, srv):
        with open(CONFIG, "w") as f:
            json.dump({"api_key": KEY, "api_url": srv.url, "json_dir": self.json_dir,
                       "pdf_dir": self.pdf_dir,
                       "quarantine_dir": os.path.join(self.tmp, "quarantine")}, f)
        env = {"SSL_CERT_FILE": srv.ca_file} if srv.ca_file else {}
        with mock.patch.dict(os.environ, env):
            self.daemon = Daemon()
        self.daemon.wait_log(r'msg="File watcher started"')
        return self.daemon

    def stop_daemon(self):
        self.daemon.signal(signal.SIGTERM)
        self.assertEqual(self.daemon.wait(), 0, self.daemon.log())

    def write(self, names, dir=None):
        for name in names:
            with open(os.path.join(dir or self.json_dir, name + ".json"), "wb") as f:
                f.write(incident(name))

    def context(self, srv):
        return "\n--- daemon log ---\n%s\n--- nginx error log ---\n%s" % (
            self.daemon.log(), srv.error_log()[-6000:])

    def settled(self, srv):
        """Waits until the ledger shows the daemon done with every file written."""
        wait_settled({self.json_dir: ".json", self.pdf_dir: ".pdf"},
                     context=lambda: self.context(srv))

    def assert_burst_arrived(self, srv, names, timeout=60):
        """Every file arrived exactly once and the daemon says so; returns the records."""
        self.daemon.wait_log(SENT, len(names), timeout)
        self.assertTrue(srv.wait_bodies(len(names), 10), self.context(srv))
        self.assertTrue(srv.wait_records(len(names)), self.context(srv))
        self.settled(srv)
        got = collections.Counter(json.loads(b)["incidentDescription"]
                                  for b in srv.bodies().values())
        want = collections.Counter("case %s" % n for n in names)
        self.assertEqual(got - want, collections.Counter(), "duplicates" + self.context(srv))
        self.assertEqual(want - got, collections.Counter(), "lost" + self.context(srv))
        self.assertEqual(self.daemon.count(SENT), len(names), self.context(srv))
        stored = [r for r in srv.records() if r["stored"]]
        self.assertEqual(len(stored), len(names), srv.records())
        self.assertEqual({(r["method"], r["status"]) for r in stored}, {("PUT", 201)})
        return stored

    # -- tests --------------------------------------------------------------

    def test_https_h2_json_and_pdf_arrive_byte_exact(self):
        srv = self.nginx(tls=True)
        d = self.start_daemon(srv)
        shutil.copyfile(EXAMPLE + ".json", os.path.join(self.json_dir, "worked.json"))
        # Every byte value and more than one HTTP/2 frame and TLS record.
        pdf = b"%PDF-1.4\n" + bytes(range(256)) * 1024 + os.urandom(100000) + b"\n%%EOF\n"
        pdf_path = os.path.join(self.pdf_dir, "E-2024-7_scan.pdf")
        with open(pdf_path, "wb") as f:
            f.write(pdf)
        d.wait_log(SENT, 2)
        self.assertTrue(srv.wait_bodies(2, 10), self.context(srv))
        self.assertTrue(srv.wait_records(2), self.context(srv))
        records = {r["uri"]: r for r in srv.records()}
        self.assertEqual(set(records), {"/api/incident/generic", "/api/incident/pdf"}, records)
        for r in records.values():
            self.assertEqual((r["protocol"], r["method"], r["status"]), ("HTTP/2.0", "PUT", 201))
        bodies = srv.bodies()

        generic = records["/api/incident/generic"]
        self.assertEqual(generic["content_type"], "application/json")
        self.assertEqual(bodies[generic["stored"]], read(EXAMPLE + ".body"))

        pdf_rec = records["/api/incident/pdf"]
        parts = multipart_parts(bodies[pdf_rec["stored"]], pdf_rec["content_type"])
        self.assertEqual(len(parts), 2, [h for h, _ in parts])
        self.assertIn('name="incidentId"', parts[0][0])
        self.assertEqual(parts[0][1], b"E 2024 7")
        self.assertIn('name="file"; filename="E-2024-7_scan.pdf"', parts[1][0])
        self.assertTrue(parts[1][1] == pdf, "the PDF part differs from the file's bytes")
        self.stop_daemon()

    def test_h2_burst_arrives_once_over_one_connection(self):
        srv = self.nginx(tls=True)
        self.start_daemon(srv)
        names = ["b%03d" % i for i in range(500)]
        self.write(names)
        stored = self.assert_burst_arrived(srv, names)
        self.assertEqual({r["protocol"] for r in stored}, {"HTTP/2.0"})
        self.assertEqual(len({r["connection"] for r in stored}), 1,
                         collections.Counter(r["connection"] for r in stored))
        self.assertEqual(self.daemon.count(FAILED), 0, self.daemon.log())
        self.stop_daemon()

    def test_h2_connections_ended_by_goaway_lose_nothing(self):
        # nginx ends each HTTP/2 connection with GOAWAY after five requests and
        # refuses the streams opened beyond them.
        srv = self.nginx(tls=True, keepalive_requests=5)
        self.start_daemon(srv)
        names = ["g%03d" % i for i in range(500)]
        self.write(names)
        stored = self.assert_burst_arrived(srv, names)
        self.assertEqual({r["protocol"] for r in stored}, {"HTTP/2.0"})
        per_conn = collections.Counter(r["connection"] for r in stored)
        self.assertLessEqual(max(per_conn.values()), 5, per_conn)
        self.assertGreaterEqual(len(per_conn), 100)
        self.assertEqual(self.daemon.count(FAILED), 0, self.context(srv))
        self.stop_daemon()

    def test_graceful_reload_in_a_burst_loses_nothing(self):
        srv = self.nginx(tls=True)
        self.start_daemon(srv)
        batches = [["r%d-%02d" % (b, i) for i in range(40)] for b in range(10)]
        self.write(batches[0])
        reloaded = False
        for batch in batches[1:]:
            time.sleep(0.25)  # the uploads come in waves, the reload lands in them
            self.write(batch)
            if not reloaded and os.listdir(srv.store):
                srv.reload()
                reloaded = True
        if not reloaded:
            self.assertTrue(srv.wait_bodies(1, 10), self.context(srv))
            srv.reload()
        stored = self.assert_burst_arrived(srv, [n for b in batches for n in b])
        # Both the old and the new worker took uploads: the reload came mid-burst.
        self.assertGreaterEqual(len({r["pid"] for r in stored}), 2, self.context(srv))
        self.assertIn("gracefully shutting down", srv.error_log())
        self.assertEqual(self.daemon.count(FAILED), 0, self.context(srv))
        self.stop_daemon()

    def test_plain_http1_burst_arrives_once(self):
        srv = self.nginx()
        self.start_daemon(srv)
        names = ["p%03d" % i for i in range(200)]
        self.write(names)
        stored = self.assert_burst_arrived(srv, names)
        self.assertEqual({r["protocol"] for r in stored}, {"HTTP/1.1"})
        self.assertGreater(max(r["request_no"] for r in stored), 1, "no connection was reused")
        self.assertEqual(self.daemon.count(FAILED), 0, self.daemon.log())
        self.stop_daemon()

    def hanging_request_holds_back_nothing(self, tls):
        backend = HoldingBackend().start()
        self.addCleanup(backend.stop)
        srv = self.nginx(tls=tls, proxy_to=(backend.host, backend.port), proxy_read_timeout=300)
        d = self.start_daemon(srv)  # fresh: no connection open yet
        self.write([HANG])
        time.sleep(0.2)  # its upload starts first, alone
        others = ["o%02d" % i for i in range(20)]
        self.write(others)
        # Debounce and a little more; the daemon's 30 s limit on the held
        # request is still far away.
        deadline = time.monotonic() + 10
        want = collections.Counter("case %s" % n for n in others)
        while time.monotonic() < deadline:
            got = backend.descriptions()
            if got - collections.Counter({HELD: 1}) == want:
                break
            time.sleep(0.05)
        got = backend.descriptions()
        self.assertEqual(got - collections.Counter({HELD: 1}), want,
                         "held back behind the hanging request; the backend got %s over %d "
                         "connection(s)%s" % (sorted(got), backend.connections, self.context(srv)))
        self.assertEqual(got[HELD], 1, "the held request never reached the backend"
                         + self.context(srv))
        self.assertEqual(d.count(r'msg="Upload finished" file=.*/%s\.json' % HANG), 0)
        backend.release.set()
        d.wait_log(SENT, 21, 15)
        self.settled(srv)
        self.assertEqual(backend.descriptions(), want + collections.Counter({HELD: 1}))
        self.assertEqual(d.count(FAILED), 0, self.context(srv))
        expected = "HTTP/2.0" if tls else "HTTP/1.1"
        self.assertEqual({r["protocol"] for r in srv.records()}, {expected})
        self.stop_daemon()

    def test_hanging_request_holds_back_nothing_http1(self):
        self.hanging_request_holds_back_nothing(tls=False)

    def test_hanging_request_holds_back_nothing_https_h2(self):
        self.hanging_request_holds_back_nothing(tls=True)


if __name__ == "__main__":
    unittest.main()
