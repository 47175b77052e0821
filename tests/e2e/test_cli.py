"""The command tree as a user meets it: help, errors, version and the bash
completion script, run through the built program."""

import os
import shlex
import shutil
import subprocess
import unittest

BIN = os.environ.get("KORVANE_BIN", "")

ROOT_USAGE = """Usage:
  korvane [command]

Aliases:
  korvane, talmora-korvane, qvk, tmqvk, korvq

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  config      Create or update the local configuration
  daemon      Run the file watcher in foreground mode
  help        Help about any command
  install     Install and start the systemd service
  logs        Show recent service logs and follow output
  queue       Show the files waiting to be sent, parked or rejected
  resend      Queue files to be sent again: named, parked or rejected ones
  restart     Restart the korvane service
  start       Start the korvane service
  status      Show the status of the korvane service
  stop        Stop the korvane service
  uninstall   Remove the service from systemd
  update      Download the latest binary and restart the service
  validate    Validate configuration and directory accessibility
  version     Show the installed version

Flags:
  -h, --help   help for korvane

Use "korvane [command] --help" for more information about a command.
"""

ROOT_HELP = (
    "A lightweight Raspberry Pi tool that automatically uploads PDF and JSON files"
    " to the Talmora API.\n\n" + ROOT_USAGE
)

UPDATE_USAGE = """Usage:
  korvane update [flags]

Examples:
  korvane update
  korvane update --version v1.2.3

Flags:
  -h, --help             help for update
      --version string   Version to download (e.g. v1.2.3), defaults to latest (default "latest")
"""

UPDATE_HELP = "Download the latest binary and restart the service\n\n" + UPDATE_USAGE


def run(*args):
    p = subprocess.run(
        [BIN, *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=30
    )
    return p.returncode, p.stdout.decode(), p.stderr.decode()


@unittest.skipUnless(BIN, "KORVANE_BIN not set")
class CommandLineTest(unittest.TestCase):
    def test_exact_output(self):
        cases = [
            ([], 0, ROOT_HELP, ""),
            (["--help"], 0, ROOT_HELP, ""),
            (["help"], 0, ROOT_HELP, ""),
            (["update", "--help"], 0, UPDATE_HELP, ""),
            (["help", "update"], 0, UPDATE_HELP, ""),
            (
                ["stat"],
                1,
                "",
                'Error: unknown command "stat" for "korvane"\n\nDid you mean this?\n'
                "\tstart\n\tstatus\n\tstop\n\nRun 'korvane --help' for usage.\n",
            ),
            (["help", "nosuch"], 0, "", "Unknown help topic [`nosuch`]\n" + ROOT_USAGE),
            (
                ["update", "--version"],
                1,
                "",
                "Error: flag needs an argument: --version\n" + UPDATE_USAGE + "\n",
            ),
            (["version"], 0, "korvane Version: v1.2.0\nArchitecture: linux/amd64\n", ""),
            (
                ["version", "extra", "words"],
                0,
                "korvane Version: v1.2.0\nArchitecture: linux/amd64\n",
                "",
            ),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                self.assertEqual(run(*args), (status, out, err))

    def test_output_through_a_pipe_is_complete(self):
        # Output to a pipe is block-buffered: it must still be flushed at exit,
        # also on the path that exits with status 1.
        b = shlex.quote(BIN)
        p = subprocess.run(
            f"{b} version | cat; {b} nosuch 2>&1 | cat",
            shell=True,
            capture_output=True,
            timeout=30,
        )
        self.assertEqual(
            p.stdout.decode(),
            "korvane Version: v1.2.0\nArchitecture: linux/amd64\n"
            'Error: unknown command "nosuch" for "korvane"\n'
            "Run 'korvane --help' for usage.\n",
        )


@unittest.skipUnless(BIN, "KORVANE_BIN not set")
class BashCompletionTest(unittest.TestCase):
    """Sources the generated script in a real bash and calls its completion
    function the way bash does on TAB."""

    DRIVER = r"""
source <("$KORVANE" completion bash $FLAGS) || exit 3
registered=$(complete -p korvane) || exit 4
func=${registered#*-F }; func=${func%% *}
read -ra words <<<"$LINE"
COMP_WORDS=("$KORVANE" "${words[@]}")
[[ $LINE == *" " || -z $LINE ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMP_LINE="korvane $LINE"; COMP_POINT=${#COMP_LINE}
# Outside real completion compopt does nothing: show what the script asks of it.
compopt() { printf 'compopt %s\n' "$*"; }
"$func" korvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""

    def complete(self, line, flags=""):
        env = dict(os.environ, KORVANE=BIN, LINE=line, FLAGS=flags)
        p = subprocess.run(
            [shutil.which("bash") or "/bin/bash", "--norc", "--noprofile", "-c", self.DRIVER],
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=30,
        )
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return [w for w in p.stdout.decode().split("\n") if w]

    def test_completes_commands_flags_and_shells(self):
        cases = [
            ("st", ["start", "status", "stop"]),
            ("re", ["resend", "restart"]),
            ("resend --", ["--help", "--parked", "--rejected"]),
            ("update --", ["--help", "--version"]),
            ("completion ", ["bash", "fish", "powershell", "zsh"]),
            ("help up", ["update"]),
            ("update --version ", []),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(self.complete(line, "--no-descriptions"), want)

    def test_only_resend_falls_back_to_file_names(self):
        # The program offers no candidate there and the script has bash
        # complete file names instead.
        cases = [
            ("resend inc", ["compopt -o default"]),
            ("resend --parked oth", ["compopt -o default"]),
            ("queue oth", []),
            ("version oth", []),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(self.complete(line), want)

    def test_descriptions_ride_along_when_listing(self):
        self.assertEqual(
            self.complete("st"),
            [
                "start  (Start the korvane service)",
                "status  (Show the status of the korvane service)",
                "stop  (Stop the korvane service)",
            ],
        )
        # A single candidate is inserted as the bare name.
        self.assertEqual(self.complete("vers"), ["version"])


if __name__ == "__main__":
    unittest.main()
