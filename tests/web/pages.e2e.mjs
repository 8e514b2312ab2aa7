// The overview, connections and logs pages in Chromium against the stand-in core: cards and
// sparklines, the network panel with its masking, session cache and resets, closing connections,
// the closed tab, the detail dialog with its geo lookup, log levels and pause, and outside names
// shown as text.
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import {
  installBridge,
  launchChromium,
  missingPrerequisite,
  root,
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

const SECRET = 'pages-secret'
const artefacts = process.env.QUELVARIN_ARTEFACTS ?? path.join(root, 'build/tests/web/artefacts')
const HOSTILE = '<img src=x onerror="window.__pwned=1">'
let site
let siteServer
let core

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
  }

  async handle(message) {
    const { cmd, args } = message
    if (cmd !== 'fetch_url' && cmd !== 'http_ping') return super.handle(message)
    this.log.push({ cmd, args, at: Date.now() })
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

function settingsFor(coreUrl) {
  return {
    clashApis: [{ id: 'api_1', name: 'stand-in', url: coreUrl, secret: SECRET }],
    activeClashApiId: 'api_1',
    singboxPath: '/opt/sing-box/sing-box',
    workingDir: '/opt/sing-box',
    serviceName: 'sing-box',
    theme: 'light',
  }
}

async function openApp(native, coreUrl, at) {
  const browser = await launchChromium()
  await installBridge(browser.context, native)
  await browser.context.addInitScript((seed) => {
    if (!localStorage.getItem('quelvarin-config')) localStorage.setItem('quelvarin-config', seed)
  }, JSON.stringify(settingsFor(coreUrl)))
  const page = browser.context.pages()[0] ?? (await browser.context.newPage())
  await page.setViewportSize({ width: 1280, height: 860 })
  const errors = []
  page.on('pageerror', (e) => errors.push(e))
  await page.goto(`${site}${at}`)
  return { browser, page, errors }
}

const text = (page, selector) => page.locator(selector).first().innerText()
const fetches = (native, host) => native.log.filter((c) => c.cmd === 'fetch_url' && new URL(c.args.url).hostname === host).length
const pings = (native) => native.log.filter((c) => c.cmd === 'http_ping').length

before(async () => {
  mkdirSync(artefacts, { recursive: true })
  siteServer = await serveDist()
  site = `http://127.0.0.1:${siteServer.address().port}`
  core = await startCoreApi(SECRET)
})

after(() => {
  siteServer?.closeAllConnections()
  siteServer?.close()
  core?.child.kill()
})

describe('overview', () => {
  it('fills the cards and sparklines from the streams and loads the chart code only here', async () => {
    const native = new NetworkNative()
    const { browser, page, errors } = await openApp(native, core.url, '/connections')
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
      // Each sparkline draws on a canvas: some pixels are not blank.
      const inked = await page.$$eval('[data-testid=sparkline] canvas', (canvases) =>
        canvases.map((c) => {
          const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data
          let n = 0
          for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++
          return n
        }),
      )
      assert.equal(inked.length, 3)
      for (const n of inked) assert.ok(n > 50, `a sparkline draws nothing (${inked})`)
      await until(() => page.locator('[data-testid=topology-chart] canvas').count(), 'the topology canvas')
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })

  it('measures once, masks by default, keeps the session cache and resets when the core stops', async () => {
    const native = new NetworkNative()
    native.answerDelayMs = 300
    const { browser, page, errors } = await openApp(native, core.url, '/overview')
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

      // Two quick presses start one run.
      await page.click('[data-testid=address-refresh]')
      await page.click('[data-testid=address-refresh]')
      await until(async () => !(await page.locator('[data-testid=address-refresh] .loading').count()), 'the address run to end')
      assert.equal(fetches(native, 'myip.ipip.net'), 2)
      native.pingMs = 0
      await page.click('[data-testid=latency-refresh]')
      await page.click('[data-testid=latency-refresh]')
      await until(async () => (await page.locator('[data-testid=latency-row]').allInnerTexts()).every((t) => t.endsWith('超时')), 'timeouts shown')
      assert.equal(pings(native), 10)

      // The core stops: values and cache go; it runs again: both runs start.
      native.state = 'stopped'
      await until(async () => (await rows.nth(0).innerText()).endsWith('未检测'), 'the panel emptied', 6000)
      assert.equal(await page.evaluate(() => sessionStorage.getItem('quelvarin-network')), null)
      assert.ok((await page.locator('[data-testid=latency-row]').allInnerTexts()).every((t) => t.endsWith('未检测')))
      native.state = 'running'
      await until(async () => (await rows.nth(0).innerText()).includes('中国'), 'measured again', 6000)
      assert.equal(fetches(native, 'myip.ipip.net'), 3)
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })

  it('shows failures as such and measures nothing while the core is stopped', async () => {
    const native = new NetworkNative()
    native.state = 'stopped'
    const { browser, page } = await openApp(native, core.url, '/overview')
    try {
      await page.locator('[data-page=overview]').waitFor()
      await sleep(800)
      assert.equal(native.log.filter((c) => c.cmd === 'fetch_url' || c.cmd === 'http_ping').length, 0)
      native.failures.fetch_url = 'error sending request'
      native.state = 'running'
      const rows = page.locator('[data-testid=ip-row]')
      await until(async () => (await rows.nth(1).innerText()).endsWith('检测失败 (***.***.***.***)'), 'the failure shown', 6000)
      assert.equal(await rows.nth(0).innerText(), 'myip.ipip.net:检测失败 (***.***.***.***)')
    } finally {
      await browser.close()
    }
  })
})

describe('connections', () => {
  it('lists, sorts, closes one and all, keeps the closed tab and shows the details with geo', async () => {
    const native = new NetworkNative()
    const { browser, page, errors } = await openApp(native, core.url, '/connections')
    try {
      const rows = page.locator('[data-testid=connection-row]')
      await until(() => rows.count(), 'connection rows')
      assert.match(await rows.first().innerText(), /example\.(com|org|net)/)

      await page.click('[data-testid=head-duration]')
      assert.equal(await text(page, '[data-testid=head-duration]'), '时长 ↑')
      await page.click('[data-testid=head-duration]')
      assert.equal(await text(page, '[data-testid=head-duration]'), '时长 ↓')
      await page.click('[data-testid=head-duration]')
      assert.equal(await text(page, '[data-testid=head-duration]'), '时长')

      // Details: a copy of the row, with the destination's geo information, asked once.
      await rows.first().click()
      const dialog = page.locator('[data-testid=connection-detail]')
      await dialog.waitFor()
      await until(async () => (await dialog.innerText()).includes('Loopville, Testland'), 'the geo rows')
      const detail = await dialog.innerText()
      for (const label of ['基本信息', '网络信息', 'IP 地理信息', '流量信息', 'AS64501', 'LOOP-AS', '规则载荷']) assert.ok(detail.includes(label), label)
      await dialog.locator('button', { hasText: '关闭' }).click()
      const firstId = await rows.first().getAttribute('data-id')
      const geoAsked = native.log.filter((c) => c.cmd === 'fetch_url').length
      await rows.first().click()
      await until(async () => (await dialog.innerText()).includes('Testland'), 'the geo rows again')
      if ((await rows.first().getAttribute('data-id')) === firstId) assert.equal(native.log.filter((c) => c.cmd === 'fetch_url').length, geoAsked)
      await page.mouse.click(5, 5) // beside the dialog box
      await until(async () => !(await dialog.count()), 'the dialog closed by a click beside it')

      // Close one: the core drops it and the next message moves it to the closed tab.
      const victim = await rows.first().getAttribute('data-id')
      await rows.first().locator('[data-testid=close-one]').click()
      await until(async () => !(await page.locator(`[data-testid=connection-row][data-id="${victim}"]`).count()), 'the closed row gone')
      await page.click('[data-testid=tab-closed]')
      await until(() => page.locator(`[data-testid=connection-row][data-id="${victim}"]`).count(), 'the row on the closed tab')
      assert.equal(await page.locator('[data-testid=close-one]').count(), 0)
      assert.equal(await page.locator('[data-testid=close-all]').count(), 0)
      // A closed connection's duration stands still.
      const closedRow = page.locator(`[data-testid=connection-row][data-id="${victim}"] [data-testid=row-duration]`)
      const frozen = await closedRow.innerText()
      await sleep(2200)
      assert.equal(await closedRow.innerText(), frozen)

      // The closed count ignores the filter; the active count follows it.
      await page.fill('[data-testid=filter]', 'no-such-host')
      assert.match(await text(page, '[data-testid=tab-active]'), /^活跃 \(0\)$/)
      assert.doesNotMatch(await text(page, '[data-testid=tab-closed]'), /\(0\)$/)
      assert.equal(await text(page, '[data-testid=rows]'), '暂无已关闭连接')
      await page.fill('[data-testid=filter]', '')

      await page.click('[data-testid=tab-active]')
      const closedBefore = Number(/\((\d+)\)/.exec(await text(page, '[data-testid=tab-closed]'))[1])
      await page.click('[data-testid=close-all]')
      await until(async () => Number(/\((\d+)\)/.exec(await text(page, '[data-testid=tab-closed]'))[1]) >= closedBefore + 2, 'all moved to the closed tab')
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })

  it('pauses the list', async () => {
    const native = new NetworkNative()
    const { browser, page } = await openApp(native, core.url, '/connections')
    try {
      await until(() => page.locator('[data-testid=connection-row]').count(), 'connection rows')
      await page.click('[data-testid=pause]')
      assert.equal(await text(page, '[data-testid=pause]'), '继续')
      const totals = await text(page, '[data-testid=totals]')
      await sleep(1000)
      assert.equal(await text(page, '[data-testid=totals]'), totals)
      await page.click('[data-testid=pause]')
      await until(async () => (await text(page, '[data-testid=totals]')) !== totals, 'the totals moving again')
    } finally {
      await browser.close()
    }
  })
})

describe('logs', () => {
  it('follows the stream at the core level, changes level, pauses and shows payloads as text', async () => {
    const native = new NetworkNative()
    const { browser, page, errors } = await openApp(native, core.url, '/logs')
    try {
      const lines = page.locator('[data-testid=log-line]')
      await until(() => lines.count(), 'log lines')
      assert.equal(await page.locator('[data-testid=level]').inputValue(), 'info')
      // The stand-in's payloads hold markup: it shows as text and makes no element.
      assert.match(await lines.first().locator('[data-testid=log-payload]').innerText(), /<b>\d+<\/b>/)
      assert.equal(await page.locator('[data-testid=log-list] b').count(), 0)

      await page.selectOption('[data-testid=level]', 'warn')
      await until(async () => (await lines.count()) > 0, 'lines at warn')
      await sleep(800)
      const types = new Set(await page.locator('[data-testid=log-type]').allInnerTexts())
      assert.ok(types.size > 0)
      for (const t of types) assert.ok(['warn', 'error'].includes(t), `a ${t} line at level warn`)
      assert.ok(types.has('warn'), 'warn lines are shown')
      const warnClass = await page.locator('[data-testid=log-type]', { hasText: 'warn' }).first().getAttribute('class')
      assert.match(warnClass, /text-warning/)

      await page.click('[data-testid=pause]')
      const count = await lines.count()
      await sleep(1000)
      assert.equal(await lines.count(), count)
      await page.click('[data-testid=pause]')
      await until(async () => (await lines.count()) > count, 'lines again after pause')

      await page.click('[data-testid=clear]')
      await page.fill('[data-testid=filter]', 'no such line')
      assert.equal(await text(page, '[data-testid=log-list]'), '暂无日志')
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })
})
