"""What a person sees of the window in the sandbox of `tools/run` (its locale included) while
using it with mouse and keyboard: the input goes through the X server (XTEST, by xdotool), and
every picture is the X server's own screen, taken with no resize and no WebDriver screenshot in
between (either forces a frame and can hide a window that has stopped drawing). Typing into the
wizard's 工作目录 shows the text, a click that closes the wizard shows the page under it, and the
side column's uptime counts on by itself once the core runs. Each of these waits for the
screen to change; the steps between them (installing the service, starting the core, both by
clicks) wait on the page's state. 浏览's folder dialog opens and closes again leaving no warning
in the output. The pictures are kept in the artefacts folder.

WebDriver is used only to find where the elements are before each step and to read the page's
state after it, never to draw or to wait on what the screen shows.

Runs as root (the sandbox needs namespaces and private mounts; skips with a message elsewhere).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.realpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from sandbox_scene import WORKING, SandboxRun, sandbox_skip_reason  # noqa: E402
import test_harness  # noqa: E402
from test_harness import wait_for  # noqa: E402
from window_driver import Person, ink, share_changed  # noqa: E402

APP_BINARY = os.environ.get("QUELVARIN_APP", "")
ARTEFACTS = os.environ.get("QUELVARIN_ARTEFACTS", os.path.join(tempfile.gettempdir(), "quelvarin-road-artefacts"))

COUNT = "return document.querySelectorAll(arguments[0]).length;"
TEXT = "return document.querySelector(arguments[0])?.innerText ?? null;"
FIELD = "[data-testid=wizard-dir]"
WIZARD_PANEL = "[data-testid=setup-wizard] > div"
SIDE_STATUS = "[data-testid=service-status]"


def light(pixels):
    """The share of the pixels of an RGB region that are near white (an empty field)."""
    return sum(1 for i in range(0, len(pixels), 3) if min(pixels[i:i + 3]) > 200) / max(1, len(pixels) // 3)


def inner(box, margin=5):
    """`box` without its edges, where a field's border and focus ring are drawn."""
    x, y, width, height = box
    return x + margin, y + margin, width - 2 * margin, height - 2 * margin


class WindowRedrawTest(unittest.TestCase):
    def setUp(self):
        reason = sandbox_skip_reason(APP_BINARY)
        for tool in ("xdotool", "xwd", "xwininfo"):
            if reason is None and shutil.which(tool) is None:
                reason = f"{tool} is not installed"
        if reason:
            self.skipTest(reason)
        os.makedirs(ARTEFACTS, exist_ok=True)
        for name in os.listdir(ARTEFACTS):
            if name.startswith("redraw-"):
                os.remove(os.path.join(ARTEFACTS, name))  # the pictures of an earlier run

    def test_typing_a_click_and_a_live_counter_are_drawn(self):
        self.sandbox = SandboxRun(self, APP_BINARY)
        self.display = self.sandbox.xvfb.display
        with self.sandbox.in_network():
            webdriver, self.driver = self.sandbox.drive()
            self.person = Person(self.display, self.driver,
                                 failed_picture=os.path.join(ARTEFACTS, "redraw-failed.png"))
            self.use_the_window()
            self.sandbox.close_window(self.driver, webdriver)
        self.assertEqual(self.sandbox.wait(), 0, self.sandbox.output())
        self.assertEqual([line for line in self.sandbox.output().splitlines() if "dconf" in line], [])

    # What the person does and sees.

    def box_of_text(self, selector, text):
        """Where the element at `selector` whose text is `text` is on the X screen."""
        self.driver.execute(
            "document.querySelectorAll('[data-box-of-text]').forEach((e) => e.removeAttribute('data-box-of-text'));"
            "[...document.querySelectorAll(arguments[0])].find((e) => e.innerText.trim() === arguments[1])"
            ".setAttribute('data-box-of-text', '');", selector, text)
        return self.person.box("[data-box-of-text]")

    def dialog_shown(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^打开$"],
                               env={"DISPLAY": self.display}, capture_output=True, timeout=60)
        return found.stdout.strip() != b""

    def use_the_window(self):
        wait_for(lambda: self.driver.execute(COUNT, "[data-testid=setup-wizard]") == 1, timeout=60,
                 what="the set-up wizard")
        field = self.person.box(FIELD)
        start = self.person.wait_for_screen(field, lambda pixels: light(pixels) > 0.8, "the empty field on the screen")
        start.save(os.path.join(ARTEFACTS, "redraw-01-wizard.png"))

        # 0. 浏览 opens the system's folder dialog ("打开"), and Escape closes it again; what the
        # dialog remembers then goes to the sandbox's GSettings, with no warning (checked at the end).
        self.person.click_at(self.box_of_text("[data-testid=setup-wizard] button", "浏览"))
        wait_for(lambda: self.dialog_shown(), what="the folder dialog")
        self.person.screen().save(os.path.join(ARTEFACTS, "redraw-01b-folder-dialog.png"))
        self.person.xdotool("key", "Escape")
        wait_for(lambda: not self.dialog_shown(), what="the folder dialog closed")

        # 1. Typing into 工作目录: the text appears on the screen.
        self.person.click_at(field)
        self.person.xdotool("type", "--delay", "30", WORKING)
        wait_for(lambda: self.driver.execute(f"return document.querySelector('{FIELD}').value;") == WORKING,
                 what="the typed folder in the page")
        inside = inner(field)
        typed = self.person.wait_for_screen(inside, lambda pixels: ink(pixels) > 200, "the typed folder on the screen")
        typed.save(os.path.join(ARTEFACTS, "redraw-02-typed.png"))

        # 2. A click that changes the page: the wizard goes, the overview under it shows.
        panel = self.person.box(WIZARD_PANEL)
        detect = self.person.box("[data-testid=wizard-detect]")
        self.person.click_at(detect)
        closed = self.person.wait_for_screen(panel, lambda pixels: share_changed(typed.region(panel), pixels) > 0.5,
                                      "the wizard gone from the screen")
        closed.save(os.path.join(ARTEFACTS, "redraw-03-wizard-closed.png"))
        self.assertEqual(self.driver.execute(COUNT, "[data-testid=setup-wizard]"), 0)

        # The service installed and the core started, each by a click in the window.
        # The side column's 设置, once nothing covers it any more, and the page it shows seen.
        self.person.click_to_show('button[data-path="/settings"]', "[data-testid=content]",
                                  "the settings page on the screen")
        # A person presses a button once it can be pressed: the install button once the page knows
        # the service is not installed, the start button once the side column knows it is.
        wait_for(lambda: self.driver.execute(TEXT, "[data-testid=settings-status]") == "请先在设置中安装服务",
                 what="the settings page with the service's state")
        self.person.click("[data-testid=install]")
        wait_for(lambda: self.driver.execute(TEXT, "[data-testid=settings-status]") == "服务已安装 核心未运行",
                 timeout=120, what="the installed service")
        self.person.click('button[data-action="start"]')
        wait_for(lambda: self.driver.execute(
            f"return document.querySelector('{SIDE_STATUS}')?.dataset.state;") == "running",
            timeout=120, what="the running core")

        # 3. The uptime counts on by itself, with no input: three different pictures of it.
        status = self.person.box(SIDE_STATUS)
        pictures = [self.person.screen()]
        for step in range(2):
            previous = pictures[-1].region(status)
            pictures.append(self.person.wait_for_screen(status, lambda pixels: pixels != previous,
                                                 f"the uptime changing on the screen ({step + 1})"))
        for number, picture in enumerate(pictures):
            picture.save(os.path.join(ARTEFACTS, f"redraw-04-uptime-{number + 1}.png"))
        self.assertTrue(self.driver.execute(TEXT, SIDE_STATUS).startswith("已运行"))


if __name__ == "__main__":
    test_harness.hold_machine_lock()
    test_harness.main()
