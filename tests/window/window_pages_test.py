"""The proxies and rules pages in the real window against the stand-in core: the groups, a group
test and the rule list with its outbound chains as the real core reports them, then the provider
tabs with the fuller shapes; each view saved as a screenshot for the CI artefacts (looked at, not
compared pixel by pixel).

No service is installed here, so the page is told the core runs: its bridge handler answers the
status command itself and hands every other call to the shell's real handler."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
from standin_core import StandinCore  # noqa: E402
from window_driver import Person, open_on_core, wait_for  # noqa: E402

BINARY = os.environ["QUELVARIN_BINARY"]
ARTEFACTS = os.environ.get("QUELVARIN_ARTEFACTS",
                           os.path.join(tempfile.gettempdir(), "quelvarin-window-artefacts"))
SECRET = "w1nd&w #+%"


class WindowPagesTest(unittest.TestCase):
    def test_proxies_and_rules_pages(self):
        os.makedirs(ARTEFACTS, exist_ok=True)
        core = StandinCore(SECRET)
        self.addCleanup(core.stop)
        app = open_on_core(self, BINARY, core)
        driver = app.driver
        wait_for(lambda: driver.execute(
            "return !!document.querySelector('[data-testid=service-status]');"), what="the frame")
        count = "return document.querySelectorAll(arguments[0]).length;"

        # No core runs yet: the page's offline screen, its power symbol drawn as a picture (the
        # character U+23FB is in no installed font) and its words in real glyphs.
        driver.execute("document.querySelector('button[data-path=\"/proxies\"]').click();")
        wait_for(lambda: driver.execute(count, "[data-testid=offline]") == 1, what="the offline screen")
        icon = driver.execute(
            "const svg = document.querySelector('[data-testid=offline] [data-testid=power-icon]');"
            "if (!svg) return null;"
            "const box = svg.getBBox(), shown = svg.getBoundingClientRect();"
            "return {width: box.width, height: box.height, shown: shown.width, stroke: getComputedStyle(svg).stroke};")
        self.assertIsNotNone(icon, "no power symbol on the offline screen")
        self.assertGreater(icon["width"], 10, icon)
        self.assertGreaterEqual(icon["shown"], 24, icon)
        self.assertNotEqual(icon["stroke"], "none", icon)
        drawing = driver.text_drawing("[data-testid=offline]", "服务未启动")
        self.assertGreater(drawing["differ"], drawing["ink"] // 4, drawing)
        driver.settle()
        driver.screenshot(os.path.join(ARTEFACTS, "window-proxies-offline.png"))
        driver.execute("document.querySelector('button[data-path=\"/overview\"]').click();")

        driver.claim_core_running()

        driver.execute("document.querySelector('button[data-path=\"/proxies\"]').click();")
        wait_for(lambda: driver.execute(count, "[data-testid=group-card]") > 0,
                 what="group cards")
        names = driver.execute(
            "return [...document.querySelectorAll('[data-testid=group-name]')].map(e => e.innerText);")
        self.assertEqual(["proxy", "auto"], names)
        self.assertNotIn("GLOBAL", names)
        driver.execute(
            "const card = document.querySelector('[data-testid=group-card][data-name=proxy]');"
            "card.click(); card.querySelector('[data-testid=group-test]').click();")
        wait_for(lambda: driver.execute(
            count, "[data-testid=group-card][data-name=proxy] [data-testid=group-test] .loading") == 0,
            what="the group test to end")
        wait_for(lambda: driver.execute(count, "[data-testid=tile]") == 7, what="member tiles")
        latencies = driver.execute(
            "return [...document.querySelectorAll('[data-testid=tile] [data-testid=latency]')]"
            ".map(e => e.innerText);")
        self.assertTrue(any(t.endswith("ms") for t in latencies), latencies)
        self.assertIn("代理 (", driver.execute(
            "return document.querySelector('[data-testid=tab-groups]').innerText;"))
        driver.settle()
        driver.screenshot(os.path.join(ARTEFACTS, "window-proxies.png"))

        driver.execute("document.querySelector('button[data-path=\"/rules\"]').click();")
        wait_for(lambda: driver.execute(count, "[data-testid=rule-row]") > 0,
                 what="rule rows")
        chains = driver.execute(
            "return [...document.querySelectorAll('[data-testid=rule-chain]')]"
            ".map(c => [...c.querySelectorAll('[data-testid=chain-element]')].map(e => e.innerText));")
        self.assertTrue(any(len(c) >= 2 for c in chains), chains)
        self.assertTrue(driver.execute(
            "return document.querySelector('[data-testid=tab-rules]').innerText;").startswith("规则 ("))
        driver.settle()
        driver.screenshot(os.path.join(ARTEFACTS, "window-rules.png"))

        # A person types a filter: the window draws the one rule it leaves, with its count.
        person = Person(app.xvfb.display, driver)
        rows = person.box("[data-testid=rule-list]")
        before = person.screen().region(rows)
        person.replace_text("[data-testid=rule-filter]", "quic")
        wait_for(lambda: driver.execute(
            "return document.querySelector('[data-testid=tab-rules]').innerText;") == "规则 (1)", what="the filtered count")
        self.assertEqual(driver.execute(count, "[data-testid=rule-row]"), 1)
        person.wait_for_screen(rows, lambda shown: shown != before, "the filtered list on the screen",
                               os.path.join(ARTEFACTS, "window-rules-filtered-failed.png"))
        person.screen().save(os.path.join(ARTEFACTS, "window-rules-filtered.png"))
        person.key("ctrl+a", "BackSpace")
        wait_for(lambda: driver.execute(count, "[data-testid=rule-row]") > 1, what="the whole list again")

        # The fuller shapes: providers of both kinds.
        core.control({"rich": True})
        driver.execute("document.querySelector('button[data-path=\"/proxies\"]').click();")
        wait_for(lambda: driver.execute(count, "[data-testid=tab-providers]") == 1, what="the providers tab")
        driver.execute("document.querySelector('[data-testid=tab-providers]').click();")
        wait_for(lambda: driver.execute(count, "[data-testid=provider-card]") == 3, what="proxy providers")
        driver.execute("document.querySelector('[data-testid=provider-card][data-name=\"sub-a\"]').click();")
        wait_for(lambda: driver.execute(count, "[data-testid=provider-card] [data-testid=tile]") > 0,
                 what="the provider's tiles")
        driver.settle()
        driver.screenshot(os.path.join(ARTEFACTS, "window-proxy-providers.png"))

        driver.execute("document.querySelector('button[data-path=\"/rules\"]').click();")
        wait_for(lambda: driver.execute(count, "[data-testid=tab-providers]") == 1, what="the providers tab")
        driver.execute("document.querySelector('[data-testid=tab-providers]').click();")
        wait_for(lambda: driver.execute(count, "[data-testid=rule-provider]") == 4, what="rule providers")
        # The rule set is nowhere on this machine: the viewer shows the command's error text.
        driver.execute("document.querySelector('[data-testid=rule-provider][data-name=\"geosite-cn\"]').click();")
        wait_for(lambda: driver.execute(count, "[data-testid=viewer-error]") == 1, what="the viewer's error")
        driver.settle()
        driver.screenshot(os.path.join(ARTEFACTS, "window-rule-providers.png"))

if __name__ == "__main__":
    unittest.main()
