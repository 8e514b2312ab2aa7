// The proxies page in Chromium against the stand-in core: group cards, switching (a URLTest group
// refuses), single and group tests, histories surviving a reload, overlapping loads with slow
// answers, per-group speeds and the providers tab with its failures.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import {
  installBridge,
  launchChromium,
  missingPrerequisite,
  ScriptedNative,
  serveDist,
  sleep,
  startCoreApi,
  until,
} from './harness.mjs'

const missing = missingPrerequisite()
if (missing) {
  console.log(`skipped: ${missing}`)
  process.exit(77)
}

const SECRET = 'px&y #+%3'
const MODES = (process.env.QUELVARIN_CORE_MODES ?? 'default').split(',')
let site
let siteServer

async function openApp(coreUrl, { at = '/proxies', settings = {} } = {}) {
  const native = new ScriptedNative()
  native.state = 'running'
  const browser = await launchChromium()
  await installBridge(browser.context, native)
  const seed = {
    clashApis: [{ id: 'api_1', name: 'stand-in', url: coreUrl, secret: SECRET }],
    activeClashApiId: 'api_1',
    theme: 'light',
    ...settings,
  }
  await browser.context.addInitScript((s) => {
    if (!localStorage.getItem('quelvarin-config')) localStorage.setItem('quelvarin-config', s)
  }, JSON.stringify(seed))
  const page = browser.context.pages()[0] ?? (await browser.context.newPage())
  const errors = []
  page.on('pageerror', (e) => errors.push(e))
  await page.goto(`${site}${at}`)
  return { browser, page, errors, native }
}

// Answers one core request with a changed body, after an optional delay.
async function rewrite(page, pattern, change, delayMs = 0) {
  await page.route(pattern, async (route) => {
    try {
      const response = await route.fetch()
      const body = JSON.parse(await response.text())
      const wait = typeof delayMs === 'function' ? delayMs() : delayMs
      const changed = change(body)
      if (wait) await sleep(wait)
      await route.fulfill({ response, body: JSON.stringify(changed), headers: { ...response.headers(), 'content-type': 'application/json' } })
    } catch {
      // The page went away while the answer was on its way.
    }
  })
}

const card = (page, name) => page.locator(`[data-testid=group-card][data-name="${name}"]`)
const tile = (page, group, name) => card(page, group).locator(`[data-testid=tile][data-name="${name}"]`)
const toastTexts = (page) => page.locator('.toast-message').allInnerTexts()

before(async () => {
  siteServer = await serveDist()
  site = `http://127.0.0.1:${siteServer.address().port}`
})

after(() => {
  siteServer?.closeAllConnections()
  siteServer?.close()
})

for (const mode of MODES) {
  describe(`proxies page, stand-in core ${mode}`, () => {
    let core
    before(async () => {
      core = await startCoreApi(SECRET, mode === 'default' ? [] : [`--${mode}`])
    })
    after(() => core?.child.kill())

    it('lists the groups without GLOBAL, switches a selector and leaves a refusing group as it was', async () => {
      const { browser, page, errors } = await openApp(core.url)
      try {
        await until(async () => (await page.locator('[data-testid=group-card]').count()) > 0, 'group cards')
        const names = await page.locator('[data-testid=group-name]').allInnerTexts()
        assert.ok(!names.includes('GLOBAL'), `groups: ${names}`)
        const tabText = await page.locator('[data-testid=tab-groups]').innerText()
        assert.equal(tabText, `代理 (${names.length})`)

        const selector = names.find((n) => n === 'Proxy') ?? names[0]
        await card(page, selector).click()
        const tiles = card(page, selector).locator('[data-testid=tile]')
        await until(async () => (await tiles.count()) > 1, 'expanded tiles')
        const members = await tiles.evaluateAll((els) => els.map((e) => e.dataset.name))
        const before = await card(page, selector).locator('[data-testid=tile][data-active=true]').getAttribute('data-name')
        const target = members.find((m) => m !== before)
        await tile(page, selector, target).click()
        await until(
          async () => (await card(page, selector).locator('[data-testid=tile][data-active=true]').getAttribute('data-name')) === target,
          'the switched member to be highlighted',
        )
        const res = await fetch(`${core.url}/proxies/${encodeURIComponent(selector)}`, { headers: { Authorization: `Bearer ${SECRET}` } })
        assert.equal(JSON.parse(await res.text()).now, target)

        // A URLTest group refuses the switch: the view keeps its member.
        const auto = names.find((n) => n === 'Auto')
        if (auto) {
          const dots = card(page, auto).locator('[data-testid=dot]')
          const nowBefore = await card(page, auto).locator('[data-testid=group-now]').innerText()
          const other = (await dots.evaluateAll((els) => els.map((e) => e.dataset.name))).find((n) => !nowBefore.includes(n))
          const put = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().includes('/proxies/Auto'))
          await card(page, auto).locator(`[data-testid=dot][data-name="${other}"]`).click()
          assert.equal((await put).status(), 400)
          await sleep(200)
          assert.equal(await card(page, auto).locator('[data-testid=group-now]').innerText(), nowBefore)
          assert.equal(await card(page, auto).locator('[data-testid=tiles]').count(), 0, 'a dot click does not expand the card')
        }
        assert.deepEqual(errors, [])
      } finally {
        await browser.close()
      }
    })

    it('tests one member and whole groups, marks every group under test and keeps histories over a reload', async () => {
      const { browser, page, errors } = await openApp(core.url)
      try {
        await until(async () => (await card(page, 'Proxy').count()) === 1, 'the Proxy group')
        // Every delay answer is slow and fixed, and one member always fails.
        await page.route(/\/proxies\/[^/]+\/delay/, async (route) => {
          const name = decodeURIComponent(new URL(route.request().url()).pathname.split('/')[2])
          await sleep(600)
          if (name === 'US-03') return route.fulfill({ status: 504, contentType: 'application/json', body: '{"message":"Timeout"}' })
          return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ delay: 321 }) })
        })
        await card(page, 'Proxy').locator('[data-testid=group-test]').click()
        await card(page, 'Auto').locator('[data-testid=group-test]').click()
        const spinning = (name) => card(page, name).locator('[data-testid=group-test] .loading').count()
        assert.equal(await spinning('Proxy'), 1)
        assert.equal(await spinning('Auto'), 1, 'both groups under test keep their mark')
        await until(async () => (await spinning('Proxy')) === 0 && (await spinning('Auto')) === 0, 'both group tests to end')

        await card(page, 'Proxy').click()
        const latency = (name) => tile(page, 'Proxy', name).locator('[data-testid=latency]').innerText()
        await until(async () => (await latency('JP-02')) === '321ms', 'JP-02 at 321ms')
        assert.equal(await latency('US-03'), 'N/A')
        assert.equal(await toastTexts(page).then((t) => t.length), 0, 'group tests report nothing')

        // A single failing test tells the user, with the group's test URL.
        await tile(page, 'Proxy', 'US-03').locator('[data-testid=latency]').click()
        await until(async () => (await toastTexts(page)).length === 1, 'the time-out notification')
        const [text] = await toastTexts(page)
        const lines = text.split('\n')
        assert.equal(lines[0], 'US-03')
        assert.match(lines[1], /^@https?:\/\//)
        assert.equal(lines[2], '测速超时')

        // The histories survive a reload, newer than what the core reports.
        await page.unroute(/\/proxies\/[^/]+\/delay/)
        await sleep(700)
        await page.reload()
        await until(async () => (await card(page, 'Proxy').count()) === 1, 'the Proxy group after the reload')
        await card(page, 'Proxy').click()
        const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('quelvarin/proxy-latency-history')))
        await until(async () => (await latency('JP-02').catch(() => '')) === '321ms', 'JP-02 still at 321ms')
        assert.equal(stored['JP-02'].at(-1).delay, 321)
        assert.deepEqual(errors, [])
      } finally {
        await browser.close()
      }
    })

    it('applies only the newest of two overlapping loads and sums live speeds per group', async () => {
      const { browser, page, errors } = await openApp(core.url, { at: '/overview' })
      try {
        let first = true
        await rewrite(page, /\/proxies$/, (body) => {
          if (first) {
            first = false
            body.proxies.Stale = { name: 'Stale', type: 'Selector', all: ['DIRECT'], now: 'DIRECT', history: [], udp: true }
          }
          return body
        }, () => (first ? 1500 : 0))
        await page.locator('button[data-path="/proxies"]').click()
        await sleep(100)
        await page.locator('button[data-path="/rules"]').click()
        await page.locator('button[data-path="/proxies"]').click()
        await until(async () => (await card(page, 'Proxy').count()) === 1, 'groups of the second load')
        await sleep(1800)
        assert.equal(await card(page, 'Stale').count(), 0, 'the earlier, slower load is dropped')

        await until(
          async () => !(await card(page, 'Proxy').locator('[data-testid=group-speed]').innerText()).startsWith('↓ 0 B/s'),
          'a download speed on the Proxy group',
        )
        assert.deepEqual(errors, [])
      } finally {
        await browser.close()
      }
    })

    it('lists providers with usage, and reports failed updates but not failed health checks', async () => {
      const { browser, page, errors } = await openApp(core.url, { at: '/overview' })
      try {
        const GB = 1024 ** 3
        await rewrite(page, /\/providers\/proxies$/, (body) => {
          const providers = body.providers ?? {}
          providers['sub-b'] = {
            name: 'sub-b',
            vehicleType: 'HTTP',
            proxies: [{ name: 'B-01', type: 'shadowsocks', udp: true, history: [] }],
            subscriptionInfo: { Upload: 5 * GB, Download: 20 * GB, Total: 100 * GB, Expire: 0 },
            updatedAt: new Date().toISOString(),
          }
          providers['inline-p'] = { name: 'inline-p', vehicleType: 'Inline', proxies: [] }
          providers['compat'] = { name: 'compat', vehicleType: 'Compatible', proxies: [] }
          return { providers }
        })
        await page.route(/\/providers\/proxies\/sub-b$/, (route) =>
          route.fulfill({ status: 500, contentType: 'application/json', body: '{"message":"subscription gone"}' }),
        )
        await page.route(/\/providers\/proxies\/[^/]+\/healthcheck$/, (route) =>
          route.fulfill({ status: 503, contentType: 'application/json', body: '{"message":"busy"}' }),
        )
        await page.locator('button[data-path="/proxies"]').click()
        await page.locator('[data-testid=tab-providers]').click()
        const provider = (name) => page.locator(`[data-testid=provider-card][data-name="${name}"]`)
        await until(async () => (await provider('sub-b').count()) === 1, 'the provider cards')
        const listed = await page.locator('[data-testid=provider-card]').evaluateAll((els) => els.map((e) => e.dataset.name))
        assert.ok(!listed.includes('default') && !listed.includes('compat'), `providers: ${listed}`)
        assert.match(await provider('sub-b').locator('[data-testid=provider-usage]').innerText(), /\( 25\.00% \)$/)
        assert.equal(await provider('sub-b').locator('[data-testid=provider-count]').innerText(), '1 个节点 (0 已测试)')
        assert.ok(!(await provider('sub-b').innerText()).includes('到期'), 'no expiry line for Expire 0')
        assert.equal(await provider('inline-p').locator('[data-testid=provider-update]').count(), 0)

        await provider('sub-b').locator('[data-testid=provider-healthcheck]').click()
        await sleep(300)
        assert.deepEqual(await toastTexts(page), [])

        await provider('sub-b').locator('[data-testid=provider-update]').click()
        await until(async () => (await toastTexts(page)).length === 1, 'the update failure')
        assert.deepEqual(await toastTexts(page), ['更新代理提供商失败\nsub-b\n原因: subscription gone'])

        const updates = []
        page.on('request', (r) => r.method() === 'PUT' && updates.push(new URL(r.url()).pathname))
        await page.locator('[data-testid=update-all]').click()
        await until(async () => (await toastTexts(page)).length === 2, 'the summary of failures')
        assert.ok(!updates.some((u) => u.endsWith('/inline-p')), `inline skipped: ${updates}`)
        assert.match((await toastTexts(page))[1], /^部分代理提供商更新失败 \(1\/\d+\)\n原因: subscription gone/)
        assert.deepEqual(errors, [])
      } finally {
        await browser.close()
      }
    })
  })
}
