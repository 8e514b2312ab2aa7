"""The private scene that stands in for the Mac on Linux: a private mount and network namespace
in which the fixed system paths the programs use ("/Library/LaunchDaemons",
"/Library/PrivilegedHelperTools", "/var/run", "/var/log", "/var/db") are private tmpfs mounts, a group "wheel" exists, loopback is up, and the stand-in
launchd and the osascript stand-in's administrator broker run as root. The application side runs
as an ordinary user through setpriv.

Shared by `tools/run` (through run_in_sandbox.py) and by the tests that drive the service road.
Standard library only; run with Debian's /usr/bin/python3 as root.
"""

import os
import shutil
import subprocess
import sys
import time

STANDINS_BIN = os.path.realpath(
    os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "standins", "bin"))

JOBS = "/Library/LaunchDaemons"
# Root's copies of the programs launchd runs as root (the administrator step makes them).
TOOLS = "/Library/PrivilegedHelperTools"
STATE = "/var/run/quelvarin-standins"
PRIVATE_SYSTEM_PATHS = (JOBS, TOOLS, "/var/run", "/var/log", "/var/db")


def as_user(uid):
    """The command prefix that runs what follows as `uid` with no supplementary groups."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


def stop_process(process, timeout):
    """SIGTERM, then SIGKILL if it is still there after `timeout` seconds; reaped either way."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def standins_env():
    """This environment with the stand-in tools first on PATH and their default state folder."""
    env = dict(os.environ)
    env["PATH"] = STANDINS_BIN + ":/usr/bin:/bin:/usr/sbin:/sbin"
    env.pop("QUELVARIN_STANDIN_STATE", None)
    return env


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


def namespace_command(script, args):
    """The command line that runs `script` with `args` in a private mount and network namespace."""
    return ["unshare", "-m", "-n", "--propagation", "private",
            "/usr/bin/python3", "-B", os.path.realpath(script), *args]


def rerun_in_namespace(script, inside_mark):
    """Replaces this process with `script` (same arguments) in a private mount and network
    namespace, with `inside_mark`=1 in its environment so it knows it is inside."""
    env = dict(os.environ)
    env[inside_mark] = "1"
    argv = namespace_command(script, sys.argv[1:])
    os.execvpe(argv[0], argv, env)


def make_mount_points():
    """Creates the folders the private mounts need that the machine lacks (Linux has no
    /Library); returns them, outermost first, for remove_mount_points."""
    created = []
    for folder in (JOBS, TOOLS, "/var/db"):
        path = "/"
        for part in folder.strip("/").split("/"):
            path = os.path.join(path, part)
            if not os.path.isdir(path):
                os.mkdir(path, 0o755)
                created.append(path)
    return created


def remove_mount_points(created):
    """Removes what make_mount_points created, when it is still empty."""
    for path in reversed(created):
        try:
            os.rmdir(path)
        except OSError:
            pass


def mount_tmpfs(*paths, mode="755"):
    for path in paths:
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"mode={mode}", "tmpfs", path], check=True)


def loopback_up():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def private_system_paths():
    """Inside the namespace: the fixed system paths on private tmpfs mounts, the group "wheel"
    (the administrator line hands the daemon's property list to root:wheel, as on macOS) and
    loopback up."""
    mount_tmpfs(*PRIVATE_SYSTEM_PATHS)
    with open("/etc/group") as f:
        groups = f.read()
    if not any(line.startswith("wheel:") for line in groups.splitlines()):
        with open("/var/run/group", "w") as f:
            f.write(groups + ("" if groups.endswith("\n") else "\n") + "wheel:x:0:\n")
        os.chmod("/var/run/group", 0o644)
        subprocess.run(["mount", "--bind", "/var/run/group", "/etc/group"], check=True)
    loopback_up()


def private_tmp(keep=()):
    """Inside the namespace, after private_system_paths: a fresh /tmp. The machine's entries of
    /tmp named by `keep` (paths inside it, such as the project or an X server's socket folder)
    stay reachable at their own paths."""
    host_tmp = "/var/run/quelvarin-host-tmp"
    os.makedirs(host_tmp, exist_ok=True)
    subprocess.run(["mount", "--bind", "/tmp", host_tmp], check=True)
    mount_tmpfs("/tmp", mode="1777")
    for path in keep:
        relative = os.path.relpath(os.path.realpath(path), "/tmp")
        if relative.startswith(".."):
            continue
        top = relative.split(os.sep)[0]
        if os.path.exists(os.path.join("/tmp", top)):
            continue
        source = os.path.join(host_tmp, top)
        if os.path.isdir(source):
            os.mkdir(os.path.join("/tmp", top))
        elif os.path.exists(source):
            open(os.path.join("/tmp", top), "w").close()
        else:
            continue
        subprocess.run(["mount", "--bind", source, os.path.join("/tmp", top)], check=True)


def _wait_for_file(path, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        time.sleep(0.05)
    return os.path.exists(path)


class RootTools:
    """The stand-in launchd and the administrator broker, run as root until close(). Their
    output goes to `log` (an open file); `allow_uid` is the one user the broker serves."""

    def __init__(self, allow_uid, log, launchd_args=(), new_session=False):
        os.makedirs(STATE, exist_ok=True)
        os.chmod(STATE, 0o777)
        options = dict(env=standins_env(), stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                       start_new_session=new_session)
        self.launchd = subprocess.Popen([os.path.join(STANDINS_BIN, "launchd"), *launchd_args],
                                        **options)
        self.broker = subprocess.Popen([os.path.join(STANDINS_BIN, "osascript"), "--serve-admin",
                                        "--allow-uid", str(allow_uid)], **options)
        for sock in ("launchd.sock", "osascript-admin.sock"):
            if not _wait_for_file(os.path.join(STATE, sock)):
                self.close()
                raise RuntimeError(sock + " did not come up")

    def close(self, timeout=30):
        """Ends the broker, then launchd, which first stops every job it runs."""
        for process in (self.broker, self.launchd):
            stop_process(process, timeout=timeout)
