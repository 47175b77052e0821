"""Service installation and control, driven through the built program with
fake systemctl and journalctl first in PATH."""

import os
import shutil
import signal
import stat
import subprocess
import time
import unittest

from fake_programs import SYSTEM_PATH, FakePrograms, korvane_env, run_korvane

ROOT = os.environ["KORVANE_TEST_ROOT"]
UNIT_DIR = os.path.join(ROOT, "etc", "systemd", "system")
UNIT = os.path.join(UNIT_DIR, "korvane.service")
PROGRAM = os.path.join(ROOT, "usr", "local", "bin", "korvane")

UNIT_TEXT = (
    "[Unit]\n"
    "Description=korvane File Listener\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "NotifyAccess=main\n"
    f"ExecStart={PROGRAM} daemon\n"
    "WatchdogSec=30s\n"
    "Restart=always\n"
    "RestartSec=5\n"
    "User=root\n"
    "NoNewPrivileges=yes\n"
    "CapabilityBoundingSet=CAP_DAC_OVERRIDE\n"
    "ProtectSystem=full\n"
    f"ReadWritePaths=-{ROOT}/var/lib/prometheus/node-exporter\n"
    "PrivateDevices=yes\n"
    "PrivateMounts=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged\n"
    "SystemCallErrorNumber=EPERM\n"
    "LogRateLimitIntervalSec=30s\n"
    "LogRateLimitBurst=200000\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n"
)
NOT_FOUND = 'exec: "systemctl": executable file not found in $PATH'
INSTALLED = "Setting up systemd service...\nService installed and started successfully.\n"
START_STEPS = [["daemon-reload"], ["enable", "korvane.service"], ["start", "korvane.service"]]
IS_ACTIVE = ["is-active", "korvane.service"]
# Printed by the fakes; must never show where output is discarded.
NOISE = {"*": {"stdout": "fake-stdout\n", "stderr": "fake-stderr\n"}}


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fakes = FakePrograms("systemctl", "journalctl")

    @classmethod
    def tearDownClass(cls):
        cls.fakes.cleanup()

    def setUp(self):
        self.fakes.reset()
        shutil.rmtree(os.path.join(ROOT, "etc", "systemd"), ignore_errors=True)
        os.makedirs(UNIT_DIR)

    def run_cmd(self, *args, with_fakes=True):
        if with_fakes:
            path = self.fakes.bin + ":" + SYSTEM_PATH
        else:
            # A PATH without systemctl or journalctl.
            path = os.path.join(self.fakes.root, "empty")
            os.makedirs(path, exist_ok=True)
        return run_korvane(list(args), path)

    def read_unit(self):
        with open(UNIT) as f:
            return f.read()


class InstallTest(ServiceTest):
    def test_install_writes_unit_and_enables_service_every_time(self):
        self.fakes.behave("systemctl", NOISE)
        with open(UNIT, "w") as f:
            f.write("stale content that is longer than nothing\n" * 20)
        for _ in range(2):  # a second install rewrites and restarts the same way
            self.fakes.reset()
            self.fakes.behave("systemctl", NOISE)
            r = self.run_cmd("install")
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stdout, INSTALLED)
            self.assertEqual(r.stderr, "")
            self.assertEqual(self.read_unit(), UNIT_TEXT)
            self.assertEqual(self.fakes.calls("systemctl"), START_STEPS + [IS_ACTIVE])
            self.assertTrue(all(c["stdin"] == "/dev/null" for c in self.fakes.records("systemctl")))

    def test_new_unit_file_is_mode_0644(self):
        old = os.umask(0o022)
        try:
            self.run_cmd("install")
        finally:
            os.umask(old)
        self.assertEqual(stat.S_IMODE(os.stat(UNIT).st_mode), 0o644)

    def test_service_that_dies_after_starting_is_a_warning(self):
        warning = "Warning: the service is not running. See 'korvane logs' for why.\n"
        cases = [
            ("failed", {"stdout": "failed\n", "stderr": "noise\n", "exit": 3}),
            ("restarting", {"stdout": "activating\n", "exit": 3}),
            ("killed", {"signal": signal.SIGKILL}),
            ("no answer", {"exit": 0}),
        ]
        for name, rule in cases:
            with self.subTest(name):
                self.fakes.reset()
                self.fakes.behave("systemctl", {"is-active": rule})
                r = self.run_cmd("install")
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, INSTALLED + warning, ""))
                self.assertEqual(self.fakes.calls("systemctl"), START_STEPS + [IS_ACTIVE])

    def test_install_stops_at_first_failed_step(self):
        cases = [
            ("daemon-reload", {"exit": 1}, "Failed to reload systemd: exit status 1", 1),
            ("enable", {"signal": signal.SIGTERM}, "Failed to enable service: signal: terminated", 2),
            ("enable", {"signal": signal.SIGKILL}, "Failed to enable service: signal: killed", 2),
            ("start", {"exit": 5, "stderr": "noise\n"}, "Failed to start service: exit status 5", 3),
        ]
        for step, rule, line, ran in cases:
            with self.subTest(step=step, rule=rule):
                self.fakes.reset()
                self.fakes.behave("systemctl", {step: rule})
                r = self.run_cmd("install")
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, "Setting up systemd service...\n" + line + "\n")
                self.assertEqual(r.stderr, "")
                self.assertEqual(self.fakes.calls("systemctl"), START_STEPS[:ran])
                self.assertEqual(self.read_unit(), UNIT_TEXT)  # earlier steps stay done

    def test_install_without_systemctl(self):
        r = self.run_cmd("install", with_fakes=False)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(
            r.stdout, "Setting up systemd service...\nFailed to reload systemd: " + NOT_FOUND + "\n"
        )

    def test_unwritable_unit_file_runs_no_systemctl(self):
        shutil.rmtree(UNIT_DIR)
        r = self.run_cmd("install")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(
            r.stdout,
            "Setting up systemd service...\n"
            f"Failed to write service file (sudo required): open {UNIT}: no such file or directory\n",
        )
        self.assertEqual(self.fakes.calls("systemctl"), [])


class UninstallTest(ServiceTest):
    LAST = f"Service removed from systemd. To delete the binary, run 'sudo rm {PROGRAM}'.\n"

    def test_uninstall_goes_through_every_step_whatever_happens(self):
        cases = [
            ("unit present", True, NOISE),
            ("unit absent", False, NOISE),
            ("systemctl failing", True, {"*": {"exit": 1, "stdout": "x\n", "stderr": "y\n"}}),
        ]
        for name, present, rules in cases:
            with self.subTest(name):
                self.fakes.reset()
                self.fakes.behave("systemctl", rules)
                if present:
                    with open(UNIT, "w") as f:
                        f.write(UNIT_TEXT)
                r = self.run_cmd("uninstall")
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, "Running uninstall...\n" + self.LAST)
                self.assertEqual(r.stderr, "")
                self.assertFalse(os.path.exists(UNIT))
                self.assertEqual(
                    self.fakes.calls("systemctl"),
                    [["stop", "korvane.service"], ["disable", "korvane.service"], ["daemon-reload"]],
                )

    def test_removal_failure_is_a_warning(self):
        os.makedirs(os.path.join(UNIT, "inside"))  # a directory cannot be removed as a file
        r = self.run_cmd("uninstall")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(
            r.stdout,
            "Running uninstall...\n"
            f"Warning: failed to remove service file: remove {UNIT}: is a directory\n" + self.LAST,
        )
        self.assertEqual(len(self.fakes.calls("systemctl")), 3)

    def test_uninstall_without_systemctl(self):
        r = self.run_cmd("uninstall", with_fakes=False)
        self.assertEqual((r.returncode, r.stdout), (0, "Running uninstall...\n" + self.LAST))


class ShortcutTest(ServiceTest):
    # command, program, its arguments, exit status when the program fails
    COMMANDS = [
        ("start", "systemctl", ["start", "korvane.service"], 1),
        ("stop", "systemctl", ["stop", "korvane.service"], 1),
        ("restart", "systemctl", ["restart", "korvane.service"], 1),
        ("status", "systemctl", ["status", "korvane.service"], 0),
        ("logs", "journalctl", ["-u", "korvane.service", "-f", "-n", "50"], 1),
    ]

    def test_output_passes_through_and_failure_sets_exit_status(self):
        for cmd, prog, argv, fail_status in self.COMMANDS:
            for exit_code, want in ((0, 0), (3, fail_status)):
                with self.subTest(cmd=cmd, exit=exit_code):
                    self.fakes.reset()
                    rule = {"stdout": "out of " + prog + "\n", "stderr": "err\n", "exit": exit_code}
                    self.fakes.behave(prog, {"*": rule})
                    r = self.run_cmd(cmd)
                    self.assertEqual(r.returncode, want)
                    self.assertEqual(r.stdout, "out of " + prog + "\n")
                    self.assertEqual(r.stderr, "err\n")
                    self.assertEqual(self.fakes.records(prog), [{"argv": argv, "stdin": "/dev/null"}])

    def test_killed_program_is_a_failure(self):
        self.fakes.behave("systemctl", {"*": {"signal": signal.SIGKILL}})
        self.assertEqual(self.run_cmd("stop").returncode, 1)
        self.assertEqual(self.run_cmd("status").returncode, 0)

    def test_logs_ends_with_journalctl_on_hangup_termination_and_interrupt(self):
        # signal, whether it goes to the whole process group (as Ctrl-C does), exit status
        cases = [
            (signal.SIGTERM, False, 1),
            (signal.SIGHUP, False, 1),
            (signal.SIGINT, True, -signal.SIGINT),
        ]
        for sig, to_group, status in cases:
            with self.subTest(signal=sig.name):
                self.fakes.reset()
                self.fakes.behave("journalctl", {"*": {"stdout": "line\n", "follow": True}})
                with subprocess.Popen(
                    [os.environ["KORVANE_TEST_BIN"], "logs"],
                    env=korvane_env(self.fakes.bin + ":" + SYSTEM_PATH),
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    text=True,
                    start_new_session=True,
                ) as p:
                    journal = None
                    try:
                        journal = self.wait_for(lambda: self.fakes.pid("journalctl"))
                        self.assertIsNotNone(journal, "journalctl never started")
                        if to_group:
                            os.killpg(p.pid, sig)
                        else:
                            os.kill(p.pid, sig)
                        self.assertTrue(
                            self.wait_for(lambda: not process_alive(journal)),
                            "journalctl left running",
                        )
                        self.assertEqual(p.communicate(timeout=10), ("line\n", ""))
                        self.assertEqual(p.returncode, status)
                    finally:
                        if journal and process_alive(journal):
                            os.kill(journal, signal.SIGKILL)
                        p.kill()

    @staticmethod
    def wait_for(check, timeout=10):
        deadline = time.monotonic() + timeout
        while not (got := check()) and time.monotonic() < deadline:
            time.sleep(0.02)
        return got

    def test_missing_program_is_silent(self):
        for cmd, _, _, fail_status in self.COMMANDS:
            with self.subTest(cmd):
                r = self.run_cmd(cmd, with_fakes=False)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (fail_status, "", ""))


def process_alive(pid):
    """Whether pid is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return state not in ("Z", "X")


if __name__ == "__main__":
    unittest.main()
