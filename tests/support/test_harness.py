"""Helpers the Python test scripts share: polling, loopback ports, stopping children and the
stand-in tools. (The namespace road is in sandbox_scene.py, the stand-in core in
standin_core.py, the real window in window_driver.py.)

Standard library only; scripts run it with Debian's /usr/bin/python3 and find it by putting this
folder first on sys.path.
"""

import fcntl
import json
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tools", "sandbox"))
# The sandbox's own pieces (tools/run starts the same scene), handed on here.
from mac_sandbox import (STANDINS_BIN, as_user, loopback_up, mount_tmpfs,  # noqa: E402,F401
                         standins_env, stop_process)


# The exit code ctest takes as "skipped" (the tests' SKIP_RETURN_CODE).
SKIPPED = 77


def main():
    """unittest.main() for a test script, ending with ctest's skip code when every test it ran
    was skipped (a machine without namespaces, a fixture that is absent), so that the run
    counts it as skipped and not as passed."""
    result = unittest.main(exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    # A module that skips as a whole counts one skip and no test run.
    sys.exit(SKIPPED if result.skipped and len(result.skipped) >= result.testsRun else 0)


_held_locks = []


def hold_machine_lock(folder="/tmp"):
    """Waits for, then holds until this process ends, an exclusive lock on `folder` itself (so
    nothing is left behind): the tests that use or watch root's runtime folder in the machine's
    /tmp take it, so that two test runs on one machine (two clones, or beside a loaded run) do
    not clear it under each other. Within one ctest run their RESOURCE_LOCK already does."""
    lock = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    fcntl.flock(lock, fcntl.LOCK_EX)
    _held_locks.append(lock)


# How much longer than on a machine of 8 cores anything may take here: the limits of the waits
# below are safety nets against a hang, stretched by it, never the time a step should take. The
# cores counted are those this process may run on (`taskset` and CI limits narrow them).
STRETCH = max(1.0, 8 / len(os.sched_getaffinity(0)))
# The limit of a wait that names none.
WAIT_LIMIT = 60.0


def _poll(condition, timeout, interval):
    deadline = time.monotonic() + timeout * STRETCH
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(interval)
    return None


def wait_until(condition, timeout=WAIT_LIMIT, interval=0.05):
    """The first truthy value of condition(); at the deadline, whatever one last call gives."""
    return _poll(condition, timeout, interval) or condition()


def wait_for(condition, timeout=WAIT_LIMIT, interval=0.1, what="condition"):
    """The first truthy value of condition(); AssertionError naming `what` at the deadline."""
    value = _poll(condition, timeout, interval)
    if value:
        return value
    raise AssertionError(f"timed out waiting for {what}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(*argv, **kwargs):
    return subprocess.run(list(argv), capture_output=True, timeout=120, **kwargs)


def standin_invocations(state_folder):
    """What the stand-in tools recorded in `state_folder`, oldest first."""
    try:
        with open(os.path.join(state_folder, "invocations.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []
