// The proxies and rules pages at scale in Chromium (a second opinion; the product's engine is
// measured by webkitgtk_bench.py): a plain page switch, a 70,000-rule list, a 2,000-member group
// and its test.
//   node bench/proxies_rules_pages/chromium_bench.mjs        (needs web/dist built)
// Figures: elapsed ms of each step and the longest gap between animation frames during it.
import { spawn } from 'node:child_process'
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { installBridge, launchChromium, ScriptedNative, serveDist } from '../../tests/web/harness.mjs'

const SECRET = 'bench'
const MEMBERS = 2000
const RULES = 70000
const here = import.meta.dirname

// The stand-in core at scale, answering as the real core does; every member of the big group
// answers its delay test after 20 ms.
const core = spawn(
  'python3',
  [path.join(here, '../../tools/standins/core_api.py'), '--listen', '127.0.0.1:0', '--secret', SECRET, '--group-members', MEMBERS, '--rules', RULES],
  { stdio: ['ignore', 'pipe', 'inherit'] },
)
const coreUrl = await new Promise((resolve) =>
  core.stdout.on('data', (c) => {
    const m = /listening on ([\d.]+):(\d+)/.exec(String(c))
    if (m) resolve(`http://${m[1]}:${m[2]}`)
  }),
)
const state = await fetch(`${coreUrl}/proxies/big`, { headers: { Authorization: `Bearer ${SECRET}` } }).then((r) => r.json())
await fetch(`${coreUrl}/_standin/control`, {
  method: 'POST',
  headers: { Authorization: `Bearer ${SECRET}` },
  body: JSON.stringify({ delays: Object.fromEntries(state.all.map((n) => [n, 20])) }),
})
const site = await serveDist()
const browser = await launchChromium()
try {
  const native = new ScriptedNative()
  native.state = 'running'
  await installBridge(browser.context, native)
  await browser.context.addInitScript((s) => localStorage.setItem('quelvarin-config', s), JSON.stringify({
    clashApis: [{ id: 'api_1', name: 'bench', url: coreUrl, secret: SECRET }],
    activeClashApiId: 'api_1',
    // Set up (a core path and a working folder), or the set-up wizard covers every page.
    singboxPath: '/opt/sing-box/sing-box',
    workingDir: '/opt/sing-box',
  }))
  await browser.context.addInitScript(readFileSync(path.join(here, 'probe.js'), 'utf8'))
  const page = browser.context.pages()[0] ?? (await browser.context.newPage())
  await page.goto(`http://127.0.0.1:${site.address().port}/overview`)
  await page.waitForSelector('[data-testid=service-status][data-state=running]', { timeout: 10000 }).catch(() => {})
  const figures = await page.evaluate((o) => window.__benchPages(o), { members: MEMBERS, rules: RULES })
  console.log(JSON.stringify({ engine: 'chromium', ...figures }, null, 2))
} finally {
  await browser.close()
  site.closeAllConnections()
  site.close()
  core.kill()
}
