"""The daemon under test, for the end-to-end benchmarks: `korvane daemon`
with its log in a file, read as it grows."""

import os
import signal
import subprocess
import time


class Daemon:
    """`korvane daemon` with its log in a file."""

    def __init__(self, binary, log_path, env):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen([binary, "daemon"], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT, env=env)

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def tally(self, needles):
        """Counts of each needle in the log, reading only what is new."""
        if not hasattr(self, "_tally"):
            self._tally = {"pos": 0, "rest": b"", "counts": {}}
        t = self._tally
        with open(self.log_path, "rb") as f:
            f.seek(t["pos"])
            chunk = f.read()
        t["pos"] += len(chunk)
        lines = (t["rest"] + chunk).split(b"\n")
        t["rest"] = lines.pop()
        for raw in lines:
            for needle in needles:
                if needle in raw:
                    t["counts"][needle] = t["counts"].get(needle, 0) + 1
        return t["counts"]

    def count(self, needle):
        return self.text().count(needle)

    def wait_for(self, needle, deadline):
        while needle not in self.text():
            if self.proc.poll() is not None:
                raise SystemExit("daemon exited (%d) before %r:\n%s"
                                 % (self.proc.returncode, needle, self.text()[-4000:]))
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        return True

    def cpu_seconds(self):
        try:
            with open("/proc/%d/stat" % self.proc.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            return float("nan")

    def stop(self, grace=5.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.log.close()
