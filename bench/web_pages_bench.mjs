// Smoothness of the live pages in Chromium under load (a second opinion; the product's figures
// come from the real window, bench/window_pages_bench.py). Run by hand after a web build:
//   node bench/web_pages_bench.mjs [seconds]
// The stand-in core streams 10,000 connections every second and 1,000 log lines a second; for
// each page the script reports the longest gap between animation frames, the frames over 50 ms,
// the long tasks Chromium saw, and the main thread's busy share (CDP task duration).
import { installBridge, launchChromium, ScriptedNative, serveDist, sleep, startCoreApi, until } from '../tests/web/harness.mjs'

const seconds = Number(process.argv[2] ?? 10)
const SECRET = 'bench'

const MEASURE = (ms) =>
  new Promise((resolve) => {
    const longTasks = []
    const observer = new PerformanceObserver((list) => longTasks.push(...list.getEntries().map((e) => e.duration)))
    observer.observe({ type: 'longtask', buffered: false })
    let last = performance.now()
    let maxGap = 0
    let over50 = 0
    let frames = 0
    const end = last + ms
    const step = (t) => {
      const gap = t - last
      last = t
      frames++
      if (gap > maxGap) maxGap = gap
      if (gap > 50) over50++
      if (t < end) requestAnimationFrame(step)
      else {
        observer.disconnect()
        resolve({ frames, maxGap: Math.round(maxGap), over50, longTasks: longTasks.length, longestTask: Math.round(Math.max(0, ...longTasks)) })
      }
    }
    requestAnimationFrame(step)
  })

async function busyShare(cdp, run) {
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]))
  const a = await metric()
  const result = await run()
  const b = await metric()
  return { ...result, mainThreadBusy: `${Math.round(((b.TaskDuration - a.TaskDuration) / (b.Timestamp - a.Timestamp)) * 100)} %` }
}

const site = await serveDist()
const siteUrl = `http://127.0.0.1:${site.address().port}`
const core = await startCoreApi(SECRET, ['--rich', '--connections', '10000', '--log-rate', '1000', '--interval-ms', '1000'])
const browser = await launchChromium()
try {
  const native = new ScriptedNative()
  await installBridge(browser.context, native)
  await browser.context.addInitScript((seed) => localStorage.setItem('quelvarin-config', seed), JSON.stringify({
    clashApis: [{ id: 'api_1', name: 'stand-in', url: core.url, secret: SECRET }],
    activeClashApiId: 'api_1',
    // A core path and a working folder: the set-up wizard stays closed over the pages.
    singboxPath: '/opt/sing-box/sing-box',
    workingDir: '/opt/sing-box',
  }))
  const page = browser.context.pages()[0] ?? (await browser.context.newPage())
  await page.setViewportSize({ width: 1280, height: 860 })
  const cdp = await browser.context.newCDPSession(page)
  await cdp.send('Performance.enable')
  const results = {}
  for (const [name, ready] of [
    ['connections', '[data-testid=connection-row]'],
    ['connections sorted by host', '[data-testid=connection-row]'],
    ['logs', '[data-testid=log-line]'],
    ['overview', '[data-testid=topology-chart] canvas'],
  ]) {
    const route = name.split(' ')[0]
    if (page.url() !== `${siteUrl}/${route}`) await page.goto(`${siteUrl}/${route}`)
    await until(() => page.locator(ready).count(), `${name} content`, 60000)
    if (name.includes('sorted')) await page.click('[data-testid=head-host]')
    await sleep(3000)
    results[name] = await busyShare(cdp, () => page.evaluate(MEASURE, seconds * 1000))
  }
  console.log(JSON.stringify({ chromium: results, seconds }, null, 2))
} finally {
  await browser.close()
  core.child.kill()
  site.close()
}
