#!/usr/bin/env python3
"""Start time and idle memory of the app's window against a bare WebKitGTK window.

Each start runs under its own Xvfb with a fresh HOME and measures: start to mapped, start to the
first content frame (the first grab of the window that is not one colour) and the PSS summed over
the program and every process under it (/proc/*/smaps_rollup) some seconds after start. The two
programs alternate; the medians and the ratios are printed. Both draw as the app always does,
without GL compositing (the bare window sets the same policy and cache model as the app).

The private memory comes in two parts. The written pages (Private_Dirty: heaps, the script
engine's memory, stacks) belong to the program whatever else runs. The clean file pages
(Private_Clean: library code, mapped fonts) count as private only while no other process on the
machine maps the same pages: with another WebKit process running (a test, another bench) most of
libwebkit2gtk's, JavaScriptCore's and the CJK font's pages are shared and drop out. That is why a
start's private figure lands on one of two levels; the written part does not move.

    python3 bench/window/start_bench.py [--runs 7] [--idle 15] [--build build]
    python3 bench/window/start_bench.py --compare /path/to/other/quelvarin   # before / after
    python3 bench/window/start_bench.py --hidden 60     # the app hidden to the tray
    python3 bench/window/start_bench.py --chinese-floor  # and the floor with a Chinese line

The floor's page holds one Latin line. With --chinese-floor the same bare window with one more
line of Chinese text is measured in the same run, for information: its first frame pays for the
CJK font's first use, as the app's does. The ratios stay those to the floor.

Run by hand; the figures depend on the machine's load.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from window_driver import Xvfb  # noqa: E402


def process_tree(pid):
    tree, todo = [], [pid]
    while todo:
        current = todo.pop()
        tree.append(current)
        try:
            for task in os.listdir(f"/proc/{current}/task"):
                with open(f"/proc/{current}/task/{task}/children") as f:
                    todo.extend(int(child) for child in f.read().split())
        except OSError:
            pass
    return tree


def tree_pss_kb(pid, fields=("Pss:",)):
    """PSS (or the sum of other smaps_rollup fields) of every process in the tree, by command
    name. PSS shares the libraries' pages among every process on the machine that maps them, so
    it moves with what else runs; the private pages do not."""
    parts = {}
    for member in process_tree(pid):
        try:
            with open(f"/proc/{member}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{member}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(fields):
                        parts[name] = parts.get(name, 0) + int(line.split()[1])
        except OSError:
            pass
    return parts


def tree_cpu_ticks(pid):
    total = 0
    for member in process_tree(pid):
        try:
            with open(f"/proc/{member}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime + stime
        except OSError:
            pass
    return total


def stop_tree(process):
    members = process_tree(process.pid)
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    for member in members[1:]:
        try:
            os.kill(member, signal.SIGKILL)
        except OSError:
            pass


def start(command, idle, watch):
    """One start: {"mapped", "content"} in ms and {"pss"} in MB, or None fields on a timeout."""
    xvfb = Xvfb()
    home = tempfile.mkdtemp(prefix="quelvarin-bench-home-")
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "DISPLAY": xvfb.display, "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8"}
    watcher = subprocess.Popen([watch], env=env, stdout=subprocess.PIPE, text=True)
    assert watcher.stdout.readline().strip() == "ready"
    result = {"mapped": None, "content": None, "pss": None, "private": None, "written": None}
    t0 = time.monotonic_ns()
    program = subprocess.Popen(command, env=env, cwd=home, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    # A window that never shows or never draws ends the watch; its figures stay None.
    give_up = threading.Timer(idle + 60, watcher.kill)
    give_up.start()
    try:
        deadline = time.monotonic() + idle
        for line in watcher.stdout:
            kind, stamp = line.split()
            result[kind] = (int(stamp) - t0) / 1e6
            if kind == "content":
                break
        time.sleep(max(0.0, deadline - time.monotonic()))
        parts = tree_pss_kb(program.pid)
        result["pss"] = sum(parts.values()) / 1024
        written = tree_pss_kb(program.pid, ("Private_Dirty:",))
        clean = tree_pss_kb(program.pid, ("Private_Clean:",))
        result["written"] = sum(written.values()) / 1024
        result["private"] = result["written"] + sum(clean.values()) / 1024
        result["parts"] = {name: kb / 1024 for name, kb in written.items()}
    finally:
        give_up.cancel()
        stop_tree(program)
        watcher.kill()
        watcher.wait()
        xvfb.stop()
        shutil.rmtree(home, ignore_errors=True)
    return result


def figure(value, unit):
    return "never" if value is None else f"{value:.1f} {unit}" if unit == "MB" else f"{value:.0f} {unit}"


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--idle", type=float, default=15.0, help="seconds from start to the PSS")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--app", help="the app's binary (default: the build's)")
    parser.add_argument("--compare", help="another build of the app, measured in the same run")
    parser.add_argument("--chinese-floor", action="store_true",
                        help="also measure the bare window with a line of Chinese text")
    parser.add_argument("--hidden", type=float, default=0,
                        help="instead: seconds the app stays hidden to the tray")
    args = parser.parse_args()
    # A program just built still has file pages the kernel has not written back, and smaps counts
    # those as the process's written memory (1.6 MB of the app's binary after a build here): the
    # written figure is of the program, not of the last build's timing.
    os.sync()
    app = args.app or os.path.join(args.build, "Quelvarin.app", "Contents", "MacOS", "quelvarin")
    bare = os.path.join(args.build, "bench", "bare_window")
    watch = os.path.join(args.build, "bench", "window_watch")
    if args.hidden:
        return hidden(app, watch, args.hidden)

    programs = {"app": [app], "bare": [bare]}
    if args.compare:
        programs["other"] = [args.compare]
    if args.chinese_floor:
        programs["zh"] = [bare, "--chinese"]
    runs = {name: [] for name in programs}
    for i in range(args.runs):
        for name, command in programs.items():
            r = start(command, args.idle, watch)
            runs[name].append(r)
            print(f"  {name:5} #{i + 1}:"
                  f" mapped {figure(r['mapped'], 'ms')}, content {figure(r['content'], 'ms')},"
                  f" PSS {figure(r['pss'], 'MB')}, private {figure(r['private'], 'MB')},"
                  f" written {figure(r['written'], 'MB')}: "
                  + " ".join(f"{k} {v:.1f}" for k, v in sorted(r.get("parts", {}).items())),
                  flush=True)
    m = {name: {key: median(r[key] for r in results)
                for key in ("mapped", "content", "pss", "private", "written")}
         for name, results in runs.items()}

    print(f"\nmedians of {args.runs} starts each, PSS {args.idle:.0f} s after start")
    print(f"{'':26}{'app':>10}{'bare':>10}{'ratio / diff':>16}")

    def ratio(label, x, y):
        print(f"{label:26}{x:10.0f}{y:10.0f}{x / y:15.2f}x")

    def diff(label, x, y):
        print(f"{label:26}{x:10.1f}{y:10.1f}{x - y:+15.1f}")

    a, b = m["app"], m["bare"]
    if "other" in m:
        o = m["other"]
        ratio("other build, content", o["content"], b["content"])
        diff("other build, PSS (MB)", o["pss"], b["pss"])
        diff("other build, private", o["private"], b["private"])
        diff("other build, written", o["written"], b["written"])
    if "zh" in m:
        z = m["zh"]
        ratio("bare with Chinese, content", z["content"], b["content"])
        print(f"{'  its map to content':26}{z['content'] - z['mapped']:10.0f}"
              f"{b['content'] - b['mapped']:10.0f}")
        diff("  its written (MB)", z["written"], b["written"])
    ratio("start to mapped (ms)", a["mapped"], b["mapped"])
    ratio("first content (ms)", a["content"], b["content"])
    print(f"{'map to content (ms)':26}{a['content'] - a['mapped']:10.0f}"
          f"{b['content'] - b['mapped']:10.0f}")
    diff("idle PSS (MB)", a["pss"], b["pss"])
    diff("idle private (MB)", a["private"], b["private"])
    diff("  of it written (MB)", a["written"], b["written"])


def hidden(app, watch, seconds):
    """The app shown, then hidden to the tray through its close request: PSS and CPU over time."""
    xvfb = Xvfb()
    home = tempfile.mkdtemp(prefix="quelvarin-bench-home-")
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "DISPLAY": xvfb.display, "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8"}
    watcher = subprocess.Popen([watch], env=env, stdout=subprocess.PIPE, text=True)
    assert watcher.stdout.readline().strip() == "ready"
    program = subprocess.Popen([app], env=env, cwd=home, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        for line in watcher.stdout:
            if line.startswith("content"):
                break
        time.sleep(5)
        # Closed as a window manager's close button would: the app hides to the tray.
        window = subprocess.run(["xwininfo", "-display", xvfb.display, "-name", "Quelvarin"],
                                capture_output=True, text=True).stdout
        window_id = window.split("Window id:")[1].split()[0]
        subprocess.run([sys.executable, "-c", DELETE_SCRIPT, xvfb.display, window_id], check=True)
        time.sleep(2)
        hz = os.sysconf("SC_CLK_TCK")
        start_pss = sum(tree_pss_kb(program.pid).values()) / 1024
        start_cpu = tree_cpu_ticks(program.pid)
        print(f"hidden: PSS {start_pss:.1f} MB at the start")
        step = 10
        elapsed = 0
        while elapsed < seconds:
            time.sleep(step)
            elapsed += step
            pss = sum(tree_pss_kb(program.pid).values()) / 1024
            cpu = (tree_cpu_ticks(program.pid) - start_cpu) / hz
            print(f"hidden {elapsed:3.0f} s: PSS {pss:.1f} MB ({pss - start_pss:+.1f}),"
                  f" CPU {cpu:.2f} s ({100 * cpu / elapsed:.2f} %)", flush=True)
    finally:
        stop_tree(program)
        watcher.kill()
        watcher.wait()
        xvfb.stop()
        shutil.rmtree(home, ignore_errors=True)


# Sends WM_DELETE_WINDOW to a window, as a window manager does for its close button.
DELETE_SCRIPT = r"""
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
d = x.XOpenDisplay(sys.argv[1].encode())
w = int(sys.argv[2], 16)
protocols = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
delete = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]
event = ClientMessage(33, 0, 1, d, w, protocols, 32, (ctypes.c_long * 5)(delete, 0, 0, 0, 0))
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XSendEvent(d, w, 0, 0, ctypes.byref(event))
x.XFlush.argtypes = [ctypes.c_void_p]
x.XFlush(d)
"""

if __name__ == "__main__":
    main()
