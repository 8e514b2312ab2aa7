"""The stand-in launchd and launchctl: job lifecycle, process groups, KeepAlive, refusals."""

import os
import plistlib
import re
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
from standin_tools import Launchd, StateFolder, can_switch_user, process_exists, wait_until  # noqa: E402

PID_LINE = re.compile(r"^pid = (\d+)$")


class LaunchdTestCase(unittest.TestCase):
    def setUp(self):
        self.state = StateFolder()
        self.addCleanup(self.state.remove)
        self.launchd = Launchd(self.state)
        self.addCleanup(self.launchd.stop)
        self.work = os.path.join(self.state.path, "work")
        os.mkdir(self.work)

    def launchctl(self, *args):
        return self.state.run("launchctl", *args)

    def write_plist(self, label, script, **extra):
        job = {"Label": label, "ProgramArguments": ["/bin/sh", "-c", script]}
        job.update(extra)
        path = os.path.join(self.work, label + ".plist")
        with open(path, "wb") as f:
            plistlib.dump(job, f)
        os.chmod(path, 0o644)
        return path

    def bootstrap(self, label, script, **extra):
        result = self.launchctl("bootstrap", "system", self.write_plist(label, script, **extra))
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def pid_of(self, label):
        """Reads the pid the way the daemon does: the first trimmed line "pid = N"."""
        for line in self.launchctl("print", "system/" + label).stdout.splitlines():
            match = PID_LINE.match(line.strip())
            if match:
                return int(match.group(1))
        return None

    def read(self, name):
        try:
            with open(os.path.join(self.work, name), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""


# Records its own pid and a child's pid, then waits: a job with a process group of two.
FAMILY_SCRIPT = 'echo $$ > leader; sleep 1000 & echo $! > child; wait'


class JobLifecycleTest(LaunchdTestCase):
    def test_bootstrap_kickstart_print_and_bootout(self):
        self.bootstrap("com.example.family", FAMILY_SCRIPT, WorkingDirectory=self.work)
        shown = self.launchctl("print", "system/com.example.family")
        self.assertEqual(shown.returncode, 0)
        self.assertIn("\tstate = not running\n", shown.stdout)
        self.assertIsNone(self.pid_of("com.example.family"))

        self.assertEqual(self.launchctl("kickstart", "-k", "system/com.example.family").returncode, 0)
        first = self.pid_of("com.example.family")
        self.assertIsNotNone(first)
        shown = self.launchctl("print", "system/com.example.family").stdout
        self.assertIn("\tstate = running\n", shown)
        self.assertIn(f"\tpid = {first}\n", shown)
        self.assertTrue(shown.startswith("system/com.example.family = {\n"))
        self.assertTrue(wait_until(lambda: self.read("child").strip()))
        first_child = int(self.read("child"))
        self.assertEqual(os.getpgid(first_child), first, "the job leads its own process group")

        # kickstart -k ends the running instance (its whole group) and starts a new one.
        self.assertEqual(self.launchctl("kickstart", "-k", "system/com.example.family").returncode, 0)
        second = self.pid_of("com.example.family")
        self.assertNotIn(second, (None, first))
        self.assertFalse(process_exists(first))
        self.assertTrue(wait_until(lambda: not process_exists(first_child)))

        # kickstart without -k leaves a running instance alone.
        self.assertEqual(self.launchctl("kickstart", "system/com.example.family").returncode, 0)
        self.assertEqual(self.pid_of("com.example.family"), second)

        self.assertTrue(wait_until(lambda: self.read("child").strip() and int(self.read("child")) != first_child))
        second_child = int(self.read("child"))
        result = self.launchctl("bootout", "system/com.example.family")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        self.assertFalse(process_exists(second))
        self.assertTrue(wait_until(lambda: not process_exists(second_child)))
        result = self.launchctl("print", "system/com.example.family")
        self.assertEqual(result.returncode, 113)
        self.assertEqual(result.stderr, 'Could not find service "com.example.family" in domain for system\n')

    def test_job_gets_exactly_its_environment_folder_and_error_log(self):
        error_log = os.path.join(self.work, "job.err")
        self.bootstrap(
            "com.example.env", 'env > environment; pwd > folder; echo "run" >&2; echo "out"',
            WorkingDirectory=self.work, StandardErrorPath=error_log,
            EnvironmentVariables={"QUELVARIN_CONFIG_PATH": "/a b/c&d.json", "LANG": "C"})
        for _ in range(2):
            self.launchctl("kickstart", "system/com.example.env")
            wait_until(lambda: "stopped" if self.pid_of("com.example.env") is None else None)
        self.assertTrue(wait_until(lambda: self.read("job.err") == "run\nrun\n"), "stderr is appended")
        self.assertEqual(self.read("folder"), self.work + "\n")
        environment = dict(line.split("=", 1) for line in self.read("environment").splitlines())
        environment.pop("PWD", None)  # the shell's own
        environment.pop("SHLVL", None)
        environment.pop("_", None)
        self.assertEqual(environment, {
            "QUELVARIN_CONFIG_PATH": "/a b/c&d.json",
            "LANG": "C",
            "PATH": os.path.dirname(os.path.realpath(__file__)).rsplit("/tests/", 1)[0]
            + "/tools/standins/bin:/usr/bin:/bin:/usr/sbin:/sbin",
        })

    def test_keep_alive_restarts_and_run_at_load_starts(self):
        self.bootstrap("com.example.alive", "sleep 1000", RunAtLoad=True, KeepAlive=True)
        first = wait_until(lambda: self.pid_of("com.example.alive"))
        self.assertIsNotNone(first, "RunAtLoad starts the job at bootstrap")
        self.assertEqual(self.launchctl("kill", "TERM", "system/com.example.alive").returncode, 0)
        second = wait_until(lambda: (self.pid_of("com.example.alive") or first) != first
                            and self.pid_of("com.example.alive"))
        self.assertTrue(second, "a KeepAlive job comes back with a new pid")
        self.assertFalse(process_exists(first))
        shown = self.launchctl("print", "system/com.example.alive").stdout
        self.assertIn("\tlast terminating signal = Terminated: 15\n", shown)

        # A job without KeepAlive stays down after it ends.
        self.bootstrap("com.example.once", "exit 3", RunAtLoad=True)
        shown = wait_until(lambda: (lambda s: s if "last exit code = 3" in s else None)(
            self.launchctl("print", "system/com.example.once").stdout))
        self.assertIn("\tstate = not running\n", shown or "")
        self.assertIsNone(self.pid_of("com.example.once"))

    def test_kill_accepts_signal_names_and_numbers(self):
        self.bootstrap("com.example.signals", "trap 'echo >> got' USR1; while :; do sleep 0.05; done",
                       WorkingDirectory=self.work)
        self.launchctl("kickstart", "system/com.example.signals")
        self.assertIsNotNone(self.pid_of("com.example.signals"))
        # One signal at a time: a second one sent before the job took the first merges with it.
        for count, given in enumerate(("SIGUSR1", "USR1", str(int(signal.SIGUSR1))), 1):
            with self.subTest(signal=given):
                self.assertEqual(self.launchctl("kill", given, "system/com.example.signals").returncode, 0)
                self.assertTrue(wait_until(lambda: self.read("got").count("\n") == count))
        self.assertEqual(self.launchctl("kill", "NOPE", "system/com.example.signals").returncode, 64)

    def test_launchd_stopping_ends_its_jobs(self):
        self.bootstrap("com.example.family", FAMILY_SCRIPT, WorkingDirectory=self.work, RunAtLoad=True)
        leader = self.pid_of("com.example.family")
        self.assertTrue(wait_until(lambda: self.read("child").strip()))
        child = int(self.read("child"))
        self.launchd.stop()
        self.assertFalse(process_exists(leader))
        self.assertTrue(wait_until(lambda: not process_exists(child)))
        result = self.launchctl("print", "system/com.example.family")
        self.assertEqual(result.returncode, 5, "launchctl fails without launchd")


class RefusalTest(LaunchdTestCase):
    def test_rejected_property_lists_fail_bootstrap_with_the_reason(self):
        cases = {
            "not XML": (b"<plist><dict><key>Label", "plist"),
            "not a dictionary": (plistlib.dumps(["a"]), "not a dictionary"),
            "no label": (plistlib.dumps({"ProgramArguments": ["/bin/true"]}), "Label"),
            "no program": (plistlib.dumps({"Label": "com.example.bad"}), "ProgramArguments"),
            "arguments of numbers": (
                plistlib.dumps({"Label": "com.example.bad", "ProgramArguments": [1]}),
                "ProgramArguments"),
            "environment of numbers": (
                plistlib.dumps({"Label": "com.example.bad", "ProgramArguments": ["/bin/true"],
                                "EnvironmentVariables": {"A": 1}}),
                "EnvironmentVariables"),
            # An unescaped ampersand is what a writer that forgets XML escaping produces.
            "unescaped ampersand": (
                b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
                b"<key>Label</key>\n<string>com.example.bad</string>\n<key>ProgramArguments</key>\n"
                b"<array>\n<string>/a&b</string>\n</array>\n</dict>\n</plist>\n", ""),
        }
        for name, (content, reason) in cases.items():
            with self.subTest(name):
                path = os.path.join(self.work, "bad.plist")
                with open(path, "wb") as f:
                    f.write(content)
                result = self.launchctl("bootstrap", "system", path)
                self.assertEqual(result.returncode, 5)
                self.assertTrue(result.stderr.startswith(path + ": "), result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertTrue(result.stderr.endswith("Bootstrap failed: 5: Input/output error\n"))
                self.assertEqual(self.launchctl("print", "system/com.example.bad").returncode, 113)

    def test_writable_missing_and_duplicate_property_lists_fail(self):
        path = self.write_plist("com.example.loose", "true")
        os.chmod(path, 0o666)
        result = self.launchctl("bootstrap", "system", path)
        self.assertEqual(result.returncode, 5)
        self.assertIn("Path had bad ownership/permissions", result.stderr)

        result = self.launchctl("bootstrap", "system", os.path.join(self.work, "missing.plist"))
        self.assertEqual(result.returncode, 5)

        self.bootstrap("com.example.twice", "true")
        result = self.launchctl("bootstrap", "system", self.write_plist("com.example.twice", "true"))
        self.assertEqual((result.returncode, result.stderr), (5, "Bootstrap failed: 5: Input/output error\n"))

    def test_unknown_services(self):
        not_found = 'Could not find service "com.example.none" in domain for system\n'
        for args, code, text in [
            (("print", "system/com.example.none"), 113, not_found),
            (("kickstart", "-k", "system/com.example.none"), 113, not_found),
            (("kill", "TERM", "system/com.example.none"), 113, not_found),
            (("bootout", "system/com.example.none"), 3, "Boot-out failed: 3: No such process\n"),
            (("print", "gui/501/com.example.none"), 64, "Unrecognized target specifier.\n"),
        ]:
            with self.subTest(args=args):
                result = self.launchctl(*args)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (code, "", text))

    @unittest.skipUnless(can_switch_user(), "needs root and setpriv to act as another user")
    def test_other_users_may_only_look(self):
        self.bootstrap("com.example.root", "sleep 1000")
        for args, code, text in [
            (("bootstrap", "system", self.write_plist("com.example.user", "true")), 1,
             "Bootstrap failed: 1: Operation not permitted\n"),
            (("kickstart", "-k", "system/com.example.root"), 1,
             'Could not kickstart service "com.example.root": 1: Operation not permitted\n'),
            (("kill", "TERM", "system/com.example.root"), 1,
             "Could not kill service: 1: Operation not permitted\n"),
            (("bootout", "system/com.example.root"), 1, "Boot-out failed: 1: Operation not permitted\n"),
            (("print", "system/com.example.root"), 0, ""),
        ]:
            with self.subTest(args=args[0]):
                result = self.state.run("launchctl", *args, as_nobody=True)
                self.assertEqual((result.returncode, result.stderr), (code, text))
        self.assertIsNone(self.pid_of("com.example.root"), "nothing was started")

    def test_every_launchctl_run_is_logged(self):
        self.launchctl("print", "system/com.example.none")
        self.assertEqual([(i["tool"], i["args"], i["uid"]) for i in self.state.invocations()],
                         [("launchctl", ["print", "system/com.example.none"], os.getuid())])


if __name__ == "__main__":
    unittest.main()
