"""The proxies and rules pages in the real window against the stand-in core: the groups, a group
test and the rule list with its outbound chains, each page saved as a screenshot for the CI
artefacts (looked at, not compared pixel by pixel).

No service is installed here, so the page is told the core runs: its bridge handler answers the
status command itself and hands every other call to the shell's real handler."""
import json
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from quelvarin_window import QuelvarinApp, wait_for  # noqa: E402
import window_frame_test as frame  # noqa: E402

BINARY = os.environ["QUELVARIN_BINARY"]
ARTEFACTS = os.environ.get("QUELVARIN_ARTEFACTS",
                           os.path.join(tempfile.gettempdir(), "quelvarin-window-artefacts"))

CLAIM_RUNNING = """
const shell = window.webkit.messageHandlers.quelvarin;
const real = shell.postMessage.bind(shell);
shell.postMessage = (m) => m.cmd === 'service_status' ? Promise.resolve({state: 'running', pid: 1}) : real(m);
// The engine drops a wrapper nobody holds, and its replaced method with it.
window.__statusClaimingHandler = shell;
return window.webkit.messageHandlers.quelvarin.postMessage === shell.postMessage;
"""


def settle(driver):
    driver.execute_async(
        "const done = arguments[arguments.length - 1];"
        "requestAnimationFrame(() => requestAnimationFrame(() => done(null)));")
    time.sleep(0.3)


class WindowPagesTest(unittest.TestCase):
    def test_proxies_and_rules_pages(self):
        os.makedirs(ARTEFACTS, exist_ok=True)
        core = frame.StandinCore()
        self.addCleanup(core.stop)
        app = QuelvarinApp(BINARY)
        self.addCleanup(app.stop)
        app.start()
        driver = app.driver
        wait_for(lambda: app.map_state() == "IsViewable", what="window shown")
        settings = {
            "clashApis": [{"id": "api_1", "name": "stand-in", "url": core.url, "secret": frame.SECRET}],
            "activeClashApiId": "api_1",
            "singboxPath": frame.CORE,
            "workingDir": core.dir,
            "serviceName": f"quelvarin-window-{os.getpid()}",
            "theme": "light",
        }
        driver.execute("localStorage.setItem('quelvarin-config', arguments[0]);", json.dumps(settings))
        driver.refresh()
        wait_for(lambda: driver.execute(
            "return !!document.querySelector('[data-testid=service-status]');"), what="the frame")
        self.assertTrue(driver.execute(CLAIM_RUNNING), "the page's bridge handler was not replaced")

        count = "return document.querySelectorAll(arguments[0]).length;"
        driver.execute("document.querySelector('button[data-path=\"/proxies\"]').click();")
        wait_for(lambda: driver.execute(count, "[data-testid=group-card]") > 0, timeout=20,
                 what="group cards")
        names = driver.execute(
            "return [...document.querySelectorAll('[data-testid=group-name]')].map(e => e.innerText);")
        self.assertIn("Proxy", names)
        self.assertNotIn("GLOBAL", names)
        driver.execute(
            "const card = document.querySelector('[data-testid=group-card][data-name=Proxy]');"
            "card.click(); card.querySelector('[data-testid=group-test]').click();")
        wait_for(lambda: driver.execute(
            count, "[data-testid=group-card][data-name=Proxy] [data-testid=group-test] .loading") == 0,
            timeout=20, what="the group test to end")
        wait_for(lambda: driver.execute(count, "[data-testid=tile]") >= 4, what="member tiles")
        latencies = driver.execute(
            "return [...document.querySelectorAll('[data-testid=tile] [data-testid=latency]')]"
            ".map(e => e.innerText);")
        self.assertTrue(any(t.endswith("ms") for t in latencies), latencies)
        self.assertIn("代理 (", driver.execute(
            "return document.querySelector('[data-testid=tab-groups]').innerText;"))
        settle(driver)
        driver.screenshot(os.path.join(ARTEFACTS, "window-proxies.png"))

        driver.execute("document.querySelector('button[data-path=\"/rules\"]').click();")
        wait_for(lambda: driver.execute(count, "[data-testid=rule-row]") > 0, timeout=20,
                 what="rule rows")
        chains = driver.execute(
            "return [...document.querySelectorAll('[data-testid=rule-chain]')]"
            ".map(c => [...c.querySelectorAll('[data-testid=chain-element]')].map(e => e.innerText));")
        self.assertTrue(any(len(c) >= 2 for c in chains), chains)
        self.assertTrue(driver.execute(
            "return document.querySelector('[data-testid=tab-rules]').innerText;").startswith("规则 ("))
        settle(driver)
        driver.screenshot(os.path.join(ARTEFACTS, "window-rules.png"))

        if driver.execute(count, "[data-testid=tab-providers]"):
            driver.execute("document.querySelector('[data-testid=tab-providers]').click();")
            wait_for(lambda: driver.execute(count, "[data-testid=rule-provider]") > 0,
                     what="rule providers")
            settle(driver)
            driver.screenshot(os.path.join(ARTEFACTS, "window-rule-providers.png"))


if __name__ == "__main__":
    unittest.main()
