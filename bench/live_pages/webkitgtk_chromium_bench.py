#!/usr/bin/env python3
"""Smoothness of the live pages under a busy stand-in core, in both engines, in one run:

    python3 bench/live_pages/webkitgtk_chromium_bench.py [binary] [--seconds 10] [--rounds 3] [--engines webkitgtk,chromium]
        [--connections 10000] [--pages baseline,logs,connections,connections-by-host,overview,proxies]

(binary: build/Quelvarin.app/Contents/MacOS/quelvarin by default; Chromium serves web/dist.)

    python3 bench/live_pages/webkitgtk_chromium_bench.py --rest 20 [--rest-variants ticking,still] [--compare OTHER_BINARY]
    python3 bench/live_pages/webkitgtk_chromium_bench.py --soak 10 [--compare OTHER_BINARY]

--rest SECONDS: the pages at rest in the real window: a stand-in core with a few connections that
neither come nor go (the streams still tick every second), in two variants (--rest-variants):
"ticking", the connections move bytes at fixed rates (the totals grow, the speeds stay) and the
memory figure moves every second; "still", nothing changes, as on an idle core (speeds 0, totals
and memory fixed). The overview is watched once the samples of the variant before have left its
60 s sparklines (in both variants).
In rounds, for each variant, the settings page and the overview alternate (and the two programs,
with --compare), each watched for SECONDS with nothing measuring in the page's frames: the CPU of
the web process and of the whole app, and the animation frames in which the page's own callbacks
ran (counted by wrapping requestAnimationFrame before the overview's scripts load).

--soak MINUTES: the overview left open for MINUTES under the busy stand-in core (and the other
program beside it, on the same core, with --compare): the written memory (Private_Dirty) of the app
with its web processes every 30 s, its peak, its slope over the second half, in MiB a minute, the
medians of each third of the time, and the last third's median split by process (the app, its web
process, the others: the network process).

One stand-in core streams 10,000 connections (--connections) a second and 1,000 log lines a second to both
engines. Each engine visits the pages through the side column in rounds; every round begins
with the baseline page (the settings page, which draws nothing live), so the baseline is
measured interleaved with the pages, under the same load. The connections page is visited once
before the first round, so the /connections stream is open on every page, the baseline's among
them: the table says how many /connections streams the core was serving during each row.

Per page and engine, medians over the rounds: animation frames in the window, frames over 50 ms
(gaps between consecutive frames: WebKit has no long-task API), the longest gap, the CPU of the
page's web process as a share of one core (WebKitGTK; all its threads, the workers' among them)
or the main thread's busy share (Chromium, from its task durations), and for WebKitGTK the PSS
of the app with its web-engine children.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.dirname(HERE))
from process_figures import pss_mib, written_mib  # noqa: E402
from standin_core import CORE_BINARY, StandinCoreApi, request as standin_request  # noqa: E402
from window_driver import QuelvarinApp, wait_for  # noqa: E402

SECRET = "pag3s&w #+%"
# Kept in step with pages.mjs.
PAGES = {
    "baseline": ("/settings", "[data-page=settings]", False),
    "logs": ("/logs", "[data-testid=log-line]", False),
    "connections": ("/connections", "[data-testid=connection-row]", False),
    "connections-by-host": ("/connections", "[data-testid=connection-row]", True),
    "overview": ("/overview", "[data-testid=topology-chart] canvas", False),
    "proxies": ("/proxies", "[data-page=proxies]", False),
}


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def open_streams(core):
    return standin_request(f"{core.url}/_standin/stats", SECRET, timeout=10)["open"].get("/connections", 0)


def run_webkitgtk(binary, core, seconds, rounds, pages):
    with open(os.path.join(HERE, "frame_gaps.js")) as f:
        measure = "\n".join(line for line in f.read().splitlines() if not line.startswith("//")).strip()
    app = QuelvarinApp(binary)
    out = []
    try:
        app.start()
        d = app.driver
        wait_for(lambda: app.map_state() == "IsViewable", what="window shown")
        d.seed_settings({
            "clashApis": [{"id": "api_1", "name": "stand-in", "url": core.url, "secret": SECRET}],
            "activeClashApiId": "api_1",
            "singboxPath": CORE_BINARY,
            "workingDir": app.home})
        web = wait_for(app.web_process, what="the web process")
        hz = os.sysconf("SC_CLK_TCK")

        def visit(path, ready):
            wait_for(lambda: d.execute(f"return !!document.querySelector('[data-path=\"{path}\"]');"),
                     what=f"the link to {path}")
            d.execute(f"document.querySelector('[data-path=\"{path}\"]').click();")
            wait_for(lambda: d.execute(f"return document.querySelectorAll('{ready}').length;") > 0,
                     timeout=60, what=f"{path} content")

        visit(*PAGES["connections"][:2])
        for round_ in range(1, rounds + 1):
            for name in pages:
                path, ready, by_host = PAGES[name]
                visit(path, ready)
                if by_host:
                    d.execute("document.querySelector('[data-testid=head-host]').click();")
                time.sleep(3)
                before, t0 = cpu_ticks(web), time.monotonic()
                frames = d.execute_async(
                    f"const done = arguments[arguments.length - 1]; ({measure})(arguments[0], done);",
                    seconds * 1000, timeout=seconds + 30)
                cpu = (cpu_ticks(web) - before) / hz / (time.monotonic() - t0)
                out.append({"engine": "webkitgtk", "round": round_, "page": name, **frames,
                            "cpu": round(cpu * 100), "pssMiB": pss_mib([app.process.pid, *children(app.process.pid)]),
                            "streams": open_streams(core)})
                print(json.dumps(out[-1]), file=sys.stderr, flush=True)
    finally:
        app.stop()
    return out


# Counts the animation frames in which any of the page's callbacks ran, whoever asked for them.
COUNT_FRAMES = """
if (!window.__pageFrames) {
  const real = window.requestAnimationFrame.bind(window);
  const seen = new Set();
  window.__pageFrames = {count: 0, seen};
  window.requestAnimationFrame = (callback) => real((t) => {
    if (!seen.has(t)) { seen.add(t); window.__pageFrames.count++; if (seen.size > 1000) seen.clear(); }
    callback(t);
  });
}
"""


def open_app(binary, core):
    """The app's window on `core`, on the settings page, with the frame count installed before any
    chart script has loaded."""
    app = QuelvarinApp(binary)
    try:
        app.start()
    except BaseException:
        app.stop()
        raise
    d = app.driver
    wait_for(lambda: app.map_state() == "IsViewable", what="window shown")
    d.execute("localStorage.setItem('quelvarin-config', arguments[0]);", json.dumps({
        "clashApis": [{"id": "api_1", "name": "stand-in", "url": core.url, "secret": SECRET}],
        "activeClashApiId": "api_1", "singboxPath": CORE_BINARY, "workingDir": app.home}))
    d.execute("window.__quelvarinBeforeReload = true; location.replace('/settings');")
    wait_for(lambda: d.execute("return !window.__quelvarinBeforeReload && document.readyState === 'complete' "
                               "&& !!document.querySelector('[data-page=settings]');"), what="the settings page")
    d.execute(COUNT_FRAMES)
    return app


def visit(d, path, ready):
    wait_for(lambda: d.execute(f"return !!document.querySelector('[data-path=\"{path}\"]');"), what=f"the link to {path}")
    d.execute(f"document.querySelector('[data-path=\"{path}\"]').click();")
    wait_for(lambda: d.execute(f"return document.querySelectorAll('{ready}').length;") > 0, timeout=60, what=f"{path} content")


def tree_of(pid):
    out, todo = [], [pid]
    while todo:
        current = todo.pop()
        out.append(current)
        todo.extend(children(current))
    return out


HISTORY_SECONDS = 60
REST_VARIANTS = {
    "ticking": "the few connections stay but move bytes (speeds fixed, totals grow) and the memory figure moves",
    "still": "nothing changes: the few connections move no bytes (speeds 0, totals fixed) and the memory figure stays",
}


def rest_variant(core, variant):
    """Sets the core's data for one variant of the rest mode."""
    control = f"{core.url}/_standin/control"
    if variant == "ticking":
        # The seeded connections again, with their rates, and the moving memory figure.
        standin_request(control, SECRET, {"reset": True, "churn": False, "memoryInuse": 0})
        return
    now = standin_request(f"{core.url}/connections", SECRET)["connections"]
    standin_request(control, SECRET, {
        "churn": False, "memoryInuse": 33_554_432, "closeConnections": [c["id"] for c in now],
        "addConnections": [{"id": f"still-{i}", "chains": c["chains"], "rule": c["rule"],
                            "metadata": {"host": c["metadata"]["host"]}, "upload": c["upload"], "download": c["download"],
                            "upRate": 0, "downRate": 0} for i, c in enumerate(now)]})


def run_rest(binaries, seconds, rounds, variants):
    """The settings page and the overview at rest, alternating, for each program in turn, in each
    variant of the core's data."""
    core = StandinCoreApi(SECRET, "--rich", "--interval-ms", "1000", "--seed", "7", quiet=True)
    rows = []
    apps = {}
    try:
        standin_request(f"{core.url}/_standin/control", SECRET, {"churn": False})
        for label, binary in binaries:
            apps[label] = open_app(binary, core)
        hz = os.sysconf("SC_CLK_TCK")
        for label, app in apps.items():
            # The overview once first, so its charts have data and their scripts are in.
            visit(app.driver, "/overview", "[data-testid=topology-chart] canvas")
            time.sleep(3)
        for round_, variant, page in ((r, v, p) for r in range(1, rounds + 1) for v in variants for p in ("baseline", "overview")):
            if page == "baseline":
                rest_variant(core, variant)
                switched = time.monotonic()
            else:
                # The overview's sparklines show the last 60 s: they stay as they are once the
                # samples of the variant before have left them.
                time.sleep(max(0.0, switched + HISTORY_SECONDS + 2 - time.monotonic()))
            for label, app in apps.items():
                d = app.driver
                path, ready, _ = PAGES[page]
                visit(d, path, ready)
                time.sleep(3)
                web = app.web_process()
                tree = tree_of(app.process.pid)
                frames0 = d.execute("return window.__pageFrames.count;")
                web0, tree0, t0 = cpu_ticks(web), sum(cpu_ticks(p) for p in tree), time.monotonic()
                time.sleep(seconds)
                elapsed = time.monotonic() - t0
                web1, tree1 = cpu_ticks(web), sum(cpu_ticks(p) for p in tree)
                frames = d.execute("return window.__pageFrames.count;") - frames0
                rows.append({"program": label, "round": round_, "variant": variant, "page": page,
                             "webCpu": round((web1 - web0) / hz / elapsed * 100, 1),
                             "appCpu": round((tree1 - tree0) / hz / elapsed * 100, 1),
                             "pageFramesPerSecond": round(frames / elapsed, 1),
                             "writtenMiB": written_mib(tree_of(app.process.pid))})
                print(json.dumps(rows[-1]), file=sys.stderr, flush=True)
    finally:
        for app in apps.values():
            app.stop()
        core.stop()
    print(f"\nAt rest: {seconds:g} s windows, {rounds} rounds, medians; a stand-in core with a few connections that stay "
          f"(its streams tick every second); load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores at the end")
    for variant in variants:
        print(f"- {variant}: {REST_VARIANTS[variant]}")
    head = ["variant", "program", "page", "web process cpu %", "app cpu % (all processes)", "frames with page work /s",
            "written MiB"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for variant in variants:
        for label, _ in binaries:
            for page in ("baseline", "overview"):
                got = [r for r in rows if r["program"] == label and r["page"] == page and r["variant"] == variant]
                med = lambda k: f"{statistics.median(r[k] for r in got):g}"  # noqa: E731
                print(f"| {variant} | {label} | {'settings' if page == 'baseline' else page} | {med('webCpu')} | "
                      f"{med('appCpu')} | {med('pageFramesPerSecond')} | {med('writtenMiB')} |")


def slope(points):
    """Least-squares slope of (minute, MiB) points."""
    if len(points) < 2:
        return 0.0
    mx = statistics.mean(p[0] for p in points)
    my = statistics.mean(p[1] for p in points)
    den = sum((p[0] - mx) ** 2 for p in points)
    return sum((p[0] - mx) * (p[1] - my) for p in points) / den if den else 0.0


def run_soak(binaries, minutes, connections):
    """The overview left open under the busy core, the programs side by side."""
    core = StandinCoreApi(SECRET, "--rich", "--connections", str(connections), "--log-rate", "1000", "--interval-ms", "1000",
                          "--seed", "7", quiet=True)
    samples = {label: [] for label, _ in binaries}
    parts = {label: [] for label, _ in binaries}
    apps = {}
    try:
        for label, binary in binaries:
            apps[label] = open_app(binary, core)
            visit(apps[label].driver, "/overview", "[data-testid=topology-chart] canvas")
        t0 = time.monotonic()
        while True:
            minute = (time.monotonic() - t0) / 60
            for label, app in apps.items():
                tree = tree_of(app.process.pid)
                samples[label].append((round(minute, 2), written_mib(tree)))
                # The same figure per process: the app's own, its web process's, the rest (network).
                web = app.web_process()
                parts[label].append((written_mib([app.process.pid]), written_mib([web] if web else []),
                                     written_mib([p for p in tree if p not in (app.process.pid, web)])))
                print(json.dumps({"program": label, "minute": samples[label][-1][0], "writtenMiB": samples[label][-1][1],
                                  "app/web/other": parts[label][-1]}), file=sys.stderr, flush=True)
            if minute >= minutes:
                break
            time.sleep(max(0, t0 + (len(samples[binaries[0][0]])) * 30 - time.monotonic()))
    finally:
        for app in apps.values():
            app.stop()
        core.stop()
    print(f"\nThe overview open {minutes:g} min under {connections:,} connections a second and 1,000 log lines a second; "
          f"written memory (Private_Dirty) of the app with its web processes, sampled every 30 s; "
          f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores at the end")
    head = ["program", "first MiB", "last MiB", "peak MiB", "slope over the second half, MiB/min",
            "medians by thirds MiB", "last third's median app / web / other MiB"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for label, _ in binaries:
        got = samples[label]
        half = [p for p in got if p[0] >= got[-1][0] / 2]
        # The samples after the first (taken as the page opened) in three spans of equal time: a
        # sawtooth's medians show whether its middle still climbs, which its peaks do not.
        end = got[-1][0]
        thirds = [[p[1] for p in got[1:] if k * end / 3 <= p[0] <= (k + 1) * end / 3] for k in range(3)]
        last = [q for p, q in zip(got, parts[label]) if p[0] >= 2 * end / 3]
        split = " / ".join(f"{statistics.median(q[i] for q in last):g}" for i in range(3))
        print(f"| {label} | {got[0][1]:g} | {got[-1][1]:g} | {max(p[1] for p in got):g} | {slope(half):+.2f} | "
              f"{' → '.join(f'{statistics.median(t):g}' for t in thirds if t)} | {split} |")


def run_chromium(core, seconds, rounds, pages):
    proc = subprocess.Popen(["node", os.path.join(HERE, "chromium_half.mjs"), core.url, SECRET, str(seconds), str(rounds),
                             ",".join(pages)], stdout=subprocess.PIPE, text=True, cwd=ROOT)
    out = []
    for line in proc.stdout:
        if line.startswith("{"):
            row = json.loads(line)
            row["cpu"] = row.pop("mainThreadBusy")
            row["streams"] = open_streams(core)
            out.append(row)
            print(json.dumps(row), file=sys.stderr, flush=True)
    if proc.wait() != 0:
        raise SystemExit(f"the Chromium half ended with {proc.returncode}")
    return out


def table(rows, pages, engines, seconds, rounds, connections):
    print(f"\n{seconds} s windows, {rounds} rounds, medians; {connections:,} connections a second and 1,000 log lines a second")
    print("cpu: WebKitGTK web process (all threads) / Chromium main thread busy; "
          "streams: /connections streams the core served")
    head = ["engine", "page", "frames", "over 50 ms", "longest gap ms", "cpu %", "longest task ms", "PSS MiB", "streams"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for engine in engines:
        for page in pages:
            got = [r for r in rows if r["engine"] == engine and r["page"] == page]
            if not got:
                continue

            def med(key):
                values = [r[key] for r in got if key in r]
                return "-" if not values else f"{statistics.median(values):g}"
            label = page + (" (settings; /connections stream open)" if page == "baseline" and all(r["streams"] for r in got)
                            else " (settings; no /connections stream)" if page == "baseline" else "")
            print(f"| {engine} | {label} | {med('frames')} | {med('over50')} | {med('maxGap')} | {med('cpu')} | "
                  f"{med('longestTask')} | {med('pssMiB')} | {med('streams')} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build", "Quelvarin.app", "Contents", "MacOS", "quelvarin"))
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--engines", default="webkitgtk,chromium")
    ap.add_argument("--pages", default=",".join(PAGES))
    ap.add_argument("--connections", type=int, default=10000, help="connections in each /connections message")
    ap.add_argument("--rest", type=float, default=0, help="seconds of each at-rest window (the rest mode)")
    ap.add_argument("--rest-variants", default=",".join(REST_VARIANTS),
                    help="the core's data in the rest mode: ticking (bytes and memory move), still (nothing changes)")
    ap.add_argument("--soak", type=float, default=0, help="minutes of the overview under the busy core (the soak mode)")
    ap.add_argument("--compare", help="another build's binary, measured in the same run (rest and soak modes)")
    args = ap.parse_args()
    if args.rest or args.soak:
        binaries = [("this", os.path.abspath(args.binary))] + ([("other", os.path.abspath(args.compare))] if args.compare else [])
        if args.rest:
            run_rest(binaries, args.rest, args.rounds, args.rest_variants.split(","))
        if args.soak:
            run_soak(binaries, args.soak, args.connections)
        return
    pages = args.pages.split(",")
    if pages[0] != "baseline":
        pages = ["baseline", *[p for p in pages if p != "baseline"]]
    engines = args.engines.split(",")
    core = StandinCoreApi(SECRET, "--rich", "--connections", str(args.connections), "--log-rate", "1000", "--interval-ms", "1000", "--seed", "7",
                          quiet=True)
    rows = []
    try:
        for engine in engines:
            if engine == "webkitgtk":
                rows += run_webkitgtk(args.binary, core, args.seconds, args.rounds, pages)
            elif engine == "chromium":
                rows += run_chromium(core, args.seconds, args.rounds, pages)
    finally:
        core.stop()
    table(rows, pages, engines, args.seconds, args.rounds, args.connections)


if __name__ == "__main__":
    main()
