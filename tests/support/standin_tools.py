"""Running the stand-in tools from tests: a private state folder and the tools first on PATH."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
# wait_until is handed on to the tests that import this module.
from test_harness import STANDINS_BIN as BIN_DIR  # noqa: E402
from test_harness import as_user, standin_invocations, stop_process, wait_until  # noqa: E402,F401


class StateFolder:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="standins-")
        self.env = dict(os.environ)
        self.env["QUELVARIN_STANDIN_STATE"] = self.path
        self.env["PATH"] = BIN_DIR + ":" + self.env.get("PATH", "/usr/bin:/bin")

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def run(self, tool, *args, as_nobody=False):
        """Runs a tool; as_nobody runs it as another user (needs root and setpriv)."""
        prefix = []
        if as_nobody:
            os.chmod(self.path, 0o755)
            prefix = as_user(65534)
        return subprocess.run([*prefix, tool, *args], env=self.env, capture_output=True, text=True,
                              timeout=60)

    def invocations(self):
        return standin_invocations(self.path)


def can_switch_user():
    return os.getuid() == 0 and shutil.which("setpriv") is not None


def process_exists(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


class Launchd:
    """A stand-in launchd serving one state folder, stopped (with its jobs) at the end."""

    def __init__(self, state, throttle=0.3, grace=1.0):
        self.state = state
        self.log_path = os.path.join(state.path, "launchd.log")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [os.path.join(BIN_DIR, "launchd"), "--throttle", str(throttle), "--grace", str(grace)],
            env=state.env, stdout=self.log, stderr=self.log)
        socket_path = os.path.join(state.path, "launchd.sock")
        if not wait_until(lambda: os.path.exists(socket_path)):
            self.stop()
            raise RuntimeError("the stand-in launchd did not come up")

    def stop(self):
        stop_process(self.process, timeout=20)
        self.log.close()
