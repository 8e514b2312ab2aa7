"""The overview, connections and logs pages in the real window against the stand-in core at
10,000 live connections and a busy log: each page comes up with its content, its charts draw on
their canvases, outside text that looks like HTML makes no element, and each page is saved as a
screenshot for the CI artefacts (looked at: Chinese text readable, charts drawn)."""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
from standin_core import StandinCoreApi  # noqa: E402
from window_driver import open_on_core, wait_for  # noqa: E402

BINARY = os.environ.get("QUELVARIN_BINARY", "")
ARTEFACTS = os.environ.get("QUELVARIN_ARTEFACTS",
                           os.path.join(tempfile.gettempdir(), "quelvarin-window-artefacts"))
SECRET = "pag3s&w #+%"
CONNECTIONS = 10000

INKED_CANVASES = """
return [...document.querySelectorAll(arguments[0] + ' canvas')].map((c) => {
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let n = 0;
  for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
  return n;
});"""

TEXT = "return document.querySelector(arguments[0])?.innerText ?? null;"
COUNT = "return document.querySelectorAll(arguments[0]).length;"


class WindowLivePagesTest(unittest.TestCase):
    def test_pages_at_ten_thousand_connections(self):
        os.makedirs(ARTEFACTS, exist_ok=True)
        core = StandinCoreApi(SECRET, "--rich", "--connections", str(CONNECTIONS), "--log-rate", "300",
                              "--html-text", "--seed", "7", quiet=True)
        self.addCleanup(core.stop)
        driver = open_on_core(self, BINARY, core).driver

        def go(path):
            wait_for(lambda: driver.execute(f"return !!document.querySelector('[data-path=\"{path}\"]');"),
                     what=f"the link to {path}")
            driver.execute(f"document.querySelector('[data-path=\"{path}\"]').click();")

        def no_injected_elements():
            # The stand-in's hosts, rules and log lines carry <img>, <script>, <b> and <i> text.
            found = driver.execute(
                "return [...document.querySelectorAll('[data-testid=content] img, "
                "[data-testid=content] script, [data-testid=content] b, [data-testid=content] i')]"
                ".map((e) => e.outerHTML);")
            self.assertEqual(found, [])

        # Overview: the cards follow 10,000 connections and the charts are drawn.
        go("/overview")
        wait_for(lambda: int(driver.execute(
            TEXT, "[data-testid=card-connections] [data-testid=card-value]") or 0) >= CONNECTIONS * 0.9,
            what="the connection count on its card")
        wait_for(lambda: len(driver.execute(INKED_CANVASES, "[data-testid=topology-chart]")) == 1
                 and driver.execute(INKED_CANVASES, "[data-testid=topology-chart]")[0] > 1000,
                 what="the topology drawn")
        # Each sparkline's chart is built with its stream's first sample.
        wait_for(lambda: len(driver.execute(INKED_CANVASES, "[data-testid=sparkline]")) == 3,
                 what="the three sparklines drawn")
        sparklines = driver.execute(INKED_CANVASES, "[data-testid=sparkline]")
        for inked in sparklines:
            self.assertGreater(inked, 50, f"a blank sparkline: {sparklines}")
        self.assertEqual(driver.execute(TEXT, "[data-page=overview] h1"), "概览")
        time.sleep(2.5)  # the topology's calm redraw and the sparklines' next samples
        driver.settle()
        no_injected_elements()
        driver.screenshot(os.path.join(ARTEFACTS, "window-page-overview.png"))

        # Connections: a few rows rendered out of ten thousand, sortable.
        go("/connections")
        wait_for(lambda: driver.execute(COUNT, "[data-testid=connection-row]") > 0,
                 what="connection rows")
        active = driver.execute(TEXT, "[data-testid=tab-active]")
        self.assertRegex(active, r"^活跃 \(\d{4,}\)$")
        rows = driver.execute(COUNT, "[data-testid=connection-row]")
        self.assertLess(rows, 200, "rows out of view are rendered")
        driver.execute("document.querySelector('[data-testid=head-dlSpeed]').click();")
        driver.execute("document.querySelector('[data-testid=head-dlSpeed]').click();")
        wait_for(lambda: driver.execute(TEXT, "[data-testid=head-dlSpeed]") == "下载速度 ↓",
                 what="the sort mark")
        time.sleep(1.5)
        driver.settle()
        no_injected_elements()
        driver.screenshot(os.path.join(ARTEFACTS, "window-page-connections.png"))

        # Logs: the list follows a busy stream.
        go("/logs")
        # The title counts the lines kept; only those in view (and a margin) are drawn.
        wait_for(lambda: int(driver.execute(
            "return /\\((\\d+)\\)/.exec(document.querySelector('[data-testid=logs-title]')?.innerText ?? '')?.[1] ?? 0;")) > 50
            and driver.execute(COUNT, "[data-testid=log-line]") > 10, what="log lines")
        time.sleep(1.5)
        driver.settle()
        following = driver.execute(
            "const l = document.querySelector('[data-testid=log-list]');"
            "return l.scrollHeight - l.scrollTop - l.clientHeight;")
        self.assertLess(following, 50, "the list does not follow new lines")
        no_injected_elements()
        driver.screenshot(os.path.join(ARTEFACTS, "window-page-logs.png"))


if __name__ == "__main__":
    unittest.main()
