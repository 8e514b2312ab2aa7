// The Chromium half of bench/live_pages/webkitgtk_chromium_bench.py: opens the built site against the stand-in core the
// caller started, visits the pages in rounds (each round begins with the baseline page) through
// the side column, as a user does, and prints one JSON line per measured page.
//   node bench/live_pages/chromium_half.mjs <core url> <secret> <seconds> <rounds> <page,page,...>
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { installBridge, launchChromium, ScriptedNative, serveDist, sleep, until } from '../../tests/web/harness.mjs'
import { PAGES } from './pages.mjs'

const [coreUrl, secret, seconds, rounds, names] = process.argv.slice(2)
const measure = readFileSync(path.join(import.meta.dirname, 'frame_gaps.js'), 'utf8')
  .split('\n')
  .filter((line) => !line.startsWith('//'))
  .join('\n')
  .trim()
const pages = names.split(',').map((n) => PAGES.find((p) => p.name === n))

const site = await serveDist()
const browser = await launchChromium()
try {
  const native = new ScriptedNative()
  await installBridge(browser.context, native)
  await browser.context.addInitScript((seed) => localStorage.setItem('quelvarin-config', seed), JSON.stringify({
    clashApis: [{ id: 'api_1', name: 'stand-in', url: coreUrl, secret }],
    activeClashApiId: 'api_1',
    // A core path and a working folder: the set-up wizard stays closed over the pages.
    singboxPath: '/opt/sing-box/sing-box',
    workingDir: '/opt/sing-box',
  }))
  const page = browser.context.pages()[0] ?? (await browser.context.newPage())
  await page.setViewportSize({ width: 1280, height: 860 })
  const cdp = await browser.context.newCDPSession(page)
  await cdp.send('Performance.enable')
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]))
  // The connections page once first: its stream then stays open for the whole run, on every
  // page, the baseline's among them (a fixed condition, whatever page the app starts on).
  await page.goto(`http://127.0.0.1:${site.address().port}/connections`)
  await until(() => page.locator('[data-testid=connection-row]').count(), 'connection rows', 60000)
  for (let round = 1; round <= Number(rounds); round++) {
    for (const p of pages) {
      await page.click(`[data-path="${p.path}"]`)
      await until(() => page.locator(p.ready).count(), `${p.name} content`, 60000)
      if (p.sortByHost) await page.click('[data-testid=head-host]')
      await sleep(3000)
      const a = await metric()
      const frames = await page.evaluate(`new Promise((done) => (${measure})(${Number(seconds) * 1000}, done))`)
      const b = await metric()
      const busy = Math.round(((b.TaskDuration - a.TaskDuration) / (b.Timestamp - a.Timestamp)) * 100)
      console.log(JSON.stringify({ engine: 'chromium', round, page: p.name, ...frames, mainThreadBusy: busy }))
    }
  }
} finally {
  await browser.close()
  site.closeAllConnections?.()
  site.close()
}
