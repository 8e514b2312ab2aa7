"""What the stand-in macOS tools share: the state folder and the invocation log."""

import fcntl
import json
import os
import time

DEFAULT_STATE_DIR = "/var/run/quelvarin-standins"
BIN_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "bin")


def state_dir():
    return os.environ.get("QUELVARIN_STANDIN_STATE") or DEFAULT_STATE_DIR


def state_path(*parts):
    return os.path.join(state_dir(), *parts)


def make_shared_dir(path):
    """Creates a state folder that every user can write: the tools run as root (the daemon) and
    as the user (the application), and each run must reach the same files."""
    if os.path.isdir(path):
        return
    os.makedirs(path, exist_ok=True)
    try:
        os.chmod(path, 0o777)
    except OSError:
        pass


def open_shared_file(path, flags):
    fd = os.open(path, flags | os.O_CREAT, 0o666)
    try:
        os.fchmod(fd, 0o666)
    except OSError:
        pass  # another user's file; it was made shared when it was created
    return fd


def log_invocation(tool, args):
    """Appends one JSON line per run; a missing state folder is created, a failure is ignored."""
    line = json.dumps(
        {"tool": tool, "args": list(args), "uid": os.getuid(), "time": time.time()},
        ensure_ascii=False,
    )
    try:
        make_shared_dir(state_dir())
        fd = open_shared_file(state_path("invocations.jsonl"), os.O_WRONLY | os.O_APPEND)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            os.write(fd, (line + "\n").encode("utf-8", "backslashreplace"))
        finally:
            os.close(fd)
    except OSError:
        pass


class LockedFile:
    """An exclusive lock on a side file, so that concurrent runs read-modify-write in turn."""

    def __init__(self, path):
        self.path = path + ".lock"
        self.fd = -1

    def __enter__(self):
        make_shared_dir(os.path.dirname(os.path.dirname(self.path)))
        make_shared_dir(os.path.dirname(self.path))
        self.fd = open_shared_file(self.path, os.O_RDWR)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


def write_json_atomically(path, value):
    tmp = f"{path}.tmp.{os.getpid()}"
    with open(open_shared_file(tmp, os.O_WRONLY | os.O_TRUNC), "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, indent=2)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
