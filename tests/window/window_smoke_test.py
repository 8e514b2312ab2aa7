"""Smoke test of the real window: the page reaches the dispatcher through the bridge, the
window shows only when the page asks, a second launch hands over and shows it, and closing hides
it to the menu bar or quits depending on close-to-tray."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
from window_driver import QuelvarinApp, wait_for  # noqa: E402

BINARY = os.environ["QUELVARIN_BINARY"]


class WindowSmokeTest(unittest.TestCase):
    def test_bridge_show_second_launch_and_close(self):
        def stays_hidden(app):
            # The window exists from the start but only the page shows it.
            deadline = time.monotonic() + 1.5
            while time.monotonic() < deadline:
                self.assertNotEqual(app.map_state(), "IsViewable")
                time.sleep(0.1)

        app = QuelvarinApp(BINARY)
        try:
            app.start(while_page_frozen=stays_hidden)
            driver = app.driver
            # The page shows the window once its first service status is known.
            wait_for(lambda: app.map_state() == "IsViewable", what="window shown")
            status = driver.invoke("service_status", {"serviceName": "sing-box"})
            # Answered by the dispatcher's command: a status record or the command's own error.
            if "ok" in status:
                self.assertIn(status["ok"]["state"], ("running", "stopped", "not_installed"))
            else:
                self.assertNotIn("not found", status["error"])
                self.assertNotIn("invalid args", status["error"])

            # The bridge's answers: a value, a command error, an unknown name, a refused operation.
            self.assertEqual(driver.invoke("set_close_to_tray", {"enabled": True}), {"ok": None})
            self.assertEqual(driver.invoke("set_close_to_tray", {}), {
                "error": "invalid args `enabled` for command `set_close_to_tray`: "
                         "command set_close_to_tray missing required key enabled"})
            self.assertEqual(driver.invoke("no_such_command"),
                             {"error": "Command no_such_command not found"})
            # Raw bytes as the arguments reach the dispatcher as a bytes payload.
            for make in ("new Uint8Array([1, 2, 255])", "new Uint8Array([7]).buffer"):
                answer = driver.execute_async(
                    "const done = arguments[arguments.length - 1];"
                    "window.webkit.messageHandlers.quelvarin.postMessage({cmd: 'fetch_url', args: "
                    + make + "}).then(v => done({ok: v}), e => done({error: String(e.message)}));")
                self.assertEqual(answer, {
                    "error": "invalid args `url` for command `fetch_url`: command fetch_url expected "
                             "a value for key url but the IPC call used a bytes payload"}, make)
            refused = driver.invoke("plugin:window|set_size", {"label": "main"})
            self.assertIn("not allowed", refused["error"])
            self.assertIn("not allowed", driver.invoke("plugin:shell|open", {"path": "file:///etc/passwd"})["error"])

            driver.execute(
                "const original = window.__quelvarinEmit; window.__events = [];"
                "window.__quelvarinEmit = (e, p) => { window.__events.push([e, p]); original(e, p); };")

            # Close with close-to-tray on: hidden, still running.
            self.assertEqual(driver.invoke("plugin:window|close", {"label": "main"}), {"ok": None})
            wait_for(lambda: app.map_state() == "IsUnMapped", what="window hidden")
            time.sleep(0.5)
            self.assertIsNone(app.process.poll())

            # A second launch ends with 0 and shows the running instance's window again.
            second = app.launch()
            self.assertEqual(second.wait(20), 0)
            wait_for(lambda: app.map_state() == "IsViewable", what="window shown by second launch")
            wait_for(lambda: len(driver.execute("return window.__events;")) == 2, what="events")
            self.assertEqual(driver.execute("return window.__events;"),
                             [["window-visibility", False], ["window-visibility", True]])

            # Close with close-to-tray off: the application quits with 0.
            self.assertEqual(driver.invoke("set_close_to_tray", {"enabled": False}), {"ok": None})
            try:
                driver.invoke("plugin:window|close", {"label": "main"}, timeout=5)
            except OSError:
                pass  # the page may go away before its answer
            self.assertEqual(app.process.wait(20), 0)
        finally:
            app.stop()


if __name__ == "__main__":
    unittest.main()
