// The proxies page in Chromium against the stand-in core: group cards, switching (a URLTest group
// refuses), single and group tests, histories surviving a reload, overlapping loads with slow
// answers, per-group speeds and the providers tab with its failures.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { drawn, ScriptedNative, settingsFor, siteScene, skipUnlessReady, sleep, startCoreApi, until } from './harness.mjs'

skipUnlessReady()

const SECRET = 'px&y #+%3'
const MODES = (process.env.QUELVARIN_CORE_MODES ?? 'faithful,rich').split(',')
const scene = siteScene()

function runningNative() {
  const native = new ScriptedNative()
  native.state = 'running'
  return native
}

// Answers core requests with a changed body, after an optional delay; both may depend on the
// request's number (0 for the first), taken when the page sends it. Resolves to the set of the
// numbers answered so far.
async function rewrite(page, pattern, change, delayMs = () => 0) {
  let count = 0
  const answered = new Set()
  await page.route(pattern, async (route) => {
    const n = count++
    try {
      const response = await route.fetch()
      const body = JSON.parse(await response.text())
      await sleep(delayMs(n))
      await route.fulfill({ response, body: JSON.stringify(change(body, n)), headers: { ...response.headers(), 'content-type': 'application/json' } })
      answered.add(n)
    } catch {
      // The page went away while the answer was on its way.
    }
  })
  return answered
}

// Changes the stand-in core's data, delays and faults while it runs.
async function control(core, body) {
  const res = await fetch(`${core.url}/_standin/control`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${SECRET}` },
    body: JSON.stringify(body),
  })
  assert.equal(res.status, 200, await res.text())
}

async function coreNow(core, group) {
  const res = await fetch(`${core.url}/proxies/${encodeURIComponent(group)}`, { headers: { Authorization: `Bearer ${SECRET}` } })
  return JSON.parse(await res.text()).now
}

const card = (page, name) => page.locator(`[data-testid=group-card][data-name="${name}"]`)
const tile = (page, group, name) => card(page, group).locator(`[data-testid=tile][data-name="${name}"]`)
const toastTexts = (page) => page.locator('.toast-message').allInnerTexts()
const storedHistory = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('quelvarin/proxy-latency-history')))

for (const mode of MODES) {
  describe(`proxies page, stand-in core ${mode}`, () => {
    let core
    before(async () => {
      core = await startCoreApi(SECRET, mode === 'rich' ? ['--rich'] : [])
    })
    after(() => core?.child.kill())

    it('lists the groups without GLOBAL, switches a selector and leaves a refusing group as it was', async () => {
      await control(core, { reset: true })
      const { browser, page, errors } = await scene.openApp({ native: runningNative(), settings: settingsFor(core.url, SECRET), at: '/proxies' })
      try {
        await until(async () => (await card(page, 'proxy').count()) === 1, 'group cards')
        const names = await page.locator('[data-testid=group-name]').allInnerTexts()
        assert.deepEqual(names, ['proxy', 'auto'])
        assert.equal(await page.locator('[data-testid=tab-groups]').innerText(), '代理 (2)')

        await card(page, 'proxy').click()
        await until(async () => (await card(page, 'proxy').locator('[data-testid=tile]').count()) === 7, 'expanded tiles')
        await tile(page, 'proxy', '台湾 05').click()
        await until(
          async () => (await card(page, 'proxy').locator('[data-testid=tile][data-active=true]').getAttribute('data-name')) === '台湾 05',
          'the switched member to be highlighted',
        )
        assert.equal(await coreNow(core, 'proxy'), '台湾 05')

        // A URLTest group refuses the switch: the view keeps its member.
        const nowBefore = await card(page, 'auto').locator('[data-testid=group-now]').innerText()
        const put = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith('/proxies/auto'))
        await card(page, 'auto').locator('[data-testid=dot][data-name="jp-02"]').click()
        assert.equal((await put).status(), 400)
        await sleep(200)
        assert.equal(await card(page, 'auto').locator('[data-testid=group-now]').innerText(), nowBefore)
        assert.equal(await card(page, 'auto').locator('[data-testid=tiles]').count(), 0, 'a dot click does not expand the card')
        assert.equal(await coreNow(core, 'auto'), 'hk-01')
        assert.deepEqual(errors, [])
      } finally {
        await browser.close()
      }
    })

    it('tests one member and whole groups, marks every group under test and keeps histories over a reload', async () => {
      await control(core, {
        reset: true,
        delays: { 'hk-01': 300, 'jp-02': 321, 'us-03': 'fail', 'sg-04': 'fail', '台湾 05': 310, direct: 300 },
      })
      const { browser, page, errors } = await scene.openApp({ native: runningNative(), settings: settingsFor(core.url, SECRET), at: '/proxies' })
      try {
        await until(async () => (await card(page, 'auto').count()) === 1, 'the groups')
        // hk-01 is in both groups: its answers come late, so both tests are surely still running
        // when the marks are looked at, however slow the machine.
        await control(core, { faults: { '/proxies/hk-01/delay': { delayMs: 3000, times: 2 } } })
        await card(page, 'proxy').locator('[data-testid=group-test]').click()
        await card(page, 'auto').locator('[data-testid=group-test]').click()
        const spinning = (name) => card(page, name).locator('[data-testid=group-test] .loading').count()
        assert.equal(await spinning('proxy'), 1)
        assert.equal(await spinning('auto'), 1, 'both groups under test keep their mark')
        await until(async () => (await spinning('proxy')) === 0 && (await spinning('auto')) === 0, 'both group tests to end')

        await card(page, 'proxy').click()
        const latency = (name) => tile(page, 'proxy', name).locator('[data-testid=latency]').innerText()
        await until(async () => (await latency('jp-02')) === '321ms', 'jp-02 at 321ms')
        assert.equal(await latency('us-03'), 'N/A')
        assert.equal((await toastTexts(page)).length, 0, 'group tests report nothing')

        // A single failing test tells the user, with the group's test URL.
        await tile(page, 'proxy', 'us-03').locator('[data-testid=latency]').click()
        await until(async () => (await toastTexts(page)).length === 1, 'the time-out notification')
        const lines = (await toastTexts(page))[0].split('\n')
        assert.equal(lines[0], 'us-03')
        assert.match(lines[1], /^@https:\/\//)
        assert.equal(lines[2], '测速超时')

        // The core forgets its histories; the page's stored ones survive a reload.
        const last = (stored, name) => stored?.[name]?.at(-1).delay
        await until(async () => {
          const stored = await storedHistory(page)
          return last(stored, '台湾 05') === 310 && last(stored, 'us-03') === 0
        }, 'the tests stored')
        await control(core, { reset: true })
        await page.reload()
        await until(async () => (await card(page, 'proxy').count()) === 1, 'the groups after the reload')
        await card(page, 'proxy').click()
        // jp-02 was tested again by the core at its start, later than the page's sample.
        await until(async () => (await latency('台湾 05').catch(() => '')) === '310ms', '台湾 05 still at 310ms')
        assert.equal(await latency('jp-02'), '156ms')
        const stored = await storedHistory(page)
        assert.equal(stored['台湾 05'].at(-1).delay, 310)
        assert.equal(stored['us-03'].at(-1).delay, 0)
        assert.deepEqual(errors, [])
      } finally {
        await browser.close()
      }
    })

    it('keeps the stored histories when the app starts with an active profile and the core running', async () => {
      await control(core, { reset: true, delays: { '台湾 05': 310 } })
      const profile = { id: 'cfg_1_px', name: '在用', type: 'local', source: '/opt/core/config.json', autoUpdateInterval: 0 }
      const { browser, page, errors, native } = await scene.openApp({
        native: runningNative(),
        settings: settingsFor(core.url, SECRET, { configProfiles: [profile], activeConfigProfileId: profile.id }),
        at: '/proxies',
      })
      // The core's check of the active profile takes a moment, as a real one does: the start-up
      // load comes well after the first status answer.
      const plain = native.handle.bind(native)
      native.handle = async (message) => {
        if (message.cmd === 'validate_config') await sleep(800)
        return plain(message)
      }
      try {
        await until(async () => (await card(page, 'proxy').count()) === 1, 'the groups')
        await card(page, 'proxy').click()
        const latency = (name) => tile(page, 'proxy', name).locator('[data-testid=latency]').innerText()
        await tile(page, 'proxy', '台湾 05').locator('[data-testid=latency]').click()
        await until(async () => (await latency('台湾 05')) === '310ms', '台湾 05 at 310ms')
        await until(async () => (await storedHistory(page))?.['台湾 05']?.at(-1).delay === 310, 'the test stored')

        // The core forgets its histories and the app starts again, on a page that loads no
        // proxies of its own: the stored sample stays.
        await control(core, { reset: true })
        const copies = native.calls().filter((c) => c.cmd === 'copy_to_running_config').length
        await page.goto(`${scene.site}/config`)
        await until(() => native.calls().filter((c) => c.cmd === 'copy_to_running_config').length > copies, 'the start-up copy')
        await sleep(1000)
        await page.click('button[data-path="/proxies"]')
        await until(async () => (await card(page, 'proxy').count()) === 1, 'the groups after the restart')
        await card(page, 'proxy').click()
        await until(async () => (await latency('台湾 05').catch(() => '')) === '310ms', '台湾 05 still at 310ms')
        const stored = await storedHistory(page)
        assert.equal(stored['台湾 05'].at(-1).delay, 310)
        assert.deepEqual(errors, [])
      } finally {
        await browser.close()
      }
    })

    it('applies only the newest of two overlapping loads and sums live speeds per group', async () => {
      await control(core, {
        reset: true,
        addConnections: [{ id: 'speed-1', chains: ['hk-01', 'auto', 'proxy'], rule: 'final', downRate: 200000, upRate: 20000 }],
      })
      const { browser, page, errors } = await scene.openApp({ native: runningNative(), settings: settingsFor(core.url, SECRET), at: '/overview' })
      try {
        const answered = await rewrite(page, /\/proxies$/, (body, n) => {
          if (n === 0) body.proxies.Stale = { name: 'Stale', type: 'Selector', all: ['direct'], now: 'direct', history: [], udp: true }
          return body
        }, (n) => (n === 0 ? 1500 : 0))
        await page.locator('button[data-path="/proxies"]').click()
        await sleep(100)
        await page.locator('button[data-path="/rules"]').click()
        await page.locator('button[data-path="/proxies"]').click()
        await until(async () => (await card(page, 'proxy').count()) === 1, 'groups of the second load')
        await until(() => answered.has(0), 'the answer to the first load')
        await drawn(page)
        assert.equal(await card(page, 'Stale').count(), 0, 'the earlier, slower load is dropped')

        const speed = (name) => card(page, name).locator('[data-testid=group-speed]').innerText()
        await until(async () => !(await speed('auto')).startsWith('↓ 0 B/s'), 'a download speed on the auto group')
        // Each snapshot's speeds are its change since the last one: read each group as it updates.
        await until(async () => !(await speed('proxy')).startsWith('↓ 0 B/s'), 'a download speed on the proxy group')
        assert.deepEqual(errors, [])
      } finally {
        await browser.close()
      }
    })

    it('draws a large group as a virtual grid that follows the scrolling of the page', async () => {
      await control(core, { reset: true, groupMembers: 300 })
      const { browser, page, errors } = await scene.openApp({ native: runningNative(), settings: settingsFor(core.url, SECRET), at: '/proxies' })
      try {
        await until(async () => (await card(page, 'big').count()) === 1, 'the big group')
        // The card's middle is covered by its 300 dots: open it by its name.
        await card(page, 'big').locator('[data-testid=group-name]').click()
        const tiles = card(page, 'big').locator('[data-testid=tile]')
        await until(async () => (await tiles.count()) > 0, 'tiles')
        assert.ok((await tiles.count()) < 150, `${await tiles.count()} tiles drawn of 300`)
        const members = await fetch(`${core.url}/proxies/big`, { headers: { Authorization: `Bearer ${SECRET}` } })
          .then((r) => r.text())
          .then((t) => JSON.parse(t).all)
        const last = members.at(-1)
        await page.locator('[data-testid=content]').evaluate((el) => (el.scrollTop = el.scrollHeight))
        await until(async () => (await tile(page, 'big', last).count()) === 1, 'the last tile after scrolling')
        await tile(page, 'big', last).click()
        await until(async () => (await coreNow(core, 'big')) === last, 'the switch to the last member')
        await until(async () => (await tile(page, 'big', last).getAttribute('data-active')) === 'true', 'the last member marked')
        assert.deepEqual(errors, [])
      } finally {
        await control(core, { groupMembers: 0 })
        await browser.close()
      }
    })

    it('shows the providers the core reports, and reports failed updates but not failed health checks', async () => {
      await control(core, { reset: true, clearFaults: true, faults: { '/providers/proxies/sub-a': { status: 500, body: { message: 'subscription gone' } } } })
      const { browser, page, errors } = await scene.openApp({ native: runningNative(), settings: settingsFor(core.url, SECRET), at: '/proxies' })
      try {
        await until(async () => (await page.locator('[data-testid=tab-providers]').count()) === 1, 'the providers tab')
        await page.locator('[data-testid=tab-providers]').click()
        if (mode !== 'rich') {
          // The real core keeps no proxy providers.
          assert.equal(await page.locator('[data-testid=tab-providers]').innerText(), '代理提供商 (0)')
          await until(async () => (await page.getByText('暂无代理提供商').count()) === 1, 'the empty list')
          return
        }
        const provider = (name) => page.locator(`[data-testid=provider-card][data-name="${name}"]`)
        await until(async () => (await provider('sub-a').count()) === 1, 'the provider cards')
        const listed = await page.locator('[data-testid=provider-card]').evaluateAll((els) => els.map((e) => e.dataset.name))
        assert.deepEqual(listed.sort(), ['inline', 'sub-a', 'sub-b'])
        assert.match(await provider('sub-a').locator('[data-testid=provider-usage]').innerText(), /^25 GB \/ 100 GB \( 25\.00% \)$/)
        assert.ok((await provider('sub-a').innerText()).includes('到期: '))
        assert.equal(await provider('sub-b').locator('[data-testid=provider-usage]').count(), 0)
        assert.equal(await provider('inline').locator('[data-testid=provider-update]').count(), 0)

        await provider('sub-a').locator('[data-testid=provider-healthcheck]').click()
        await sleep(300)
        assert.deepEqual(await toastTexts(page), [])

        await provider('sub-a').locator('[data-testid=provider-update]').click()
        await until(async () => (await toastTexts(page)).length === 1, 'the update failure')
        assert.deepEqual(await toastTexts(page), ['更新代理提供商失败\nsub-a\n原因: subscription gone'])

        const updates = []
        page.on('request', (r) => r.method() === 'PUT' && updates.push(new URL(r.url()).pathname))
        await page.locator('[data-testid=update-all]').click()
        // Found by its words: the toast before it may have left (each stays 5 s) on a busy machine.
        const summary = await until(async () => (await toastTexts(page)).find((t) => t.startsWith('部分代理提供商')), 'the summary of failures')
        assert.deepEqual(updates.sort(), ['/providers/proxies/sub-a', '/providers/proxies/sub-b'])
        assert.equal(summary, '部分代理提供商更新失败 (1/2)\n原因: subscription gone')
        assert.deepEqual(errors, [])
      } finally {
        await control(core, { clearFaults: true })
        await browser.close()
      }
    })
  })
}
