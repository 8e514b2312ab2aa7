// The overview, connections and logs pages in Chromium against the stand-in core: cards and
// sparklines, the network panel with its masking, session cache and resets, closing connections,
// the closed tab, the detail dialog with its geo lookup, log levels and pause, and outside names
// shown as text.
import assert from 'node:assert/strict'
import path from 'node:path'
import { describe, it } from 'node:test'
import { root, ScriptedNative, settingsFor, siteScene, skipUnlessReady, sleep, until } from './harness.mjs'

skipUnlessReady()

const SECRET = 'pages-secret'
const artefacts = process.env.QUELVARIN_ARTEFACTS ?? path.join(root, 'build/tests/web/artefacts')
const HOSTILE = '<img src=x onerror="window.__pwned=1">'
const scene = siteScene({ coreSecret: SECRET, artefacts })

// The outside services answer through the native commands; here the scripted native side
// answers for them, so nothing beyond loopback is reached.
class NetworkNative extends ScriptedNative {
  constructor() {
    super()
    this.state = 'running'
    this.echo = '当前 IP：203.0.113.45  来自于：中国 上海 上海 电信\n'
    this.geo = { ip: '198.51.100.9', country: 'Japan', organization: 'Example Net', asn: 64500, asn_organization: 'EXAMPLE-AS' }
    this.geoByAddress = {}
    this.pingMs = 87.6
    this.answerDelayMs = 0
    this.held = null
  }

  // Keeps every outside answer back until the returned function is called.
  holdAnswers() {
    let release
    this.held = new Promise((resolve) => (release = resolve))
    return () => {
      this.held = null
      release()
    }
  }

  async handle(message) {
    const { cmd, args } = message
    if (cmd !== 'fetch_url' && cmd !== 'http_ping') return super.handle(message)
    this.log.push({ cmd, args, at: Date.now() })
    if (this.held) await this.held
    if (this.answerDelayMs) await sleep(this.answerDelayMs)
    if (this.failures[cmd]) throw new Error(this.failures[cmd])
    if (cmd === 'http_ping') return this.pingMs
    const url = new URL(args.url)
    if (url.hostname === 'myip.ipip.net') return this.echo
    const address = decodeURIComponent(url.pathname.replace(/^\/geoip\/?/, ''))
    if (address === '') return JSON.stringify(this.geo)
    const answer = this.geoByAddress[address] ?? { ip: address, country: 'Testland', city: 'Loopville', asn: 64501, asn_organization: 'LOOP-AS' }
    return JSON.stringify(answer)
  }
}

const VIEWPORT = { width: 1280, height: 860 }

const text = (page, selector) => page.locator(selector).first().innerText()

// Resolves once the chart's canvas has ink on it and shows the same picture before and after a
// frame in which the chart library would have painted any animation going on: its entry
// animation has played out.
const standingStill = (chart) =>
  until(
    () =>
      chart.locator('canvas').first().evaluate(async (canvas) => {
        const frame = () => new Promise((resolve) => requestAnimationFrame(resolve))
        const picture = () => {
          const d = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data
          let hash = 0
          let inked = 0
          for (let i = 0; i < d.length; i++) {
            hash = (hash * 31 + d[i]) | 0
            if (i % 4 === 3 && d[i] > 0) inked++
          }
          return inked > 0 ? hash : null
        }
        await frame()
        const before = picture()
        await frame()
        await frame()
        return before !== null && picture() === before
      }),
    'the chart to stand still',
  )
const fetches = (native, host) => native.log.filter((c) => c.cmd === 'fetch_url' && new URL(c.args.url).hostname === host).length
const pings = (native) => native.log.filter((c) => c.cmd === 'http_ping').length

describe('overview', () => {
  it('fills the cards and sparklines from the streams and loads the chart code only here', async () => {
    const native = new NetworkNative()
    const { browser, page, errors } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET), viewport: VIEWPORT, at: '/connections' })
    try {
      await page.locator('[data-page=connections]').waitFor()
      const scripts = () => page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.endsWith('.js')))
      assert.ok(!(await scripts()).some((n) => /OverviewPage/.test(n)), 'the overview chunk loaded before its page')
      await page.click('text=概览')
      await page.locator('[data-page=overview]').waitFor()
      assert.ok((await scripts()).some((n) => /OverviewPage/.test(n)))
      await until(async () => /[1-9]/.test(await text(page, '[data-testid=card-download] [data-testid=card-value]')), 'a download speed')
      await until(async () => Number(await text(page, '[data-testid=card-connections] [data-testid=card-value]')) > 0, 'a connection count')
      assert.match(await text(page, '[data-testid=card-upload] [data-testid=card-footer]'), /^总计 [\d.]+ (B|KB|MB)$/)
      await until(async () => /^内存使用 [\d.]+ MB$/.test(await text(page, '[data-testid=card-connections] [data-testid=card-footer]')), 'the memory in use')
      // Each sparkline draws on its canvas with its stream's first sample: some pixels are not blank.
      const inked = () =>
        page.$$eval('[data-testid=sparkline] canvas', (canvases) =>
          canvases.map((c) => {
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data
            let n = 0
            for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++
            return n
          }),
        )
      await until(async () => (await inked()).length === 3, 'three sparkline canvases')
      await until(async () => (await inked()).every((n) => n > 50), 'inked sparklines')
      assert.equal(await page.locator('[data-testid=sparkline-empty]').count(), 0)
      // The chart code comes with the topology, the one chart drawn with it.
      await until(() => page.locator('[data-testid=topology-chart] canvas').count(), 'the topology canvas')
      assert.ok((await scripts()).some((n) => /charts-/.test(n)))
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })

  it('draws the empty scales without the chart code while no data arrives', async () => {
    // Nothing listens at this address: the streams never deliver a sample.
    const { browser, page, errors } = await scene.openApp({ native: new NetworkNative(), settings: settingsFor('http://127.0.0.1:9', SECRET), viewport: VIEWPORT, at: '/overview' })
    try {
      await page.locator('[data-page=overview]').waitFor()
      await until(async () => (await page.locator('[data-testid=sparkline-empty]').count()) === 3, 'the empty sparklines')
      const labels = (card) => page.locator(`[data-testid=${card}] [data-testid=sparkline-empty] span`).allInnerTexts()
      assert.deepEqual(await labels('card-upload'), ['58.6 KB/s', '29.3 KB/s'])
      assert.deepEqual(await labels('card-connections'), ['10', '5'])
      assert.equal(await text(page, '[data-testid=topology]'), '连接拓扑\n⏸\n暂无连接数据')
      await sleep(1500)
      const scripts = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name))
      assert.ok(!scripts.some((n) => /charts-/.test(n)), 'the chart code loaded with nothing to draw')
      assert.equal(await page.locator('[data-testid=sparkline] canvas, [data-testid=topology-chart] canvas').count(), 0)
      await page.screenshot({ path: path.join(artefacts, 'overview-empty.png') })
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })

  it('measures once, masks by default, keeps the session cache and resets when the core stops', async () => {
    const native = new NetworkNative()
    native.answerDelayMs = 300
    const { browser, page, errors } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET), viewport: VIEWPORT, at: '/overview' })
    try {
      const rows = page.locator('[data-testid=ip-row]')
      await until(async () => (await rows.nth(1).innerText()).includes('Japan'), 'both addresses')
      assert.equal(await rows.nth(0).innerText(), 'myip.ipip.net:中国 ** ** ** (***.*.***.**)')
      assert.equal(await rows.nth(1).innerText(), 'api.ip.sb:Japan Example Net (***.**.***.*)')
      await page.click('[data-testid=mask-toggle]')
      assert.equal(await rows.nth(0).innerText(), 'myip.ipip.net:中国 上海 上海 电信 (203.0.113.45)')
      await until(async () => (await page.locator('[data-testid=latency-row]').allInnerTexts()).every((t) => t.endsWith('88ms')), 'five latencies')
      assert.equal(await page.locator('[data-testid=latency-row] span.text-success').count(), 5)
      const cached = JSON.parse(await page.evaluate(() => sessionStorage.getItem('quelvarin-network')))
      assert.equal(cached.chinaIP.ip, '203.0.113.45')
      assert.equal(cached.latency.youtube, '88')

      // A second visit shows the record and asks nothing.
      const before = native.log.filter((c) => c.cmd === 'fetch_url' || c.cmd === 'http_ping').length
      await page.click('text=日志')
      await page.locator('[data-page=logs]').waitFor()
      await page.click('text=概览')
      await until(async () => (await rows.nth(0).innerText()).includes('(***.*.***.**)'), 'the cached, masked record')
      await sleep(500)
      assert.equal(native.log.filter((c) => c.cmd === 'fetch_url' || c.cmd === 'http_ping').length, before)

      // A second press while a run goes on starts no other run (the answers are held until both
      // presses are in, so the first run surely still goes on at the second, however slow the
      // machine). The start-up's background fill of the record, which asks the same services when
      // it finds the record lacking and no probe on its way, is over by now (the record is whole),
      // so the counts start here.
      const asked = fetches(native, 'myip.ipip.net')
      const pinged = pings(native)
      let release = native.holdAnswers()
      await page.click('[data-testid=address-refresh]')
      await page.locator('[data-testid=address-refresh] .loading').waitFor()
      await page.click('[data-testid=address-refresh]')
      release()
      await until(async () => !(await page.locator('[data-testid=address-refresh] .loading').count()), 'the address run to end')
      assert.equal(fetches(native, 'myip.ipip.net'), asked + 1)
      native.pingMs = 0
      release = native.holdAnswers()
      await page.click('[data-testid=latency-refresh]')
      await page.locator('[data-testid=latency-refresh] .loading').waitFor()
      await page.click('[data-testid=latency-refresh]')
      release()
      await until(async () => (await page.locator('[data-testid=latency-row]').allInnerTexts()).every((t) => t.endsWith('超时')), 'timeouts shown')
      assert.equal(pings(native), pinged + 5)

      // The core stops: values and cache go; it runs again: both runs start. (Prompt answers let
      // the panel's run fill the record well before the background fill would look at it.)
      native.answerDelayMs = 0
      native.state = 'stopped'
      await until(async () => (await rows.nth(0).innerText()).endsWith('未检测'), 'the panel emptied')
      assert.equal(await page.evaluate(() => sessionStorage.getItem('quelvarin-network')), null)
      assert.ok((await page.locator('[data-testid=latency-row]').allInnerTexts()).every((t) => t.endsWith('未检测')))
      native.state = 'running'
      await until(async () => (await rows.nth(0).innerText()).includes('中国'), 'measured again')
      assert.equal(fetches(native, 'myip.ipip.net'), asked + 2)
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })

  it('shows failures as such and measures nothing while the core is stopped', async () => {
    const native = new NetworkNative()
    native.state = 'stopped'
    const { browser, page } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET), viewport: VIEWPORT, at: '/overview' })
    try {
      await page.locator('[data-page=overview]').waitFor()
      await sleep(800)
      assert.equal(native.log.filter((c) => c.cmd === 'fetch_url' || c.cmd === 'http_ping').length, 0)
      native.failures.fetch_url = 'error sending request'
      native.state = 'running'
      const rows = page.locator('[data-testid=ip-row]')
      // A failed lookup has no address: no brackets, masked or not.
      await until(async () => (await rows.nth(1).innerText()).endsWith(':检测失败'), 'the failure shown')
      assert.equal(await rows.nth(0).innerText(), 'myip.ipip.net:检测失败')
      await page.click('[data-testid=mask-toggle]')
      assert.ok((await rows.allInnerTexts()).every((t) => t.endsWith(':检测失败')))
    } finally {
      await browser.close()
    }
  })
})

// Changes the stand-in's data and faults while it runs.
async function control(body) {
  const response = await fetch(`${scene.core.url}/_standin/control`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${SECRET}` },
    body: JSON.stringify(body),
  })
  const answer = await response.text()
  assert.equal(response.status, 200, answer)
  return JSON.parse(answer)
}

// The core keeps no backlog: a line published before the page's stream is (re)connected is
// never seen, so the line is published again until it shows.
async function publishUntilShown(page, line) {
  await until(async () => {
    if (await page.locator('[data-testid=log-payload]', { hasText: line.payload }).count()) return true
    await control({ logs: [line] })
    await sleep(250)
    return false
  }, `the line "${line.payload}"`)
}

const RESET = { reset: true, rich: false, churn: true, connections: 0, logRate: 2, clearFaults: true }
const row = (page, id) => page.locator(`[data-testid=connection-row][data-id="${id}"]`)
const count = async (page, tab) => Number(/\((\d+)\)/.exec(await text(page, `[data-testid=tab-${tab}]`))[1])

describe('connections', () => {
  it('sorts, closes one and all, keeps the closed tab and shows the details with geo', async () => {
    await control({
      ...RESET,
      churn: false,
      // 1h 1m 5s old: its duration reads "1h Nm" (minutes without seconds) for the next hour, however slow the start.
      addConnections: [
        { id: 'geo-1', chains: ['hk-01', 'auto', 'proxy'], rule: 'domain_suffix=.example => route(proxy)', ageMs: 3_665_000,
          metadata: { host: 'geo.example', destinationIP: '198.51.100.7', destinationPort: '443' } },
        { id: 'fake-1', chains: ['direct'], rule: 'final', metadata: { host: 'fake.example', destinationIP: '198.18.0.7' } },
      ],
    })
    const native = new NetworkNative()
    const { browser, page, errors } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET), viewport: VIEWPORT, at: '/connections' })
    try {
      await row(page, 'geo-1').waitFor()
      assert.match(await row(page, 'geo-1').innerText(), /^tcp\s+geo\.example\s+domain_suffix=\.example => route\(proxy\)\s+proxy → auto → hk-01/)

      // The oldest connection first on "时长 ↑"; a third click gives back the core's order.
      await page.click('[data-testid=head-duration]')
      assert.equal(await text(page, '[data-testid=head-duration]'), '时长 ↑')
      await until(async () => (await page.locator('[data-testid=connection-row]').first().getAttribute('data-id')) === 'geo-1', 'the oldest first')
      assert.match(await row(page, 'geo-1').locator('[data-testid=row-duration]').innerText(), /^1h [1-5]?[0-9]m$/)
      await page.click('[data-testid=head-duration]')
      assert.equal(await text(page, '[data-testid=head-duration]'), '时长 ↓')
      await page.click('[data-testid=head-duration]')
      assert.equal(await text(page, '[data-testid=head-duration]'), '时长')

      // Details: the destination's geo information, asked once per address.
      await row(page, 'geo-1').click()
      const dialog = page.locator('[data-testid=connection-detail]')
      await until(async () => (await dialog.innerText()).includes('Loopville, Testland'), 'the geo rows')
      const detail = await dialog.innerText()
      for (const label of ['基本信息', '网络信息', 'IP 地理信息', '流量信息', 'AS64501', 'LOOP-AS', 'geo.example', '198.51.100.7:443']) assert.ok(detail.includes(label), label)
      assert.ok(!detail.includes('规则载荷'), 'an empty rule payload has no row')
      await dialog.locator('button', { hasText: '关闭' }).click()
      await row(page, 'geo-1').click()
      await until(async () => (await dialog.innerText()).includes('Testland'), 'the geo rows again')
      // (The start-up's own network check may ask the same service for the window's address.)
      const lookups = native.log.filter((c) => c.cmd === 'fetch_url' && new URL(c.args.url).pathname.endsWith('/198.51.100.7'))
      assert.equal(lookups.length, 1)
      await page.mouse.click(5, 5) // beside the dialog box
      await until(async () => !(await dialog.count()), 'the dialog closed by a click beside it')
      await row(page, 'fake-1').click()
      await dialog.waitFor()
      assert.equal(await page.locator('[data-testid=geo-section]').count(), 0, 'a fake-IP address has no geo section')
      await dialog.locator('button', { hasText: '断开连接' }).click()
      await until(async () => !(await row(page, 'fake-1').count()), 'fake-1 closed from its dialog')

      // Close one with its button: the next message moves it to the closed tab, where its
      // duration stands still.
      await row(page, 'geo-1').locator('[data-testid=close-one]').click()
      await until(async () => !(await row(page, 'geo-1').count()), 'the closed row gone')
      await page.click('[data-testid=tab-closed]')
      await row(page, 'geo-1').waitFor()
      assert.equal(await page.locator('[data-testid=close-one]').count(), 0)
      assert.equal(await page.locator('[data-testid=close-all]').count(), 0)
      const frozen = await row(page, 'geo-1').locator('[data-testid=row-duration]').innerText()
      await sleep(2200)
      assert.equal(await row(page, 'geo-1').locator('[data-testid=row-duration]').innerText(), frozen)

      // The closed count ignores the filter; the active count follows it.
      await page.fill('[data-testid=filter]', 'no-such-host')
      assert.equal(await count(page, 'active'), 0)
      assert.ok((await count(page, 'closed')) >= 2)
      assert.equal(await text(page, '[data-testid=rows]'), '暂无已关闭连接')
      await page.fill('[data-testid=filter]', '')

      await page.click('[data-testid=tab-active]')
      const active = await count(page, 'active')
      assert.ok(active > 0)
      const closedBefore = await count(page, 'closed')
      await page.click('[data-testid=close-all]')
      await until(async () => (await count(page, 'active')) === 0, 'every connection closed')
      assert.equal(await count(page, 'closed'), closedBefore + active)
      assert.equal(await text(page, '[data-testid=rows]'), '暂无活跃连接')
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })

  it('keeps each row in place while the core sends its connections in random order', async () => {
    const ids = ['keep-1', 'keep-2', 'keep-3', 'keep-4', 'keep-5', 'keep-6']
    await control({
      ...RESET,
      churn: false,
      ordered: false,
      addConnections: ids.map((id, i) => ({ id, chains: ['direct'], rule: 'final', metadata: { host: `${id}.example` }, ageMs: 1000 * i })),
    })
    // The stand-in does shuffle: two snapshots a moment apart list them differently.
    const snapshotOrder = async () => {
      const response = await fetch(`${scene.core.url}/connections`, { headers: { Authorization: `Bearer ${SECRET}` } })
      return (await response.json()).connections.map((c) => c.id).join()
    }
    const orders = new Set()
    for (let i = 0; i < 8 && orders.size < 2; i++) orders.add(await snapshotOrder())
    assert.ok(orders.size > 1, 'the stand-in lists its connections in random order')

    const native = new NetworkNative()
    const { browser, page, errors } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET), viewport: VIEWPORT, at: '/connections' })
    try {
      const shown = () => page.locator('[data-testid=connection-row]').evaluateAll((rows) => rows.map((r) => r.dataset.id))
      await until(async () => {
        const listed = await shown()
        return ids.every((id) => listed.includes(id))
      }, 'the rows')
      const first = await shown()
      // Several snapshots later (one every 300 ms), every row is where it was.
      for (let i = 0; i < 6; i++) {
        await sleep(400)
        assert.deepEqual(await shown(), first)
      }
      // A closed connection leaves without moving the others; a new one comes at the end.
      await control({ closeConnections: ['keep-2'], addConnections: [{ id: 'late-1', chains: ['direct'], rule: 'final', metadata: { host: 'late.example' } }] })
      await until(async () => (await shown()).includes('late-1'), 'the new row')
      await sleep(700)
      assert.deepEqual(await shown(), [...first.filter((id) => id !== 'keep-2'), 'late-1'])
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })

  it('reads the fuller shapes of the rich mode and the plain ones of the core alike', async () => {
    const added = {
      id: 'shape-1', chains: ['jp-02', 'proxy'], rule: 'ip_cidr=[1.2.3.0/24] => route(proxy)',
      metadata: { host: '1.2.3.4', sniffHost: 'sniffed.example', process: 'curl', processPath: '/usr/bin/curl (alice)', destinationIP: '198.18.0.9' },
    }
    const native = new NetworkNative()
    const { browser, page } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET), viewport: VIEWPORT, at: '/connections' })
    try {
      for (const [rich, host, process] of [[false, '1.2.3.4', 'curl (alice)'], [true, 'sniffed.example', 'curl']]) {
        await control({ ...RESET, rich, churn: false, addConnections: [added] })
        await until(async () => (await row(page, 'shape-1').count()) && (await row(page, 'shape-1').locator('[data-testid=row-host]').innerText()) === host, `host ${host}`)
        await row(page, 'shape-1').click()
        const detail = await page.locator('[data-testid=connection-detail]').innerText()
        assert.match(detail, new RegExp(`进程\\s+${process.replace(/[()]/g, '\\$&')}\\n`))
        assert.equal(detail.includes('嗅探主机'), rich)
        await page.locator('[data-testid=connection-detail] button', { hasText: '关闭' }).click()
        await page.click('[data-testid=close-all]')
      }
    } finally {
      await browser.close()
    }
  })

  it('keeps up with 10,000 connections and a stream with broken frames, and pauses', async () => {
    await control({ ...RESET, connections: 10000, faults: { '/connections': { badFrameEvery: 3 } } })
    const native = new NetworkNative()
    const { browser, page, errors } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET), viewport: VIEWPORT, at: '/connections' })
    try {
      await until(async () => (await page.locator('[data-testid=tab-active]').count()) && (await count(page, 'active')) >= 9000, '10,000 connections')
      assert.ok((await page.locator('[data-testid=connection-row]').count()) < 200, 'rows out of view are rendered')
      await page.click('[data-testid=head-host]')
      const hosts = await page.locator('[data-testid=row-host]').allInnerTexts()
      const collator = new Intl.Collator()
      for (let i = 1; i < hosts.length; i++) assert.ok(collator.compare(hosts[i - 1].toLowerCase(), hosts[i].toLowerCase()) <= 0, `${hosts[i - 1]} before ${hosts[i]}`)
      await page.locator('[data-testid=rows]').evaluate((el) => (el.scrollTop = el.scrollHeight))
      await until(() => page.locator('[data-testid=connection-row]').count(), 'rows at the end of the list')

      await page.click('[data-testid=pause]')
      assert.equal(await text(page, '[data-testid=pause]'), '继续')
      const totals = await text(page, '[data-testid=totals]')
      await sleep(2500)
      assert.equal(await text(page, '[data-testid=totals]'), totals)
      await page.click('[data-testid=pause]')
      await until(async () => (await text(page, '[data-testid=totals]')) !== totals, 'the totals moving again')
      assert.deepEqual(errors, [])
    } finally {
      await control(RESET)
      await browser.close()
    }
  })

  it('shows names that look like HTML as text, in rows, dialog and chart tooltips', async () => {
    await control({
      ...RESET,
      churn: false,
      addConnections: [0, 1, 2].map((i) => ({
        id: `html-${i}`, chains: ['<b>exit</b>', HOSTILE], rule: `${HOSTILE} => route(proxy)`,
        metadata: { host: `<i>host</i>${i}.example` },
      })),
    })
    const native = new NetworkNative()
    const { browser, page, errors } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET), viewport: VIEWPORT, at: '/connections' })
    try {
      await row(page, 'html-0').waitFor()
      assert.match(await row(page, 'html-0').innerText(), /<i>host<\/i>0\.example/)
      await row(page, 'html-0').click()
      assert.ok((await page.locator('[data-testid=connection-detail]').innerText()).includes(HOSTILE))
      await page.locator('[data-testid=connection-detail] button', { hasText: '关闭' }).click()
      assert.equal(await page.locator('[data-testid=content] img, [data-testid=content] b, [data-testid=content] i').count(), 0)

      await page.click('[data-path="/overview"]')
      const chart = page.locator('[data-testid=topology-chart]')
      await until(() => chart.locator('canvas').count(), 'the topology canvas')
      await standingStill(chart)
      const box = await chart.boundingBox()
      let tip = null
      // Sweep the chart until a tooltip names one of the hostile texts.
      for (let x = box.x + 4; x < box.x + box.width && !tip; x += 12) {
        for (let y = box.y + 6; y < box.y + box.height && !tip; y += 10) {
          await page.mouse.move(x, y)
          const found = await page.evaluate(() => {
            const el = [...document.querySelectorAll('[data-testid=topology] div')].find((d) => /类型: |连接数: /.test(d.innerText) && d.children.length < 4)
            return el && /onerror|<b>/.test(el.innerText) ? { text: el.innerText, html: el.innerHTML } : null
          })
          if (found) tip = found
        }
      }
      assert.ok(tip, 'no tooltip named a hostile text')
      assert.ok(!/<img|<b>/.test(tip.html), `markup reached the tooltip: ${tip.html}`)
      assert.equal(await page.evaluate(() => window.__pwned ?? null), null)
      assert.equal(await page.locator('[data-testid=topology] img').count(), 0)
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })
})

describe('overview drawing', () => {
  it('keeps the sparklines\' value labels whole, ten thousand connections included', async () => {
    await control({ ...RESET, connections: 10000 })
    const native = new NetworkNative()
    const { browser, page, errors } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET), viewport: VIEWPORT, at: '/overview' })
    try {
      await until(async () => Number(await text(page, '[data-testid=card-connections] [data-testid=card-value]')) >= 9000, '10,000 connections')
      // The connections sparkline has taken in the new numbers once its labels, drawn right of
      // where its area ends on the bottom row, are wider than two digits.
      await until(
        () =>
          page.locator('[data-testid=card-connections] [data-testid=sparkline] canvas').first().evaluate((c) => {
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data
            const inked = (x, y) => d[(y * c.width + x) * 4 + 3] > 0
            let areaEnd = -1
            let inkEnd = -1
            for (let x = 0; x < c.width; x++) {
              if (inked(x, c.height - 2)) areaEnd = x
              for (let y = 0; y < c.height && inkEnd < x; y++) if (inked(x, y)) inkEnd = x
            }
            const ruler = document.createElement('canvas').getContext('2d')
            ruler.font = '9px sans-serif'
            const scale = c.width / c.clientWidth
            return areaEnd >= 0 && (inkEnd - areaEnd) / scale > 4 + ruler.measureText('100').width
          }),
        'the sparkline\'s labels of the new numbers',
      )
      // A label cut by the edge of its chart leaves ink in the chart's last columns; the line
      // and its area end where the room for the labels begins.
      const edges = await page.$$eval('[data-testid=sparkline] canvas', (canvases) =>
        canvases.map((c) => {
          const d = c.getContext('2d').getImageData(c.width - 2, 0, 2, c.height).data
          let inked = 0
          for (let i = 3; i < d.length; i += 4) if (d[i] > 0) inked++
          return inked
        }),
      )
      assert.deepEqual(edges, [0, 0, 0], 'ink at the right edge of a sparkline: a value label is cut')
      await page.locator('[data-testid=card-connections]').screenshot({ path: path.join(artefacts, 'overview-card-connections.png') })
      await page.locator('[data-testid=card-download]').screenshot({ path: path.join(artefacts, 'overview-card-download.png') })
      assert.deepEqual(errors, [])
    } finally {
      await control(RESET)
      await browser.close()
    }
  })

  it('keeps the topology tooltip inside the page, long names included', async () => {
    const long = (what) => `${what}-${'很长的名字-long-name-'.repeat(6)}end`
    await control({
      ...RESET,
      churn: false,
      addConnections: [0, 1, 2].map((i) => ({
        id: `long-${i}`,
        chains: [long(`exit${i}`), long(`entry${i}`)],
        rule: `domain_suffix=${long(`rule${i}`)} => route(proxy)`,
        metadata: { sourceIP: `10.0.0.${i + 1}` },
      })),
    })
    const native = new NetworkNative()
    const { browser, page, errors } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET), viewport: VIEWPORT, at: '/overview' })
    try {
      await page.setViewportSize({ width: 1024, height: 760 })
      const chart = page.locator('[data-testid=topology-chart]')
      await until(() => chart.locator('canvas').count(), 'the topology canvas')
      await chart.scrollIntoViewIfNeeded()
      await standingStill(chart)
      const box = await chart.boundingBox()
      const seen = []
      for (let x = box.x + 4; x < box.x + box.width; x += 24) {
        for (let y = box.y + 6; y < box.y + box.height; y += 14) {
          await page.mouse.move(x, y)
          const tip = await page.evaluate(() => {
            const el = [...document.querySelectorAll('[data-testid=topology-chart] div')].find((d) => {
              const style = getComputedStyle(d)
              return /类型: |连接数: /.test(d.innerText) && d.children.length < 4 && style.display !== 'none' && style.visibility !== 'hidden' && Number(style.opacity) > 0
            })
            if (!el) return null
            const r = el.getBoundingClientRect()
            const c = document.querySelector('[data-testid=content]').getBoundingClientRect()
            return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, area: { left: c.left, right: c.right, top: c.top, bottom: c.bottom } }
          })
          if (!tip) continue
          seen.push(tip)
          // One picture of a tooltip at the right end of the chart, where it turns round.
          if (x > box.x + box.width * 0.8 && !seen.shot) {
            seen.shot = true
            await page.screenshot({ path: path.join(artefacts, 'overview-topology-tooltip.png') })
          }
          // Inside the content area, which clips what leaves it, and so inside the window.
          assert.ok(
            tip.left >= tip.area.left - 1 && tip.right <= tip.area.right + 1 && tip.top >= tip.area.top - 1 && tip.bottom <= tip.area.bottom + 1,
            `a tooltip leaves the page at ${Math.round(x)},${Math.round(y)}: ${JSON.stringify(tip)}`,
          )
        }
      }
      assert.ok(seen.length > 5 && seen.shot, `tooltips seen: ${seen.length}`)
      assert.deepEqual(errors, [])
    } finally {
      await control(RESET)
      await browser.close()
    }
  })
})

describe('logs', () => {
  it('follows the stream at the core level, changes level, pauses and shows payloads as text', async () => {
    await control({ ...RESET, logRate: 20 })
    const native = new NetworkNative()
    const { browser, page, errors } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET), viewport: VIEWPORT, at: '/logs' })
    try {
      const lines = page.locator('[data-testid=log-line]')
      await until(() => lines.count(), 'log lines')
      assert.equal(await page.locator('[data-testid=level]').inputValue(), 'info')
      await publishUntilShown(page, { type: 'info', payload: `dns: ${HOSTILE} <b>bold</b>` })
      assert.equal(await page.locator('[data-testid=log-list] img, [data-testid=log-list] b').count(), 0)

      await page.selectOption('[data-testid=level]', 'warn')
      await publishUntilShown(page, { type: 'warn', payload: 'router: a warning' })
      await control({ logs: [{ type: 'info', payload: 'router: chatter' }] })
      await sleep(500)
      const types = new Set(await page.locator('[data-testid=log-type]').allInnerTexts())
      for (const t of types) assert.ok(['warn', 'error'].includes(t), `a ${t} line at level warn`)
      assert.match(await page.locator('[data-testid=log-type]', { hasText: 'warn' }).first().getAttribute('class'), /text-warning/)

      await page.click('[data-testid=pause]')
      // Lines that arrived before the pause are applied with the page's next update: at most
      // 200 ms later on the page's own timers, then a frame.
      await page.evaluate(() => new Promise((resolve) => setTimeout(() => requestAnimationFrame(() => setTimeout(resolve)), 200)))
      const paused = await lines.count()
      await control({ logs: [{ type: 'error', payload: 'while paused' }] })
      await sleep(800)
      assert.equal(await lines.count(), paused)
      await page.click('[data-testid=pause]')
      await publishUntilShown(page, { type: 'error', payload: 'after the pause' })
      assert.equal(await page.locator('[data-testid=log-payload]', { hasText: 'while paused' }).count(), 0)

      // Scrolling up stops the following; the button resumes it.
      await control({ logRate: 1000 })
      const shown = async () => Number(/\((\d+)\)/.exec(await text(page, '[data-testid=logs-title]'))[1])
      await until(async () => (await shown()) > 400, 'a long list')
      // Only the lines in view and a margin are in the document, however long the list.
      assert.ok((await lines.count()) < 200, `${await lines.count()} lines drawn`)
      const list = page.locator('[data-testid=log-list]')
      await list.evaluate((el) => el.scrollBy(0, -400))
      await page.locator('[data-testid=to-bottom]').waitFor()
      await sleep(500)
      assert.ok(await list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight > 50))
      await page.click('[data-testid=to-bottom]')
      await until(() => list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 50), 'following again')
      await until(async () => /^日志 \(5000\)$/.test(await text(page, '[data-testid=logs-title]')), '5000 lines kept')

      await control({ logRate: 2 })
      await page.click('[data-testid=clear]')
      await page.fill('[data-testid=filter]', 'no such line')
      assert.equal(await text(page, '[data-testid=log-list]'), '暂无日志')
      assert.deepEqual(errors, [])
    } finally {
      await control(RESET)
      await browser.close()
    }
  })

  it('opens at "info" when the core will not say its level, and comes back after a dropped stream', async () => {
    await control({ ...RESET, logRate: 20, faults: { '/configs': { status: 500 }, '/logs': { dropAfterMs: 1500, times: 1 } } })
    const native = new NetworkNative()
    const { browser, page } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET), viewport: VIEWPORT, at: null })
    // The page's log streams as the browser sees them: when each opened and when it closed.
    const streams = []
    page.on('websocket', (ws) => {
      if (new URL(ws.url()).pathname !== '/logs') return
      const stream = { closed: false }
      streams.push(stream)
      ws.on('close', () => (stream.closed = true))
    })
    try {
      await page.goto(`${scene.site}/logs`)
      await until(() => page.locator('[data-testid=log-line]').count(), 'log lines')
      assert.equal(await page.locator('[data-testid=level]').inputValue(), 'info')
      // The core drops the first stream; the page opens another, which the core keeps.
      await until(() => streams[0]?.closed, 'the first stream to drop')
      await until(() => streams.length === 2, 'a second stream')
      await publishUntilShown(page, { type: 'error', payload: 'after the drop' })
      assert.deepEqual(streams.map((s) => s.closed), [true, false])
    } finally {
      await control(RESET)
      await browser.close()
    }
  })
})
