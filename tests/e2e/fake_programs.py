"""Fake external programs (systemctl, journalctl, ...) for end-to-end tests.

Each fake is a small Python script in a private bin directory that is put
first in PATH. It records every call (arguments and what its standard input
was) and answers as the test chose: text on stdout and stderr, then an exit
status or death by a signal. Behaviour is chosen per first argument, with "*"
as the fallback, e.g. {"start": {"exit": 5, "stderr": "boom\\n"}}. A rule
with "follow" keeps the fake running after its output, as `journalctl -f`
does, until a signal ends it; its pid is in pid(name) meanwhile. A query
answers as on a healthy machine unless a rule names it: `is-active` prints
"active".
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

_SCRIPT = r'''#!{python} -S
import json, os, signal, sys
name = os.path.basename(sys.argv[0])
state = {state!r}
try:
    stdin = os.readlink("/proc/self/fd/0")
except OSError:
    stdin = "closed"
with open(os.path.join(state, name + ".calls"), "a") as f:
    f.write(json.dumps({{"argv": sys.argv[1:], "stdin": stdin}}) + "\n")
try:
    with open(os.path.join(state, name + ".json")) as f:
        rules = json.load(f)
except FileNotFoundError:
    rules = {{}}
queries = {{"is-active": {{"stdout": "active\n"}}}}
first = sys.argv[1] if len(sys.argv) > 1 else ""
rule = rules[first] if first in rules else queries.get(first, rules.get("*", {{}}))
sys.stdout.write(rule.get("stdout", ""))
sys.stderr.write(rule.get("stderr", ""))
sys.stdout.flush()
sys.stderr.flush()
if rule.get("signal"):
    os.kill(os.getpid(), rule["signal"])
if rule.get("follow"):
    signal.signal(signal.SIGINT, signal.SIG_DFL)  # die of it like a C program
    pid_file = os.path.join(state, name + ".pid")
    with open(pid_file + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(pid_file + ".tmp", pid_file)
    while True:
        signal.pause()
sys.exit(rule.get("exit", 0))
'''


class FakePrograms:
    """A bin directory of recording fakes; call cleanup() when done."""

    def __init__(self, *names):
        self.root = tempfile.mkdtemp(prefix="korvane-fakes-")
        self.bin = os.path.join(self.root, "bin")
        self.state = os.path.join(self.root, "state")
        os.mkdir(self.bin)
        os.mkdir(self.state)
        text = _SCRIPT.format(python=sys.executable, state=self.state)
        for name in names:
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def reset(self):
        for entry in os.listdir(self.state):
            os.remove(os.path.join(self.state, entry))

    def behave(self, name, rules):
        with open(os.path.join(self.state, name + ".json"), "w") as f:
            json.dump(rules, f)

    def calls(self, name):
        """The argument lists of every call of name, in order."""
        return [c["argv"] for c in self.records(name)]

    def records(self, name):
        try:
            with open(os.path.join(self.state, name + ".calls")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def pid(self, name):
        """The pid of a following fake once it runs, else None."""
        try:
            with open(os.path.join(self.state, name + ".pid")) as f:
                return int(f.read())
        except FileNotFoundError:
            return None

    def remove(self, name):
        os.remove(os.path.join(self.bin, name))


def korvane_env(path, extra_env=None):
    """The environment the test-paths program runs in: PATH set to path."""
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["PATH"] = path
    env.update(extra_env or {})
    return env


def run_korvane(args, path, extra_env=None, timeout=60):
    """Runs the test-paths program with PATH set to path."""
    return subprocess.run(
        [os.environ["KORVANE_TEST_BIN"], *args],
        env=korvane_env(path, extra_env),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


# The system's own tools (the real curl among them). Fakes placed before
# these shadow the real systemctl and journalctl.
SYSTEM_PATH = "/usr/bin:/bin"
