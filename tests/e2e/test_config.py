"""End-to-end tests of `config` and `validate` against the test-paths program.

Both commands work on the program's fixed configuration file inside the build
tree (<test root>/etc/talmora-korvane.json); every test starts without it.
"""

import json
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

BIN = os.environ.get("KORVANE_TEST_BIN", "")
ROOT = os.environ.get("KORVANE_TEST_ROOT", "")
CONFIG = os.path.join(ROOT, "etc", "talmora-korvane.json")

BANNER = "=== korvane configuration ===\n"
HINTS = ("Current values shown in [brackets]. Press Enter to keep, or type a new value.\n"
         "Optional fields: enter - to clear the current value.\n\n")
Q_URL = "Talmora WebAPI URL"
Q_KEY = "API Key"
Q_JSON = "Path to JSON directory (e.g. /home/pi/jsons)"
Q_PDF = "Path to PDF directory (optional, e.g. /home/pi/pdfs)"
Q_QUAR = "Path to quarantine directory (optional, e.g. /home/pi/quarantine)"
SAVED = "Configuration saved successfully at " + CONFIG + "\n"


def file_bytes(key, url, pdf, jsn, quar):
    """The file as the program writes it (values need no escapes here)."""
    return ('{\n  "api_key": "%s",\n  "api_url": "%s",\n  "pdf_dir": "%s",\n'
            '  "json_dir": "%s",\n  "quarantine_dir": "%s"\n}' % (key, url, pdf, jsn, quar)).encode()


@unittest.skipUnless(BIN and ROOT, "KORVANE_TEST_BIN and KORVANE_TEST_ROOT are needed")
class Base(unittest.TestCase):
    def setUp(self):
        os.makedirs(os.path.dirname(CONFIG), exist_ok=True)
        self._remove_config()
        self.tmp = tempfile.mkdtemp(prefix="korvane-e2e-config-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.addCleanup(self._remove_config)

    @staticmethod
    def _remove_config():
        if os.path.isdir(CONFIG) and not os.path.islink(CONFIG):
            shutil.rmtree(CONFIG)
        elif os.path.lexists(CONFIG):
            os.remove(CONFIG)

    def run_cmd(self, *args, stdin=b""):
        def preexec():
            os.umask(0o022)
        return subprocess.run([BIN, *args], input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=self.tmp, timeout=30,
                              preexec_fn=preexec)

    def write_config(self, data, mode=0o600):
        with open(CONFIG, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        os.chmod(CONFIG, mode)

    def read_config(self):
        with open(CONFIG, "rb") as f:
            return f.read()


class ConfigCommandTest(Base):
    def test_first_run_with_piped_answers(self):
        jsons, pdfs = self.tmp + "/in/jsons", self.tmp + "/in/pdfs"
        answers = "https://api.example/some/path\nK3y<&>\n%s\n%s\n-\n" % (jsons, pdfs)
        r = self.run_cmd("config", stdin=answers.encode())
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.stdout.decode(),
                         BANNER + "%s: %s: %s: %s: %s: " % (Q_URL, Q_KEY, Q_JSON, Q_PDF, Q_QUAR)
                         + SAVED)
        self.assertEqual(self.read_config(),
                         file_bytes("K3y\\u003c\\u0026\\u003e", "https://api.example", pdfs,
                                    jsons, ""))
        self.assertEqual(stat.S_IMODE(os.stat(CONFIG).st_mode), 0o600)
        for d in (jsons, pdfs):
            self.assertTrue(os.path.isdir(d), d)
            self.assertEqual(os.listdir(d), [])  # no write-test file left

    def test_second_run_keeps_values_on_enter_and_hides_the_key(self):
        jsons, pdfs, quar = self.tmp + "/j", self.tmp + "/p", self.tmp + "/q"
        original = file_bytes("secret-key-123", "https://api.example:8443", pdfs, jsons, quar)
        self.write_config(original, 0o640)
        r = self.run_cmd("config", stdin=b"\n\n\r\n   \n\n")
        self.assertEqual(r.returncode, 0)
        out = r.stdout.decode()
        self.assertEqual(out, BANNER + HINTS +
                         "%s [https://api.example:8443]: %s [********]: %s [%s]: "
                         "%s [%s] (- to clear): %s [%s] (- to clear): " %
                         (Q_URL, Q_KEY, Q_JSON, jsons, Q_PDF, pdfs, Q_QUAR, quar) + SAVED)
        self.assertNotIn("secret-key-123", out)
        self.assertEqual(self.read_config(), original)
        self.assertEqual(stat.S_IMODE(os.stat(CONFIG).st_mode), 0o640)

    def test_dash_clears_optional_and_is_a_value_for_required(self):
        self.write_config(file_bytes("k", "https://a.example", self.tmp + "/p", self.tmp + "/j",
                                     self.tmp + "/q"))
        r = self.run_cmd("config", stdin=b"\n\n-\n-\n - \n")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.decode().endswith(SAVED), r.stdout)
        self.assertEqual(self.read_config(), file_bytes("k", "https://a.example", "", "-", ""))
        self.assertTrue(os.path.isdir(os.path.join(self.tmp, "-")))

    def test_input_ending_early_keeps_current_values(self):
        jsons = self.tmp + "/j"
        self.write_config(file_bytes("old", "https://old.example", "", jsons, ""))
        r = self.run_cmd("config", stdin=b"https://new.example/x\nnewkey")  # no final line feed
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.decode(),
                         BANNER + HINTS +
                         "%s [https://old.example]: %s [********]: %s [%s]: \n%s: \n%s: \n" %
                         (Q_URL, Q_KEY, Q_JSON, jsons, Q_PDF, Q_QUAR) + SAVED)
        self.assertEqual(self.read_config(),
                         file_bytes("newkey", "https://new.example", "", jsons, ""))

    def test_no_input_at_all(self):
        r = self.run_cmd("config", stdin=b"")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.decode(),
                         BANNER + "%s: \n%s: \n%s: \n%s: \n%s: \n" %
                         (Q_URL, Q_KEY, Q_JSON, Q_PDF, Q_QUAR) +
                         "Configuration is invalid: api_url is invalid: scheme must be http or "
                         "https\n")
        self.assertFalse(os.path.exists(CONFIG))

    def test_unusable_answers_leave_the_file_alone(self):
        original = file_bytes("k", "https://a.example", "", self.tmp + "/j", "")
        self.write_config(original)
        cases = [
            (b"ftp://x\n\n\n\n\n",
             "Configuration is invalid: api_url is invalid: scheme must be http or https\n"),
            (b"\n\n\n%s/j/\n%s//j\n" % (self.tmp.encode(), self.tmp.encode()),
             "Configuration is invalid: invalid configuration: pdf_dir and json_dir must be "
             "different directories; quarantine_dir must not be the same as pdf_dir or "
             "json_dir\n"),
        ]
        for answers, last in cases:
            r = self.run_cmd("config", stdin=answers)
            self.assertEqual(r.returncode, 0)
            self.assertTrue(r.stdout.decode().endswith(": " + last), r.stdout)
            self.assertEqual(self.read_config(), original)

    def test_key_with_control_characters_is_asked_again(self):
        jsons = self.tmp + "/in/jsons"
        # A key with a control byte is refused and asked for again; the
        # refused text is never echoed.
        answers = b"https://api.example\nbad\x01key\nbad\x7fkey\ngood-key\n%s\n\n\n" % jsons.encode()
        r = self.run_cmd("config", stdin=answers)
        self.assertEqual(r.returncode, 0)
        again = "The API key must not contain control characters. Please enter it again.\n"
        self.assertEqual(r.stdout.decode(),
                         BANNER + "%s: %s: " % (Q_URL, Q_KEY) + (again + Q_KEY + ": ") * 2
                         + "%s: %s: %s: " % (Q_JSON, Q_PDF, Q_QUAR) + SAVED)
        self.assertEqual(self.read_config(),
                         file_bytes("good-key", "https://api.example", "", jsons, ""))

        # Input ending while the key is still asked for: nothing is saved.
        os.remove(CONFIG)
        r = self.run_cmd("config", stdin=b"https://api.example\nbad\x00key\n")
        self.assertEqual(r.returncode, 0)
        self.assertIn(again, r.stdout.decode())
        self.assertTrue(r.stdout.decode().endswith(
            "Configuration is invalid: invalid configuration: api_key must not be empty; "
            "json_dir must not be empty\n"), r.stdout)
        self.assertNotIn(b"bad", r.stdout)
        self.assertFalse(os.path.exists(CONFIG))

    def test_broken_file_still_offers_what_was_read(self):
        # api_url is no URL and quarantine_dir has the wrong type: the rest is offered.
        self.write_config('{"api_key": "k", "api_url": "nope", "json_dir": "/j", '
                          '"quarantine_dir": 5}')
        r = self.run_cmd("config", stdin=b"")
        self.assertIn("%s [nope]: \n%s [********]: \n%s [/j]: \n%s: \n" %
                      (Q_URL, Q_KEY, Q_JSON, Q_PDF), r.stdout.decode())

    def test_save_failure(self):
        os.mkdir(CONFIG)  # opening a directory for writing fails, even for root
        answers = "https://a.example\nk\n%s/j\n\n\n" % self.tmp
        r = self.run_cmd("config", stdin=answers.encode())
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.decode().endswith(
            "Failed to save config (did you run with sudo?): open %s: is a directory\n" % CONFIG),
            r.stdout)
        # Validation ran first and created the directory.
        self.assertTrue(os.path.isdir(self.tmp + "/j"))


class ValidateCommandTest(Base):
    def test_no_file(self):
        r = self.run_cmd("validate")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.decode(), "Failed to load configuration: open %s: no such file "
                         "or directory\n" % CONFIG)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_valid_configuration_creates_directories(self):
        jsons, quar = self.tmp + "/a/b/jsons", self.tmp + "/q"
        self.write_config(json.dumps({"api_key": "k", "api_url": "https://api.example",
                                      "json_dir": jsons, "quarantine_dir": quar}))
        r = self.run_cmd("validate")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"Configuration is valid.\n", b""))
        for d in (jsons, quar):
            self.assertEqual(os.listdir(d), [])
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o755)

    def test_a_path_in_api_url_is_dropped_with_a_warning_on_stderr(self):
        # Standard output holds the result line alone, whatever the warning.
        warning = ("Warning: api_url's path \"/talmora/\" is dropped: uploads go to "
                   "https://api.example/api/incident/generic and "
                   "https://api.example/api/incident/pdf\n")
        cases = [
            ({"api_key": "k", "api_url": "https://api.example/talmora/?t=1"},
             "Configuration is valid.\n", warning, 0),
            ({"api_url": "https://api.example/talmora/"},
             "Configuration is invalid: invalid configuration: api_key must not be empty\n",
             warning, 1),
            ({"api_key": "k", "api_url": "https://api.example/?talmora"},
             "Configuration is valid.\n", "", 0),
        ]
        for cfg, out, err, code in cases:
            self.write_config(json.dumps(dict(cfg, json_dir=self.tmp + "/j")))
            r = self.run_cmd("validate")
            self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()),
                             (code, out, err), cfg)

    def test_invalid_configuration_lists_every_problem(self):
        with open(self.tmp + "/file", "w") as f:
            f.write("x")
        self.write_config(json.dumps({"api_url": "https://api.example",
                                      "pdf_dir": self.tmp + "/d/in/",
                                      "json_dir": self.tmp + "/d//in",
                                      "quarantine_dir": self.tmp + "/file"}))
        r = self.run_cmd("validate")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(
            r.stdout.decode(),
            "Configuration is invalid: invalid configuration: api_key must not be empty; pdf_dir "
            "and json_dir must be different directories; quarantine_dir is not writable: "
            "directory could not be created/found: mkdir %s/file: not a directory\n" % self.tmp)
        self.assertEqual(os.listdir(self.tmp + "/d/in"), [])

    def test_secrets_are_never_printed(self):
        jsons = self.tmp + "/j"
        # A key that would add a header line, or end early at a NUL.
        for key in ("k3y\r\nX-Injected: yes", "k3y\u0000tail", "k3y\u0085"):
            self.write_config(json.dumps({"api_key": key, "api_url": "https://api.example",
                                          "json_dir": jsons}))
            r = self.run_cmd("validate")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout.decode(), "Configuration is invalid: invalid configuration: "
                             "api_key must not contain control characters\n")
            d = self.run_cmd("daemon")
            self.assertEqual(d.returncode, 1)
            self.assertIn(b"api_key must not contain control characters", d.stdout)
            self.assertNotIn(b"k3y", d.stdout + d.stderr)
        # A password in a URL that does not parse is shown as xxxxx.
        self.write_config(json.dumps({"api_key": "k", "api_url": "https://user:pa55@a b.example",
                                      "json_dir": jsons}))
        for cmd in ("validate", "daemon"):
            r = self.run_cmd(cmd)
            self.assertEqual(r.returncode, 1)
            self.assertIn(b'https://user:xxxxx@a b.example', r.stdout)
            self.assertNotIn(b"pa55", r.stdout + r.stderr)

    def test_malformed_files_fail_cleanly(self):
        cases = [
            (b"", "unexpected end of JSON input"),
            (b"\xef\xbb\xbf{}", "invalid character '\u00ef' looking for beginning of value"),
            (b"garbage", "invalid character 'g' looking for beginning of value"),
            (b'{"api_key": "k"', "unexpected end of JSON input"),
            (b"[" * 100000, "exceeded max depth"),
            (b'{"api_key": ["' + b"x" * (4 << 20) + b'"]}',
             "json: cannot unmarshal array into struct field Config.api_key of type string"),
            (b'{"api_url": 8443}',
             "json: cannot unmarshal number into struct field Config.api_url of type string"),
            (b'{"api_url": "ht\xfftp://x"}', 'api_url is invalid: parse "ht\ufffdtp://x": first '
             'path segment in URL cannot contain colon'),
            (b"null", "api_url is invalid: scheme must be http or https"),
            (b'{"api_url": "http://"}', "api_url is invalid: host is missing"),
        ]
        for data, msg in cases:
            self.write_config(data)
            r = self.run_cmd("validate")
            self.assertEqual(r.returncode, 1, msg)
            self.assertEqual(r.stdout.decode(), "Failed to load configuration: " + msg + "\n")


if __name__ == "__main__":
    unittest.main()
