"""The frame in the real window against the stand-in core: the settings point the active backend
and the core path at it, the window comes up with the core's version line, and each theme is
saved as a screenshot for the CI artefacts (looked at, not compared pixel by pixel)."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
from standin_core import StandinCore  # noqa: E402
from window_driver import open_on_core, wait_for  # noqa: E402

BINARY = os.environ["QUELVARIN_BINARY"]
ARTEFACTS = os.environ.get("QUELVARIN_ARTEFACTS",
                           os.path.join(tempfile.gettempdir(), "quelvarin-window-artefacts"))
SECRET = "w1nd&w #+%"
THEMES = ("light", "dark", "dracula", "nord")


class WindowFrameTest(unittest.TestCase):
    def test_frame_against_the_standin_core_in_every_theme(self):
        os.makedirs(ARTEFACTS, exist_ok=True)
        core = StandinCore(SECRET)
        self.addCleanup(core.stop)
        app = open_on_core(self, BINARY, core)
        driver = app.driver

        version_line = "return document.querySelector('[data-testid=version-line]')?.innerText;"
        wait_for(lambda: driver.execute(version_line) == "sing-box 1.11.4",
                 what="the core's version line")
        wait_for(lambda: app.map_state() == "IsViewable", what="window shown after the reload")
        status = driver.execute(
            "return document.querySelector('[data-testid=service-status]')?.innerText;")
        self.assertTrue(status, "no service status in the sidebar")

        # The Chinese labels are drawn with real glyphs in the page's own font: they leave ink,
        # and not the missing-glyph boxes that characters no font has would give.
        for selector, text in (("[data-testid=service-status]", "核心控制 请先在设置中安装服务"),
                               ("nav button[data-path]", "概览 代理 连接 日志 规则 配置 设置"),
                               ("button[data-action=start]", "启动核心 重启核心 停止核心")):
            drawing = driver.text_drawing(selector, text)
            self.assertIsNotNone(drawing, selector)
            self.assertGreater(drawing["ink"], 50, drawing)
            self.assertGreater(drawing["differ"], drawing["ink"] // 4, drawing)

        shots = {}
        for theme in THEMES:
            # What the settings store does: keep the record, set the root's theme attribute.
            driver.execute(
                "const record = JSON.parse(localStorage.getItem('quelvarin-config'));"
                "record.theme = arguments[0];"
                "localStorage.setItem('quelvarin-config', JSON.stringify(record));"
                "document.documentElement.setAttribute('data-theme', arguments[0]);", theme)
            driver.settle()
            path = os.path.join(ARTEFACTS, f"window-frame-{theme}.png")
            driver.screenshot(path)
            with open(path, "rb") as f:
                shots[theme] = f.read()
            self.assertTrue(shots[theme].startswith(b"\x89PNG"), theme)
        # A blank or unstyled window would look the same in every theme.
        self.assertEqual(len(set(shots.values())), len(THEMES))

        # The stored theme is the one the page starts with.
        driver.refresh()
        wait_for(lambda: driver.execute(version_line) == "sing-box 1.11.4", what="reloaded frame")
        self.assertEqual(
            driver.execute("return document.documentElement.getAttribute('data-theme');"), "nord")


if __name__ == "__main__":
    unittest.main()
