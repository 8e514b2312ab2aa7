"""The sandbox that `tools/run` starts, driven as a person would use it: under Xvfb the window
comes up inside it; through the window's own command bridge the service is installed and the
core started, its API answers, and it is stopped and uninstalled; closing the window ends the
sandbox with every process it started, and nothing outside it has changed.

Runs as root (the sandbox needs namespaces and private mounts; skips with a message elsewhere).
WebKitWebDriver runs in the sandbox's network namespace, where the window's inspector listens.
"""

import ctypes
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.realpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "window"))
from quelvarin_window import WebDriver, Xvfb, free_port, wait_for  # noqa: E402
import test_harness  # noqa: E402  (found through quelvarin_window's path)
import mac_sandbox  # noqa: E402

RUNNER = os.path.join(ROOT, "tools", "sandbox", "run_in_sandbox.py")
APP_BINARY = os.environ.get("QUELVARIN_APP", "")
HOME = "/tmp/quelvarin-sandbox-home"
WORKING = os.path.join(HOME, "sing-box")
CLONE_NEWNET = 0x40000000
# What the sandbox would change if its mounts leaked: the system paths, the runtime folder and the
# system DNS configuration (the demo points its own at its DNS server).
WATCHED = ("/Library", "/var/run", "/var/log", "/tmp/quelvarin-runtime-0", HOME, "/etc/resolv.conf")


def skip_reason():
    if not APP_BINARY or not os.path.exists(APP_BINARY):
        return "QUELVARIN_APP does not name the built application"
    for tool in ("Xvfb", "WebKitWebDriver"):
        if subprocess.run(["which", tool], capture_output=True).returncode != 0:
            return f"{tool} is not installed"
    return mac_sandbox.namespace_skip_reason()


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


libc = ctypes.CDLL(None, use_errno=True)


def enter_net_namespace(path):
    """Moves this (main) thread into the network namespace at `path`; returns the old one's fd."""
    old = os.open("/proc/self/ns/net", os.O_RDONLY)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)
    return old


def leave_net_namespace(old):
    try:
        if libc.setns(old, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(old)


class SandboxRunTest(unittest.TestCase):
    def setUp(self):
        reason = skip_reason()
        if reason:
            self.skipTest(reason)

    def test_install_start_see_the_core_stop_uninstall_and_leave_nothing(self):
        before = snapshot()
        own_home = tempfile.mkdtemp(prefix="sandbox-caller-home-")
        self.addCleanup(os.rmdir, own_home)
        xvfb = Xvfb()
        self.addCleanup(xvfb.stop)
        inspector = free_port()
        env = {
            "PATH": "/usr/bin:/bin:/usr/sbin:/sbin",
            "HOME": own_home,
            "DISPLAY": xvfb.display,
            "QUELVARIN_TEST_WEBDRIVER": "1",
            "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{inspector}",
        }
        runner = subprocess.Popen(
            ["/usr/bin/python3", "-B", RUNNER, "--app", os.path.dirname(APP_BINARY)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(test_harness.stop_process, runner, 60)
        lines = []
        window_pid = None
        for line in runner.stdout:
            lines.append(line)
            if "window started (pid " in line:
                window_pid = int(line.split("window started (pid ")[1].split(")")[0])
                break
        self.assertIsNotNone(window_pid, "".join(lines))
        # The rest of the runner's output is kept for a failure message.
        reader = threading.Thread(target=lambda: lines.extend(runner.stdout), daemon=True)
        reader.start()

        sandbox_net = os.readlink(f"/proc/{window_pid}/ns/net")
        self.assertNotEqual(sandbox_net, os.readlink("/proc/self/ns/net"))
        sandbox_root = f"/proc/{window_pid}/root"
        host_net = enter_net_namespace(f"/proc/{window_pid}/ns/net")
        try:
            self.drive_the_window(inspector, sandbox_root, xvfb.display)
        finally:
            leave_net_namespace(host_net)

        self.assertEqual(runner.wait(timeout=90), 0, "".join(lines))
        reader.join(10)
        runner.stdout.close()
        self.assertIn("every process of the sandbox has ended", "".join(lines))
        left = {pid: command_line(pid) for pid in processes_in(sandbox_net)}
        self.assertEqual(left, {})
        self.assertEqual(snapshot(), before)
        self.assertEqual(os.listdir(own_home), [])

    def drive_the_window(self, inspector, sandbox_root, display):
        driver_port = free_port()
        wait_for(lambda: port_open(inspector), what="the window's inspector server")
        webdriver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={driver_port}", f"--target=127.0.0.1:{inspector}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(test_harness.stop_process, webdriver, 10)
        wait_for(lambda: port_open(driver_port), what="WebKitWebDriver")
        driver = WebDriver(driver_port, display)
        driver.start_session()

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
        self.assertEqual(driver.invoke("set_close_to_tray", {"enabled": False}), {"ok": None})
        try:
            driver.invoke("plugin:window|close", {"label": "main"}, timeout=10)
        except OSError:
            pass  # the window may be gone before it answers
        test_harness.stop_process(webdriver, 10)


def port_open(port):
    import socket
    try:
        with socket.create_connection(("127.0.0.1", port), 0.2):
            return True
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
