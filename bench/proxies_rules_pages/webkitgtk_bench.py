#!/usr/bin/env python3
"""The proxies and rules pages at scale in the real window (WebKitGTK, the product's engine):
a plain page switch (the overview to the settings and back, scripts already loaded), a 70,000-rule
list, a 2,000-member group and its test, and the rule-set viewer listing and filtering the largest
real rule set through the real commands. Prints the figures as JSON.

    python3 bench/proxies_rules_pages/webkitgtk_bench.py [build/Quelvarin.app/Contents/MacOS/quelvarin]

Figures: elapsed ms of each step, the longest gap between animation frames during it, and the
CPU seconds and PSS of the app with its web processes over the whole run."""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.dirname(HERE))
from process_figures import pss_mib  # noqa: E402
from standin_core import CORE_BINARY, StandinCoreApi, request as standin_request  # noqa: E402
from window_driver import QuelvarinApp, wait_for  # noqa: E402

SECRET = "bench"
MEMBERS = 2000
RULES = 70000
RULE_SET = os.path.join(ROOT, "..", "shared", "fixtures", "srs", "geoip-cn.srs")
CLAIM_RUNNING = """
const shell = window.webkit.messageHandlers.quelvarin;
const real = shell.postMessage.bind(shell);
shell.postMessage = (m) => m.cmd === 'service_status' ? Promise.resolve({state: 'running', pid: 1}) : real(m);
window.__statusClaimingHandler = shell;
"""


def tree(pid):
    out = [pid]
    for child in subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split():
        out += tree(int(child))
    return out


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "Quelvarin.app", "Contents", "MacOS", "quelvarin")
    core = StandinCoreApi(SECRET, "--rich", "--group-members", str(MEMBERS), "--rules", str(RULES))
    url = core.url
    app = QuelvarinApp(binary)
    try:
        members = standin_request(f"{url}/proxies/big", SECRET)["all"]
        standin_request(f"{url}/_standin/control", SECRET, {"delays": {m: 20 for m in members}})
        app.start()
        d = app.driver
        wait_for(lambda: d.execute("return !!document.querySelector('[data-testid=service-status]');"), what="the frame")
        config_path = d.invoke("get_running_config_path")["ok"]
        with open(config_path, "w") as f:
            json.dump({"route": {"rule_set": [{"tag": "geoip-cn", "type": "local", "format": "binary", "path": RULE_SET}]}}, f)
        # A core path and a working folder, as a user who has set the app up has: without them the
        # set-up wizard stays open over every page, and each redrawing of the list under it would
        # also redraw the wizard's dimmed backdrop and shadowed panel.
        d.execute("localStorage.setItem('quelvarin-config', arguments[0]);", json.dumps({
            "clashApis": [{"id": "a", "name": "bench", "url": url, "secret": SECRET}], "activeClashApiId": "a",
            "singboxPath": CORE_BINARY, "workingDir": app.home}))
        d.refresh()
        wait_for(lambda: d.execute("return !!document.querySelector('[data-testid=service-status]');"), what="the frame")
        d.execute(CLAIM_RUNNING)
        wait_for(lambda: d.execute("return document.querySelector('[data-testid=service-status]').dataset.state;") == "running",
                 what="the claimed running state")
        with open(os.path.join(HERE, "probe.js")) as f:
            d.execute(f.read())
        d.request("POST", f"/session/{d.session}/timeouts", {"script": 600000})
        pids = tree(app.process.pid)
        cpu_before = cpu_seconds(pids)
        figures = d.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__benchPages(arguments[0]).then(done, (e) => done({error: String(e)}));",
            {"members": MEMBERS, "rules": RULES, "viewerProvider": "geoip-cn", "viewerQuery": "1.0.1.1"}, timeout=600)
        pids = tree(app.process.pid)
        figures["cpuSeconds"] = round(cpu_seconds(pids) - cpu_before, 1)
        figures["pssMiB"] = pss_mib(pids)
        print(json.dumps({"engine": "webkitgtk", **figures}, ensure_ascii=False, indent=2))
    finally:
        app.stop()
        core.stop()


if __name__ == "__main__":
    main()
