"""Runs e2e test modules as `python3 -m unittest -v` does, for CTest.

A module whose every case was skipped (no network namespaces on this machine,
no nginx, ...) ends with SKIPPED, which CTest's SKIP_RETURN_CODE turns into
"Not Run" instead of a pass that tested nothing. Every skipped case and its
reason is added to the file KORVANE_SKIP_LOG names, when it is set.

    python3 run.py test_proxy [test_nginx ...]
"""

import os
import sys
import unittest

SKIPPED = 77


class Result(unittest.TextTestResult):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.passed = 0

    def addSuccess(self, test):
        super().addSuccess(test)
        self.passed += 1


def main(names):
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2, resultclass=Result).run(suite)
    log = os.environ.get("KORVANE_SKIP_LOG")
    if log and result.skipped:
        with open(log, "a") as f:
            for test, reason in result.skipped:
                f.write("%s: %s\n" % (test.id(), reason.replace("\n", " ")))
    if not result.wasSuccessful():
        return 1
    if result.skipped and not result.passed:
        print("every case was skipped", flush=True)
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
