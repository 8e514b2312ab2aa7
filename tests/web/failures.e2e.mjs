// What each page says when a request to the core fails, hangs or is refused, and how it comes
// back: a table of endpoints and faults against the stand-in core, with a screenshot of the
// failure and of the recovery each; a core whose API opens only seconds after "running"; and the
// busy states of actions that wait on the native side.
import assert from 'node:assert/strict'
import path from 'node:path'
import { describe, it } from 'node:test'
import { root, ScriptedNative, settingsFor, siteScene, skipUnlessReady, sleep, until } from './harness.mjs'

skipUnlessReady()

const SECRET = 'failure-secret'
const artefacts = path.join(process.env.QUELVARIN_ARTEFACTS ?? path.join(root, 'build/tests/web/artefacts'), 'failures')
const scene = siteScene({ coreSecret: SECRET, artefacts })
const VIEWPORT = { width: 1100, height: 700 }

// The native side with commands that wait until the test lets them answer.
class HeldNative extends ScriptedNative {
  constructor(state = 'running') {
    super()
    this.state = state
    this.held = {}
  }

  hold(cmd) {
    let release
    this.held[cmd] = new Promise((resolve) => (release = resolve))
    return () => {
      delete this.held[cmd]
      release()
    }
  }

  async handle(message) {
    const waiting = this.held[message.cmd]
    if (waiting) {
      this.log.push({ cmd: message.cmd, args: message.args, at: Date.now() })
      await waiting
      return message.cmd === 'fetch_url' ? '{"outbounds":[]}' : null
    }
    return super.handle(message)
  }
}

// Faults on the core's HTTP endpoints, by path: "refused" (the connection is refused), a status
// with the core's error body, an object (the core's answer in its place), or "hang" (no answer
// until the fault is lifted). Lifting a fault, or setting another in its place, lets held
// requests through to what is set then. Installed into a browser context before the page loads.
class CoreFaults {
  constructor(coreUrl) {
    this.coreUrl = coreUrl
    this.faults = new Map()
    this.releases = []
    this.seen = []
  }

  set(pathname, fault) {
    this.faults.set(pathname, fault)
    if (fault !== 'hang') this.release()
  }

  lift(pathname) {
    this.faults.delete(pathname)
    this.release()
  }

  release() {
    for (const release of this.releases.splice(0)) release()
  }

  async install(context) {
    const origin = new URL(this.coreUrl).origin
    await context.route(
      (url) => url.origin === origin,
      async (route) => {
        const { pathname } = new URL(route.request().url())
        this.seen.push({ pathname, at: Date.now() })
        try {
          while (this.faults.get(pathname) === 'hang') await new Promise((resolve) => this.releases.push(resolve))
          const fault = this.faults.get(pathname)
          if (fault === 'refused') return await route.abort('connectionrefused')
          if (typeof fault === 'number') {
            return await route.fulfill({ status: fault, contentType: 'application/json', body: JSON.stringify({ message: `stand-in fault ${fault}` }) })
          }
          if (typeof fault === 'object') return await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(fault) })
          await route.continue()
        } catch {
          // The page went away while the request was held.
        }
      },
    )
  }

  count(pathname) {
    return this.seen.filter((s) => s.pathname === pathname).length
  }
}

const shot = (page, name) => page.screenshot({ path: path.join(artefacts, `${name}.png`) })
const visibleText = (page, selector) => page.locator(selector).first().innerText()
const notice = (page) => page.locator('[data-testid=load-notice]').first()

// Reads the notice's phase and words at one instant: a waiting notice turns back into a loading
// one at the next try, which may come before a second read.
async function noticeSays(page, phase, pattern) {
  let shown = null
  await until(async () => {
    shown = await page.evaluate(() => {
      const el = document.querySelector('[data-testid=load-notice]')
      return el && { phase: el.dataset.phase, words: el.innerText }
    })
    return shown?.phase === phase
  }, `the ${phase} notice`)
  assert.match(shown.words, pattern)
  return shown.words
}

// Each row: the page, the endpoint, the fault, what the page says meanwhile, how it comes back
// ("by itself" once the fault is lifted, or through "重试"), and what shows then.
const PAGES = {
  proxies: { at: '/proxies', ready: '[data-testid=group-card]', what: '代理' },
  rules: { at: '/rules', ready: '[data-testid=rule-row]', what: '规则' },
}

const TABLE = [
  { page: 'proxies', endpoint: '/proxies', fault: 'refused', phase: 'waiting', says: /核心 API 暂未响应，正在重试加载代理（已尝试 \d+ 次）[\s\S]*原因: Network Error/, back: 'by itself' },
  { page: 'proxies', endpoint: '/proxies', fault: 500, phase: 'waiting', says: /正在重试加载代理[\s\S]*原因: stand-in fault 500/, back: 'by itself' },
  { page: 'proxies', endpoint: '/proxies', fault: 401, phase: 'failed', says: /加载代理失败[\s\S]*原因: stand-in fault 401[\s\S]*重试/, back: '重试' },
  { page: 'proxies', endpoint: '/proxies', fault: 'hang', phase: 'loading', says: /正在加载代理\.\.\./, back: 'by itself' },
  { page: 'rules', endpoint: '/rules', fault: 'refused', phase: 'waiting', says: /正在重试加载规则[\s\S]*原因: Network Error/, back: 'by itself' },
  { page: 'rules', endpoint: '/rules', fault: 503, phase: 'waiting', says: /正在重试加载规则[\s\S]*原因: stand-in fault 503/, back: 'by itself' },
  { page: 'rules', endpoint: '/rules', fault: 403, phase: 'failed', says: /加载规则失败[\s\S]*原因: stand-in fault 403/, back: '重试' },
  { page: 'rules', endpoint: '/rules', fault: 'hang', phase: 'loading', says: /正在加载规则\.\.\./, back: 'by itself' },
]

// Opens the app at `at` on the stand-in core with `faults` ({endpoint: fault}) on its endpoints
// and the native side that `native()` makes (a HeldNative running the core when none is given),
// runs `check({ page, errors, native, faults })` and closes the browser. `settings` go over the
// stand-in's backend; `seedEveryLoad` and `prepare` as openApp's.
async function withFaults({ at, faults = {}, native: makeNative = () => new HeldNative(), settings = {}, seedEveryLoad = false, prepare = null }, check) {
  const native = makeNative()
  const coreFaults = new CoreFaults(scene.core.url)
  for (const [endpoint, fault] of Object.entries(faults)) coreFaults.set(endpoint, fault)
  const { browser, page, errors } = await scene.openApp({
    native,
    prepare: async (context) => {
      await coreFaults.install(context)
      await prepare?.(context)
    },
    settings: settingsFor(scene.core.url, SECRET, settings),
    seedEveryLoad,
    viewport: VIEWPORT,
    at,
  })
  try {
    await check({ page, errors, native, faults: coreFaults })
  } finally {
    await browser.close()
  }
}

// The cases of each group below: a name, what withFaults opens (`at`, `faults` and the rest),
// and `check` run on the open page.
function cases(list) {
  for (const { name, check, ...opening } of list) it(name, () => withFaults(opening, check))
}

describe('a failing endpoint', () => {
  for (const row of TABLE) {
    const name = `${row.page}-${String(row.fault)}`
    const target = PAGES[row.page]
    it(`${row.page}: GET ${row.endpoint} ${row.fault} says why, then comes back ${row.back}`, () =>
      withFaults({ at: target.at, faults: { [row.endpoint]: row.fault } }, async ({ page, errors, faults }) => {
        await noticeSays(page, row.phase, row.says)
        await shot(page, `${name}-failing`)
        faults.lift(row.endpoint)
        if (row.back === '重试') {
          await sleep(1000)
          assert.equal(await notice(page).getAttribute('data-phase'), 'failed', 'an answer the core gave on purpose is not tried again')
          await page.locator('[data-testid=load-retry]').click()
        }
        await page.locator(target.ready).first().waitFor()
        assert.equal(await page.locator('[data-testid=load-notice]').count(), 0)
        await shot(page, `${name}-recovered`)
        assert.deepEqual(errors, [])
      }))
  }

  // The log streams the page opens from the set-up on; accepted, but the core says nothing on them.
  const logStreams = []
  const quietLogs = (context) => {
    logStreams.length = 0
    return context.routeWebSocket(/\/logs/, (ws) => {
      logStreams.push(new URL(ws.url()))
    })
  }

  cases([
    {
      name: 'rules: an empty rule list says so, and so does a filter that matches nothing',
      at: '/rules',
      faults: { '/rules': { rules: null } },
      async check({ page, faults }) {
        assert.equal(await visibleText(page, '[data-testid=no-rules]'), '暂无规则')
        await shot(page, 'rules-empty')
        faults.lift('/rules')
        // A visit later loads the core's rules again; a filter that matches none says so.
        await page.click('[data-path="/overview"]')
        await page.locator('[data-page=overview]').waitFor()
        await page.click('[data-path="/rules"]')
        await page.locator('[data-testid=rule-row]').first().waitFor()
        await page.fill('[data-testid=rule-filter]', 'no-such-rule-anywhere')
        assert.equal(await visibleText(page, '[data-testid=no-rules]'), '没有匹配的规则')
      },
    },
    {
      name: 'logs: while GET /configs hangs the level waits and the list says why it is empty; then the stream opens at the core level',
      at: '/logs',
      faults: { '/configs': 'hang' },
      prepare: quietLogs,
      async check({ page, faults }) {
        assert.equal(await visibleText(page, '[data-testid=log-empty]'), '正在读取日志级别...')
        const level = page.locator('[data-testid=level]')
        assert.equal(await level.isDisabled(), true)
        assert.equal(await level.locator('option:checked').innerText(), '读取中...')
        assert.equal(logStreams.length, 0, 'the stream opened before the level was read')
        await shot(page, 'logs-configs-hang')
        // The core answers at last, with a level other than the page's own default.
        faults.set('/configs', { 'log-level': 'warn', mode: 'Rule' })
        await until(async () => (await level.inputValue()) !== '', 'the core level')
        assert.equal(await level.inputValue(), 'warn')
        assert.equal(await level.isDisabled(), false)
        await until(() => logStreams.length > 0, 'the log stream')
        assert.deepEqual(logStreams.map((u) => u.searchParams.get('level')), ['warn'])
        // The stream is open and the core quiet: the list says it has no lines.
        assert.equal(await visibleText(page, '[data-testid=log-empty]'), '暂无日志')
        await shot(page, 'logs-configs-recovered')
      },
    },
    {
      name: 'logs: a refused GET /configs is tried again with the reason shown until the core answers',
      at: '/logs',
      faults: { '/configs': 'refused' },
      async check({ page, faults }) {
        await noticeSays(page, 'waiting', /正在重试加载日志级别[\s\S]*原因: Network Error/)
        await shot(page, 'logs-configs-refused')
        faults.lift('/configs')
        await until(async () => (await page.locator('[data-testid=level]').inputValue()) !== '', 'the core level')
        await until(async () => (await page.locator('[data-testid=load-notice]').count()) === 0, 'the notice to go')
      },
    },
    {
      name: 'logs: a GET /configs refused on purpose opens the stream at info, says why, and "重试" reads the level again',
      at: '/logs',
      faults: { '/configs': 401 },
      async check({ page, faults }) {
        await noticeSays(page, 'failed', /加载日志级别失败[\s\S]*原因: stand-in fault 401/)
        assert.equal(await page.locator('[data-testid=level]').inputValue(), 'info')
        await shot(page, 'logs-configs-401')
        faults.set('/configs', { 'log-level': 'error', mode: 'Rule' })
        await page.locator('[data-testid=load-retry]').click()
        await until(async () => (await page.locator('[data-testid=level]').inputValue()) === 'error', 'the level read again')
        assert.equal(await page.locator('[data-testid=load-notice]').count(), 0)
      },
    },
    {
      name: 'overview: a live stream that never answers is named, and "重试" reconnects',
      at: null,
      seedEveryLoad: true,
      async check({ page }) {
        let silent = true
        // The traffic stream is accepted but never sends anything while `silent` holds.
        await page.routeWebSocket(/\/traffic/, (ws) => {
          if (!silent) ws.connectToServer()
        })
        await page.goto(`${scene.site}/overview`)
        await page.locator('[data-testid=live-notice]').waitFor()
        assert.match(await page.locator('[data-testid=live-notice]').innerText(), /暂未收到核心的实时数据，正在重新连接[\s\S]*重试/)
        await shot(page, 'overview-silent')
        silent = false
        await page.click('[data-testid=live-retry]')
        await page.locator('[data-testid=live-notice]').waitFor({ state: 'detached' })
        await until(async () => /[1-9]/.test(await page.locator('[data-testid=card-download] [data-testid=card-value]').innerText()), 'a download speed')
        await shot(page, 'overview-recovered')
      },
    },
  ])
})

describe('a core whose API opens late', () => {
  const LATE = ['/proxies', '/providers/proxies', '/connections']
  cases([
    {
      name: 'fills the proxies page once the API answers, after refusing for seconds after "running", and then loads no more',
      // The core is stopped and its port closed; then the service reports running while the core
      // still downloads its dashboard, and its port keeps refusing for a few seconds.
      at: '/proxies',
      native: () => new HeldNative('stopped'),
      faults: Object.fromEntries(LATE.map((endpoint) => [endpoint, 'refused'])),
      async check({ page, errors, native, faults }) {
        await page.locator('[data-testid=offline]').waitFor()
        await sleep(500)
        native.state = 'running'
        await noticeSays(page, 'waiting', /核心 API 暂未响应，正在重试加载代理/)
        await shot(page, 'late-api-waiting')
        await until(() => faults.count('/proxies') >= 3, 'three tries while refused')
        for (const endpoint of LATE) faults.lift(endpoint)
        await page.locator('[data-testid=group-card]').first().waitFor()
        await until(async () => (await page.locator('[data-testid=load-notice]').count()) === 0, 'the notice to go')
        await shot(page, 'late-api-filled')
        const loads = faults.count('/proxies')
        await sleep(6000)
        assert.equal(faults.count('/proxies'), loads, 'the page went on loading after the API answered')
        assert.deepEqual(errors, [])
      },
    },
  ])
})

const remoteProfile = { id: 'cfg_1_abc', name: '订阅', type: 'remote', source: 'http://127.0.0.1:9/sub.json', autoUpdateInterval: 0 }
function failingShell() {
  const native = new HeldNative()
  native.failures['plugin:shell|open'] = '没有可用的浏览器'
  return native
}

describe('actions that wait', () => {
  cases([
    {
      name: '"更新" of a remote profile is busy and disabled while its download runs; a second click sends nothing',
      at: '/config',
      settings: { configProfiles: [remoteProfile], activeConfigProfileId: '' },
      async check({ page, native }) {
        // Only the profile's own address counts: the start-up's background fill of the network
        // record fetches through the same command a few seconds after the core is seen running.
        const downloads = () => native.calls((c) => c.cmd === 'fetch_url' && c.args.url === remoteProfile.source).length
        const release = native.hold('fetch_url')
        const button = page.locator('[data-testid=profile-update]')
        await button.click()
        await until(async () => await button.isDisabled(), 'the busy button')
        assert.equal(await button.locator('.loading').count(), 1)
        await until(() => downloads() === 1, 'the download asked')
        await button.click({ force: true }).catch(() => {})
        await shot(page, 'profile-update-busy')
        assert.equal(downloads(), 1)
        release()
        await until(async () => !(await button.isDisabled()), 'the button back')
        await page.locator('text=远程配置「订阅」已更新').waitFor()
        assert.equal(downloads(), 1)
      },
    },
    {
      name: '"访问 WebUI" says why it could not open the dashboard',
      at: '/overview',
      native: failingShell,
      async check({ page }) {
        const button = page.locator('[data-testid=dashboard-link]')
        await until(async () => !(await button.isDisabled()), 'the enabled button')
        await button.click()
        await page.locator('text=打开 WebUI 失败: 没有可用的浏览器').waitFor()
        await shot(page, 'webui-failed')
      },
    },
  ])
})
