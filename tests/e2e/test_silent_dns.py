"""The daemon in a network namespace whose name server reads every query and
answers none: a new incident written while forty others retry is tried at
its debounce, not after them.
"""

import json
import os
import re
import shutil
import tempfile
import unittest

from test_daemon import BIN, CONFIG, ROOT, Daemon, fired, incident, keep_config
from test_validate_online import API_NAME, silent_resolver

# Seconds a lookup waits for the silent server before it fails.
RESOLVER_TIMEOUT = 2


def attempt_failed(path):
    return r'msg="Upload attempt failed" file=%s attempt=(\d+) ' % re.escape(path)


@unittest.skipUnless(BIN and ROOT, "needs KORVANE_TEST_BIN and KORVANE_TEST_ROOT")
class SilentResolverTest(unittest.TestCase):
    def setUp(self):
        self.ns = silent_resolver(self, RESOLVER_TIMEOUT, "korvane-sdns")
        self.tmp = tempfile.mkdtemp(prefix="korvane-sdns-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.json_dir = os.path.join(self.tmp, "json")
        os.makedirs(self.json_dir)
        keep_config(self)
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.kill()

    def test_a_new_file_is_tried_at_its_debounce_while_forty_retry(self):
        with open(CONFIG, "w") as f:
            json.dump({"api_key": "k", "api_url": "https://" + API_NAME,
                       "json_dir": self.json_dir, "pdf_dir": "",
                       "quarantine_dir": os.path.join(self.tmp, "quarantine")}, f)
        d = self.daemon = Daemon(prefix=("ip", "netns", "exec", self.ns))
        d.wait_log(r'msg="File watcher started"')
        for i in range(40):
            with open(os.path.join(self.json_dir, "old%02d.json" % i), "wb") as f:
                f.write(incident("old %d" % i))
        # Their first round failed: one file now tries the API for them all.
        d.wait_log(r'msg="API unreachable, other files wait while one tries it"', timeout=30)
        probe = re.search(r'msg="API unreachable, other files wait while one tries it" file=(\S+)',
                          d.log()).group(1)
        new = os.path.join(self.json_dir, "new.json")
        with open(new, "wb") as f:
            f.write(incident("new"))
        d.wait_log(fired(new))
        tried = r'file=%s (attempt=1 |error=)' % re.escape(new)
        d.wait_log(tried, timeout=30)

        lines = d.log().split("\n")
        at_debounce = next(i for i, l in enumerate(lines) if re.search(fired(new), l))
        probe_rounds = [(i, int(m.group(1))) for i, l in enumerate(lines)
                        for m in [re.search(attempt_failed(probe), l)] if m]
        done_before = max((n for i, n in probe_rounds if i < at_debounce), default=0)
        self.assertLess(done_before, 4, d.log())
        # The held files take turns trying the API, one lookup each; the new
        # file's try came before the second of those after its debounce had
        # ended: it did not wait for their rounds.
        tried_at = next(i for i, l in enumerate(lines) if re.search(tried, l))
        old_failed = r'msg="Upload attempt failed" file=\S+/old\d+\.json '

        before = sum(1 for l in lines[:at_debounce + 1] if re.search(old_failed, l))
        d.wait_log(old_failed, n=before + 2, timeout=40)
        rounds = [i for i, l in enumerate(d.log().split("\n"))
                  if i > at_debounce and re.search(old_failed, l)]
        self.assertLess(tried_at, rounds[1], d.log())

if __name__ == "__main__":
    unittest.main()
