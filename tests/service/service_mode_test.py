"""The service mode as launchd runs it: the real application with "service" and a service name,
the stand-in core, and the job's environment."""
import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
from test_harness import free_port  # noqa: E402

APP = os.environ["QUELVARIN_APP"]
STANDINS_BIN = os.environ["QUELVARIN_STANDINS_BIN"]
SINGBOX = os.path.join(STANDINS_BIN, "sing-box")


class ServiceMode(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="svc-mode-")
        self.tmp = os.path.join(self.dir, "tmp")
        self.home = os.path.join(self.dir, "home")
        self.conf_dir = os.path.join(self.dir, "conf")
        for d in (self.tmp, self.home, self.conf_dir):
            os.makedirs(d)
        self.config = os.path.join(self.conf_dir, "config.json")
        self.port = free_port()
        self.procs = []

    def tearDown(self):
        # Each service mode leads a process group with its core: a core left behind by a killed
        # service mode would go on writing into the folder after it is removed.
        for p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        subprocess.run(["rm", "-rf", self.dir])

    def write_config(self, config, mode=0o640):
        with open(self.config, "w") as f:
            json.dump(config, f)
        os.chmod(self.config, mode)

    def start(self, env=None, name="sing-box", preexec_fn=None):
        base = {
            "PATH": STANDINS_BIN + ":/usr/bin:/bin",
            "TMPDIR": self.tmp,
            "HOME": self.home,
            "QUELVARIN_STANDIN_STATE": os.path.join(self.dir, "state"),
            "QUELVARIN_SINGBOX_PATH": SINGBOX,
            "QUELVARIN_CONFIG_PATH": self.config,
            "QUELVARIN_WORKING_DIR": "",
        }
        base.update(env or {})
        base = {k: v for k, v in base.items() if v is not None}
        p = subprocess.Popen([APP, "service", name], env=base, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, preexec_fn=preexec_fn,
                             start_new_session=True)
        self.procs.append(p)
        return p

    def api_comes_up(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.api_answers():
                return True
            time.sleep(0.1)
        return False

    def api_answers(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/version" % self.port, timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def read_config(self):
        with open(self.config) as f:
            return json.load(f)

    def startup_log(self):
        with open(os.path.join(self.conf_dir, "startup.log")) as f:
            return f.read()

    def test_runs_supervises_and_stops_on_sigterm(self):
        self.write_config({"experimental": {"clash_api": {"external_controller": "127.0.0.1:%d" % self.port}},
                           "standin": {"stdout": ["first line"], "stderr": ["err line"]}})
        with open(os.path.join(self.conf_dir, "startup.log"), "w") as f:
            f.write("stale\n")
        p = self.start()
        # The core serves its API right after it starts: 2.5 s later the start check is over,
        # however slowly the wrapper itself came up.
        self.assertTrue(self.api_comes_up())
        time.sleep(2.5)
        self.assertIsNone(p.poll())
        runtime_dir = os.path.join(self.tmp, "quelvarin-runtime-%d" % os.geteuid())
        runtime = os.path.join(runtime_dir, "sing-box_runtime.json")
        self.assertEqual(stat.S_IMODE(os.stat(runtime_dir).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(runtime).st_mode), 0o600)
        with open(runtime) as f:
            copy = json.load(f)
        self.assertEqual(copy["log"], {"disabled": False, "level": "trace", "output": "", "timestamp": True})
        log = self.startup_log()
        self.assertNotIn("stale", log)
        self.assertIn("first line\n", log)
        self.assertIn("err line\n", log)
        self.assertIn("sing-box started", log)
        # The configuration itself was not touched: it had its API block.
        self.assertNotIn("log", self.read_config())
        started = time.monotonic()
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=5)
        self.assertLess(time.monotonic() - started, 1.5)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(err, "")
        self.assertFalse(self.api_answers())  # the core was killed

    def test_core_ending_within_two_seconds_is_a_failed_start(self):
        self.write_config({"standin": {"stdout": ["boom"], "exit_after_ms": 300}})
        p = self.start()
        out, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(err, "Service error: sing-box 启动失败，请检查 startup.log\n")
        self.assertEqual(self.startup_log(), "boom\n")
        # The API block was added to the configuration in place, keeping its mode.
        config = self.read_config()
        self.assertEqual(config["experimental"]["clash_api"],
                         {"external_controller": "127.0.0.1:9090", "external_ui": "ui"})
        self.assertEqual(stat.S_IMODE(os.stat(self.config).st_mode), 0o640)
        with open(self.config) as f:
            self.assertEqual(f.read(), json.dumps(config, indent=2, sort_keys=True, ensure_ascii=False))

    def test_core_ending_later_ends_supervision_quietly(self):
        self.write_config({"experimental": {"clash_api": None}, "standin": {"exit_after_ms": 2600}})
        p = self.start()
        out, err = p.communicate(timeout=10)
        self.assertEqual((p.returncode, err), (0, ""))

    def test_unreadable_core_state_keeps_supervising(self):
        # With SIGCHLD ignored the ended core is reaped by the system, so every later look at its
        # state fails: supervision goes on until a termination signal ends it.
        self.write_config({"experimental": {"clash_api": None}, "standin": {"exit_after_ms": 2600}})
        p = self.start(preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
        started = time.monotonic()
        # Supervision has begun once the main thread blocks the termination signals (the signal
        # thread takes them from then on); on a loaded machine that can be seconds late.
        def supervising():
            with open("/proc/%d/status" % p.pid) as f:
                blocked = next(line for line in f if line.startswith("SigBlk:"))
            return int(blocked.split()[1], 16) & (1 << (signal.SIGTERM - 1))
        deadline = started + 30
        while p.poll() is None and not supervising() and time.monotonic() < deadline:
            time.sleep(0.05)
        # Well past the core's end (2.6 s after its start): the wrapper still runs.
        time.sleep(max(0.0, started + 4.5 - time.monotonic()) + 1.0)
        self.assertIsNone(p.poll())
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=5)
        self.assertEqual((p.returncode, err), (0, ""))

    def test_a_copier_thread_that_cannot_start_is_a_fatal_stop(self):
        if "asan" in subprocess.run(["ldd", APP], capture_output=True, text=True).stdout:
            self.skipTest("the address sanitizer's runtime must come before any preloaded library")
        self.write_config({"experimental": {"clash_api": None}})
        p = self.start({"LD_PRELOAD": os.environ["QUELVARIN_REFUSE_THREADS"]})
        _, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, -signal.SIGABRT, err)
        self.assertTrue(err.startswith("failed to start the output copier thread: "), err)
        self.assertNotIn("Service error", err)

    def test_file_logging_runs_the_configuration_itself(self):
        self.write_config({"log": {"output": "box.log"},
                           "experimental": {"clash_api": {"external_controller": "127.0.0.1:%d" % self.port}},
                           "standin": {"stdout": ["never copied"]}})
        with open(os.path.join(self.conf_dir, "startup.log"), "w") as f:
            f.write("stale\n")
        p = self.start()
        self.assertTrue(self.api_comes_up())
        time.sleep(2.5)  # past the start check
        self.assertFalse(os.path.exists(os.path.join(self.conf_dir, "startup.log")))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "quelvarin-runtime-%d" % os.geteuid())))
        p.send_signal(signal.SIGTERM)
        p.communicate(timeout=5)
        self.assertEqual(p.returncode, 0)

    def test_parameters_file_stands_in_for_an_incomplete_environment(self):
        folder = os.path.join(self.home, "Library/Application Support/quelvarin/svc")
        os.makedirs(folder)
        with open(os.path.join(folder, "params.json"), "w") as f:
            json.dump({"singbox_path": SINGBOX, "config_path": self.config, "working_dir": self.conf_dir}, f)
        self.write_config({"standin": {"exit_after_ms": 100}})
        p = self.start({"QUELVARIN_SINGBOX_PATH": None}, name="svc")
        _, err = p.communicate(timeout=10)
        self.assertEqual(err, "Service error: sing-box 启动失败，请检查 startup.log\n")
        os.remove(os.path.join(folder, "params.json"))
        p = self.start({"QUELVARIN_SINGBOX_PATH": None}, name="svc")
        _, err = p.communicate(timeout=10)
        self.assertEqual((p.returncode, err),
                         (1, "Service error: 读取参数失败: No such file or directory (os error 2)\n"))

    def test_errors_before_the_core_starts(self):
        cases = [
            ("[1,2]", "Service error: 解析 JSON 失败: "),
            ("{,}", "Service error: 解析 JSON 失败: "),
            # One JSON value and nothing else: no byte-order mark, nothing after a NUL byte.
            ("\ufeff{}", "Service error: 解析 JSON 失败: parse error at line 1, column 1: "),
            ('{}\n\0{"log": 1}', "Service error: 解析 JSON 失败: parse error at line 2, column 1: "),
        ]
        for text, prefix in cases:
            with open(self.config, "w", encoding="utf-8") as f:
                f.write(text)
            p = self.start()
            _, err = p.communicate(timeout=10)
            self.assertEqual(p.returncode, 1)
            self.assertTrue(err.startswith(prefix), err)
        p = self.start({"QUELVARIN_CONFIG_PATH": os.path.join(self.dir, "missing.json")})
        _, err = p.communicate(timeout=10)
        self.assertEqual(err, "Service error: 读取配置失败: No such file or directory (os error 2)\n")
        p = self.start(name="../evil")
        _, err = p.communicate(timeout=10)
        self.assertEqual((p.returncode, err), (1, "Service error: invalid service name\n"))

    def test_a_planted_runtime_folder_is_passed_by(self):
        # Whoever creates the fixed name first can neither receive the copy nor stop the start.
        target = os.path.join(self.dir, "elsewhere")
        os.makedirs(target)
        planted = os.path.join(self.tmp, "quelvarin-runtime-%d" % os.geteuid())
        os.symlink(target, planted)
        self.write_config({"experimental": {"clash_api": {"external_controller": "127.0.0.1:%d" % self.port}}})
        p = self.start()
        # Supervision (and its signal handling) begins once the 2 s start check is over.
        self.assertTrue(self.api_comes_up())
        time.sleep(2.5)
        self.assertIsNone(p.poll())
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=10)
        self.assertEqual((p.returncode, err), (0, ""))
        self.assertEqual(os.listdir(target), [])
        fresh = [name for name in os.listdir(self.tmp) if name.startswith(os.path.basename(planted) + "-")]
        self.assertEqual(len(fresh), 1)
        folder = os.path.join(self.tmp, fresh[0])
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual(os.listdir(folder), ["sing-box_runtime.json"])


if __name__ == "__main__":
    unittest.main()
