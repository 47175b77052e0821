"""The delivery ledger of the test-paths program's daemon, read beside it as
`queue` reads it, and a wait for proof that the daemon is done with a test's
files.

Counting requests a while after the expected ones arrived only catches a
duplicate that comes within the while. The ledger says when nothing more is
to come: every file has a row in a final state that describes the file as it
is on disk (its last version was looked at and decided), and no row waits,
is being sent or is parked. Anything sent after that would be a file sent
again with nothing asking for it.
"""

import os
import sqlite3
import time

# The test-paths program's root (test_daemon.ROOT; read here too, as
# test_daemon uses this module).
LEDGER = os.path.join(os.environ.get("KORVANE_TEST_ROOT", ""), "var", "lib", "korvane",
                      "ledger.db")
FINAL = frozenset(("delivered", "rejected", "empty", "baseline"))


def rows(dirs=None):
    """path -> row (a dict of the row's columns) of the rows in dirs (every
    row when None), read-only beside the running daemon."""
    db = sqlite3.connect("file:%s?mode=ro" % LEDGER, uri=True, timeout=5)
    db.row_factory = sqlite3.Row
    try:
        if dirs is None:
            found = db.execute("SELECT * FROM files").fetchall()
        else:
            dirs = list(dirs)
            found = db.execute("SELECT * FROM files WHERE dir IN (%s)"
                               % ",".join("?" * len(dirs)), dirs).fetchall()
        return {r["path"]: dict(r) for r in found}
    finally:
        db.close()


def watched_files(directory, ext):
    """The regular files directly in directory whose name ends in ext (any
    case), as the daemon watches them; none when it is gone."""
    out = []
    if not os.path.isdir(directory):
        return out
    for entry in os.scandir(directory):
        if entry.name.lower().endswith(ext) and entry.is_file(follow_symlinks=False):
            out.append(entry.path)
    return sorted(out)


def _open(dirs):
    """What keeps the ledger from showing dirs settled (empty when settled)."""
    found = rows(dirs)
    problems = ["%s: %s" % (path, r["state"]) for path, r in sorted(found.items())
                if r["state"] not in FINAL]
    for directory, ext in dirs.items():
        for path in watched_files(directory, ext):
            r = found.get(path)
            if r is None:
                problems.append("%s: no row" % path)
                continue
            if r["state"] not in FINAL:
                continue  # named above
            try:
                st = os.stat(path, follow_symlinks=False)
            except FileNotFoundError:
                continue
            now = (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
            recorded = (r["ino"] % (1 << 64), r["size"], r["mtime_ns"], r["ctime_ns"])
            if now != recorded:
                problems.append("%s: %s for an older version" % (path, r["state"]))
    return problems


def wait_settled(dirs, timeout=30.0, context=lambda: ""):
    """Waits until the ledger shows the daemon done with the watched files of
    dirs ({directory: extension}): each has a final row for its present
    version, and no row of these directories is waiting, sending or parked.
    Fails the test with what was still open after timeout seconds, followed
    by context() (say, the daemon's log)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            problems = _open(dirs)
        except sqlite3.Error as e:  # not created yet, or busy at this moment
            problems = ["ledger: %s" % e]
        if not problems:
            return
        if time.monotonic() >= deadline:
            raise AssertionError("the ledger shows files still under way after %.0f s:\n%s\n%s"
                                 % (timeout, "\n".join(problems[:50]), context()))
        time.sleep(0.05)
