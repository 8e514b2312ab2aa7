"""The sandbox scene tests share: a road test re-run inside a private mount and network namespace
(or the reason it cannot be), and the sandbox of `tools/run` started as a person starts it, under
its own Xvfb, with its window's pid and a WebDriver session on that window.

Runs as root (namespaces and private mounts); the skip reasons say so elsewhere.
"""

import contextlib
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
import test_harness  # noqa: E402
from window_driver import Xvfb, free_port, start_webdriver  # noqa: E402
import mac_sandbox  # noqa: E402  (found through test_harness's path)

ROOT = os.path.realpath(os.path.join(HERE, "..", ".."))
RUNNER = os.path.join(ROOT, "tools", "sandbox", "run_in_sandbox.py")
# The demo's home inside the sandbox, and its core's working folder.
HOME = "/tmp/quelvarin-sandbox-home"
WORKING = os.path.join(HOME, "sing-box")
CLONE_NEWNET = 0x40000000
WINDOW_STARTED = "window started (pid "


def run_inside_namespaces(script, inside_mark, missing, prepare_inside):
    """The namespace preamble of a road test, run before unittest.main(). Outside, runs `script`
    (same arguments) inside a private mount and network namespace with the mount points it needs
    for its time, and exits with its status; or returns why it cannot: what `missing()` names (a
    program not built, a stand-in absent) or what the machine lacks. Inside, runs
    `prepare_inside()` and returns None."""
    if os.environ.get(inside_mark) == "1":
        prepare_inside()
        return None
    reason = missing() or mac_sandbox.namespace_skip_reason()
    if reason:
        return reason
    sys.exit(mac_sandbox.run_in_namespace(script, sys.argv[1:], inside_mark))


def sandbox_skip_reason(app_binary):
    """Why the sandbox with its window cannot run here, or None."""
    if not app_binary or not os.path.exists(app_binary):
        return "QUELVARIN_APP does not name the built application"
    for tool in ("Xvfb", "WebKitWebDriver"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    return mac_sandbox.namespace_skip_reason()


libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


@contextlib.contextmanager
def in_net_namespace(path):
    """This (main) thread in the network namespace at `path` for the block, then back."""
    old = os.open("/proc/self/ns/net", os.O_RDONLY)
    try:
        fd = os.open(path, os.O_RDONLY)
        try:
            _setns(fd)
        finally:
            os.close(fd)
        try:
            yield
        finally:
            _setns(old)
    finally:
        os.close(old)


class SandboxRun:
    """`tools/run`'s sandbox with the built app, started by `test` as a person would: under its
    own Xvfb, from a fresh home of the caller's, the window's inspector server switched on. Its
    cleanups (the runner, the X server, the home) are the test's."""

    def __init__(self, test, app_binary):
        self.test = test
        self.own_home = tempfile.mkdtemp(prefix="sandbox-caller-home-")
        test.addCleanup(os.rmdir, self.own_home)
        self.xvfb = Xvfb()
        test.addCleanup(self.xvfb.stop)
        self.inspector = free_port()
        env = {
            "PATH": "/usr/bin:/bin:/usr/sbin:/sbin",
            "HOME": self.own_home,
            "DISPLAY": self.xvfb.display,
            "QUELVARIN_TEST_WEBDRIVER": "1",
            "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{self.inspector}",
        }
        self.runner = subprocess.Popen(
            ["/usr/bin/python3", "-B", RUNNER, "--app", os.path.dirname(app_binary)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        test.addCleanup(test_harness.stop_process, self.runner, 60)
        self.lines = []
        self.window_pid = None
        for line in self.runner.stdout:
            self.lines.append(line)
            if WINDOW_STARTED in line:
                self.window_pid = int(line.split(WINDOW_STARTED)[1].split(")")[0])
                break
        test.assertIsNotNone(self.window_pid, self.output())
        # The rest of the runner's output is kept for a failure message.
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.runner.stdout), daemon=True)
        self.reader.start()

    def output(self):
        return "".join(self.lines)

    @property
    def net_namespace(self):
        return os.readlink(f"/proc/{self.window_pid}/ns/net")

    @property
    def root(self):
        """The sandbox's own file system, as the window sees it."""
        return f"/proc/{self.window_pid}/root"

    def in_network(self):
        """The block runs in the sandbox's network namespace, where the window's inspector
        listens (and where its WebKitWebDriver must run)."""
        return in_net_namespace(f"/proc/{self.window_pid}/ns/net")

    def drive(self):
        """Inside in_network(): WebKitWebDriver on the window and a session on its page:
        (the driver's process, stopped at the test's end if still running; WebDriver)."""
        process, driver = start_webdriver(self.inspector, self.xvfb.display)
        self.test.addCleanup(test_harness.stop_process, process, 10)
        return process, driver

    def close_window(self, driver, webdriver):
        """Closes the window as the person does, with close-to-tray off: the app quits, and the
        sandbox with it."""
        self.test.assertEqual(driver.invoke("set_close_to_tray", {"enabled": False}), {"ok": None})
        try:
            driver.invoke("plugin:window|close", {"label": "main"}, timeout=10)
        except OSError:
            pass  # the window may be gone before it answers
        test_harness.stop_process(webdriver, 10)

    def wait(self, timeout=90):
        """The runner's exit code once the sandbox has ended; its whole output read."""
        code = self.runner.wait(timeout=timeout)
        self.reader.join(10)
        self.runner.stdout.close()
        return code
