"""What a person sees in the real window when the core behind the live pages is not the one they
last heard, or cannot be heard, in both drawing modes: straight into the window (as the app
draws) and composited through GL (as the web view on a Mac always draws;
QUELVARIN_TEST_COMPOSITING=1). One window per mode runs the cases in turn:

- the proxies page after a switch to a backend whose core is down shows no group of the core
  before, then the new core's groups once it answers;
- a paused connections list of the core before a switch: its rows marked stale, 断开全部 and ✕
  not offered, with a note naming that backend, and a click on 断开全部 closes nothing of the new
  core;
- a node named "..": its delay test's notification says why it is not tested;
- snapshot streams that open and stay silent: the overview closes and opens them again (the
  core sees a second upgrade per path) and is live again once the core talks; meanwhile its
  topology shows no route of the core before the switch, and the new core's once it talks;
- a stored secret an HTTP header cannot carry: every page that asks the core names it as the
  cause; typed into the settings form, such a secret is refused with its reason before saving.

The clicks and the typing go through the X server (XTEST, by xdotool) and every picture is the
X screen's, taken once the state is drawn there; WebDriver only finds the elements and reads the
page's state. The pictures (each failing state and the recovered one) are kept in the artefacts
folder as live-faults-MODE-*.png.

No service is installed here, so the page is told the core runs (its bridge handler answers the
status command itself)."""
import contextlib
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
from standin_core import StandinCoreApi  # noqa: E402
from window_driver import (Person, contrast, free_port, main_window_id, open_on_backends,  # noqa: E402
                           share_changed, wait_for, window_geometry)

BINARY = os.environ.get("QUELVARIN_BINARY", "")
ARTEFACTS = os.environ.get("QUELVARIN_ARTEFACTS",
                           os.path.join(tempfile.gettempdir(), "quelvarin-window-artefacts"))

# The drawing modes: the app's own, and GL compositing.
MODES = {"direct": {}, "composited": {"QUELVARIN_TEST_COMPOSITING": "1"}}
# WebKit answers this media query only where it composites the page through GL.
COMPOSITED = "return matchMedia('(-webkit-transform-3d)').matches;"

NOTICE = "[data-testid=live-notice], [data-testid=load-notice]"
NOTICE_TEXT = f"return [...document.querySelectorAll('{NOTICE}')].map((e) => e.innerText).join('\\n');"
TEXTS = "return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText);"
COUNT = "return document.querySelectorAll(arguments[0]).length;"
TEXT = "return document.querySelector(arguments[0])?.innerText ?? null;"
TOPOLOGY_INK = """
return [...document.querySelectorAll('[data-testid=topology-chart] canvas')].reduce((n, c) => {
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
  return n;
}, 0);"""
STORED_SECRET = ("const c = JSON.parse(localStorage.getItem('quelvarin-config'));"
                 "return c.clashApis.find((a) => a.id === c.activeClashApiId).secret;")
SECRET_CAUSE = re.compile(r"当前后端的密钥无法使用，请在「设置」中修改")
SECRET_WRONG_WORDS = re.compile(r"Network Error|Unauthorized|暂未响应")


def other_config(folder):
    """A configuration whose only group is one the default data lacks, with a node named ".."."""
    path = os.path.join(folder, "config.json")
    with open(path, "w") as f:
        json.dump({"outbounds": [
            {"type": "selector", "tag": "only-b", "outbounds": ["b-node", "..", "direct"]},
            {"type": "shadowsocks", "tag": "b-node"},
            {"type": "shadowsocks", "tag": ".."},
            {"type": "direct", "tag": "direct"},
        ]}, f)
    return path


class WindowLiveFaultsTest(unittest.TestCase):
    def test_drawn_straight_into_the_window(self):
        self.run_cases("direct")

    def test_composited_through_gl(self):
        self.run_cases("composited")

    # The scene: backend A runs, B's core starts later (with other groups), C's secret has a
    # space at its end.

    def run_cases(self, mode):
        self.mode = mode
        os.makedirs(ARTEFACTS, exist_ok=True)
        for name in os.listdir(ARTEFACTS):
            if name.startswith(f"live-faults-{mode}-"):
                os.remove(os.path.join(ARTEFACTS, name))  # the pictures of an earlier run
        self.folder = tempfile.mkdtemp(prefix="quelvarin-live-faults-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.a = self.core("a-secret", "--seed", "1")
        self.b = None
        self.b_port = free_port()
        self.c = self.core("trail ")
        app = open_on_backends(self, BINARY, [
            ("后端 A", self.a.url, "a-secret"),
            ("后端 B", f"http://127.0.0.1:{self.b_port}", "b-secret"),
            ("后端 C", self.c.url, "trail "),
        ], MODES[mode])
        self.driver = app.driver
        self.person = Person(app.xvfb.display, app.driver)
        self.assertEqual(self.driver.execute(COMPOSITED), mode == "composited", "not the drawing mode asked for")
        self.driver.claim_core_running()
        for name, case in CASES:
            with self.step(name, case=name):
                case(self)

    @contextlib.contextmanager
    def step(self, name, **params):
        """A sub-test whose failure keeps a picture of the screen as NAME-failed."""
        with self.subTest(**params):
            try:
                yield
            except Exception:
                self.person.screen().save(self.picture_path(f"{name}-failed"))
                raise

    def core(self, secret, *options, port=0):
        core = StandinCoreApi(secret, "--interval-ms", "300", *options, port=port, quiet=True)
        self.addCleanup(core.stop)
        return core

    def start_b(self):
        if self.b is None:
            # Another seed: other connection ids than A's.
            self.b = self.core("b-secret", "--config", other_config(self.folder), "--seed", "2", port=self.b_port)
        return self.b

    # What the person does.

    def visit(self, page):
        """Goes to `page` by its button in the side column, and sees it: the page holds it and
        the screen shows the page area changed."""
        if self.driver.execute(COUNT, f"[data-page={page}]"):
            return
        self.person.click_to_show(f'button[data-path="/{page}"]', "[data-testid=content]",
                                  f"the {page} page on the screen")
        wait_for(lambda: self.driver.execute(COUNT, f"[data-page={page}]"), what=f"the {page} page")

    def switch_to(self, backend):
        """Chooses `backend` in the settings page's list of backends, with the keyboard in the
        list's menu as a person would."""
        self.visit("settings")
        select = "[data-testid=backend-select]"
        names = self.driver.execute(
            "return [...document.querySelector(arguments[0]).options].map((o) => o.text);", select)
        self.person.choose(select, next(i for i, name in enumerate(names) if name.startswith(f"{backend} (")))

    # What the person sees.

    def notice(self):
        return self.driver.execute(NOTICE_TEXT)

    def group_names(self):
        return self.driver.execute(TEXTS, "[data-testid=group-name]")

    def drawn(self, selector, before, what):
        """The X screen once the element at `selector` is drawn there: its region shows text and
        differs from the picture `before`."""
        box = self.person.box(selector)
        return self.person.wait_for_screen(
            box, lambda pixels: contrast(pixels) > 20 and share_changed(before.region(box), pixels) > 0.01,
            f"{what} on the screen", failed_picture=self.picture_path("not-drawn"))

    def show_topology(self):
        """Turns the wheel until the topology is in view, the pointer then resting on its title
        (over the chart it would hold a tooltip there)."""
        self.person.in_view("[data-testid=topology]")
        x, y, width, height = self.person.box("[data-testid=topology] h3")
        self.person.xdotool("mousemove", "--sync", str(x + width // 2), str(y + height // 2))

    def topology_ink(self):
        """How many pixels of the topology's canvas are painted (0 without a canvas)."""
        return self.driver.execute(TOPOLOGY_INK)

    def picture_path(self, name):
        return os.path.join(ARTEFACTS, f"live-faults-{self.mode}-{name}.png")

    def keep(self, picture, name):
        """Saves the window's part of `picture`."""
        window = main_window_id(self.person.display)
        picture.crop(window_geometry(self.person.display, window)).save(self.picture_path(name))

    def mark(self, selector, pattern):
        """Marks the last element at `selector` whose text matches `pattern` (data-marked), so
        that it can be found on the screen."""
        return self.driver.execute(
            "document.querySelectorAll('[data-marked]').forEach((e) => e.removeAttribute('data-marked'));"
            "const found = [...document.querySelectorAll(arguments[0])].filter((e) => new RegExp(arguments[1]).test(e.innerText)).pop();"
            "found?.setAttribute('data-marked', '');"
            "return found?.innerText ?? null;", selector, pattern)

    # The cases, in the order they run.

    def proxies_after_a_switch_to_a_core_that_is_down(self):
        self.switch_to("后端 A")
        self.visit("proxies")
        wait_for(lambda: "proxy" in self.group_names(), what="A's groups")
        self.switch_to("后端 B")
        before = self.person.screen()
        self.visit("proxies")
        wait_for(lambda: re.search(r"核心 API 暂未响应，正在重试加载代理|加载代理失败", self.notice()),
                 what="the proxies page's notice")
        self.keep(self.drawn(NOTICE, before, "the notice"), "1-switch-to-a-core-down-failing")
        self.assertEqual(self.group_names(), [], "the groups of the core before the switch under the new one's notice")
        self.start_b()
        wait_for(lambda: self.group_names() == ["only-b"] and self.notice() == "", what="B's groups")
        shown = self.drawn('[data-testid=group-card][data-name="only-b"]', before, "B's group")
        self.keep(shown, "1-switch-to-a-core-down-recovered")

    def a_node_named_dot_dot(self):
        self.start_b()
        self.switch_to("后端 B")
        self.visit("proxies")
        card = '[data-testid=group-card][data-name="only-b"]'
        badge = f'{card} [data-testid=tile][data-name=".."] [data-testid=latency]'
        wait_for(lambda: self.driver.execute(COUNT, card), what="B's group")
        if not self.driver.execute(COUNT, badge):
            self.person.click(card)
        wait_for(lambda: not self.driver.execute(COUNT, ".toast-message"), what="no notification")
        before = self.person.screen()
        self.person.click(badge)
        wait_for(lambda: self.driver.execute(COUNT, ".toast-message"), what="the notification")
        text = self.mark(".toast-message", "")
        self.keep(self.drawn("[data-marked]", before, "the notification"), "5-node-named-dot-dot")
        # Gone by itself, from over the buttons of the pages after this one.
        wait_for(lambda: not self.driver.execute(COUNT, ".toast-message"), what="the notification gone")
        self.assertRegex(text or "", r"^\.\.\s+名称「\.\.」无法写入核心 API 的请求路径")
        self.assertNotIn("测速超时", text or "")

    def paused_connections_after_a_switch(self):
        b = self.start_b()
        for core in (self.a, b):
            core.control({"churn": False})
        self.switch_to("后端 B")
        self.visit("connections")
        if self.driver.execute(TEXT, "[data-testid=pause]") == "继续":
            self.person.click("[data-testid=pause]")
        rows = "[data-testid=connection-row]"
        wait_for(lambda: self.driver.execute(COUNT, rows) > 0 and not self.driver.execute(COUNT, f"{rows}[data-stale]"),
                 what="B's rows")
        self.person.click("[data-testid=pause]")
        wait_for(lambda: self.driver.execute(TEXT, "[data-testid=pause]") == "继续", what="the list paused")
        try:
            self.check_paused_rows_after_a_switch(rows)
        finally:
            if self.driver.execute(TEXT, "[data-testid=pause]") == "继续":
                self.person.click("[data-testid=pause]")  # the cases after this one watch the list live

    def check_paused_rows_after_a_switch(self, rows):
        ids = "return [...document.querySelectorAll(arguments[0])].map((r) => r.dataset.id);"
        b_ids = set(self.driver.execute(ids, rows))
        a_before = {c["id"] for c in self.a.get("/connections")["connections"]}
        self.assertTrue(a_before, "A has connections to lose")

        self.switch_to("后端 A")
        before = self.person.screen()
        self.visit("connections")
        wait_for(lambda: self.driver.execute(COUNT, f"{rows}[data-stale]") > 0, what="B's rows marked stale")
        failing = self.drawn("[data-testid=stale-note]", before, "the note over the stale rows")
        self.keep(failing, "2-paused-connections-after-a-switch-failing")
        shown = set(self.driver.execute(ids, rows))
        note = self.driver.execute(TEXT, "[data-testid=stale-note]")
        disabled = "return document.querySelector(arguments[0]).disabled;"
        close_all_offered = not self.driver.execute(disabled, "[data-testid=close-all]")
        close_one_offered = not self.driver.execute(disabled, "[data-testid=close-one]")
        # The person presses 断开全部 all the same, then resumes the list.
        self.person.click_at(self.person.box("[data-testid=close-all]"))
        self.person.click("[data-testid=pause]")
        # Resumed, the list is A's own, live (empty when A has no connection left).
        a_ids = lambda: {c["id"] for c in self.a.get("/connections")["connections"]}  # noqa: E731
        wait_for(lambda: self.driver.execute(TEXT, "[data-testid=pause]") == "暂停"
                 and not self.driver.execute(COUNT, f"{rows}[data-stale]")
                 and set(self.driver.execute(ids, rows)) == a_ids(), what="A's live rows")
        a_after = a_ids()
        self.assertEqual(a_before - a_after, set(), "a click on 断开全部 over B's rows closed A's connections")
        self.assertLessEqual(shown, b_ids, "the stale rows are not B's")
        self.assertRegex(note or "", r"切换前的后端「后端 B」的连接[\s\S]*无法在此断开")
        self.assertFalse(close_all_offered, "断开全部 offered over B's rows")
        self.assertFalse(close_one_offered, "✕ offered on B's rows")
        self.assertFalse(self.driver.execute(disabled, "[data-testid=close-all]"), "断开全部 not offered on A's own rows")
        self.assertEqual(self.driver.execute(COUNT, "[data-testid=stale-note]"), 0)
        self.keep(self.drawn("[data-testid=rows]", failing, "A's live rows"), "2-paused-connections-after-a-switch-recovered")

    def silent_streams(self):
        b = self.start_b()
        self.switch_to("后端 A")  # B's streams are opened anew with the switch below
        paths = ("/traffic", "/memory", "/connections")
        b.control({"faults": {path: {"silent": True} for path in paths}})
        opened = lambda: b.get("/_standin/stats")["opened"]  # noqa: E731
        first = opened()
        # A's routes drawn in the topology before the switch.
        self.visit("overview")
        wait_for(lambda: self.topology_ink() > 1000, what="A's topology drawn")
        self.switch_to("后端 B")
        before = self.person.screen()
        self.visit("overview")
        wait_for(lambda: "暂未收到核心的实时数据，正在重新连接" in self.notice(), what="the overview's notice")
        failing = self.drawn(NOTICE, before, "the notice")
        self.keep(failing, "3-silent-streams-failing")
        words = self.notice()
        # Nothing of A's connections is drawn as B's: the topology is empty, not A's routes.
        topology_empty = self.driver.execute(TEXT, "[data-testid=topology]")
        topology_ink = self.topology_ink()
        self.show_topology()
        topology_failing = self.drawn("[data-testid=topology]", before, "the topology")
        self.keep(topology_failing, "3-silent-streams-topology-failing")
        self.assertIn("暂无连接数据", topology_empty or "", "the topology of the core before the switch")
        self.assertEqual(topology_ink, 0, "the topology of the core before the switch drawn")
        # Each silent stream is let go and opened again: the core sees a second upgrade per path.
        wait_for(lambda: all(opened().get(path, 0) >= first.get(path, 0) + 2 for path in paths),
                 what="the silent streams opened again")
        self.assertNotIn("没有响应", words, "the HTTP API answers")
        b.control({"clearFaults": True})
        card = "[data-testid=card-connections] [data-testid=card-value]"
        wait_for(lambda: self.notice() == "" and re.search(r"\d", self.driver.execute(TEXT, card) or ""),
                 what="the overview live again")
        self.person.in_view("[data-testid=card-connections]")
        self.keep(self.drawn("[data-testid=card-connections]", failing, "the live count"), "3-silent-streams-recovered")
        # B's own routes, once B sends.
        wait_for(lambda: self.topology_ink() > 1000
                 and "暂无连接数据" not in (self.driver.execute(TEXT, "[data-testid=topology]") or ""),
                 what="B's topology drawn")
        self.show_topology()
        self.keep(self.drawn("[data-testid=topology]", topology_failing, "B's topology"),
                  "3-silent-streams-topology-recovered")

    def a_stored_secret_a_header_cannot_carry(self):
        self.switch_to("后端 C")
        for page in ("proxies", "rules", "logs"):
            before = self.person.screen()
            self.visit(page)
            words = wait_for(lambda: (lambda n: n if SECRET_CAUSE.search(n) or SECRET_WRONG_WORDS.search(n) else None)(
                self.notice()), what=f"the {page} page's notice")
            self.keep(self.drawn(NOTICE, before, "the notice"), f"4-stored-secret-{page}-failing")
            self.assertRegex(words, SECRET_CAUSE)
            self.assertNotRegex(words, SECRET_WRONG_WORDS)
        # The core's secret changed to one that travels, and the same typed into the form.
        self.c.stop()
        self.c = self.core("plain-secret", port=int(self.c.url.rsplit(":", 1)[1]))
        self.visit("settings")
        if not self.driver.execute(COUNT, "[data-testid=backend-form-edit]"):
            self.person.click("[data-testid=backend-edit]")
        self.person.replace_text("[data-testid=backend-form-edit] [data-testid=form-secret]", "plain-secret")
        self.person.click("[data-testid=backend-save]")
        wait_for(lambda: self.driver.execute(STORED_SECRET) == "plain-secret", what="the secret saved")
        for page in ("rules", "logs", "proxies"):
            before = self.person.screen()
            self.visit(page)
            wait_for(lambda: self.notice() == "", what=f"the {page} page without a notice")
        wait_for(lambda: "proxy" in self.group_names(), what="C's groups")
        self.keep(self.drawn('[data-testid=group-card][data-name="proxy"]', before, "C's groups"),
                  "4-stored-secret-recovered")

    def a_typed_secret_a_header_cannot_carry(self):
        self.visit("settings")
        stored = self.driver.execute(STORED_SECRET)
        form = "[data-testid=backend-form-edit]"
        for number, secret in enumerate(("密钥123", "trail ")):
            with self.step(f"typed-secret-{number + 1}", secret=secret):
                if not self.driver.execute(COUNT, form):
                    self.person.click("[data-testid=backend-edit]")
                self.person.replace_text(f"{form} [data-testid=form-secret]", secret)
                # The refusal of the secret before gone by itself, from where the next one shows.
                wait_for(lambda: not self.driver.execute(COUNT, ".toast-message"), what="no notification")
                before = self.person.screen()
                self.person.click("[data-testid=backend-save]")
                # Either the refusal is told, or the form closes having saved.
                wait_for(lambda: self.driver.execute(COUNT, ".toast-message")
                         or not self.driver.execute(COUNT, form), what="the form's answer")
                problem = self.driver.execute(TEXT, f"{form} [data-testid=form-secret-problem]")
                refusal = self.mark(".toast-message", "密钥")
                self.keep(self.drawn("[data-marked]" if refusal else "[data-testid=backends]", before,
                                     "the form's answer"), f"4-typed-secret-{number + 1}")
                self.assertEqual(self.driver.execute(STORED_SECRET), stored, "the secret was saved")
                self.assertRegex(problem or "", r"^密钥只能使用英文字母、数字、英文符号和中间的空格：")
                self.assertEqual(refusal, problem)


CASES = [
    ("switch-to-a-core-down", WindowLiveFaultsTest.proxies_after_a_switch_to_a_core_that_is_down),
    ("node-named-dot-dot", WindowLiveFaultsTest.a_node_named_dot_dot),
    ("paused-connections-after-a-switch", WindowLiveFaultsTest.paused_connections_after_a_switch),
    ("silent-streams", WindowLiveFaultsTest.silent_streams),
    ("stored-secret", WindowLiveFaultsTest.a_stored_secret_a_header_cannot_carry),
    ("typed-secret", WindowLiveFaultsTest.a_typed_secret_a_header_cannot_carry),
]


if __name__ == "__main__":
    unittest.main()
