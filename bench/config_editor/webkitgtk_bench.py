"""The configuration editor with a 5 MB configuration in the real window (run by hand):
  python3 bench/config_editor/webkitgtk_bench.py build/Quelvarin.app/Contents/MacOS/quelvarin

Prints the time from "编辑配置" to the text shown (the first open includes loading the editor's
script, the second does not), the time from one typed character to the next animation frame over
a run of keystrokes, the longest gap between animation frames while typing, and how long the
unsaved flag takes to appear and to clear again."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tests", "support"))
from window_driver import QuelvarinApp, wait_for  # noqa: E402

TARGET_BYTES = int(os.environ.get("QUELVARIN_BENCH_BYTES", 5 * 1024 * 1024))
KEYSTROKES = 60


def make_config(path):
    """A configuration of about 5 MB in the core's shape, with comments, as a big subscription."""
    parts = ['{\n  // 大型订阅\n  "log": { "level": "info" },\n  "outbounds": [\n']
    size = sum(len(p.encode()) for p in parts)
    i = 0
    while size < TARGET_BYTES:
        entry = (f'    // 节点 {i}\n    {{ "type": "shadowsocks", "tag": "香港 {i:05d}", '
                 f'"server": "node{i}.example.com", "server_port": {10000 + i % 50000}, '
                 f'"method": "2022-blake3-aes-128-gcm", "password": "{"k" * 24}{i:08d}" }},\n')
        parts.append(entry)
        size += len(entry.encode())
        i += 1
    parts.append('    { "type": "direct", "tag": "direct" }\n  ],\n  /* 路由 */\n'
                 '  "route": { "final": "direct" }\n}\n')
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(parts))
    return os.path.getsize(path), i


OPEN = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
document.querySelector('[data-testid=profile-edit]').click();
const poll = () => {
  const lines = document.querySelectorAll('.cm-line');
  if (!document.querySelector('[data-testid=editor-loading]') && lines.length > 10) {
    requestAnimationFrame(() => done(performance.now() - t0));
  } else requestAnimationFrame(poll);
};
requestAnimationFrame(poll);
"""

TYPE = """
const done = arguments[arguments.length - 1];
const count = arguments[0];
const content = document.querySelector('.cm-content');
content.focus();
const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
(async () => {
  let last = await frame();
  let maxGap = 0;
  let stop = false;
  const watch = async () => { while (!stop) { const t = await frame(); maxGap = Math.max(maxGap, t - last); last = t; } };
  const watching = watch();
  const latencies = [];
  const work = [];
  let dirtyAt = -1;
  for (let i = 0; i < count; i++) {
    const t = performance.now();
    document.execCommand('insertText', false, i % 10 === 9 ? ' ' : 'x');
    // The editor's own work for the key: its update and the layout it causes.
    document.body.getBoundingClientRect();
    work.push(performance.now() - t);
    await frame();
    latencies.push(performance.now() - t);
    if (dirtyAt < 0 && document.querySelector('[data-testid=editor-dirty]')) dirtyAt = latencies[i];
  }
  stop = true;
  await watching;
  latencies.sort((a, b) => a - b);
  work.sort((a, b) => a - b);
  done({ latencies, work, maxGap, dirtyAt });
})();
"""

UNDO_CLEAN = """
const done = arguments[arguments.length - 1];
const undo = document.querySelector('[data-testid=editor-undo]');
const text = () => [...document.querySelectorAll('.cm-line')].slice(0, 3).map((l) => l.textContent).join('|');
(async () => {
  for (let i = 0; i < 200 && text().includes('x'); i++) undo.click();
  const t0 = performance.now();
  while (document.querySelector('[data-testid=editor-dirty]')) await new Promise((r) => setTimeout(r, 5));
  done(performance.now() - t0);
})();
"""


IDLE_FRAMES = """
const done = arguments[arguments.length - 1];
const gaps = [];
let last = performance.now();
const step = (t) => { gaps.push(t - last); last = t; if (gaps.length < 30) requestAnimationFrame(step); else done(gaps.sort((a, b) => a - b)); };
requestAnimationFrame(step);
"""


def pct(values, p):
    return values[min(len(values) - 1, int(len(values) * p))]


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/Quelvarin.app/Contents/MacOS/quelvarin"
    app = QuelvarinApp(os.path.abspath(binary))
    try:
        app.start()
        driver = app.driver
        wait_for(lambda: app.map_state() == "IsViewable", what="window shown")
        driver.request("POST", f"/session/{driver.session}/timeouts", {"script": 300000})
        path = os.path.join(app.home, "big.json")
        size, nodes = make_config(path)
        settings = {"serviceName": "bench", "theme": "light", "configProfiles": [
            {"id": "cfg_1_big", "name": "大配置", "type": "local", "source": path, "autoUpdateInterval": 0}]}
        driver.execute("localStorage.setItem('quelvarin-config', arguments[0]);", json.dumps(settings))
        driver.execute("location.href = '/config';")
        wait_for(lambda: driver.execute("return !!document.querySelector('[data-testid=profile-edit]');"),
                 what="the profile card")
        print(f"configuration: {size / 1048576:.2f} MiB, {nodes} outbounds")
        idle = driver.execute_async(IDLE_FRAMES, timeout=120)
        print(f"frame interval of the idle window, for scale (ms): median {pct(idle, 0.5):.1f}, max {idle[-1]:.1f}")
        opens = []
        for _ in range(3):
            opens.append(driver.execute_async(OPEN, timeout=120))
            driver.execute("document.querySelector('[data-testid=editor-back]').click();")
            wait_for(lambda: driver.execute(
                "return !!document.querySelector('[data-testid=profile-edit]');"), what="the list")
        print("open to text shown (ms): first " + f"{opens[0]:.0f}, then " +
              ", ".join(f"{t:.0f}" for t in opens[1:]))
        driver.execute_async(OPEN, timeout=120)
        result = driver.execute_async(TYPE, KEYSTROKES, timeout=120)
        lat = result["latencies"]
        work = result["work"]
        print(f"editor work per key, update and layout (ms): median {pct(work, 0.5):.1f}, "
              f"p95 {pct(work, 0.95):.1f}, max {work[-1]:.1f}")
        print(f"keystroke to next frame over {KEYSTROKES} keys (ms): median {pct(lat, 0.5):.1f}, "
              f"p95 {pct(lat, 0.95):.1f}, max {lat[-1]:.1f}; longest frame gap {result['maxGap']:.1f}; "
              f"unsaved flag shown in the frame after the first key: {result['dirtyAt'] >= 0}")
        clean = driver.execute_async(UNDO_CLEAN, timeout=120)
        print(f"text back to the file's, to the unsaved flag cleared (ms): {clean:.0f}")
    finally:
        app.stop()


if __name__ == "__main__":
    main()
