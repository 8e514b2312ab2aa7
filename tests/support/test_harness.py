"""Helpers the Python test scripts share: polling, loopback ports, stopping children, the
stand-in tools, and re-running a script as root in a private mount and network namespace.

Standard library only; scripts run it with Debian's /usr/bin/python3 and find it by putting this
folder first on sys.path.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import time

STANDINS_BIN = os.path.realpath(
    os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tools", "standins", "bin"))


def _poll(condition, timeout, interval):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(interval)
    return None


def wait_until(condition, timeout=10.0, interval=0.05):
    """The first truthy value of condition(); at the deadline, whatever one last call gives."""
    return _poll(condition, timeout, interval) or condition()


def wait_for(condition, timeout=20.0, interval=0.1, what="condition"):
    """The first truthy value of condition(); AssertionError naming `what` at the deadline."""
    value = _poll(condition, timeout, interval)
    if value:
        return value
    raise AssertionError(f"timed out waiting for {what}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_process(process, timeout):
    """SIGTERM, then SIGKILL if it is still there after `timeout` seconds; reaped either way."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def run(*argv, **kwargs):
    return subprocess.run(list(argv), capture_output=True, timeout=120, **kwargs)


def as_user(uid):
    """The command prefix that runs what follows as `uid` with no supplementary groups."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


def standins_env():
    """This environment with the stand-in tools first on PATH and their default state folder."""
    env = dict(os.environ)
    env["PATH"] = STANDINS_BIN + ":/usr/bin:/bin:/usr/sbin:/sbin"
    env.pop("QUELVARIN_STANDIN_STATE", None)
    return env


def standin_invocations(state_folder):
    """What the stand-in tools recorded in `state_folder`, oldest first."""
    try:
        with open(os.path.join(state_folder, "invocations.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


def namespace_skip_reason():
    """Why this process cannot re-run itself in a private mount and network namespace, or None."""
    if os.geteuid() != 0:
        return "needs root for a private mount and network namespace"
    for tool in ("unshare", "setpriv", "ip"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    probe = subprocess.run(["unshare", "-m", "-n", "true"], capture_output=True)
    if probe.returncode != 0:
        return "cannot create namespaces here: " + probe.stderr.decode(errors="replace").strip()
    return None


def rerun_in_namespace(script, inside_mark):
    """Replaces this process with `script` (same arguments) in a private mount and network
    namespace, with `inside_mark`=1 in its environment so it knows it is inside."""
    env = dict(os.environ)
    env[inside_mark] = "1"
    os.execvpe("unshare", ["unshare", "-m", "-n", "--propagation", "private",
                           "/usr/bin/python3", "-B", os.path.realpath(script), *sys.argv[1:]], env)


def mount_tmpfs(*paths, mode="755"):
    for path in paths:
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"mode={mode}", "tmpfs", path], check=True)


def loopback_up():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
