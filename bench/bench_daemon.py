"""The daemon under test, for the end-to-end benchmarks: `korvane daemon`
with its log in a file, read as it grows."""

import os
import shutil
import signal
import subprocess
import tempfile
import time



def proc_status(pid):
    """/proc/PID/status as a dict of its fields' text ("VmRSS": "17616 kB");
    pid may name a thread too ("123/task/124")."""
    out = {}
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


class TestRoot:
    """The test-paths program of a build, with its configuration file and
    ledger directory put aside on entry (into a temporary folder, `tmp`) and
    back on exit, so that a benchmark can write its own."""

    def __init__(self, build, prefix):
        self.build = os.path.abspath(build)
        self.prefix = prefix
        root = os.path.join(self.build, "test-root")
        self.binary = os.path.join(self.build, "test-paths", "korvane")
        self.config = os.path.join(root, "etc", "talmora-korvane.json")
        self.lib = os.path.join(root, "var", "lib", "korvane")

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix=self.prefix)
        self.saved_lib = os.path.join(self.tmp, "lib")
        if os.path.isdir(self.lib):
            shutil.move(self.lib, self.saved_lib)
        self.saved_config = None
        if os.path.exists(self.config):
            with open(self.config) as f:
                self.saved_config = f.read()
        os.makedirs(os.path.dirname(self.config), exist_ok=True)
        return self

    def __exit__(self, *exc):
        if self.saved_config is None:
            if os.path.exists(self.config):
                os.remove(self.config)
        else:
            with open(self.config, "w") as f:
                f.write(self.saved_config)
        shutil.rmtree(self.lib, True)
        if os.path.isdir(self.saved_lib):
            shutil.move(self.saved_lib, self.lib)
        shutil.rmtree(self.tmp, True)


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
