#!/usr/bin/env python3
"""Drives the korvane package on a real systemd: boots a Debian 12 root file
system in a container (systemd-nspawn) and works the service as an operator
would, checking every command's output and exit status.

Run it through tests/systemd/run.sh, which installs what it needs first.

    driver.py [--deb FILE] [--build-dir DIR] [--cache-dir DIR]
              [--restart-sec-step auto|on|off]

Without --deb the package is made with cpack from an already built tree
(default: build/). The root file system is cached as a tarball named by a
hash of its package list (KORVANE_SYSTEMD_CACHE, else
~/.cache/korvane-systemd); debootstrap makes it when missing, with the
Debian bookworm mirror of this machine's apt sources (or
KORVANE_SYSTEMD_MIRROR).

Prints one line per step and exits 1 when any step failed. The container
is powered off, its cgroups and its root are removed whatever happens; a
run killed outright has nspawn power the container off (parent-death
signal), and the next run removes that run's cgroups and root.
"""

import argparse
import base64
import collections
import ctypes
import fcntl
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SUITE = "bookworm"
# Changes whenever the way a cached root is made changes, so old ones are not reused.
RECIPE = 1
# node_exporter as Debian packages it: its textfile directory is where the
# daemon writes its metrics by default.
BASE_PACKAGES = ["systemd", "systemd-sysv", "dbus", "python3", "prometheus-node-exporter"]

INSIDE = "/var/tmp/korvane-check"  # the check's own files inside the container
PATH_INSIDE = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
SERVICE = "korvane.service"
UNIT_FILE = "/etc/systemd/system/korvane.service"
CONFIG = "/etc/talmora-korvane.json"
PROGRAM = "/usr/local/bin/korvane"
JSON_DIR = "/srv/korvane/json"
PDF_DIR = "/srv/korvane/pdf"
QUARANTINE_DIR = "/srv/korvane/quarantine"
API_UNIT = "korvane-check-api"
# Where else an operator may keep the directories: another user's home
# (mode 0700, so root reaches it only by overriding permission bits) and /tmp.
HOME_JSON = "/home/alarm/json"
TMP_PDF = "/tmp/korvane/pdf"
TMP_QUARANTINE = "/tmp/korvane/quarantine"
# An https API under a name from /etc/hosts, trusted through a drop-in.
TLS_API_UNIT = "korvane-check-tls-api"
TLS_NAME = "api.korvane-check.test"
DROP_IN = "/etc/systemd/system/korvane.service.d/check.conf"
NODE_EXPORTER = "prometheus-node-exporter.service"
METRICS_FILE = "/var/lib/prometheus/node-exporter/korvane.prom"
# The status line of a daemon that has not delivered anything yet.
FIRST_STATUS = "0 waiting, 0 parked, 0 rejected; no delivery since start; API reachable"
# The highest `systemd-analyze security` exposure the installed unit may have.
MAX_EXPOSURE = 5.0
# The backlog written while the API is down, and how long it stays down.
BACKLOG_FILES = 5000
OUTAGE_SECONDS = 30
# INFO records the daemon writes for each file delivered. journald lets a
# service write 10,000 records in 30 s unless its unit says otherwise (and
# scales that with its free space, so this backlog alone may fit).
RECORDS_PER_FILE = 3
PR_SET_PDEATHSIG = 1

INCIDENT = os.path.join(REPO, "tests", "incident", "data", "worked_example.json")
INCIDENT_BODY = os.path.join(REPO, "tests", "incident", "data", "worked_example.body")
REJECTED = os.path.join(REPO, "scripts", "demo", "incident.json")
PDF = os.path.join(REPO, "scripts", "demo", "B-17_20240115.pdf")


class Failure(Exception):
    """A step (or the set-up) did not go as expected; the text says why."""


class Interrupted(BaseException):
    """A terminating signal arrived; the clean-up still runs."""


def on_signal(signum, _frame):
    raise Interrupted(signal.Signals(signum).name)


def indent(text, prefix="    "):
    return "".join(prefix + line + "\n" for line in text.rstrip("\n").splitlines())


def tail(path, lines=40):
    try:
        with open(path, "rb") as f:
            return "\n".join(f.read().decode("utf-8", "replace").splitlines()[-lines:])
    except OSError:
        return ""


def host(cmd, log=None, **kw):
    """Runs a command on the host; its output goes to log (or is returned)."""
    if log:
        with open(log, "ab") as out:
            p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.STDOUT, **kw)
        if p.returncode != 0:
            raise Failure("`%s` exited with %d:\n%s" % (" ".join(cmd), p.returncode,
                                                        indent(tail(log))))
        return ""
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, **kw)
    if p.returncode != 0:
        raise Failure("`%s` exited with %d:\n%s" % (" ".join(cmd), p.returncode,
                                                    indent(p.stdout + p.stderr)))
    return p.stdout


def wait_until(what, timeout, poll=0.2):
    """Polls what() until it returns a true value or timeout seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        value = what()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(poll)


def remove_tree(path):
    """Removes a directory tree, unmounting first whatever is mounted in it."""
    if not os.path.lexists(path):
        return
    prefix = os.path.realpath(path) + "/"
    with open("/proc/self/mountinfo") as f:
        points = [re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[4])
                  for line in f]
    for point in sorted((p for p in points if p.startswith(prefix)), key=len, reverse=True):
        subprocess.run(["umount", "-l", point], stderr=subprocess.DEVNULL)
    shutil.rmtree(path)


# --- The package -----------------------------------------------------------


def build_deb(build_dir, work):
    """Packs the amd64 .deb from an already built tree with cpack."""
    if not os.path.exists(os.path.join(build_dir, "CPackConfig.cmake")):
        raise Failure("%s holds no configured build (run scripts/test.sh first, or pass --deb)"
                      % build_dir)
    out = os.path.join(work, "cpack")
    host(["cpack", "-G", "DEB", "-B", out], log=os.path.join(work, "cpack.log"), cwd=build_dir)
    debs = glob.glob(os.path.join(out, "korvane_*_amd64.deb"))
    if len(debs) != 1:
        raise Failure("cpack made %s instead of one korvane_*_amd64.deb" % (debs or "nothing"))
    return debs[0]


def deb_depends(deb):
    """The package names of the .deb's Depends (first of each alternative)."""
    names = []
    for item in host(["dpkg-deb", "-f", deb, "Depends"]).split(","):
        first = item.split("|")[0].strip()
        name = re.split(r"[\s(:]", first, maxsplit=1)[0]
        if name:
            names.append(name)
    return names


# --- The cached root file system ---------------------------------------------


def apt_source_entries():
    """Every enabled entry of this machine's apt sources, one-line and deb822."""
    entries = []
    one_line = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
    for path in one_line:
        try:
            text = open(path).read()
        except OSError:
            continue
        for line in text.splitlines():
            line = line.split("#", 1)[0].strip()
            m = re.match(r"(deb|deb-src)\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*)$", line)
            if not m:
                continue
            options = dict(o.split("=", 1) for o in (m.group(2) or "").split() if "=" in o)
            entries.append({"types": [m.group(1)], "uris": [m.group(3)], "suites": [m.group(4)],
                            "components": m.group(5).split(),
                            "signed-by": options.get("signed-by", "")})
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        try:
            text = open(path).read()
        except OSError:
            continue
        for paragraph in re.split(r"\n\s*\n", text):
            fields, last = {}, None
            for line in paragraph.splitlines():
                if line.startswith("#") or not line.strip():
                    continue
                if line[0] in " \t" and last:
                    fields[last] += "\n" + line.strip()
                    continue
                name, _, value = line.partition(":")
                last = name.strip().lower()
                fields[last] = value.strip()
            if not fields or fields.get("enabled", "yes").lower() == "no":
                continue
            entries.append({key: fields.get(key, "").split()
                            for key in ("types", "uris", "suites", "components")})
            entries[-1]["signed-by"] = fields.get("signed-by", "")
    return entries


def debian_mirror():
    """(mirror URI, keyring or "") for debootstrap, read from the apt sources."""
    override = os.environ.get("KORVANE_SYSTEMD_MIRROR")
    if override:
        return override, ""
    for e in apt_source_entries():
        if "deb" in e["types"] and SUITE in e["suites"] and "main" in e["components"] and e["uris"]:
            keyring = e["signed-by"]
            return e["uris"][0], keyring if os.path.isfile(keyring) else ""
    raise Failure("no '%s main' entry in /etc/apt/sources.list or /etc/apt/sources.list.d/ "
                  "(set KORVANE_SYSTEMD_MIRROR to a Debian mirror)" % SUITE)


def cached_root(packages, cache_dir, log):
    """The tarball of a bootable root with these packages; made when missing.
    Returns (path, whether it was made now)."""
    packages = sorted(set(packages))
    key = hashlib.sha256(json.dumps({"suite": SUITE, "variant": "minbase", "recipe": RECIPE,
                                     "packages": packages}).encode()).hexdigest()[:16]
    tarball = os.path.join(cache_dir, "%s-%s.tar.zst" % (SUITE, key))
    os.makedirs(cache_dir, exist_ok=True)
    with open(os.path.join(cache_dir, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # one run makes it, the others wait for it
        if os.path.exists(tarball):
            os.utime(tarball)
            return tarball, False
        for stale in glob.glob(os.path.join(cache_dir, "making-*")):  # left by a killed run
            remove_tree(stale)
        mirror, keyring = debian_mirror()
        print("# making the root file system with debootstrap from %s (a few minutes)" % mirror,
              flush=True)
        build = tempfile.mkdtemp(prefix="making-", dir=cache_dir)
        try:
            root = os.path.join(build, "root")
            cmd = ["debootstrap", "--variant=minbase", "--include=" + ",".join(packages)]
            if keyring:
                cmd.append("--keyring=" + keyring)
            for attempt in (1, 2):  # once more after a download that broke off
                try:
                    host(cmd + [SUITE, root, mirror], log=log)
                    break
                except Failure as e:
                    if attempt == 2:
                        raise Failure("%s\n  debootstrap's own log:\n%s"
                                      % (e, indent(tail(os.path.join(root, "debootstrap",
                                                                     "debootstrap.log")))))
                    print("# debootstrap failed; trying once more", flush=True)
                    remove_tree(root)
            with open(os.path.join(root, "etc", "hostname"), "w") as f:
                f.write("korvane-check\n")
            for pattern in ("var/cache/apt/archives/*.deb", "var/lib/apt/lists/*"):
                for path in glob.glob(os.path.join(root, pattern)):
                    if os.path.isfile(path):
                        os.remove(path)
            part = os.path.join(build, "root.tar.zst")
            host(["tar", "-C", root, "--numeric-owner", "--xattrs", "--xattrs-include=*",
                  "-I", "zstd -T0 -3", "-cf", part, "."], log=log)
            os.rename(part, tarball)
        finally:
            remove_tree(build)
    return tarball, True


def unpack_root(tarball, root):
    os.makedirs(root)
    host(["tar", "-C", root, "--numeric-owner", "--xattrs", "--xattrs-include=*",
          "-I", "zstd", "-xpf", tarball])


# --- The container -----------------------------------------------------------


class Result:
    def __init__(self, argv, code, out, err):
        self.argv, self.code, self.out, self.err = argv, code, out, err

    def __str__(self):
        text = "$ %s\n  exit status %d\n" % (" ".join(self.argv), self.code)
        if self.out:
            text += "  stdout:\n" + indent(self.out)
        if self.err:
            text += "  stderr:\n" + indent(self.err)
        return text


def proc_children(pid):
    kids = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[1] == str(pid):
            kids.append(int(stat.split("/")[2]))
    return kids


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def cgroup_dirs(name):
    """This run's own parent cgroups for the container, by the machine's layout."""
    base = "/sys/fs/cgroup"
    if os.path.exists(os.path.join(base, "cgroup.controllers")):  # unified only
        return [os.path.join(base, name)]
    dirs = []
    for hierarchy in ("unified", "systemd"):  # hybrid, or legacy without unified
        if os.path.exists(os.path.join(base, hierarchy, "cgroup.procs")):
            dirs.append(os.path.join(base, hierarchy, name))
    return dirs


class Container:
    """A booted systemd-nspawn container on a root directory."""

    def __init__(self, root, name, console_log):
        self.root, self.name, self.console_log = root, name, console_log
        self.proc = None
        self.init_pid = None
        self.cgroups = []
        self.running = set()  # commands under way inside (their nsenter processes)
        # Without systemd as the machine's init, nothing gives nspawn a
        # cgroup of its own: each run makes one and puts nspawn in it.
        with open("/proc/1/comm") as f:
            self.own_cgroups = f.read().strip() != "systemd"

    def boot(self, timeout=90):
        cmd = ["systemd-nspawn", "-D", self.root, "-b", "--register=no", "--private-network",
               "-M", self.name, "--console=read-only"]
        procs = []
        if self.own_cgroups:
            cmd.append("--keep-unit")
            self.cgroups = cgroup_dirs(self.name)
            for d in self.cgroups:
                os.makedirs(d, exist_ok=True)
            procs = [os.path.join(d, "cgroup.procs") for d in self.cgroups]

        def enter_cgroups():  # in the child, before it becomes systemd-nspawn
            for p in procs:
                with open(p, "w") as f:
                    f.write(str(os.getpid()))
            # Should this driver be killed outright, nspawn powers the container off.
            ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)

        try:
            with open(self.console_log, "ab") as log:
                self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                             stderr=subprocess.STDOUT, preexec_fn=enter_cgroups,
                                             start_new_session=True)
        except (OSError, subprocess.SubprocessError) as e:
            raise Failure("could not start `%s` in cgroups %s: %s"
                          % (" ".join(cmd), self.cgroups, e))
        deadline = time.monotonic() + timeout

        def booted_init():
            if self.proc.poll() is not None:
                raise Failure("systemd-nspawn ended with status %d:\n%s"
                              % (self.proc.returncode, indent(tail(self.console_log))))
            return next((p for p in proc_children(self.proc.pid) if comm(p) == "systemd"), None)

        self.init_pid = wait_until(booted_init, timeout)
        if not self.init_pid:
            raise Failure("no systemd came up under systemd-nspawn in %d s:\n%s"
                          % (timeout, indent(tail(self.console_log))))
        private = "/proc/%d/root/run/systemd/private" % self.init_pid
        if not wait_until(lambda: booted_init() and os.path.exists(private),
                          deadline - time.monotonic()):
            raise Failure("the container's systemd never opened /run/systemd/private:\n%s"
                          % indent(tail(self.console_log)))
        r = self.run("systemctl", "is-system-running", "--wait",
                     timeout=max(5, deadline - time.monotonic()))
        state = r.out.strip()
        if state not in ("running", "degraded"):
            raise Failure("the container did not finish booting (%s):\n%s\n  console:\n%s"
                          % (state, r, indent(tail(self.console_log))))
        if state == "degraded":
            failed = self.run("systemctl", "--failed", "--no-legend", "--plain").out
            print("# container booted degraded; failed units:\n" + indent(failed), flush=True)

    def path(self, inside):
        """The host's path to a file inside the running container."""
        return "/proc/%d/root%s" % (self.init_pid, inside)

    def run(self, *argv, input=None, timeout=60, env=None):
        """Runs a command inside the container, in all its namespaces."""
        envs = ["PATH=" + PATH_INSIDE, "HOME=/root", "LANG=C.UTF-8", "TERM=dumb",
                "SYSTEMD_COLORS=0"]
        envs += ["%s=%s" % kv for kv in (env or {}).items()]
        cmd = ["nsenter", "-t", str(self.init_pid), "-a", "env", "-i"] + envs + list(argv)
        stdin = subprocess.PIPE if input is not None else subprocess.DEVNULL
        p = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True)
        self.running.add(p)
        try:
            out, err = p.communicate(input.encode() if input is not None else None, timeout)
        except subprocess.TimeoutExpired:
            self.end(p)
            out, err = p.communicate()
            raise Failure("`%s` did not end within %.0f s:\n%s"
                          % (" ".join(argv), timeout,
                             Result(argv, -9, out.decode("utf-8", "replace"),
                                    err.decode("utf-8", "replace"))))
        finally:
            if p.poll() is None:  # interrupted
                self.end(p)
            self.running.discard(p)
        return Result(argv, p.returncode, out.decode("utf-8", "replace"),
                      err.decode("utf-8", "replace"))

    @staticmethod
    def end(p):
        """Kills a command run inside, with everything it started. nsenter
        stops itself whenever its child is stopped (as systemd stops every
        process at shutdown), and a stopped nsenter never reaps it, which
        would keep the container's pid namespace from ending."""
        tree, i = [p.pid], 0
        while i < len(tree):  # the command may have made process groups of its own
            tree += proc_children(tree[i])
            i += 1
        for sig in (signal.SIGKILL, signal.SIGCONT):
            for pid in tree:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
        p.wait()

    def poweroff(self, timeout=30):
        """Powers the container off and waits for nspawn's end; returns its
        exit status. Kills what is left after the time-outs."""
        if self.proc is None:
            return None
        for p in list(self.running):
            self.end(p)
        self.running.clear()
        if self.proc.poll() is None and self.init_pid:
            try:
                self.run("systemctl", "poweroff", timeout=10)
            except (Failure, OSError):
                pass
            if not self.wait(timeout):
                try:
                    os.kill(self.init_pid, signal.SIGRTMIN + 4)  # systemd's poweroff signal
                except ProcessLookupError:
                    pass
                if not self.wait(20):
                    print("# container did not power off; killing it", flush=True)
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        code = self.proc.wait()
        if self.init_pid and comm(self.init_pid) == "systemd":
            try:
                os.kill(self.init_pid, signal.SIGKILL)  # ends its whole pid namespace
            except ProcessLookupError:
                pass
        self.proc = None
        self.init_pid = None
        self.release_cgroups()
        return code

    def wait(self, timeout):
        try:
            self.proc.wait(timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def release_cgroups(self):
        for top in self.cgroups:
            if not os.path.isdir(top):
                continue

            def members():
                pids = []
                for d, _, _ in os.walk(top):
                    try:
                        with open(os.path.join(d, "cgroup.procs")) as f:
                            pids += [int(p) for p in f.read().split()]
                    except OSError:
                        pass
                for pid in pids:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                return pids

            if not wait_until(lambda: not members(), 10):
                print("# processes left in %s: %s" % (top, members()), flush=True)
            for d, _, _ in os.walk(top, topdown=False):
                try:
                    os.rmdir(d)
                except OSError as e:
                    print("# could not remove cgroup %s: %s" % (d, e), flush=True)
        self.cgroups = []


# --- The steps -----------------------------------------------------------------


class Check:
    """The operator's session on the container, step by step."""

    def __init__(self, container, deb, restart_sec_step):
        self.c = container
        self.deb = deb
        self.restart_sec_step = restart_sec_step
        self.key = "check-key-" + base64.b32encode(os.urandom(10)).decode().lower()
        self.port = None

    # helpers

    def run(self, *argv, code=0, **kw):
        """Runs a command inside and insists on its exit status."""
        r = self.c.run(*argv, **kw)
        if r.code != code:
            raise Failure("exit status %d, expected %d:\n%s" % (r.code, code, r))
        return r

    def show(self, *props):
        r = self.run("systemctl", "show", SERVICE, "-p", ",".join(props))
        return dict(line.split("=", 1) for line in r.out.splitlines() if "=" in line)

    def wait_state(self, want, timeout, what, give_up=None):
        """Waits until the unit's properties hold all of want (a dict, or a
        function of the properties); give_up(properties) ends the wait early."""
        last = {}

        def matches():
            last.clear()
            last.update(self.show("ActiveState", "SubState", "MainPID", "NRestarts", "Result"))
            if give_up and give_up(last):
                return "gave up"
            if callable(want):
                return want(last)
            return all(last.get(k) == v for k, v in want.items())

        got = wait_until(matches, timeout, 0.2)
        if not got or got == "gave up":
            why = "no longer possible" if got else "not so within %d s" % timeout
            raise Failure("%s: %s; last: %s\n%s" % (what, why, last, indent(self.journal(20))))
        return dict(last)

    def journal(self, lines=50, boot=False):
        argv = ["journalctl", "-u", SERVICE, "--no-pager", "-n", str(lines)]
        if boot:
            argv.append("-b")
        return self.c.run(*argv).out

    def read(self, inside):
        with open(self.c.path(inside), "rb") as f:
            return f.read()

    def queue(self):
        """`korvane queue --json`, parsed."""
        return json.loads(self.run("korvane", "queue", "--json").out)

    def requests(self, port=None):
        r = self.run("python3", INSIDE + "/apictl.py", str(port or self.port), "requests")
        return json.loads(r.out)

    def script(self, path, responses, port=None):
        self.run("python3", INSIDE + "/apictl.py", str(port or self.port), "script", path,
                 json.dumps(responses))

    def wait_requests(self, n, timeout, port=None):
        got = wait_until(lambda: (lambda rs: rs if len(rs) >= n else None)(self.requests(port)),
                         timeout, 0.3)
        if not got:
            raise Failure("%d requests expected at the test API within %d s, got %s\n%s"
                          % (n, timeout, [(r["method"], r["path"]) for r in self.requests(port)],
                             indent(self.journal(20))))
        return got

    def journal_cursor(self):
        """Where the service's journal ends now, for journal_since."""
        out = self.run("journalctl", "-u", SERVICE, "-n", "0", "--show-cursor").out
        return out.strip().rsplit("-- cursor: ", 1)[-1]

    def journal_since(self, cursor):
        """The service's records after cursor, messages only."""
        return self.c.run("journalctl", "-u", SERVICE, "--no-pager", "-o", "cat",
                          "--after-cursor=" + cursor).out

    def wait_journal(self, pattern, timeout, boot=False):
        if not wait_until(lambda: re.search(pattern, self.journal(200, boot)), timeout, 0.3):
            raise Failure("no journal record matching %r within %d s:\n%s"
                          % (pattern, timeout, indent(self.journal(30))))

    # the steps, in order; each returns a short note or raises Failure

    def step_install_package(self):
        deb = INSIDE + "/" + os.path.basename(self.deb)
        r = self.run("apt-get", "install", "-y", "--no-install-recommends", deb, timeout=120,
                     env={"DEBIAN_FRONTEND": "noninteractive"})
        if "Setting up korvane (" not in r.out:
            raise Failure("apt-get did not set korvane up:\n%s" % r)
        status = self.run("dpkg-query", "-W", "-f=${Status} ${Version}", "korvane").out
        version = host(["dpkg-deb", "-f", self.deb, "Version"]).strip()
        if status != "install ok installed " + version:
            raise Failure("dpkg-query says %r" % status)
        r = self.run("korvane", "version")
        if "Architecture: linux/amd64" not in r.out or version not in r.out:
            raise Failure("unexpected version output:\n%s" % r)
        return "korvane " + version

    def start_api(self, unit, *args, port=0):
        """Starts apiserver.py inside as a transient unit on port (0: any);
        returns its port."""
        port_file = "%s/%s.port" % (INSIDE, unit)
        try:
            os.remove(self.c.path(port_file))  # a server started again writes it anew
        except FileNotFoundError:
            pass
        self.run("systemd-run", "--quiet", "--collect", "--unit=" + unit,
                 "-p", "StandardOutput=file:" + port_file, "python3", INSIDE + "/apiserver.py",
                 "--host", "127.0.0.1", "--port", str(port), *args)

        def port():
            try:
                text = open(self.c.path(port_file)).read()
            except OSError:
                return None
            return text.split("\n", 1)[0] if "\n" in text else None

        p = wait_until(port, 15)
        if not p or not p.isdigit():
            raise Failure("the test API printed no port: %r\n%s"
                          % (p, self.c.run("systemctl", "status", unit)))
        if self.requests(int(p)) != []:
            raise Failure("the new test API already holds requests")
        return int(p)

    def step_start_api(self):
        self.port = self.start_api(API_UNIT)
        return "127.0.0.1:%d" % self.port

    def step_config(self):
        url = "http://127.0.0.1:%d" % self.port
        answers = "\n".join([url, self.key, JSON_DIR, PDF_DIR, QUARANTINE_DIR]) + "\n"
        r = self.run("korvane", "config", input=answers)
        prompts = ["=== korvane configuration ===", "Talmora WebAPI URL: ", "API Key: ",
                   "Path to JSON directory (e.g. /home/pi/jsons): ",
                   "Path to PDF directory (optional, e.g. /home/pi/pdfs): ",
                   "Path to quarantine directory (optional, e.g. /home/pi/quarantine): "]
        at = 0
        for p in prompts:
            at = r.out.find(p, at)
            if at < 0:
                raise Failure("prompt %r missing or out of order:\n%s" % (p, r))
            at += len(p)
        if not r.out.endswith("Configuration saved successfully at %s\n" % CONFIG):
            raise Failure("no success line:\n%s" % r)
        if self.key in r.out + r.err:
            raise Failure("the API key was printed:\n%s" % r)
        cfg = json.loads(self.read(CONFIG))
        want = {"api_url": url, "api_key": self.key, "json_dir": JSON_DIR, "pdf_dir": PDF_DIR,
                "quarantine_dir": QUARANTINE_DIR}
        if {k: cfg.get(k) for k in want} != want:
            raise Failure("%s holds %s" % (CONFIG, cfg))
        mode = os.stat(self.c.path(CONFIG)).st_mode & 0o777
        if mode != 0o600:
            raise Failure("%s has mode %o, not 600" % (CONFIG, mode))
        for d in (JSON_DIR, PDF_DIR, QUARANTINE_DIR):
            if not os.path.isdir(self.c.path(d)):
                raise Failure("%s was not created" % d)
        r = self.run("korvane", "validate")
        if r.out != "Configuration is valid.\n":
            raise Failure("validate said:\n%s" % r)
        return "config saved, validate exit 0"

    def step_install_service(self):
        r = self.run("korvane", "install", timeout=60)
        lines = r.out.splitlines()
        if (not lines or lines[0] != "Setting up systemd service..."
                or "Service installed and started successfully." not in lines
                or any(l.startswith(("Warning", "Failed")) for l in lines) or r.err):
            raise Failure("unexpected install output:\n%s" % r)
        # `systemctl start` (within install) returned once the daemon said
        # READY=1: active at once, with no wait, and with the status line
        # that came with READY=1.
        s = self.show("ActiveState", "SubState", "StatusText")
        if s != {"ActiveState": "active", "SubState": "running", "StatusText": FIRST_STATUS}:
            raise Failure("not active with its first status as soon as install returned: %s\n%s"
                          % (s, indent(self.journal(20))))
        # The unit as systemd read it from the file install wrote.
        unit = self.show("FragmentPath", "Description", "After", "ExecStart", "Restart", "User",
                         "UnitFileState", "WantedBy", "Type", "NotifyAccess", "WatchdogUSec")
        want = {"FragmentPath": UNIT_FILE, "Description": "korvane File Listener",
                "Restart": "always", "User": "root", "UnitFileState": "enabled",
                "WantedBy": "multi-user.target", "Type": "notify", "NotifyAccess": "main",
                "WatchdogUSec": "30s"}
        if ({k: unit.get(k) for k in want} != want
                or "network.target" not in unit.get("After", "").split()
                or "argv[]=%s daemon ;" % PROGRAM not in unit.get("ExecStart", "")):
            raise Failure("unexpected unit: %s\n%s"
                          % (unit, indent(self.read(UNIT_FILE).decode())))
        self.wait_journal(r'msg="File watcher started" dir=%s dir=%s'
                          % (re.escape(JSON_DIR), re.escape(PDF_DIR)), 15)
        r = self.run("korvane", "status")
        if (not re.search(r"Active: active \(running\)", r.out) or SERVICE not in r.out
                or not re.search(r'(?m)^\s*Status: "%s"$' % re.escape(FIRST_STATUS), r.out)):
            raise Failure("status does not show the service running with its status line:\n%s"
                          % r)
        return "enabled, active (running), Status: \"%s\"" % FIRST_STATUS

    def step_exposure(self):
        r = self.run("systemd-analyze", "security", "--no-pager", SERVICE)
        m = re.search(r"Overall exposure level for %s: (\d+\.\d+) (\S+)" % re.escape(SERVICE),
                      r.out)
        if not m:
            raise Failure("no overall exposure level in:\n%s" % r)
        exposure = float(m.group(1))
        if exposure > MAX_EXPOSURE:
            raise Failure("exposure %.1f %s, above %.1f; what systemd counts against it:\n%s"
                          % (exposure, m.group(2), MAX_EXPOSURE,
                             indent("\n".join(l for l in r.out.splitlines()
                                               if l.startswith("\u2717")))))
        # And the running daemon has what the unit says: only CAP_DAC_OVERRIDE
        # (bit 1), no new privileges, a system call filter.
        pid = self.show("MainPID")["MainPID"]
        status = self.run("cat", "/proc/%s/status" % pid).out
        fields = dict(line.split(":\t", 1) for line in status.splitlines() if ":\t" in line)
        want = {"CapBnd": "0000000000000002", "NoNewPrivs": "1", "Seccomp": "2"}
        got = {k: fields.get(k) for k in want}
        if got != want:
            raise Failure("the daemon (pid %s) runs with %s, not %s" % (pid, got, want))
        return "exposure %.1f %s (at most %.1f); the daemon's CapBnd=%s NoNewPrivs=1 Seccomp=2" % (
            exposure, m.group(2), MAX_EXPOSURE, got["CapBnd"])

    def step_uploads(self):
        self.run("cp", INSIDE + "/incident.json", JSON_DIR + "/B-17.json")
        self.run("cp", INSIDE + "/" + os.path.basename(PDF), PDF_DIR + "/")
        reqs = self.wait_requests(2, 20)
        time.sleep(0.5)  # room for a request that should not come
        reqs = self.requests()
        by_path = {r["path"]: r for r in reqs}
        if len(reqs) != 2 or set(by_path) != {"/api/incident/generic", "/api/incident/pdf"}:
            raise Failure("requests: %s" % [(r["method"], r["path"]) for r in reqs])
        problems = []
        for r in reqs:
            headers = {k.lower(): v for k, v in r["headers"]}
            if r["method"] != "PUT":
                problems.append("%s was sent with %s" % (r["path"], r["method"]))
            if headers.get("authorization") != "Bearer " + self.key:
                problems.append("%s: Authorization is not the bearer key" % r["path"])
        generic = by_path["/api/incident/generic"]
        body = base64.b64decode(generic["body_b64"])
        want = open(INCIDENT_BODY, "rb").read()
        ctype = dict((k.lower(), v) for k, v in generic["headers"]).get("content-type", "")
        if not ctype.startswith("application/json"):
            problems.append("incident Content-Type is %r" % ctype)
        if body != want:
            problems.append("incident body differs:\n  got  %r\n  want %r" % (body, want))
        pdf = by_path["/api/incident/pdf"]
        ctype = dict((k.lower(), v) for k, v in pdf["headers"]).get("content-type", "")
        m = re.fullmatch(r"multipart/form-data; boundary=([0-9a-f]{60})", ctype)
        if not m:
            problems.append("PDF Content-Type is %r" % ctype)
        else:
            b = m.group(1).encode()
            name = os.path.basename(PDF).encode()
            want = (b"--" + b + b"\r\nContent-Disposition: form-data; name=\"incidentId\"\r\n\r\n"
                    b"B 17\r\n--" + b + b"\r\nContent-Disposition: form-data; name=\"file\"; "
                    b"filename=\"" + name + b"\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                    + open(PDF, "rb").read() + b"\r\n--" + b + b"--\r\n")
            got = base64.b64decode(pdf["body_b64"])
            if got != want:
                problems.append("PDF body differs:\n  got  %r\n  want %r" % (got, want))
        if problems:
            raise Failure("\n".join(problems))
        # The status line follows, within its five seconds.
        want = re.compile(r"0 waiting, 0 parked, 0 rejected; last delivery \d+ s ago; "
                          r"API reachable")
        if not wait_until(lambda: want.fullmatch(self.show("StatusText")["StatusText"]), 10):
            raise Failure("the status line after the uploads: %r"
                          % self.show("StatusText")["StatusText"])
        line = re.search(r'(?m)^\s*Status: "(.*)"$', self.run("korvane", "status").out)
        if not line or not want.fullmatch(line.group(1)):
            raise Failure("korvane status shows %r" % (line and line.group(0)))
        return ("incident and PDF arrived byte-exact with the bearer key; Status: \"%s\""
                % line.group(1))

    def step_rejected(self):
        self.script("/api/incident/generic", [{"status": 400, "body": "rejected by the check"}])
        src = self.read(INSIDE + "/reject.json")
        self.run("cp", INSIDE + "/reject.json", JSON_DIR + "/reject.json")
        self.wait_requests(3, 20)
        pattern = re.compile(r"reject_\d{8}-\d{6}\.json")

        def copies():
            return [n for n in os.listdir(self.c.path(QUARANTINE_DIR)) if pattern.fullmatch(n)]

        names = wait_until(copies, 10)
        if len(names or []) != 1:
            raise Failure("quarantine holds %s\n%s"
                          % (os.listdir(self.c.path(QUARANTINE_DIR)), indent(self.journal(20))))
        if self.read(QUARANTINE_DIR + "/" + names[0]) != src:
            raise Failure("the quarantined copy differs from the file")
        self.wait_journal(r"status=failed_quarantined_copy", 10)
        time.sleep(0.5)
        reqs = self.requests()
        if len(reqs) != 3:  # a rejection is not retried
            raise Failure("requests: %s" % [(r["method"], r["path"]) for r in reqs])
        self.script("/api/incident/generic", [{"status": 200}])
        return "400 ended in %s/%s" % (QUARANTINE_DIR, names[0])

    def step_metrics(self):
        """The daemon's metrics in node_exporter's default directory, written
        by the hardened unit, scraped from Debian's node_exporter service."""
        self.run("systemctl", "start", NODE_EXPORTER)
        # What the API saw since the daemon started: two uploads (step 6),
        # one rejection (step 7).
        want = {'korvane_deliveries_total{outcome="uploaded"}': "2",
                'korvane_deliveries_total{outcome="rejected"}': "1",
                'korvane_ledger_files{state="rejected"}': "1",
                "korvane_api_reachable": "1"}
        seen = {}

        def scraped():
            r = self.c.run("python3", "-c", "import urllib.request; print(urllib.request.urlopen("
                           "'http://127.0.0.1:9100/metrics', timeout=5).read().decode())")
            seen.clear()
            seen.update(line.rsplit(" ", 1) for line in r.out.splitlines()
                        if line.startswith(("korvane_", "node_textfile_scrape_error")))
            return all(seen.get(k) == v for k, v in want.items())

        if not wait_until(scraped, 30, 1.0):  # written at most every 15 s
            raise Failure("node_exporter serves %s, not %s\n%s"
                          % (seen, want, indent(self.journal(20))))
        if seen.get("node_textfile_scrape_error") != "0":
            raise Failure("node_exporter could not read the file: %s" % seen)
        mode = os.stat(self.c.path(METRICS_FILE)).st_mode & 0o777
        if mode != 0o644:
            raise Failure("%s has mode %o, not 644" % (METRICS_FILE, mode))
        return "%s scraped from %s: %d korvane series, uploads and rejection as the API saw them" % (
            METRICS_FILE, NODE_EXPORTER, sum(k.startswith("korvane_") for k in seen))

    def step_logs(self):
        r = self.run("timeout", "5", "korvane", "logs", code=124, timeout=30)
        for pattern in (r'level=INFO msg="File watcher started"', r"status=uploaded",
                        r"status=failed_quarantined_copy"):
            if not re.search(pattern, r.out):
                raise Failure("no record matching %r in:\n%s" % (pattern, r))
        if self.key in r.out:
            raise Failure("the API key is in the journal")
        return "%d lines, followed until timeout (124)" % len(r.out.splitlines())

    def step_queue_resend(self):
        name = JSON_DIR + "/resend-me.json"
        self.script("/api/incident/generic", [{"status": 400, "body": "rejected by the check"}])
        seen = len(self.requests())
        self.run("cp", INSIDE + "/reject.json", name)
        rejected = wait_until(lambda: [f for f in self.queue()["files"]
                                       if f["path"] == name and f["state"] == "rejected"], 20)
        if not rejected or rejected[0]["http_status"] != 400:
            raise Failure("korvane queue --json does not list %s as rejected (400):\n%s\n%s"
                          % (name, indent(self.run("korvane", "queue").out),
                             indent(self.journal(20))))
        first = self.requests()[seen:]
        if [(r["method"], r["path"]) for r in first] != [("PUT", "/api/incident/generic")]:
            raise Failure("requests for the rejected file: %s"
                          % [(r["method"], r["path"]) for r in first])
        self.script("/api/incident/generic", [{"status": 200}])
        delivered = self.queue()["counts"]["delivered"]
        r = self.run("korvane", "resend", name)
        if r.out != "Queued 1 file to be sent again.\n" or r.err:
            raise Failure("unexpected resend output:\n%s" % r)

        # The running daemon learns of it from the trigger file beside the
        # ledger, which the hardened unit must let it watch.
        def settled():
            q = self.queue()
            return (len(self.requests()) >= seen + 2
                    and q["counts"]["delivered"] == delivered + 1
                    and not any(f["path"] == name for f in q["files"]))

        if not wait_until(settled, 15, 0.3):
            raise Failure("the resent file was not delivered; requests since it was written: "
                          "%s\n%s\n%s" % ([(q["method"], q["path"])
                                           for q in self.requests()[seen:]],
                                          indent(self.run("korvane", "queue").out),
                                          indent(self.journal(20))))
        time.sleep(0.5)  # room for a request that should not come
        sent = self.requests()[seen:]
        if len(sent) != 2 or sent[1]["body_b64"] != sent[0]["body_b64"]:
            raise Failure("requests since the file was written: %s"
                          % [(q["method"], q["path"]) for q in sent])
        return "rejected (400) in korvane queue, resent, delivered once more and off the queue"

    def step_journal_backlog(self):
        cursor = self.journal_cursor()
        names = ["backlog-%05d.json" % i for i in range(BACKLOG_FILES)]
        self.run("systemctl", "stop", API_UNIT)
        down = time.monotonic()
        for i, n in enumerate(names):
            with open(self.c.path(JSON_DIR + "/" + n), "w") as f:
                json.dump({"casenumber": "B %d" % i, "caseinfo": n}, f)
        time.sleep(max(0.0, down + OUTAGE_SECONDS - time.monotonic()))
        self.start_api(API_UNIT, port=self.port)
        back = time.monotonic()

        def received():
            r = self.run("python3", INSIDE + "/apictl.py", str(self.port), "stats")
            return json.loads(r.out)["requests"] >= BACKLOG_FILES

        if not wait_until(received, 90, 0.5):
            raise Failure("%d of %d files arrived within 90 s of the API's return:\n%s"
                          % (len(self.requests()), BACKLOG_FILES, indent(self.journal(20))))
        drained = time.monotonic() - back
        time.sleep(1.0)  # room for a request that should not come
        arrived = collections.Counter()
        for r in self.requests():
            try:
                arrived[json.loads(base64.b64decode(r["body_b64"]))["incidentDescription"]] += 1
            except (ValueError, KeyError, TypeError):
                arrived[(r["method"], r["path"])] += 1
        if arrived != collections.Counter(names):
            expected = set(names)
            raise Failure("not each file once at the API: %d missing, %d more than once, "
                          "%d others" % (len(expected - set(arrived)),
                                         sum(1 for n in names if arrived[n] > 1),
                                         sum(1 for k in arrived if k not in expected)))

        # Each file's outcome record, counted by its name; the records reach
        # the journal a little after the requests.
        outcome = re.compile(r'msg="Upload finished" file=%s/(backlog-\d{5}\.json) '
                             r"status=uploaded(?:\s|$)" % re.escape(JSON_DIR), re.M)

        def outcomes():
            text = self.journal_since(cursor)
            return text, collections.Counter(m.group(1) for m in outcome.finditer(text))

        wait_until(lambda: len(outcomes()[1]) >= BACKLOG_FILES, 15, 1.0)
        text, records = outcomes()
        lines = text.splitlines()
        suppressed = [l for l in lines if "Suppressed" in l]
        missing = [n for n in names if records[n] == 0]
        twice = [n for n in names if records[n] > 1]
        if missing or twice or suppressed:
            raise Failure("journal since the step began: %d lines, outcome records for %d of %d "
                          "files (%d without one, e.g. %s; %d with more than one); "
                          "suppressed by journald:\n%s"
                          % (len(lines), len(records), BACKLOG_FILES, len(missing), missing[:3],
                             len(twice), indent("\n".join(suppressed) or "(no such line)")))
        # However much room journald's free space gives it here, the unit
        # itself (as systemd read it) must make room for such a backlog.
        limit = self.show("LogRateLimitIntervalUSec", "LogRateLimitBurst")
        if int(limit.get("LogRateLimitBurst") or 0) < RECORDS_PER_FILE * BACKLOG_FILES:
            raise Failure("the unit leaves journald room for fewer than %d records in an "
                          "interval: %s" % (RECORDS_PER_FILE * BACKLOG_FILES, limit))
        return ("%d files through a %d s outage: each arrived once, all %.1f s after the API came "
                "back; the journal has one outcome record per file among %d lines (%d WARN, "
                "%d ERROR), none suppressed (LogRateLimitBurst=%s per %s)"
                % (BACKLOG_FILES, OUTAGE_SECONDS, drained, len(lines),
                   sum("level=WARN" in l for l in lines), sum("level=ERROR" in l for l in lines),
                   limit["LogRateLimitBurst"], limit["LogRateLimitIntervalUSec"]))

    def step_restart_stop_start(self):
        before = self.show("MainPID")["MainPID"]
        self.run("korvane", "restart")
        self.wait_state(lambda s: s["ActiveState"] == "active"
                        and s["MainPID"] not in ("0", before),
                        10, "active with a new MainPID after restart")
        self.run("korvane", "stop")
        state = self.c.run("systemctl", "is-active", SERVICE)
        if state.out.strip() != "inactive":
            raise Failure("after stop:\n%s" % state)
        r = self.run("korvane", "status")  # exits 0 for a stopped service too
        if "Active: inactive (dead)" not in r.out:
            raise Failure("status of the stopped service:\n%s" % r)
        self.run("korvane", "start")
        self.wait_state({"ActiveState": "active", "SubState": "running"}, 10, "active after start")
        return "restart, stop (inactive), start (active)"

    def step_sigkill(self):
        s = self.wait_state({"ActiveState": "active", "SubState": "running"}, 10, "running")
        pid, restarts = s["MainPID"], int(s["NRestarts"])
        self.run("sh", "-c", 'kill -KILL "$1"', "sh", pid)  # minbase has no kill program
        s = self.wait_state(lambda s: (s["ActiveState"] == "active" and s["SubState"] == "running"
                                       and s["MainPID"] not in ("0", pid)
                                       and int(s["NRestarts"]) > restarts),
                            10, "brought back by systemd after SIGKILL")
        return "MainPID %s -> %s" % (pid, s["MainPID"])

    def step_watchdog(self):
        s = self.wait_state({"ActiveState": "active", "SubState": "running"}, 10, "running")
        pid, restarts = s["MainPID"], int(s["NRestarts"])
        limits = self.show("WatchdogUSec", "RestartUSec")
        watchdog, restart = (float(limits[k].rstrip("s")) for k in ("WatchdogUSec", "RestartUSec"))
        cursor = self.journal_cursor()
        stopped = time.monotonic()
        # Alive but frozen: only the missing pings tell.
        self.run("sh", "-c", 'kill -STOP "$1"', "sh", pid)
        s = self.wait_state(lambda s: (s["ActiveState"] == "active" and s["SubState"] == "running"
                                       and s["MainPID"] not in ("0", pid)
                                       and int(s["NRestarts"]) > restarts),
                            watchdog + restart + 10,  # the abort and the start besides
                            "restarted within WatchdogSec=%gs + RestartSec=%gs of SIGSTOP"
                            % (watchdog, restart))
        took = time.monotonic() - stopped
        if "Watchdog timeout" not in self.journal_since(cursor):
            raise Failure("systemd logged no watchdog timeout:\n%s" % indent(self.journal(20)))
        return "MainPID %s stopped, restarted by the watchdog as %s after %.0f s" % (
            pid, s["MainPID"], took)

    def step_directories_elsewhere(self):
        cert, key = INSIDE + "/tls.pem", INSIDE + "/tls.key"
        host(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-keyout", self.c.path(key), "-out", self.c.path(cert), "-days", "2",
              "-subj", "/CN=" + TLS_NAME, "-addext", "subjectAltName=DNS:" + TLS_NAME])
        with open(self.c.path("/etc/hosts"), "a") as f:
            f.write("127.0.0.1 %s\n" % TLS_NAME)
        port = self.start_api(TLS_API_UNIT, "--tls", cert, key)
        url = "https://%s:%d" % (TLS_NAME, port)
        # The drop-in an operator makes with `systemctl edit korvane`.
        os.makedirs(self.c.path(os.path.dirname(DROP_IN)), exist_ok=True)
        with open(self.c.path(DROP_IN), "w") as f:
            f.write("[Service]\nEnvironment=SSL_CERT_FILE=%s\n" % cert)
        self.run("systemctl", "daemon-reload")
        try:
            return self.run_elsewhere(url, port, cert)
        finally:
            os.remove(self.c.path(DROP_IN))
            self.run("systemctl", "daemon-reload")

    def run_elsewhere(self, url, port, cert):
        answers = "\n".join([url, "", HOME_JSON, TMP_PDF, TMP_QUARANTINE]) + "\n"  # Enter keeps the key
        r = self.run("korvane", "config", input=answers)
        if not r.out.endswith("Configuration saved successfully at %s\n" % CONFIG):
            raise Failure("no success line:\n%s" % r)
        self.run("chown", "-R", "1000:1000", "/home/alarm")
        self.run("chmod", "0700", "/home/alarm", HOME_JSON)
        r = self.run("korvane", "validate", "--online", env={"SSL_CERT_FILE": cert})
        want = ["Configuration is valid.", "Resolving %s: 127.0.0.1" % TLS_NAME,
                "Connecting to 127.0.0.1:%d: ok" % port,
                "TLS handshake: ok (certificate valid until <DATE>)",
                "HTTP request: HEAD %s/ answered 200" % url]
        lines = r.out.splitlines()
        if len(lines) != len(want) or r.err or not all(
                re.fullmatch(re.escape(w).replace("<DATE>", r"\d{4}-\d\d-\d\d [\d:]{8} UTC"), l)
                for w, l in zip(want, lines)):
            raise Failure("validate --online said:\n%s" % r)
        probe = self.requests(port)
        if ([(q["method"], q["path"]) for q in probe] != [("HEAD", "/")]
                or any(k.lower() == "authorization" for k, _ in probe[0]["headers"])):
            raise Failure("validate --online sent %s" % probe)

        cursor = self.journal_cursor()
        self.run("korvane", "restart")
        started = 'msg="File watcher started" dir=%s dir=%s' % (HOME_JSON, TMP_PDF)
        if not wait_until(lambda: started in self.journal_since(cursor), 15, 0.3):
            raise Failure("no %r after the restart:\n%s" % (started, indent(self.journal(20))))
        # The alarm system's user writes its incidents readable by itself only.
        self.run("install", "-o", "1000", "-g", "1000", "-m", "0600", INSIDE + "/incident.json",
                 HOME_JSON + "/B-18.json")
        self.run("cp", INSIDE + "/" + os.path.basename(PDF), TMP_PDF + "/")
        reqs = self.wait_requests(3, 20, port)[1:]
        paths = sorted((r["method"], r["path"]) for r in reqs)
        if paths != [("PUT", "/api/incident/generic"), ("PUT", "/api/incident/pdf")]:
            raise Failure("uploads at the https API: %s" % paths)
        self.script("/api/incident/generic", [{"status": 400, "body": "rejected by the check"}],
                    port)
        self.run("install", "-o", "1000", "-g", "1000", "-m", "0600", INSIDE + "/reject.json",
                 HOME_JSON + "/reject-2.json")
        pattern = re.compile(r"reject-2_\d{8}-\d{6}\.json")
        names = wait_until(lambda: [n for n in os.listdir(self.c.path(TMP_QUARANTINE))
                                    if pattern.fullmatch(n)], 20)
        if not names:
            raise Failure("nothing quarantined in %s:\n%s"
                          % (TMP_QUARANTINE, indent(self.journal(20))))
        self.script("/api/incident/generic", [{"status": 200}], port)
        # The delivery ledger under /var/lib (writable for the hardened unit)
        # holds the rejected file, as `korvane queue` shows it.
        def rejected_in_ledger():
            return [f for f in self.queue()["files"]
                    if f["state"] == "rejected" and f["path"].startswith(HOME_JSON + "/")]
        if not wait_until(rejected_in_ledger, 10):
            raise Failure("korvane queue does not list the rejected file of %s:\n%s"
                          % (HOME_JSON, indent(self.run("korvane", "queue").out)))
        return ("validate --online ok over https (one HEAD, no key); JSON from %s (uid 1000, "
                "0700) and PDF from %s arrived, a rejected file in %s"
                % (HOME_JSON, TMP_PDF, TMP_QUARANTINE))

    def step_restart_until_config_returns(self):
        unit = self.read(UNIT_FILE).decode()
        if self.restart_sec_step == "off" or (self.restart_sec_step == "auto"
                                              and "RestartSec=" not in unit):
            return None  # skipped
        saved = INSIDE + "/config.saved"
        cursor = self.journal_cursor()

        def since_cursor():
            return self.journal_since(cursor)

        def failed_starts():
            return since_cursor().count("Failed to load config")

        self.run("mv", CONFIG, saved)
        try:
            # The daemon ends before READY=1: the start fails, and systemd
            # tries again; the unit is never active meanwhile.
            self.run("korvane", "restart", code=1)
            self.wait_state(lambda s: failed_starts() >= 3, 40,
                            "failed to start three times, still trying, never active",
                            give_up=lambda s: s["ActiveState"] in ("failed", "active"))
        finally:
            self.run("mv", saved, CONFIG)
        s = self.wait_state(lambda s: s["ActiveState"] == "active" and s["SubState"] == "running"
                            and 'msg="File watcher started"' in since_cursor(), 10,
                            "active again by itself after the config returned")
        time.sleep(2)  # and it stays up
        again = self.show("ActiveState", "MainPID")
        if again != {"ActiveState": "active", "MainPID": s["MainPID"]}:
            raise Failure("did not stay up: %s\n%s" % (again, indent(self.journal(20))))
        return "active again after %d failed starts" % failed_starts()

    def step_reboot(self):
        code = self.c.poweroff()
        if code != 0:
            raise Failure("systemd-nspawn ended with status %s at poweroff:\n%s"
                          % (code, indent(tail(self.c.console_log))))
        self.c.boot()
        s = self.wait_state({"ActiveState": "active", "SubState": "running"}, 20,
                            "active after boot")
        enabled = self.c.run("systemctl", "is-enabled", SERVICE).out.strip()
        if enabled != "enabled":
            raise Failure("is-enabled says %r after boot" % enabled)
        self.wait_journal(r'msg="File watcher started"', 15, boot=True)
        return "active after boot (MainPID %s)" % s["MainPID"]

    def step_uninstall(self):
        r = self.run("korvane", "uninstall", timeout=60)
        want = ("Running uninstall...\nService removed from systemd. To delete the binary, run "
                "'sudo rm %s'.\n" % PROGRAM)
        if r.out != want or r.err:
            raise Failure("unexpected uninstall output:\n%s" % r)
        if os.path.lexists(self.c.path(UNIT_FILE)):
            raise Failure("the unit file is still there")
        s = self.show("LoadState", "ActiveState", "MainPID")
        if s != {"LoadState": "not-found", "ActiveState": "inactive", "MainPID": "0"}:
            raise Failure("the unit after uninstall: %s" % s)
        self.run("dpkg", "--purge", "korvane", timeout=60)
        status = self.c.run("dpkg-query", "-W", "-f=${Status}", "korvane").out
        if status not in ("", "unknown ok not-installed"):
            raise Failure("dpkg-query says %r after the purge" % status)
        if os.path.lexists(self.c.path(PROGRAM)):
            raise Failure("%s is still there after the purge" % PROGRAM)
        if not os.path.isdir(self.c.path("/usr/local/bin")):
            raise Failure("/usr/local/bin is gone after the purge")
        return "unit removed, package purged"

    STEPS = [
        # (title, method, whether later steps can run without it)
        ("install the package (apt-get install ./korvane_*.deb)", "step_install_package", True),
        ("start the test API inside the container", "step_start_api", True),
        ("korvane config (answers on stdin), korvane validate", "step_config", True),
        ("korvane install, korvane status", "step_install_service", True),
        ("systemd-analyze security korvane.service", "step_exposure", False),
        ("incident JSON and PDF arrive at the API", "step_uploads", False),
        ("a rejected upload ends in quarantine", "step_rejected", False),
        ("metrics in node_exporter's textfile directory, scraped", "step_metrics", False),
        ("timeout 5 korvane logs", "step_logs", False),
        ("a rejected file in korvane queue, korvane resend: delivered", "step_queue_resend",
         False),
        ("%d files through a %d s API outage: each outcome in the journal"
         % (BACKLOG_FILES, OUTAGE_SECONDS), "step_journal_backlog", False),
        ("korvane restart, stop, start", "step_restart_stop_start", False),
        ("SIGKILL to the main process: systemd restarts it", "step_sigkill", False),
        ("SIGSTOP to the main process: the watchdog restarts it", "step_watchdog", False),
        ("directories under /home and /tmp, https API trusted by a drop-in, validate --online",
         "step_directories_elsewhere", False),
        ("config away, restart, config back: active by itself", "step_restart_until_config_returns",
         False),
        ("reboot: the service is active again", "step_reboot", True),
        ("korvane uninstall, dpkg --purge korvane", "step_uninstall", True),
    ]


def run_steps(check, counts):
    blocked = None
    for n, (title, method, essential) in enumerate(Check.STEPS, 1):
        label = "%2d %s" % (n, title)
        if blocked:
            print("skip %s (step %d failed)" % (label, blocked), flush=True)
            counts["skipped"] += 1
            continue
        t0 = time.monotonic()
        try:
            note = getattr(check, method)()
        except Failure as e:
            print("FAIL %s (%.1f s)\n%s" % (label, time.monotonic() - t0, indent(str(e))),
                  flush=True)
            counts["failed"] += 1
            if essential:
                blocked = n
            continue
        if note is None:
            print("skip %s: the unit file has no RestartSec= (run with --restart-sec-step on "
                  "to check it anyway)" % label, flush=True)
            counts["skipped"] += 1
            continue
        print("ok   %s (%.1f s): %s" % (label, time.monotonic() - t0, note), flush=True)
        counts["passed"] += 1


def sweep_killed_runs(tmp):
    """Removes what a run killed outright (SIGKILL) had to leave: its cgroups
    and its temporary root. Both carry that run's process id."""
    def dead(pid):
        return pid.isdigit() and not os.path.exists("/proc/" + pid)

    for d in cgroup_dirs("korvane-check-*"):
        for path in glob.glob(d):
            if dead(path.rsplit("-", 1)[1]):
                c = Container("", os.path.basename(path), "")
                c.cgroups = [path]
                c.release_cgroups()
    for path in glob.glob(os.path.join(tmp, "korvane-systemd.*.*")):
        if dead(os.path.basename(path).split(".")[1]):
            remove_tree(path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--deb", help="the package to check (default: cpack from --build-dir)")
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    ap.add_argument("--cache-dir", default=os.environ.get("KORVANE_SYSTEMD_CACHE") or
                    os.path.join(os.environ.get("XDG_CACHE_HOME") or
                                 os.path.expanduser("~/.cache"), "korvane-systemd"))
    ap.add_argument("--restart-sec-step", choices=("auto", "on", "off"),
                    default=os.environ.get("KORVANE_SYSTEMD_RESTART_SEC_STEP", "auto"),
                    help="the step \"config away, restart, config back\": auto runs it when the "
                    "installed unit file sets RestartSec=")
    args = ap.parse_args(argv)
    if os.geteuid() != 0:
        sys.exit("the systemd check needs root (debootstrap, systemd-nspawn, cgroups)")
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)

    counts = {"passed": 0, "failed": 0, "skipped": 0}
    t_start = time.monotonic()
    tmp = os.environ.get("TMPDIR", "/var/tmp")
    sweep_killed_runs(tmp)
    work = tempfile.mkdtemp(prefix="korvane-systemd.%d." % os.getpid(), dir=tmp)
    container = None
    try:
        deb = os.path.abspath(args.deb) if args.deb else build_deb(args.build_dir, work)
        t0 = time.monotonic()
        tarball, made = cached_root(BASE_PACKAGES + deb_depends(deb), args.cache_dir,
                                    os.path.join(work, "debootstrap.log"))
        print("# root file system %s %s (%.0f s)" % (tarball, "made" if made else "from the cache",
                                                      time.monotonic() - t0), flush=True)
        root = os.path.join(work, "root")
        unpack_root(tarball, root)
        inside = root + INSIDE
        os.makedirs(inside)
        for src, name in ((deb, os.path.basename(deb)),
                          (os.path.join(REPO, "tests", "e2e", "apiserver.py"), "apiserver.py"),
                          (os.path.join(REPO, "tests", "systemd", "apictl.py"), "apictl.py"),
                          (INCIDENT, "incident.json"), (REJECTED, "reject.json"),
                          (PDF, os.path.basename(PDF))):
            shutil.copyfile(src, os.path.join(inside, name))
        os.chmod(inside, 0o755)
        container = Container(root, "korvane-check-%d" % os.getpid(),
                              os.path.join(work, "console.log"))
        t0 = time.monotonic()
        container.boot()
        print("# container %s booted (%.1f s)" % (container.name, time.monotonic() - t0),
              flush=True)
        run_steps(Check(container, deb, args.restart_sec_step), counts)
    except Failure as e:
        print("FAIL set-up\n" + indent(str(e)), flush=True)
        counts["failed"] += 1
    except Interrupted as e:
        print("FAIL interrupted by %s" % e, flush=True)
        counts["failed"] += 1
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        if container:
            container.poweroff()
        remove_tree(work)
    print("# %.0f s in all" % (time.monotonic() - t_start))
    print("systemd: %d passed, %d failed, %d skipped"
          % (counts["passed"], counts["failed"], counts["skipped"]), flush=True)
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
