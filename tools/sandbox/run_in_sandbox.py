#!/usr/bin/python3
"""Runs the application window inside a private sandbox that stands in for the Mac, so the whole
service road works on this machine and nothing outside the sandbox changes:

- a private mount and network namespace (its own loopback, so the core's API port is its own);
- "/Library/LaunchDaemons", "/Library/PrivilegedHelperTools", "/var/run", "/var/log", "/var/db"
  and "/tmp" on private tmpfs mounts;
- the stand-in launchd and the osascript stand-in's administrator broker running as root, the
  other stand-in tools (launchctl, networksetup, scutil, ...) first on PATH;
- the window running as an ordinary user (the one who called sudo, else "nobody") with a
  private home that holds a demo (demo.py): the folder "sing-box" with the stand-in core, a
  configuration with several groups, rule sets and modes whose API listens on 127.0.0.1:9090;
- a DNS server answering the demo's names, which the sandbox's /etc/resolv.conf names, and the
  Chinese locale when the machine has one (QUELVARIN_SANDBOX_LANG sets another).

    run_in_sandbox.py [--app BUNDLE_MACOS_FOLDER] [-- APP ARGUMENTS]

It ends with the window: then launchd stops every job (the daemon, the core), and every process
the sandbox started is stopped before it returns. Ctrl-C ends it as well. Needs root (it asks
sudo for it); the window uses $DISPLAY, or a private Xvfb when there is no display.
"""

import argparse
import os
import pwd
import shutil
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.realpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import mac_sandbox  # noqa: E402
import demo  # noqa: E402

INSIDE_MARK = "QUELVARIN_SANDBOX_INSIDE"
NOBODY = 65534
HOME = "/tmp/quelvarin-sandbox-home"
# Where the window's user sees the project and the bundle when their own paths are out of reach.
PROJECT_VIEW = "/tmp/quelvarin-project"
APP_VIEW = "/tmp/quelvarin-app"
DEMO_API = demo.DEMO_API
# Passed on to the window: the display, and WebKit's automation switches for the tests.
PASSED_ON = ("DISPLAY", "QUELVARIN_TEST_WEBDRIVER", "WEBKIT_INSPECTOR_SERVER")


def say(text):
    print("sandbox: " + text, flush=True)


def make_home(uid, xauthority):
    """The user's private home with the demo working folder; returns the working folder."""
    os.makedirs(HOME, mode=0o700)
    working = os.path.join(HOME, "sing-box")
    os.makedirs(os.path.join(working, "log"))
    demo.write_core_folder(working)
    if xauthority is not None:
        with open(os.path.join(HOME, ".Xauthority"), "wb") as f:
            f.write(xauthority)
    for folder, _, files in os.walk(HOME):
        os.lchown(folder, uid, uid)
        for name in files:
            os.lchown(os.path.join(folder, name), uid, uid)
    demo.write_core(working, uid)
    return working


def user_reaches(uid, app, standins):
    """True when `uid` can run the window from `app` and the stand-in tools from `standins` (and
    read the daemon's program, which the installation copies with that user's rights)."""
    checks = [("-x", os.path.join(app, "quelvarin")), ("-r", os.path.join(app, "quelvarin-helper")),
              ("-x", os.path.join(standins, "launchctl")), ("-r", os.path.join(standins, "launchctl")),
              ("-r", os.path.join(os.path.dirname(standins), "lib", "standin_state.py"))]
    test = ["/usr/bin/test"]
    for flag, path in checks:
        test += [*(["-a"] if len(test) > 1 else []), flag, path]
    return subprocess.run([*mac_sandbox.as_user(uid), *test], stdin=subprocess.DEVNULL,
                          capture_output=True).returncode == 0


def bind(source, view):
    os.mkdir(view, 0o755)
    subprocess.run(["mount", "--rbind", source, view], check=True)


def reachable(uid, app):
    """(bundle folder, stand-ins folder) where the window's user reaches them. A folder above the
    project that lets nobody else pass (a clone under /root) is no obstacle: the sandbox then
    shows the user the project (and a bundle outside it) in its own /tmp. None when the project's
    own files are closed to the user."""
    standins = mac_sandbox.STANDINS_BIN
    if user_reaches(uid, app, standins):
        return app, standins
    bind(ROOT, PROJECT_VIEW)
    standins = os.path.join(PROJECT_VIEW, os.path.relpath(standins, ROOT))
    if os.path.commonpath([app, ROOT]) == ROOT:
        app = os.path.join(PROJECT_VIEW, os.path.relpath(app, ROOT))
    else:
        bind(app, APP_VIEW)
        app = APP_VIEW
    if not user_reaches(uid, app, standins):
        return None
    say(f"uid {uid} cannot pass a folder above {ROOT} (such as /root): inside the sandbox the window "
        f"sees the project at {PROJECT_VIEW}")
    return app, standins


def no_display_note(xvfb_pid, display):
    """What to tell a person who started the sandbox without a display: where the window is, and
    how to look at it. The X server's socket is in the sandbox's own /tmp and network namespace,
    out of reach of a program outside that does not enter them."""
    shot = os.path.join(ROOT, "build", "sandbox-screen.xwd")
    # Entering the sandbox needs root, as starting it did.
    sudo = "sudo " if os.environ.get("SUDO_UID") else ""
    return [
        f"no display: the window runs on a private Xvfb display {display} inside the sandbox "
        "(its own /tmp and network: programs outside cannot reach it)",
        "to see it, take a screenshot from another terminal:",
        f"  {sudo}nsenter -t {xvfb_pid} -m -n xwd -root -display {display} -silent -out {shot}",
        f"  and view it with `xwud -in {shot}` where there is a display, or make a PNG of it with"
        f" ImageMagick (not installed by tools/deps): `convert {shot} sandbox-screen.png`",
        "to use the window, start tools/run where there is a display ($DISPLAY, e.g. over ssh -X)",
    ]


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return "nobody"


class CannotStart(Exception):
    """What keeps the window from starting, said before it would open."""


class Inside:
    """The sandbox's own processes, stopped in reverse order by close()."""

    def __init__(self, options):
        self.options = options
        self.uid = options.uid
        self.xvfb = None
        self.tools = None
        self.app = None
        self.log = None
        self.dns = None

    def start(self):
        display = os.environ.get("DISPLAY", "")
        # The display's cookie is read before /run and /tmp become private.
        xauthority = None
        try:
            with open(os.environ.get("XAUTHORITY", ""), "rb") as f:
                xauthority = f.read()
        except OSError:
            pass
        mac_sandbox.private_system_paths()
        keep = [ROOT, self.options.app]
        if display:
            keep.append("/tmp/.X11-unix")
        mac_sandbox.private_tmp(keep)
        working = make_home(self.uid, xauthority)
        paths = reachable(self.uid, self.options.app)
        if paths is None:
            raise CannotStart(
                f"the window runs as uid {self.uid} ({user_name(self.uid)}), who cannot read the project at "
                f"{ROOT} (its own files are closed to other users): clone it where that user can read it "
                f"(e.g. `git clone {ROOT} ~/quelvarin` as that user), or open it to others with "
                f"`chmod -R o+rX {ROOT}`")
        app_folder, standins = paths
        self.log = open("/var/log/quelvarin-sandbox-tools.log", "wb")
        self.tools = mac_sandbox.RootTools(self.uid, self.log, new_session=True)
        say("stand-in launchd and administrator broker are up (system paths are private)")
        self.dns = demo.DemoDns(self.log)
        if self.dns.problem:
            say("no demo DNS server: " + self.dns.problem)
        else:
            say("DNS server for demo.test at 127.0.0.1 (the sandbox's /etc/resolv.conf names it)")
        lang = os.environ.get("QUELVARIN_SANDBOX_LANG") or demo.chinese_locale() or "C.UTF-8"

        env = {
            "HOME": HOME,
            "USER": user_name(self.uid),
            "TMPDIR": "/tmp",
            "PATH": standins + ":/usr/bin:/bin",
            "LANG": lang,
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            # The window's user has no session bus here, so dconf cannot save what the file
            # dialog of 浏览 remembers (it warns each time); those settings live in memory for
            # the sandbox's life, as nothing in the sandbox is kept.
            "GSETTINGS_BACKEND": "memory",
        }
        env.update({k: os.environ[k] for k in PASSED_ON if os.environ.get(k)})
        if xauthority is not None:
            env["XAUTHORITY"] = os.path.join(HOME, ".Xauthority")
        if not display:
            read_end, write_end = os.pipe()
            self.xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
            os.close(write_end)
            with os.fdopen(read_end) as f:
                env["DISPLAY"] = ":" + f.readline().strip()
            for line in no_display_note(self.xvfb.pid, env["DISPLAY"]):
                say(line)
        app = os.path.join(app_folder, "quelvarin")
        self.app = subprocess.Popen([*mac_sandbox.as_user(self.uid), app, *self.options.app_args],
                                    env=env, cwd=working, stdin=subprocess.DEVNULL)
        say(f"window started (pid {self.app.pid}) as uid {self.uid}; home {HOME}; "
            f"demo core folder {working} (core {os.path.join(working, 'sing-box')}, "
            f"configuration {os.path.join(working, 'config.json')}, rule sets in {os.path.join(working, 'rules')}, "
            f"API http://{DEMO_API}); locale {lang}")

    def wait(self):
        return self.app.wait()

    def close(self):
        if self.app is not None:
            mac_sandbox.stop_process(self.app, timeout=10)
        if self.dns is not None:
            self.dns.close()
        if self.tools is not None:
            self.tools.close()
        if self.xvfb is not None:
            mac_sandbox.stop_process(self.xvfb, timeout=10)
        if self.log is not None:
            self.log.close()


def run_inside(options):
    inside = Inside(options)
    stopping = []

    def on_signal(signum, frame):
        stopping.append(signum)
        if inside.app is not None and inside.app.poll() is None:
            inside.app.terminate()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    status = 1
    try:
        inside.start()
        status = inside.wait()
        say("the window ended; stopping launchd (and the jobs it runs) and the broker")
    except CannotStart as e:
        say("cannot start the window: " + str(e))
    finally:
        inside.close()
    say("every process of the sandbox has ended")
    if stopping:
        return 0
    if status < 0:
        say(f"the window was ended by signal {-status}")
        return 128 - status
    if status != 0:
        say(f"the window failed (exit status {status})" + (
            f"; if it could not open the display {os.environ['DISPLAY']}: check that an X server runs "
            "there, that its socket is in /tmp/.X11-unix (or that the display is on TCP), and that the "
            f"window's user (uid {options.uid}) may use it: its cookie in XAUTHORITY (sudo keeps that "
            "variable), or `xhost +si:localuser:NAME`" if os.environ.get("DISPLAY") else ""))
    return status


def run_outside(options):
    if os.geteuid() != 0:
        if shutil.which("sudo") is None:
            sys.exit("sandbox: needs root (private mounts and namespaces) and sudo is not installed;"
                     " QUELVARIN_NO_SANDBOX=1 runs the window without the sandbox")
        say("asking sudo for root: the sandbox needs private mounts and namespaces")
        keep = ",".join((*PASSED_ON, "XAUTHORITY", "QUELVARIN_SANDBOX_LANG"))
        os.execvp("sudo", ["sudo", f"--preserve-env={keep}", "/usr/bin/python3", "-B",
                           os.path.realpath(__file__), *sys.argv[1:]])
    reason = mac_sandbox.namespace_skip_reason()
    if reason:
        sys.exit(f"sandbox: cannot start: {reason}; QUELVARIN_NO_SANDBOX=1 runs the window "
                 "without the sandbox")
    uid = options.uid
    if uid is None:
        sudo_uid = os.environ.get("SUDO_UID", "")
        uid = int(sudo_uid) if sudo_uid.isdigit() and int(sudo_uid) != 0 else NOBODY
    args = ["--app", options.app, "--uid", str(uid), "--", *options.app_args]
    # The terminal's Ctrl-C reaches the sandbox too; it ends the window and then itself.
    return mac_sandbox.run_in_namespace(__file__, args, INSIDE_MARK)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", default=os.path.join(ROOT, "build", "Quelvarin.app", "Contents", "MacOS"),
                        help="the bundle folder with quelvarin and quelvarin-helper")
    parser.add_argument("--uid", type=int, default=None, help=argparse.SUPPRESS)
    parser.add_argument("app_args", nargs="*", help="arguments for the window")
    options = parser.parse_args()
    options.app = os.path.realpath(options.app)
    for program in ("quelvarin", "quelvarin-helper"):
        if not os.path.exists(os.path.join(options.app, program)):
            sys.exit(f"sandbox: {os.path.join(options.app, program)} is missing (build with tools/build)")
    if os.environ.get(INSIDE_MARK) == "1":
        return run_inside(options)
    return run_outside(options)


if __name__ == "__main__":
    sys.exit(main())
