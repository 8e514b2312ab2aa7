"""The private scene that stands in for the Mac on Linux: a private mount and network namespace
in which the fixed system paths the programs use ("/Library/LaunchDaemons",
"/Library/PrivilegedHelperTools", "/var/run", "/var/log", "/var/db") are private tmpfs mounts, a group "wheel" exists, loopback is up, and the stand-in
launchd and the osascript stand-in's administrator broker run as root. The application side runs
as an ordinary user through setpriv.

With mac_folder_layout, /var and /tmp are links into /private, as on a Mac.

Shared by `tools/run` (through run_in_sandbox.py) and by the tests that drive the service road.
Standard library only; run with Debian's /usr/bin/python3 as root.
"""

import contextlib
import fcntl
import os
import shutil
import signal
import subprocess
import time

STANDINS_BIN = os.path.realpath(
    os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "standins", "bin"))

JOBS = "/Library/LaunchDaemons"
# Root's copies of the programs launchd runs as root (the administrator step makes them).
TOOLS = "/Library/PrivilegedHelperTools"
STATE = "/var/run/quelvarin-standins"
PRIVATE_SYSTEM_PATHS = (JOBS, TOOLS, "/var/run", "/var/log", "/var/db")
# Those of them a Linux machine lacks, made for a sandbox's time only.
MOUNT_POINTS = (JOBS, TOOLS, "/var/db")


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


def run_in_namespace(script, args, inside_mark):
    """Runs `script` with `args` in a private mount and network namespace, with `inside_mark`=1
    in its environment so it knows it is inside, and returns its exit status. The mount points
    it needs are there while it runs (mount_points). The terminal's Ctrl-C reaches it as well
    (it ends itself); SIGTERM and SIGHUP are passed on to it."""
    env = dict(os.environ)
    env[inside_mark] = "1"
    with mount_points():
        child = subprocess.Popen(namespace_command(script, args), env=env)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, lambda signum, frame: child.send_signal(signal.SIGTERM))
        signal.signal(signal.SIGHUP, lambda signum, frame: child.send_signal(signal.SIGTERM))
        try:
            return child.wait()
        finally:
            stop_process(child, timeout=60)


# What sandboxes made of MOUNT_POINTS, one path a line, kept in root's /run while any sandbox
# runs: the last one to end removes them, whichever sandbox made them.
MADE_RECORD = "/run/quelvarin-sandbox-made"


@contextlib.contextmanager
def mount_points(folders=MOUNT_POINTS, lock_path="/", record=MADE_RECORD):
    """The folders the private mounts need that the machine lacks (Linux has no /Library), for
    the block: made when missing, and removed after it by the last sandbox to end, whichever
    sandbox made them. A folder another namespace mounts on must stay (removing it would detach
    that mount there), so each sandbox holds a shared lock on `lock_path` while it runs; the one
    that can then take it alone is the only one left, and removes the empty folders `record`
    lists, unless a mount namespace still has one of them mounted (a sandbox that takes no
    lock)."""
    lock = os.open(lock_path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(lock, fcntl.LOCK_SH)
        _note_made(record, _make_missing(folders))
        try:
            yield
        finally:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                pass  # another sandbox runs; the last one to end removes the folders
            else:
                made = _made(record, folders)
                if not _mounted_anywhere(made):
                    _remove_empty(made)
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(record)
    finally:
        os.close(lock)


def _make_missing(folders):
    """Creates what is missing of `folders`; returns what it created, outermost first. Another
    sandbox starting beside this one may make a folder first: it is then that one's."""
    created = []
    for folder in folders:
        path = "/"
        for part in folder.strip("/").split("/"):
            path = os.path.join(path, part)
            if not os.path.isdir(path):
                try:
                    os.mkdir(path, 0o755)
                except FileExistsError:
                    continue
                created.append(path)
    return created


def _note_made(record, created):
    if not created:
        return
    fd = os.open(record, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, "".join(path + "\n" for path in created).encode())
    finally:
        os.close(fd)


def _made(record, folders):
    """The folders the record lists, outermost first; only `folders` and the folders above
    them count."""
    allowed = set()
    for folder in folders:
        path = folder.rstrip("/")
        while path not in ("", "/"):
            allowed.add(path)
            path = os.path.dirname(path)
    try:
        with open(record, encoding="utf-8") as f:
            listed = [line.rstrip("\n") for line in f]
    except FileNotFoundError:
        return []
    return sorted({path for path in listed if path in allowed}, key=lambda p: p.count("/"))


def _mounted_anywhere(paths):
    """True when a mount namespace of this machine has something mounted on one of `paths`."""
    seen = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            namespace = os.readlink(f"/proc/{pid}/ns/mnt")
            if namespace in seen:
                continue
            seen.add(namespace)
            with open(f"/proc/{pid}/mountinfo") as f:
                if any(line.split()[4] in paths for line in f):
                    return True
        except OSError:
            continue
    return False


def _remove_empty(created):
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


MAC_ROOT = "/run/quelvarin-mac-root"


def mac_folder_layout():
    """Inside the namespace, before private_system_paths: the root folder laid out as a Mac's,
    where /var and /tmp are links of root's into /private. A fresh root folder holds every other
    entry of the machine's root at its own name (folders bound in place, links copied), the
    machine's /var and /tmp at /private/var and /private/tmp, and the links "var" -> private/var
    and "tmp" -> private/tmp; this process then moves into it (chroot), keeping its working
    folder. The fresh root lies in a private tmpfs on /run, which the road covers with its own
    (/var/run leads there) anyway, so nothing of it is left on the machine."""
    mount_tmpfs("/run")
    os.mkdir(MAC_ROOT, 0o755)
    for name in os.listdir("/"):
        source, target = os.path.join("/", name), os.path.join(MAC_ROOT, name)
        if name == "run":
            os.mkdir(target, 0o755)
            continue
        if name in ("var", "tmp"):
            target = os.path.join(MAC_ROOT, "private", name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            os.symlink(os.path.join("private", name), os.path.join(MAC_ROOT, name))
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
            continue
        if os.path.isdir(source):
            os.mkdir(target)
        else:
            open(target, "w").close()
        subprocess.run(["mount", "--rbind", source, target], check=True)
    cwd = os.getcwd()
    os.chroot(MAC_ROOT)
    os.chdir(cwd)


def private_tmp(keep=()):
    """Inside the namespace, after private_system_paths: a fresh /tmp. The machine's entries of
    /tmp named by `keep` (paths inside it, such as the project or an X server's socket folder)
    stay reachable at their own paths, with what is mounted in them (an X socket folder is its
    own mount on some desktops and in some containers)."""
    host_tmp = "/var/run/quelvarin-host-tmp"
    os.makedirs(host_tmp, exist_ok=True)
    subprocess.run(["mount", "--rbind", "/tmp", host_tmp], check=True)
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
        subprocess.run(["mount", "--rbind", source, os.path.join("/tmp", top)], check=True)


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
