"""The sandbox that `tools/run` starts, driven as a person would use it: under Xvfb the window
comes up inside it; through the window's own command bridge the service is installed and the
core started, its API answers, and it is stopped and uninstalled; closing the window ends the
sandbox with every process it started, and nothing outside it has changed.

Runs as root (the sandbox needs namespaces and private mounts; skips with a message elsewhere).
WebKitWebDriver runs in the sandbox's network namespace, where the window's inspector listens.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.realpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from sandbox_scene import HOME, RUNNER, WORKING, SandboxRun, sandbox_skip_reason  # noqa: E402
import test_harness  # noqa: E402
from test_harness import wait_for  # noqa: E402

APP_BINARY = os.environ.get("QUELVARIN_APP", "")
# What the sandbox would change if its mounts leaked: the system paths, the runtime folder and the
# system DNS configuration (the demo points its own at its DNS server).
WATCHED = ("/Library", "/var/run", "/var/log", "/tmp/quelvarin-runtime-0", HOME, "/etc/resolv.conf")


def snapshot():
    """Names, owners, modes and times of what the sandbox must leave alone."""
    seen = {}
    for top in WATCHED:
        if not os.path.lexists(top):
            seen[top] = None
            continue
        entries = [top]
        if os.path.isdir(top) and not os.path.islink(top):
            entries += [os.path.join(top, name) for name in os.listdir(top)]
        for path in entries:
            if os.path.basename(path).startswith("quelvarin") or path == top:
                info = os.lstat(path)
                seen[path] = (info.st_uid, info.st_mode, info.st_size if not os.path.isdir(path) else 0,
                              info.st_mtime_ns if path != "/var/run" and path != "/var/log" else 0)
    return seen


def processes_in(net_namespace):
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.readlink(f"/proc/{pid}/ns/net") == net_namespace:
                    found.append(int(pid))
            except OSError:
                pass
    return found


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


class SandboxRunTest(unittest.TestCase):
    def setUp(self):
        reason = sandbox_skip_reason(APP_BINARY)
        if reason:
            self.skipTest(reason)

    def test_install_start_see_the_core_stop_uninstall_and_leave_nothing(self):
        before = snapshot()
        sandbox = SandboxRun(self, APP_BINARY)
        sandbox_net = sandbox.net_namespace
        self.assertNotEqual(sandbox_net, os.readlink("/proc/self/ns/net"))
        with sandbox.in_network():
            self.drive_the_window(sandbox)

        self.assertEqual(sandbox.wait(), 0, sandbox.output())
        self.assertIn("every process of the sandbox has ended", sandbox.output())
        left = {pid: command_line(pid) for pid in processes_in(sandbox_net)}
        self.assertEqual(left, {})
        self.assertEqual(snapshot(), before)
        self.assertEqual(os.listdir(sandbox.own_home), [])

    def drive_the_window(self, sandbox):
        webdriver, driver = sandbox.drive()
        sandbox_root = sandbox.root

        def status():
            return driver.invoke("service_status", {"serviceName": "sing-box"}, timeout=60)

        def side_column_state():
            return driver.execute(
                "return document.querySelector('[data-testid=service-status]')?.dataset.state;")

        self.assertEqual(status(), {"ok": {"state": "not_installed", "pid": None}})
        running_config = driver.invoke("copy_to_running_config",
                                       {"sourcePath": os.path.join(WORKING, "config.json")})
        self.assertIn("ok", running_config)
        self.assertEqual(driver.invoke("service_install", {
            "serviceName": "sing-box",
            "singboxPath": os.path.join(WORKING, "sing-box"),
            "configPath": running_config["ok"],
            "workingDir": WORKING,
        }, timeout=120), {"ok": None})
        self.assertTrue(os.path.exists(sandbox_root + "/Library/LaunchDaemons/com.quelvarin.helper.plist"))
        self.assertEqual(status(), {"ok": {"state": "stopped", "pid": None}})

        self.assertEqual(driver.invoke("service_start", {"serviceName": "sing-box"}, timeout=120),
                         {"ok": None})
        self.assertEqual(status()["ok"]["state"], "running")
        # The core's API answers the window's own HTTP client, and the side column shows it run.
        version = driver.invoke("fetch_url", {"url": "http://127.0.0.1:9090/version"})
        self.assertIn("ok", version, version)
        self.assertTrue(json.loads(version["ok"])["version"].startswith("sing-box "), version)
        wait_for(lambda: side_column_state() == "running", timeout=20, what="the side column's running state")

        self.assertEqual(driver.invoke("service_stop", {"serviceName": "sing-box"}, timeout=120),
                         {"ok": None})
        self.assertEqual(status(), {"ok": {"state": "stopped", "pid": None}})
        self.assertIn("error", driver.invoke("fetch_url", {"url": "http://127.0.0.1:9090/version"}))
        self.assertEqual(driver.invoke("service_uninstall", {"serviceName": "sing-box"}, timeout=120),
                         {"ok": None})
        self.assertEqual(status(), {"ok": {"state": "not_installed", "pid": None}})
        self.assertEqual(os.listdir(sandbox_root + "/Library/LaunchDaemons"), [])

        # The person closes the window: with close-to-tray off that quits the application.
        sandbox.close_window(driver, webdriver)


# Runs as root in a mount namespace of its own where the X socket folder is a mount of its own
# (as on some desktops and in containers): an Xvfb there, the sandbox of tools/run on it, and
# "window shown" once the window is mapped on that display (then the sandbox is ended).
OWN_SOCKET_MOUNT = r"""
import os, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
from window_driver import Xvfb, main_window_id
subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp/.X11-unix"], check=True)
xvfb = Xvfb()
env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "HOME": sys.argv[4], "DISPLAY": xvfb.display}
runner = subprocess.Popen(["/usr/bin/python3", "-B", sys.argv[2], "--app", sys.argv[3]], env=env,
                          stdout=sys.stderr, stderr=sys.stderr)
deadline = time.monotonic() + float(sys.argv[5])
while runner.poll() is None and time.monotonic() < deadline and not main_window_id(xvfb.display):
    time.sleep(0.2)
if main_window_id(xvfb.display):
    print("window shown", flush=True)
runner.terminate()
code = runner.wait(60)
xvfb.stop()
print("runner ended", code, flush=True)
"""


class DisplayTest(unittest.TestCase):
    """What tools/run does with the display it is given."""

    def setUp(self):
        reason = sandbox_skip_reason(APP_BINARY)
        if reason:
            self.skipTest(reason)

    def test_a_display_it_cannot_open_fails_with_what_to_check(self):
        home = tempfile.mkdtemp(prefix="sandbox-caller-home-")
        self.addCleanup(os.rmdir, home)
        done = subprocess.run(
            ["/usr/bin/python3", "-B", RUNNER, "--app", os.path.dirname(APP_BINARY)],
            env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "HOME": home, "DISPLAY": ":731"},
            capture_output=True, text=True, timeout=300 * test_harness.STRETCH)
        self.assertNotEqual(done.returncode, 0, done.stdout + done.stderr)
        said = done.stdout + done.stderr
        self.assertIn('cannot open the display ":731"', said)
        self.assertIn("check that an X server runs there", said)
        self.assertIn("every process of the sandbox has ended", said)

    def test_an_x_socket_folder_of_its_own_mount_reaches_the_window(self):
        home = tempfile.mkdtemp(prefix="sandbox-caller-home-")
        self.addCleanup(os.rmdir, home)
        done = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "/usr/bin/python3", "-B", "-c", OWN_SOCKET_MOUNT,
             os.path.join(ROOT, "tests", "support"), RUNNER, os.path.dirname(APP_BINARY), home,
             str(120 * test_harness.STRETCH)],
            capture_output=True, text=True, timeout=400 * test_harness.STRETCH)
        self.assertIn("window shown\n", done.stdout, done.stderr)
        self.assertIn("runner ended 0\n", done.stdout, done.stderr)


if __name__ == "__main__":
    test_harness.hold_machine_lock()
    test_harness.main()
