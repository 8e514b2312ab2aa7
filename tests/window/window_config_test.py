"""The configuration page in the real window: the profile list and the editor, a screenshot of
each kept for the CI artefacts (looked at for readable Chinese text), and Mod-s in the editor
writing the file through the real native command."""
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
from window_driver import QuelvarinApp, wait_for  # noqa: E402

BINARY = os.environ["QUELVARIN_BINARY"]
ARTEFACTS = os.environ.get("QUELVARIN_ARTEFACTS",
                           os.path.join(tempfile.gettempdir(), "quelvarin-window-artefacts"))
CONTROL = "\ue009"
END = "\ue010"
NULL = "\ue000"

CONFIG = """{
  // 日志设置
  "log": { "level": "info", "timestamp": true },
  "dns": {
    "servers": [{ "tag": "本地", "address": "local" }], // 本地解析
  },
  /* 路由 */
  "route": { "final": "direct" }
}
"""


class WindowConfigTest(unittest.TestCase):
    def test_list_and_editor_views_and_mod_s(self):
        os.makedirs(ARTEFACTS, exist_ok=True)
        app = QuelvarinApp(BINARY)
        self.addCleanup(app.stop)
        app.start()
        driver = app.driver
        wait_for(lambda: app.map_state() == "IsViewable", what="window shown")

        path = os.path.join(app.home, "本地配置.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(CONFIG)
        settings = {
            "serviceName": f"quelvarin-window-config-{os.getpid()}",
            "theme": "light",
            "workingDir": app.home,
            "configProfiles": [
                {"id": "cfg_1_remote", "name": "远程订阅", "type": "remote",
                 "source": "http://127.0.0.1:9/sub.json", "autoUpdateInterval": 12,
                 "lastUpdated": "2026-01-02T03:04:05.000Z"},
                {"id": "cfg_2_local", "name": "本地配置", "type": "local", "source": path,
                 "autoUpdateInterval": 0},
            ],
            "activeConfigProfileId": "cfg_1_remote",
        }
        driver.execute("localStorage.setItem('quelvarin-config', arguments[0]);", json.dumps(settings))
        driver.execute("location.href = '/config';")
        # Without a core path the set-up wizard opens first; the user leaves it for the page.
        wait_for(lambda: driver.execute("return location.pathname === '/config' && "
                                        "!!document.querySelector('[data-testid=setup-wizard]');"),
                 what="the set-up wizard of the reloaded page")
        driver.execute("[...document.querySelectorAll('[data-testid=setup-wizard] button')]"
                       ".find(b => b.innerText.trim() === '前往设置页').click();")
        wait_for(lambda: driver.execute("return !!document.querySelector('[data-page=settings]');"),
                 what="the settings page")
        driver.execute("document.querySelector('button[data-path=\"/config\"]').click();")

        cards = "return [...document.querySelectorAll('[data-testid=profile-card]')].map(c => c.innerText);"
        wait_for(lambda: len(driver.execute(cards) or []) == 2, what="two profile cards")
        texts = driver.execute(cards)
        self.assertIn("远程订阅", texts[0])
        self.assertIn("使用中", texts[0])
        self.assertIn("每 12 小时自动更新", texts[0])
        self.assertIn("本地配置", texts[1])
        driver.settle()
        driver.screenshot(os.path.join(ARTEFACTS, "window-config-list.png"))

        driver.execute("document.querySelectorAll('[data-testid=profile-edit]')[1].click();")
        lines = "return [...document.querySelectorAll('.cm-line')].map(l => l.textContent).join('\\n');"
        wait_for(lambda: driver.execute(lines) == CONFIG, what="the file in the editor")
        self.assertEqual(driver.execute(
            "return document.querySelector('[data-testid=editing-name]').innerText;"), "正在编辑: 本地配置")
        # The comment highlighter marks all three comments.
        self.assertEqual(driver.execute(
            "return [...document.querySelectorAll('.cm-jsonc-comment')].map(e => e.textContent);"),
            ["// 日志设置", "// 本地解析", "/* 路由 */"])

        # Typing then Mod-s writes the text as typed, comments included.
        content = driver.request("POST", f"/session/{driver.session}/element",
                                 {"using": "css selector", "value": ".cm-content"})
        element = next(iter(content.values()))
        send = f"/session/{driver.session}/element/{element}/value"
        driver.request("POST", f"/session/{driver.session}/element/{element}/click", {})
        driver.request("POST", send, {"text": CONTROL + END + NULL})
        driver.request("POST", send, {"text": "// edited"})
        wait_for(lambda: driver.execute(
            "return !!document.querySelector('[data-testid=editor-dirty]');"), what="the unsaved badge")
        driver.settle()
        driver.screenshot(os.path.join(ARTEFACTS, "window-config-editor.png"))
        driver.request("POST", send, {"text": CONTROL + "s" + NULL})

        def saved():
            with open(path, encoding="utf-8") as f:
                return f.read()
        wait_for(lambda: saved() == CONFIG + "// edited", what="the file written by Mod-s")
        toasts = "return [...document.querySelectorAll('.toast-message')].map(t => t.textContent);"
        wait_for(lambda: "配置已保存" in (driver.execute(toasts) or []), what="the saved toast")
        wait_for(lambda: not driver.execute(
            "return !!document.querySelector('[data-testid=editor-dirty]');"), what="the badge gone")


if __name__ == "__main__":
    unittest.main()
