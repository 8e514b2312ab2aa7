"""The window driver: the real quelvarin window under Xvfb, started with WebKit's automation
switch, with WebKitWebDriver connected to its inspector server and plain W3C WebDriver spoken to
that over HTTP on 127.0.0.1.

Shared by the window tests, the road tests in the sandbox and the window benchmarks.
"""
import collections
import contextlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import urllib.request
import zlib

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from standin_core import CORE_BINARY  # noqa: E402
# free_port and wait_for are handed on to the window tests.
from test_harness import free_port, stop_process, wait_for, wait_until  # noqa: E402,F401


class Xvfb:
    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.display = ":" + f.readline().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def main_window_id(display):
    """The X window of "main": the toplevel titled "Quelvarin" of at least 800 pixels."""
    tree = subprocess.run(["xwininfo", "-display", display, "-root", "-children"],
                          capture_output=True, text=True).stdout
    for line in tree.splitlines():
        match = re.match(r'\s*(0x[0-9a-f]+) "Quelvarin": .*?(\d+)x(\d+)[+-]', line)
        if match and int(match.group(2)) >= 800:
            return match.group(1)
    return None


class Picture:
    """An X window dump of a 24-bit true-colour screen (what Xvfb here serves) as RGB rows."""

    def __init__(self, xwd):
        fields = struct.unpack(">25I", xwd[:100])
        header_size, _, pixmap_format, _, width, height = fields[:6]
        byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
        masks, ncolors = fields[14:17], fields[19]
        step = bits_per_pixel // 8
        if pixmap_format != 2 or step not in (3, 4) or masks != (0xFF0000, 0xFF00, 0xFF):
            raise ValueError(f"unexpected window dump: format {pixmap_format}, {bits_per_pixel} bpp")
        # A pixel in memory: B, G, R (and a pad byte in a 32-bit word) when least significant byte
        # first. (A window's dump has 32-bit pixels, the root's packed 24-bit ones.)
        red, green, blue = (2, 1, 0) if byte_order == 0 else (step - 3, step - 2, step - 1)
        pixels = xwd[header_size + 12 * ncolors:]
        self.width, self.height = width, height
        self.rows = []
        for y in range(height):
            line = pixels[y * bytes_per_line:y * bytes_per_line + step * width]
            rgb = bytearray(3 * width)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[red::step], line[green::step], line[blue::step]
            self.rows.append(bytes(rgb))

    def region(self, box):
        """The RGB bytes of `box` (x, y, width, height), row after row."""
        x, y, width, height = box
        return b"".join(row[3 * x:3 * (x + width)] for row in self.rows[y:y + height])

    def crop(self, box):
        """The part `box` (x, y, width, height) of the picture, as a Picture."""
        x, y, width, height = box
        x, y = max(0, x), max(0, y)
        width, height = min(width, self.width - x), min(height, self.height - y)
        part = Picture.__new__(Picture)
        part.width, part.height = width, height
        part.rows = [row[3 * x:3 * (x + width)] for row in self.rows[y:y + height]]
        return part

    def png(self):
        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        rows = b"".join(b"\0" + row for row in self.rows)
        return (b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))

    def save(self, path):
        with open(path, "wb") as f:
            f.write(self.png())


def dump(display, window="root"):
    """What the X server shows of `window` (an id, or the whole screen) as a Picture."""
    target = ["-root"] if window == "root" else ["-id", window]
    return Picture(subprocess.run(["xwd", "-display", display, *target, "-silent"],
                                  capture_output=True, check=True, timeout=30).stdout)


def window_geometry(display, window):
    """Where the X window `window` is on the screen: (x, y, width, height)."""
    info = subprocess.run(["xwininfo", "-display", display, "-id", window],
                          capture_output=True, text=True, check=True, timeout=30).stdout
    names = ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")
    return tuple(int(re.search(rf"{name}:\s+(-?\d+)", info).group(1)) for name in names)


class WebDriver:
    def __init__(self, port, display):
        self.base = f"http://127.0.0.1:{port}"
        self.display = display
        self.session = None

    def request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=timeout) as response:
            return json.loads(response.read() or b"null")["value"]

    def start_session(self):
        value = self.request("POST", "/session", {"capabilities": {}})
        self.session = value["sessionId"]

    def execute(self, script, *args):
        return self.request("POST", f"/session/{self.session}/execute/sync",
                            {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30):
        return self.request("POST", f"/session/{self.session}/execute/async",
                            {"script": script, "args": list(args)}, timeout=timeout)

    def invoke(self, cmd, args=None, timeout=30):
        """Calls the native bridge from the page: {"ok": value} or {"error": text}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.quelvarin.postMessage({cmd: arguments[0], args: arguments[1]})"
            ".then(v => done({ok: v}), e => done({error: String(e && e.message !== undefined ? e.message : e)}));",
            cmd, args if args is not None else {}, timeout=timeout)

    def text_drawing(self, selector, text):
        """Draws `text`, and as many private-use characters (which no font has), on canvases in
        the font of the element at `selector`: {"font", "ink", "differ"}, the pixels the text
        inked and the pixels where the two drawings differ. A text whose glyphs no installed
        font has comes out as the same missing-glyph boxes as the private-use characters."""
        return self.execute(
            "const element = document.querySelector(arguments[0]);"
            "if (!element) return null;"
            "const style = getComputedStyle(element);"
            "const font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;"
            "const draw = (text) => {"
            "  const canvas = document.createElement('canvas');"
            "  canvas.width = 600; canvas.height = 80;"
            "  const context = canvas.getContext('2d');"
            "  context.font = font; context.fillStyle = '#000'; context.textBaseline = 'top';"
            "  context.fillText(text, 4, 4);"
            "  return context.getImageData(0, 0, canvas.width, canvas.height).data;"
            "};"
            "const text = arguments[1];"
            "const drawn = draw(text);"
            "const unknown = draw(Array.from(text, (c, i) => c === ' ' ? c : String.fromCodePoint(0xE000 + i)).join(''));"
            "let ink = 0, differ = 0;"
            "for (let i = 3; i < drawn.length; i += 4) {"
            "  if (drawn[i] > 0) ink++;"
            "  if (drawn[i] !== unknown[i]) differ++;"
            "}"
            "return {font, ink, differ};", selector, text)

    def claim_core_running(self):
        """Makes the page believe the core runs, where no service is installed: its bridge
        handler answers the status command itself and hands every other call to the shell's
        real handler. Lasts until the page reloads."""
        replaced = self.execute(
            "const shell = window.webkit.messageHandlers.quelvarin;"
            "const real = shell.postMessage.bind(shell);"
            "shell.postMessage = (m) => m.cmd === 'service_status' ? Promise.resolve({state: 'running', pid: 1}) : real(m);"
            # The engine drops a wrapper nobody holds, and its replaced method with it.
            "window.__statusClaimingHandler = shell;"
            "return window.webkit.messageHandlers.quelvarin.postMessage === shell.postMessage;")
        if not replaced:
            raise AssertionError("the page's bridge handler was not replaced")

    def seed_settings(self, settings):
        """Stores `settings` as the page's own record (as the settings page saves it) and reloads,
        so the page starts with them."""
        self.execute("localStorage.setItem('quelvarin-config', arguments[0]);", json.dumps(settings))
        self.refresh()

    def refresh(self):
        """Reloads the page and returns once the new document has loaded: the driver's own
        command may answer while the old document is still the one scripts run in."""
        self.execute("window.__quelvarinBeforeReload = true;")
        self.request("POST", f"/session/{self.session}/refresh", {})

        def reloaded():
            try:
                return self.execute("return !window.__quelvarinBeforeReload && document.readyState === 'complete';")
            except OSError:
                return False  # no document to run in, halfway through the navigation
        wait_for(reloaded, what="the reloaded page")

    def settle(self):
        """Returns once the page's transitions have ended and two frames are drawn after them:
        the page as a screenshot should show it."""
        self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const moving = typeof CSSTransition === 'undefined' ? [] :"
            "  document.getAnimations().filter((a) => a instanceof CSSTransition);"
            "Promise.all(moving.map((a) => a.finished.catch(() => null)))"
            "  .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(null))));")

    def screenshot(self, path):
        """The window as the X server shows it. (WebKitWebDriver's own screenshot needs the
        engine's GL compositing, which the app turns off.)"""
        window = main_window_id(self.display)
        if window is None:
            raise RuntimeError("no main window to take a screenshot of")
        dump(self.display, window).save(path)


def contrast(pixels):
    """How many pixels of an RGB region stand out from its most common colour (its background):
    text in any colour, grey included."""
    counts = collections.Counter(pixels[i:i + 3] for i in range(0, len(pixels), 3))
    if not counts:
        return 0
    background = counts.most_common(1)[0][0]
    return sum(n for c, n in counts.items() if sum(abs(a - b) for a, b in zip(c, background)) > 90)


def ink(pixels):
    """How many pixels of an RGB region are dark enough to be text (not a placeholder's grey,
    not a field's white)."""
    return sum(1 for i in range(0, len(pixels), 3) if max(pixels[i:i + 3]) < 110)


def share_changed(before, after):
    """The share of the pixels that differ between two regions of the same size."""
    changed = sum(1 for i in range(0, len(before), 3) if before[i:i + 3] != after[i:i + 3])
    return changed / max(1, len(before) // 3)


class Person:
    """What a person does at the window and sees of it: clicks and keys through the X server
    (XTEST, by xdotool) and pictures of the X screen. WebDriver (`driver`) only finds where an
    element is before a step and reads the page's state after it: it never clicks, types, draws
    or takes the pictures (its screenshot forces a frame, and can show a window that a person
    sees frozen)."""

    def __init__(self, display, driver, failed_picture=None):
        self.display = display
        self.driver = driver
        self.failed_picture = failed_picture

    def xdotool(self, *args):
        # (xdotool reads the text it types in the locale's encoding.)
        subprocess.run(["xdotool", *args], env={"DISPLAY": self.display, "LANG": "C.UTF-8"},
                       check=True, timeout=60)

    def screen(self):
        return dump(self.display)

    def box(self, selector):
        """Where the element at `selector` is on the X screen: (x, y, width, height); the page
        fills the window."""
        window = wait_for(lambda: main_window_id(self.display), what="the main window")
        left, top, _, _ = window_geometry(self.display, window)
        found = wait_for(lambda: self.driver.execute(
            "const e = document.querySelector(arguments[0]);"
            "if (!e) return null;"
            "const r = e.getBoundingClientRect();"
            "return [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)];",
            selector), what=f"{selector} on the page")
        x, y, width, height = found
        return left + x, top + y, width, height

    def click(self, selector):
        """A click in the middle of the element at `selector`, once it is enabled, in view and
        uncovered (a notification or a closing dialog over it gone), and no list or menu the
        window opened is on the screen (one would take the click to close itself)."""
        wait_for(lambda: self.driver.execute(
            "const e = document.querySelector(arguments[0]); return !!e && !e.disabled;", selector),
            what=f"{selector} enabled")
        box = self.in_view(selector)
        covering = lambda: self.driver.execute(  # noqa: E731
            "const e = document.querySelector(arguments[0]), r = e.getBoundingClientRect();"
            "const hit = document.elementFromPoint(r.x + Math.floor(r.width / 2), r.y + Math.floor(r.height / 2));"
            "return !hit || e.contains(hit) ? null : hit.outerHTML.slice(0, 200);", selector)
        if not wait_until(lambda: covering() is None):
            raise AssertionError(f"{selector} is covered by {covering()}")
        self.wait_for_no_popup(f"before a click on {selector}")
        self.click_at(box)

    def click_to_show(self, selector, shown, what):
        """Clicks the element at `selector` (as `click` does) and returns the X screen once the
        element at `shown` is there and its region differs from what the screen showed before
        the click: the click took effect where a person sees it."""
        before = self.screen()
        self.click(selector)
        box = self.box(shown)
        return self.wait_for_screen(box, lambda pixels: share_changed(before.region(box), pixels) > 0.01,
                                    what)

    def choose(self, selector, index):
        """Chooses the option `index` of the select at `selector` as a person does: a click opens
        its list on the screen, the arrow keys move to the option and Return takes it; returns
        once the page holds the choice and the list has left the screen. (Keys sent before a
        busy window shows the list are lost to it, and a list still open takes the next click to
        close itself.)"""
        current = self.driver.execute("return document.querySelector(arguments[0]).selectedIndex;", selector)
        if index == current:
            return
        before = self.popups()
        self.click(selector)
        wait_for(lambda: self.popups() - before, what=f"the list of {selector} on the screen")
        steps = index - current
        self.key(*(["Down"] * steps if steps > 0 else ["Up"] * -steps), "Return")
        wait_for(lambda: self.driver.execute("return document.querySelector(arguments[0]).selectedIndex;",
                                             selector) == index, what=f"option {index} of {selector} chosen")
        self.wait_for_no_popup(f"the list of {selector} closed")

    def popups(self):
        """The lists and menus the window shows over the screen (a select's list, a context
        menu; not a tooltip): their X window ids. (Without a window manager every toplevel is a
        child of the root.)"""
        shown = subprocess.run(["xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--name", ""],
                               env={"DISPLAY": self.display}, capture_output=True, text=True, timeout=60)
        found = set()
        for window in shown.stdout.split():
            kind = subprocess.run(["xprop", "-display", self.display, "-id", window, "_NET_WM_WINDOW_TYPE"],
                                  capture_output=True, text=True, timeout=60).stdout
            if re.search(r"_NET_WM_WINDOW_TYPE_(COMBO|DROPDOWN_MENU|POPUP_MENU|MENU)\b", kind):
                found.add(int(window))
        return found

    def wait_for_no_popup(self, what):
        wait_for(lambda: not self.popups(), what=f"no list or menu on the screen ({what})")

    def in_view(self, selector):
        """Turns the mouse wheel over the page until the element at `selector` is wholly in the
        window; where it is then on the screen."""
        def place():
            return self.driver.execute(
                "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                "return r.top < 0 ? -1 : r.bottom > innerHeight ? 1 : 0;", selector)
        while (direction := place()) != 0:
            x, y, width, height = self.box(selector)
            window = window_geometry(self.display, main_window_id(self.display))
            middle_y = min(max(y + height // 2, window[1] + 60), window[1] + window[3] - 60)
            top = self.box(selector)[1]
            self.xdotool("mousemove", "--sync", str(x + width // 2), str(middle_y),
                         "click", "5" if direction > 0 else "4")
            wait_for(lambda: self.box(selector)[1] != top, what=f"{selector} scrolled")
        return self.box(selector)

    def click_at(self, box):
        x, y, width, height = box
        self.xdotool("mousemove", "--sync", str(x + width // 2), str(y + height // 2), "click", "1")

    def type(self, text):
        self.xdotool("type", "--delay", "30", text)

    def replace_text(self, selector, text, tries=3):
        """Clicks the field at `selector`, selects what it holds and types `text` over it. A
        character no key of the keyboard has is typed on a spare key that xdotool maps for it
        and maps back right after: where the window reads the keyboard's map late (a busy
        machine), that key types nothing, so the text is typed again (as a person would) until
        the field holds it. Once the field ends with the text's last character, a plain one,
        every key before it has reached the page."""
        value = "return document.querySelector(arguments[0]).value;"
        for _ in range(tries):
            self.click(selector)
            self.key("ctrl+a")
            self.type(text)
            if text.isascii():
                wait_for(lambda: self.driver.execute(value, selector) == text, what=f"{text!r} typed into {selector}")
                return
            if text[-1].isascii():
                wait_for(lambda: self.driver.execute(value, selector).endswith(text[-1]),
                         what=f"the last key of {text!r} in {selector}")
            if wait_until(lambda: self.driver.execute(value, selector) == text, timeout=5):
                return
        raise AssertionError(f"{text!r} not typed into {selector}: it holds {self.driver.execute(value, selector)!r}")

    def key(self, *keys):
        self.xdotool("key", *keys)

    def wait_for_screen(self, box, shows, what, failed_picture=None):
        """Takes pictures of the screen until the region `box` `shows` (a test on its RGB bytes)
        what is wanted; returns that picture. The time limit is a safety net only; at it the
        screen is saved as `failed_picture` (else the person's own), when given."""
        failed_picture = failed_picture or self.failed_picture
        def seen():
            picture = self.screen()
            return picture if shows(picture.region(box)) else None
        try:
            return wait_for(seen, what=f"{what} (region {box})")
        except AssertionError:
            if failed_picture:
                self.screen().save(failed_picture)
            raise


def port_open(port):
    with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), 0.2):
        return True
    return False


def start_webdriver(inspector, display, env=None):
    """WebKitWebDriver on a free port, connected to the window whose inspector server listens on
    `inspector`, and a session on its page: (the driver's process, WebDriver)."""
    driver_port = free_port()
    wait_for(lambda: port_open(inspector), what="the window's inspector server")
    process = subprocess.Popen(
        ["WebKitWebDriver", f"--port={driver_port}", f"--target=127.0.0.1:{inspector}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        wait_for(lambda: port_open(driver_port), what="WebKitWebDriver")
        driver = WebDriver(driver_port, display)
        driver.start_session()
    except BaseException:
        stop_process(process, timeout=10)
        raise
    return process, driver


def web_process(app_pid):
    """The page's web process (WebKitWebProcess, a child of the app), or None."""
    children = f"/proc/{app_pid}/task/{app_pid}/children"
    with contextlib.suppress(OSError):
        for pid in open(children).read().split():
            with contextlib.suppress(OSError):
                if open(f"/proc/{pid}/comm").read().strip().startswith("WebKitWebProces"):
                    return int(pid)
    return None


class QuelvarinApp:
    """The real app in a private HOME under its own Xvfb, with a WebDriver session on its page."""

    def __init__(self, binary, extra_env=None):
        self.binary = binary
        self.home = tempfile.mkdtemp(prefix="quelvarin-home-")
        self.xvfb = Xvfb()
        self.env = {
            "HOME": self.home,
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": self.xvfb.display,
            "QUELVARIN_TEST_WEBDRIVER": "1",
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
        }
        self.env.update(extra_env or {})
        self.process = None
        self.driver_process = None
        self.driver = None
        self.log_path = os.path.join(self.home, "app.log")

    def launch(self, args=()):
        """Starts one more process of the app (the first one, or a second launch)."""
        with open(self.log_path, "ab") as log:
            return subprocess.Popen([self.binary, *args], env=self.env, stdout=log, stderr=log,
                                    cwd=self.home)

    def start(self, while_page_frozen=None):
        """Starts the app. `while_page_frozen` runs with the page's web process stopped as soon as
        it exists, before the page can have run any script."""
        inspector = free_port()
        self.env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{inspector}"
        self.process = self.launch()
        if while_page_frozen:
            web = wait_for(self.web_process, interval=0.005, what="the web process")
            os.kill(web, signal.SIGSTOP)
            try:
                while_page_frozen(self)
            finally:
                os.kill(web, signal.SIGCONT)
        self.driver_process, self.driver = start_webdriver(inspector, self.xvfb.display, self.env)
        return self

    def web_process(self):
        return web_process(self.process.pid)

    def main_window_id(self):
        return main_window_id(self.xvfb.display)

    def map_state(self):
        """"IsViewable", "IsUnMapped", or None while no X window of the app exists."""
        window = self.main_window_id()
        if window is None:
            return None
        result = subprocess.run(["xwininfo", "-display", self.xvfb.display, "-id", window],
                                capture_output=True, text=True)
        for line in result.stdout.splitlines():
            if "Map State:" in line:
                return line.split(":", 1)[1].strip()
        return None

    def stop(self):
        for proc in (self.driver_process, self.process):
            if proc:
                stop_process(proc, timeout=10)
        self.xvfb.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def open_on_core(test, binary, core):
    """The real window of `binary` for `test` (stopped with it), shown, with the page's own
    settings record (as the settings page saves it) pointing its one backend at the stand-in
    `core` and its core path at the stand-in core, so the set-up wizard stays closed."""
    return open_on_backends(test, binary, [("stand-in", core.url, core.secret)])


def open_on_backends(test, binary, backends, extra_env=None):
    """The same with several backends, (name, url, secret) each, the first one in use; the app
    started with `extra_env` over its environment."""
    app = QuelvarinApp(binary, extra_env)
    test.addCleanup(app.stop)
    app.start()
    wait_for(lambda: app.map_state() == "IsViewable", what="window shown")
    app.driver.seed_settings({
        "clashApis": [{"id": f"api_{i + 1}", "name": name, "url": url, "secret": secret}
                      for i, (name, url, secret) in enumerate(backends)],
        "activeClashApiId": "api_1",
        "singboxPath": CORE_BINARY,
        "workingDir": app.home,
        "serviceName": f"quelvarin-window-{os.getpid()}",
        "theme": "light",
    })
    return app
