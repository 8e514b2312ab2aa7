"""The whole road in the real window, as a person takes it, inside the sandbox of `tools/run`:
first start with the set-up wizard on the demo folder, the settings page, installing the service
(the stand-in launchd and administrator broker), starting the core from the side column, the
pages showing the demo's data (its groups, the rule-set viewer on a demo rule set, the modes, a
DNS answer from the sandbox's DNS server), stopping the core and removing the service. One screenshot per
step is kept in the artefacts folder (looked at, not compared pixel by pixel).

Runs as root (the sandbox needs namespaces and private mounts; skips with a message elsewhere).
"""

import json
import os
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.realpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from sandbox_scene import WORKING, SandboxRun, sandbox_skip_reason  # noqa: E402
import test_harness  # noqa: E402
from test_harness import wait_for  # noqa: E402

APP_BINARY = os.environ.get("QUELVARIN_APP", "")

ARTEFACTS = os.environ.get("QUELVARIN_ARTEFACTS", os.path.join(tempfile.gettempdir(), "quelvarin-road-artefacts"))

FILL = """
const element = document.querySelector(arguments[0]);
element.value = arguments[1];
element.dispatchEvent(new Event('input', {bubbles: true}));
"""
CLICK = "document.querySelector(arguments[0]).click();"
TEXT = "return document.querySelector(arguments[0])?.innerText ?? null;"
COUNT = "return document.querySelectorAll(arguments[0]).length;"
CLICK_TEXT = """
const wanted = arguments[1];
const found = [...document.querySelectorAll(arguments[0])].find(e => e.innerText.trim() === wanted);
if (found) found.click();
return !!found;
"""


class WindowRoadTest(unittest.TestCase):
    def setUp(self):
        reason = sandbox_skip_reason(APP_BINARY)
        if reason:
            self.skipTest(reason)
        os.makedirs(ARTEFACTS, exist_ok=True)

    def test_first_start_to_uninstall(self):
        sandbox = SandboxRun(self, APP_BINARY)
        with sandbox.in_network():
            self.drive(sandbox)
        self.assertEqual(sandbox.wait(), 0, sandbox.output())

    def shot(self, driver, name):
        driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(null)));")
        time.sleep(0.4)
        driver.screenshot(os.path.join(ARTEFACTS, f"road-{name}.png"))

    def readable(self, driver, selector, text):
        """The text at `selector` is drawn with real glyphs, not missing-glyph boxes."""
        drawing = driver.text_drawing(selector, text)
        self.assertIsNotNone(drawing, selector)
        self.assertGreater(drawing["ink"], 0, drawing)
        self.assertGreater(drawing["differ"], drawing["ink"] // 4, drawing)

    def drive(self, sandbox):
        webdriver, driver = sandbox.drive()
        sandbox_root = sandbox.root
        text = lambda selector: driver.execute(TEXT, selector)  # noqa: E731
        count = lambda selector: driver.execute(COUNT, selector)  # noqa: E731
        side_state = lambda: driver.execute(  # noqa: E731
            "return document.querySelector('[data-testid=service-status]')?.dataset.state;")

        def go(path, page):
            driver.execute(CLICK, f'button[data-path="{path}"]')
            wait_for(lambda: count(f"[data-page={page}]") == 1, what=f"the {page} page")

        # 1. First start: nothing is set, so the wizard opens.
        wait_for(lambda: count("[data-testid=setup-wizard]") == 1, timeout=30, what="the set-up wizard")
        self.assertEqual(driver.execute("return document.querySelector('[data-testid=wizard-url]').value;"),
                         "http://127.0.0.1:9090")
        self.readable(driver, "[data-testid=setup-wizard] h2", "初始化向导")
        driver.execute(FILL, "[data-testid=wizard-dir]", WORKING)
        self.shot(driver, "01-wizard")
        driver.execute(CLICK, "[data-testid=wizard-detect]")
        wait_for(lambda: count("[data-testid=setup-wizard]") == 0, timeout=30, what="the wizard to finish")
        stored = driver.execute("return JSON.parse(localStorage.getItem('quelvarin-config'));")
        self.assertEqual(stored["workingDir"], WORKING)
        self.assertEqual(os.path.basename(stored["singboxPath"]), "sing-box")
        self.assertEqual([p["source"] for p in stored["configProfiles"]], [os.path.join(WORKING, "config.json")])
        self.shot(driver, "02-after-wizard")

        # 2. The settings page; install the service.
        go("/settings", "settings")
        wait_for(lambda: text("[data-testid=settings-status]") == "请先在设置中安装服务", timeout=30,
                 what="the not-installed state")
        self.readable(driver, "[data-page=settings] h1", "设置")
        self.shot(driver, "03-settings")
        driver.execute(CLICK, "[data-testid=install]")
        wait_for(lambda: text("[data-testid=settings-status]") == "服务已安装 核心未运行", timeout=120,
                 what="the installed service")
        self.assertTrue(os.path.exists(sandbox_root + "/Library/LaunchDaemons/com.quelvarin.helper.plist"))
        self.shot(driver, "04-installed")

        # 3. Start the core from the side column.
        driver.execute(CLICK, 'button[data-action="start"]')
        wait_for(lambda: side_state() == "running", timeout=120, what="the running core")
        self.shot(driver, "05-started")

        # 4. The pages show the core's data.
        go("/overview", "overview")
        wait_for(lambda: count("[data-testid=card-upload] [data-testid=card-value]") == 1, what="the traffic cards")
        wait_for(lambda: count("[data-testid=sparkline-empty]") == 0, what="the sparklines drawn from the streams")
        self.shot(driver, "06-overview")
        go("/proxies", "proxies")
        wait_for(lambda: count("[data-testid=group-card]") > 0, timeout=30, what="group cards")
        groups = driver.execute(
            "return [...document.querySelectorAll('[data-testid=group-name]')].map(e => e.innerText.trim());")
        for group in ("节点选择", "自动选择", "流媒体"):
            self.assertIn(group, groups)
        self.shot(driver, "07-proxies")
        go("/connections", "connections")
        wait_for(lambda: count("[data-testid=connection-row]") > 0, timeout=20, what="connection rows")
        first_totals = text("[data-testid=totals]")
        wait_for(lambda: text("[data-testid=totals]") != first_totals, what="the next snapshot")
        self.shot(driver, "08-connections")
        go("/logs", "logs")
        wait_for(lambda: count("[data-testid=log-line]") > 0, timeout=20, what="log lines")
        self.shot(driver, "09-logs")
        go("/rules", "rules")
        wait_for(lambda: count("[data-testid=rule-row]") > 0, timeout=30, what="rule rows")
        self.shot(driver, "10-rules")
        # The demo's rule sets, and one of them opened in the viewer (read from its .srs file).
        driver.execute(CLICK, "[data-testid=tab-providers]")
        wait_for(lambda: count("[data-testid=rule-provider]") == 3, timeout=30, what="the demo's rule providers")
        self.shot(driver, "10b-rule-providers")
        driver.execute(CLICK, "[data-testid=rule-provider][data-name=demo-ads]")
        wait_for(lambda: count("[data-testid=viewer-row]") > 0, timeout=30, what="the rule-set viewer's entries")
        values = driver.execute(
            "return [...document.querySelectorAll('[data-testid=viewer-value]')].map(e => e.innerText.trim());")
        self.assertIn("ads.demo.test", values)
        self.assertIn("analytics", values)
        self.readable(driver, "[data-testid=viewer-name]", "demo-ads")
        self.shot(driver, "10c-rule-set-viewer")
        driver.execute(CLICK, "[data-testid=viewer-close]")
        wait_for(lambda: count("[data-testid=viewer]") == 0, what="the closed viewer")
        go("/settings", "settings")
        core_configs = driver.invoke("fetch_url", {"url": "http://127.0.0.1:9090/configs"})
        self.assertIn("ok", core_configs, core_configs)
        core_configs = json.loads(core_configs["ok"])
        core_mode = core_configs["mode"]
        self.assertEqual(core_configs["mode-list"], ["Rule", "Global", "Direct"])
        wait_for(lambda: driver.execute(
            "return document.querySelector('[data-testid=proxy-mode]').value;").lower() == core_mode.lower(),
            timeout=30, what="the core's mode")
        self.shot(driver, "11-settings-running")
        # A mode the demo's rules name reaches the core.
        choose_mode = ("const s = document.querySelector('[data-testid=proxy-mode]'); s.value = arguments[0];"
                       "s.dispatchEvent(new Event('change', {bubbles: true}));")
        core_mode_now = lambda: json.loads(  # noqa: E731
            driver.invoke("fetch_url", {"url": "http://127.0.0.1:9090/configs"})["ok"])["mode"]
        driver.execute(choose_mode, "Global")
        wait_for(lambda: core_mode_now() == "Global", timeout=30, what="the Global mode in the core")
        driver.execute(choose_mode, core_mode)
        wait_for(lambda: core_mode_now() == core_mode, timeout=30, what="the first mode again")
        driver.execute("document.querySelector('[data-testid=dns-tool]').scrollIntoView({block: 'start'});")
        self.readable(driver, "[data-testid=dns-tool] h2", "DNS 查询")
        # The system's DNS server in the sandbox is the demo's own (nsd).
        driver.execute(FILL, "[data-testid=dns-domain]", "www.demo.test")
        driver.execute(CLICK, "[data-testid=dns-run]")
        wait_for(lambda: count("[data-testid=dns-record]") >= 2, timeout=30, what="the DNS answer")
        records = driver.execute(
            "return [...document.querySelectorAll('[data-testid=dns-record]')].map(e => e.innerText);")
        self.assertTrue(any("198.51.100.10" in r for r in records), records)
        driver.execute("document.querySelector('[data-testid=dns-tool]').scrollIntoView({block: 'start'});")
        self.shot(driver, "11b-settings-lower")
        driver.execute("document.querySelector('[data-page=settings] h1').scrollIntoView();")

        # 5. Stop the core, then remove the service.
        driver.execute(CLICK, 'button[data-action="stop"]')
        wait_for(lambda: side_state() == "stopped", timeout=120, what="the stopped core")
        self.shot(driver, "12-stopped")
        driver.execute(CLICK, "[data-testid=uninstall]")
        wait_for(lambda: text("[data-testid=settings-status]") == "请先在设置中安装服务", timeout=120,
                 what="the removed service")
        # The service is gone before the helper daemon is: the action ends when its spinner does.
        wait_for(lambda: count("[data-testid=uninstall] .loading") == 0, timeout=60, what="the uninstall to end")
        self.assertEqual(os.listdir(sandbox_root + "/Library/LaunchDaemons"), [])
        self.shot(driver, "13-uninstalled")

        sandbox.close_window(driver, webdriver)


if __name__ == "__main__":
    test_harness.hold_machine_lock()
    test_harness.main()
