"""Smoothness, CPU and memory of the live pages in the real WebKitGTK window under load. Run by
hand after a build:
    python3 bench/window_pages_bench.py $PWD/build/Quelvarin.app/Contents/MacOS/quelvarin [seconds] [pages]
(pages: a comma-separated choice of baseline, logs, connections, overview)

The stand-in core streams 10,000 connections every second and 1,000 log lines a second. For each
page: the longest gap between animation frames and the frames over 50 ms (WebKit has no long-task
API), the CPU of the page's web process as a share of one core (from /proc/<pid>/stat), and the
PSS of the app with its web-engine children.
"""
import json
import os
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "window"))
from quelvarin_window import QuelvarinApp, wait_for  # noqa: E402
from window_live_pages_test import SECRET, StandinCoreApi  # noqa: E402

FRAMES = """
const done = arguments[arguments.length - 1];
const end = performance.now() + arguments[0];
let last = performance.now(), maxGap = 0, over50 = 0, frames = 0;
const step = (t) => {
  const gap = t - last; last = t; frames++;
  if (gap > maxGap) maxGap = gap;
  if (gap > 50) over50++;
  if (t < end) requestAnimationFrame(step); else done({frames, maxGap: Math.round(maxGap), over50});
};
requestAnimationFrame(step);"""


def cpu_ticks(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            for line in open(f"/proc/{pid}/smaps_rollup"):
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def children(pid):
    try:
        return [int(p) for p in open(f"/proc/{pid}/task/{pid}/children").read().split()]
    except OSError:
        return []


def main():
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    only = sys.argv[3].split(",") if len(sys.argv) > 3 else None
    core = StandinCoreApi("--rich", "--connections", "10000", "--log-rate", "1000", "--seed", "7")
    app = QuelvarinApp(binary)
    try:
        app.start()
        driver = app.driver
        wait_for(lambda: app.map_state() == "IsViewable", what="window shown")
        driver.execute("localStorage.setItem('quelvarin-config', arguments[0]);", json.dumps({
            "clashApis": [{"id": "api_1", "name": "stand-in", "url": core.url, "secret": SECRET}],
            "activeClashApiId": "api_1"}))
        driver.refresh()
        web = wait_for(app._web_process, what="the web process")
        hz = os.sysconf("SC_CLK_TCK")
        results = {}
        for name, path, ready in [
            ("baseline (empty page, same load)", "/settings", "[data-page=settings]"),
            # The logs before the pages that open the /connections stream, which then stays open.
            ("logs", "/logs", "[data-testid=log-line]"),
            ("connections", "/connections", "[data-testid=connection-row]"),
            ("overview", "/overview", "[data-testid=topology-chart] canvas"),
        ]:
            if only and name.split(" ")[0] not in only:
                continue
            wait_for(lambda: driver.execute(f"return !!document.querySelector('[data-path=\"{path}\"]');"),
                     what=f"the link to {path}")
            driver.execute(f"document.querySelector('[data-path=\"{path}\"]').click();")
            wait_for(lambda: driver.execute(f"return document.querySelectorAll('{ready}').length;") > 0,
                     timeout=60, what=f"{name} content")
            time.sleep(3)
            before, t0 = cpu_ticks(web), time.monotonic()
            frames = driver.execute_async(FRAMES, seconds * 1000, timeout=seconds + 30)
            cpu = (cpu_ticks(web) - before) / hz / (time.monotonic() - t0)
            results[name] = {**frames, "webProcessCpu": f"{round(cpu * 100)} %",
                             "pssMiB": round(pss_kib([app.process.pid, *children(app.process.pid)]) / 1024)}
        print(json.dumps({"webkitgtk": results, "seconds": seconds}, indent=2))
    finally:
        app.stop()
        core.stop()


if __name__ == "__main__":
    main()
