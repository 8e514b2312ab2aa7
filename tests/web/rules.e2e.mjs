// The rules page in Chromium against the stand-in core: the rule list with outbound chains and
// latencies (both the core's action texts and plain outbound names), a large list, the provider
// tab with updates and the search across providers, and the rule-set viewer with its local
// filter and match test. Answers that arrive for something no longer shown are dropped.
// With the loopback bridge server, the viewer lists and matches real rule sets through the
// real commands: a local ".srs" of the running configuration and one cached in a "cache.db".
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import {
  drawn,
  root,
  ScriptedNative,
  settingsFor,
  siteScene,
  skipUnlessReady,
  sleep,
  startBridgeServer,
  startCoreApi,
  until,
} from './harness.mjs'

skipUnlessReady()

const SECRET = 'ru&le #+%4'
const MODES = (process.env.QUELVARIN_CORE_MODES ?? 'faithful,rich').split(',')
const bridgeBinary = process.env.QUELVARIN_BRIDGE_SERVER ?? path.join(root, 'build/tests/support/bridge-server')
const fixtures = path.resolve(root, '../shared/fixtures/srs')
const scene = siteScene()

// The native side with scripted rule-set answers: per-tag listings, a match rule, delays, a
// record of how many match tests ran at once, and of the calls answered (`answered`: their
// commands and arguments, in the order the answers went back).
class RuleNative extends ScriptedNative {
  constructor() {
    super()
    this.state = 'running'
    this.lists = {}
    this.listDelayMs = {}
    this.matches = () => false
    this.matchDelayMs = () => 0
    this.matchRunning = 0
    this.matchPeak = 0
    this.answered = []
  }

  async handle(message) {
    const { cmd, args } = message
    if (cmd === 'srs_list_provider') {
      this.log.push({ cmd, args, at: Date.now() })
      try {
        await sleep(this.listDelayMs[args.tag] ?? 0)
        if (!this.lists[args.tag]) throw new Error(`no rule set for ${args.tag}`)
        return this.lists[args.tag]
      } finally {
        this.answered.push({ cmd, args })
      }
    }
    if (cmd === 'srs_match_provider') {
      this.log.push({ cmd, args, at: Date.now() })
      this.matchRunning++
      this.matchPeak = Math.max(this.matchPeak, this.matchRunning)
      try {
        await sleep(this.matchDelayMs(args.query, args.tag))
        const result = this.matches(args.tag, args.query)
        if (result instanceof Error) throw result
        return result
      } finally {
        this.matchRunning--
        this.answered.push({ cmd, args })
      }
    }
    return super.handle(message)
  }
}

// The core's own rule list, and not "/providers/rules", which also ends so.
const RULE_LIST = (url) => url.pathname === '/rules'

// On the whole browser context, not the page alone: the rule list is fetched by a worker, whose
// requests a route of the page may not see.
async function replaceJson(page, pattern, body) {
  await page.context().route(pattern, (route) =>
    route.request().method() === 'GET'
      ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) })
      : route.fallback(),
  )
}

// Opens the rules page after the proxies page has loaded the proxy store, as App does at start,
// and waits until its load is done: rows shown, and neither the load's notice nor the spinner of
// the parts still coming.
async function toRules(page) {
  await until(async () => (await page.locator('[data-testid=group-card]').count()) > 0, 'the proxy store to load')
  await page.locator('button[data-path="/rules"]').click()
  const loading = page.locator('[data-page=rules] .loading, [data-testid=load-notice]')
  await until(async () => (await page.locator('[data-testid=rule-row]').count()) > 0 && (await loading.count()) === 0, 'rule rows')
}

const rowTexts = (page) =>
  page.locator('[data-testid=rule-row]').evaluateAll((rows) =>
    rows.map((r) => ({
      chain: [...r.querySelectorAll('[data-testid=chain-element]')].map((e) => `${e.textContent}:${e.dataset.colour}`),
      latency: r.querySelector('[data-testid=rule-latency]')?.textContent ?? null,
    })),
  )
const toastTexts = (page) => page.locator('.toast-message').allInnerTexts()
// Whether `calls` (the native side's `log` or `answered`) hold one of `cmd` with `args` among its arguments.
const holds = (calls, cmd, args) => calls.some((c) => c.cmd === cmd && Object.entries(args).every(([k, v]) => c.args[k] === v))
const provider = (page, name) => page.locator(`[data-testid=rule-provider][data-name="${name}"]`)

const PROVIDERS = {
  providers: {
    'geo-ip': { name: 'geo-ip', behavior: 'IPCIDR', vehicleType: 'HTTP', ruleCount: 10000, updatedAt: new Date().toISOString() },
    'slow-set': { name: 'slow-set', behavior: 'Domain', vehicleType: 'Local', ruleCount: 2, updatedAt: '' },
    'inline-set': { name: 'inline-set', behavior: 'Classical', vehicleType: 'Inline', ruleCount: 1, updatedAt: '' },
    'source-set': { name: 'source-set', behavior: 'SOURCE', vehicleType: 'HTTP', ruleCount: 1, updatedAt: '' },
  },
}

for (const mode of MODES) {
  describe(`rules page, stand-in core ${mode}`, () => {
    let core
    before(async () => {
      core = await startCoreApi(SECRET, mode === 'rich' ? ['--rich'] : [])
    })
    after(() => core?.child.kill())

    it('follows each rule to its node, with the core\'s action texts and with plain names', async () => {
      const { browser, page, errors } = await scene.openApp({ native: new RuleNative(), settings: settingsFor(core.url, SECRET), seedEveryLoad: true, at: '/proxies' })
      try {
        await replaceJson(page, RULE_LIST, {
          rules: [
            { type: 'default', payload: 'domain_suffix=[.cn .com.cn]', proxy: 'route(DIRECT)' },
            { type: 'default', payload: 'protocol=dns', proxy: 'hijack-dns' },
            { type: 'logical', payload: 'protocol=quic || network=udp port=443', proxy: 'reject(drop)' },
            { type: 'default', payload: '', proxy: 'route(GLOBAL,udp-connect)' },
            { type: 'DomainSuffix', payload: 'example.com', proxy: 'proxy' },
          ],
        })
        await toRules(page)
        const rows = await rowTexts(page)
        assert.deepEqual(rows[0].chain, ['DIRECT:success'])
        assert.deepEqual(rows[1].chain, ['hijack-dns:neutral'])
        assert.deepEqual(rows[2].chain, ['reject(drop):error'])
        // GLOBAL › proxy › auto › hk-01, with the node's latency at the end.
        assert.deepEqual(rows[3].chain, ['GLOBAL:primary', 'proxy:primary', 'auto:primary', 'hk-01:primary'])
        assert.deepEqual(rows[4].chain, ['proxy:primary', 'auto:primary', 'hk-01:primary'])
        assert.equal(rows[4].latency, '88')
        assert.equal(await page.locator('[data-testid=tab-rules]').innerText(), '规则 (5)')
        if (mode !== 'rich') {
          // The real core lists its rule providers as an empty list.
          assert.equal(await page.locator('[data-testid=tab-providers]').innerText(), '规则提供商 (0)')
        }

        await page.locator('[data-testid=rule-filter]').fill('QUIC')
        await until(async () => (await page.locator('[data-testid=rule-row]').count()) === 1, 'one rule left')
        assert.equal(await page.locator('[data-testid=tab-rules]').innerText(), '规则 (1)')
        // The filter text stays when the page is left.
        await page.locator('button[data-path="/proxies"]').click()
        await page.locator('button[data-path="/rules"]').click()
        assert.equal(await page.locator('[data-testid=rule-filter]').inputValue(), 'QUIC')
        assert.deepEqual(errors, [])
      } finally {
        await browser.close()
      }
    })

    it('renders only the rows in view of 70,000 rules and finds the last one', async () => {
      const { browser, page, errors } = await scene.openApp({ native: new RuleNative(), settings: settingsFor(core.url, SECRET), seedEveryLoad: true, at: '/proxies' })
      try {
        const rules = Array.from({ length: 70000 }, (_, i) => ({ type: 'default', payload: `domain=host-${i}.example`, proxy: 'route(DIRECT)' }))
        await replaceJson(page, RULE_LIST, { rules })
        await toRules(page)
        assert.equal(await page.locator('[data-testid=tab-rules]').innerText(), '规则 (70000)')
        const rendered = await page.locator('[data-testid=rule-row]').count()
        assert.ok(rendered < 80, `${rendered} rows rendered`)
        await page.locator('[data-testid=rule-list]').evaluate((el) => (el.scrollTop = el.scrollHeight))
        await until(async () => (await page.locator('[data-testid=rule-row]').last().innerText()).includes('host-69999'), 'the last row')
        await page.locator('[data-testid=rule-filter]').fill('HOST-6999')
        await until(async () => (await page.locator('[data-testid=tab-rules]').innerText()) === '规则 (11)', 'the filtered count')
        assert.deepEqual(errors, [])
      } finally {
        await browser.close()
      }
    })

    it('lists providers, updates them and searches them one after another, dropping stale searches', async () => {
      const native = new RuleNative()
      native.matches = (tag, query) => (query === 'boom' && tag === 'slow-set' ? new Error('rule set damaged') : tag === 'geo-ip' && query !== 'nothing')
      native.matchDelayMs = (query) => (query === 'first' ? 1500 : 100)
      const { browser, page, errors } = await scene.openApp({ native, settings: settingsFor(core.url, SECRET), seedEveryLoad: true, at: '/proxies' })
      try {
        await replaceJson(page, /\/providers\/rules$/, PROVIDERS)
        await page.route(/\/providers\/rules\/geo-ip$/, (route) =>
          route.fulfill({ status: 502, contentType: 'application/json', body: '{"message":"upstream down"}' }),
        )
        await toRules(page)
        await page.locator('[data-testid=tab-providers]').click()
        assert.equal(await page.locator('[data-testid=tab-providers]').innerText(), '规则提供商 (4)')
        assert.equal(await provider(page, 'inline-set').locator('[data-testid=provider-update]').count(), 0)
        assert.equal(await provider(page, 'source-set').locator('[data-testid=provider-update]').count(), 1)
        for (const name of ['inline-set', 'source-set']) {
          await provider(page, name).click()
          await sleep(100)
          assert.equal(await page.locator('[data-testid=viewer]').count(), 0, `${name} does not open`)
        }

        await provider(page, 'geo-ip').locator('[data-testid=provider-update]').click()
        await until(async () => (await toastTexts(page)).length === 1, 'the update failure')
        assert.deepEqual(await toastTexts(page), ['更新规则提供商失败\ngeo-ip\n原因: upstream down'])

        // A slow search superseded by a newer one: only the newer one's results show.
        const search = page.locator('[data-testid=provider-search]')
        await search.fill('first')
        await until(() => holds(native.log, 'srs_match_provider', { query: 'first' }), 'the first search to ask a provider')
        await search.fill('second')
        await until(async () => (await page.locator('[data-testid=match-badge]').count()) === 1, 'the second search')
        await until(() => holds(native.answered, 'srs_match_provider', { query: 'first' }), 'the answer to the first search')
        await drawn(page)
        const shown = await page.locator('[data-testid=rule-provider]').evaluateAll((els) => els.map((e) => e.dataset.name))
        assert.deepEqual(shown, ['geo-ip'])
        const firstCalls = native.calls((c) => c.cmd === 'srs_match_provider' && c.args.query === 'first')
        assert.equal(firstCalls.length, 1, 'the superseded search stops after the provider it was waiting for')
        assert.equal(native.matchPeak, 1, 'providers are asked one after another')

        await search.fill('nothing')
        await until(async () => (await page.locator('[data-testid=no-match]').count()) === 1, '未找到匹配规则')
        await search.fill('boom')
        await until(async () => (await page.locator('[data-testid=match-badge]').count()) === 1, 'the search with a failing provider')
        await search.fill('')
        await until(async () => (await page.locator('[data-testid=rule-provider]').count()) === 4, 'all providers again')
        assert.equal(await page.locator('[data-testid=match-badge]').count(), 0)
        assert.deepEqual(errors, [])
      } finally {
        await browser.close()
      }
    })

    it('views 10,000 entries a window at a time, filters them locally and drops stale answers', async () => {
      const native = new RuleNative()
      native.lists['geo-ip'] = [
        ...Array.from({ length: 9996 }, (_, i) => ({ type: 'ip_cidr', value: `100.${(i >> 8) & 255}.${i & 255}.0/24` })),
        { type: 'ip_cidr', value: '10.0.0.0/8' },
        { type: 'ip_cidr', value: '10.0.0.0/16' },
        { type: 'domain_suffix', value: 'example.com' },
        { type: 'domain', value: 'exact.example.net' },
      ]
      native.lists['slow-set'] = [{ type: 'domain', value: 'slow.example' }]
      native.listDelayMs['slow-set'] = 1500
      native.matches = (_tag, query) => query === '10.1.2.3'
      native.matchDelayMs = (query) => (query === '10.1.2' ? 1500 : 50)
      const { browser, page, errors } = await scene.openApp({ native, settings: settingsFor(core.url, SECRET), seedEveryLoad: true, at: '/proxies' })
      try {
        await replaceJson(page, /\/providers\/rules$/, PROVIDERS)
        await toRules(page)
        await page.locator('[data-testid=tab-providers]').click()

        // A listing that answers after its viewer was closed and another opened is dropped.
        await provider(page, 'slow-set').click()
        await page.locator('[data-testid=viewer-close]').click()
        await provider(page, 'geo-ip').click()
        await until(async () => (await page.locator('[data-testid=viewer-count]').count()) === 1, 'the listing')
        const late = { tag: 'slow-set' }
        await until(() => !holds(native.log, 'srs_list_provider', late) || holds(native.answered, 'srs_list_provider', late), 'the late listing')
        await drawn(page)
        assert.equal(await page.locator('[data-testid=viewer-name]').innerText(), 'geo-ip')
        assert.equal(await page.locator('[data-testid=viewer-count]').innerText(), '共 10000 条')
        const rows = await page.locator('[data-testid=viewer-row]').count()
        assert.ok(rows <= 35, `${rows} rows`)
        assert.equal(await page.locator('[data-testid=viewer-spacer]').evaluate((e) => e.style.height), `${10000 * 28}px`)
        const listCall = native.calls((c) => c.cmd === 'srs_list_provider').at(-1)
        assert.deepEqual(listCall.args, { workingDir: '/opt/sing-box', configPath: '/data/running-config.json', singboxPath: '/opt/sing-box/sing-box', tag: 'geo-ip' })

        // A slow match test superseded by a newer text leaves only the newer result.
        const filter = page.locator('[data-testid=viewer-filter]')
        await filter.fill('10.1.2')
        await until(() => holds(native.log, 'srs_match_provider', { query: '10.1.2' }), 'the first match test')
        await filter.fill('10.1.2.3')
        await until(async () => (await page.locator('[data-testid=viewer-match]').count()) === 1, 'the match badge')
        assert.equal(await page.locator('[data-testid=viewer-match]').innerText(), '匹配')
        await until(async () => (await page.locator('[data-testid=viewer-count]').innerText()) === '显示 1 / 共 10000 条', 'the filtered count')
        assert.deepEqual(await page.locator('[data-testid=viewer-value]').allInnerTexts(), ['10.0.0.0/8'])
        await until(() => holds(native.answered, 'srs_match_provider', { query: '10.1.2' }), 'the stale answer')
        await drawn(page)
        assert.equal(await page.locator('[data-testid=viewer-match]').innerText(), '匹配', 'the stale answer did not replace it')

        await filter.fill('www.example.com')
        await until(async () => (await page.locator('[data-testid=viewer-match]').innerText().catch(() => '')) === '未匹配', 'no match')
        assert.deepEqual(await page.locator('[data-testid=viewer-value]').allInnerTexts(), ['example.com'])

        await filter.fill('')
        assert.equal(await page.locator('[data-testid=viewer-match]').count(), 0, 'the badge goes at once')
        await until(async () => (await page.locator('[data-testid=viewer-count]').innerText()) === '共 10000 条', 'all entries again')

        await page.locator('[data-testid=viewer-backdrop]').click({ position: { x: 5, y: 5 } })
        assert.equal(await page.locator('[data-testid=viewer]').count(), 0)

        // Escape closes the viewer, from its filter as from anywhere else.
        await provider(page, 'geo-ip').click()
        await page.locator('[data-testid=viewer-filter]').focus()
        await page.keyboard.press('Escape')
        await until(async () => (await page.locator('[data-testid=viewer]').count()) === 0, 'the viewer closed by Escape')
        await provider(page, 'geo-ip').click()
        await page.locator('[data-testid=viewer-list]').waitFor()
        await page.locator('[data-testid=viewer-name]').click()
        await page.keyboard.press('Escape')
        await until(async () => (await page.locator('[data-testid=viewer]').count()) === 0, 'the viewer closed by Escape')

        // The side column stays usable while the viewer is open: one click leaves the page.
        await provider(page, 'geo-ip').click()
        await page.locator('[data-testid=viewer-list]').waitFor()
        await page.locator('button[data-path="/proxies"]').click({ timeout: 5000 })
        await page.locator('[data-page=proxies]').waitFor()
        assert.equal(await page.locator('[data-testid=viewer]').count(), 0)
        assert.deepEqual(errors, [])
      } finally {
        await browser.close()
      }
    })
  })
}

// The real commands behind the bridge, with a running configuration naming a local rule set and
// a core folder holding a "cache.db"; the service state alone is scripted, as no core runs.
const bridgeMissing = !existsSync(bridgeBinary) ? `no bridge server at ${bridgeBinary}` : !existsSync(fixtures) ? `no fixtures at ${fixtures}` : null
describe('rule-set viewer on the real commands', { skip: bridgeMissing ?? false }, () => {
  let home
  let bridge
  let core
  before(async () => {
    home = mkdtempSync(path.join(tmpdir(), 'quelvarin-rules-home-'))
    const coreDir = path.join(home, 'core')
    mkdirSync(coreDir)
    copyFileSync(path.join(root, 'tests/srs/bolt/large.db'), path.join(coreDir, 'cache.db'))
    const env = { HOME: home, PATH: '/usr/bin:/bin', LANG: 'C.UTF-8' }
    bridge = await startBridgeServer(bridgeBinary, env)
    const configPath = await fetch(bridge.url, { method: 'POST', body: JSON.stringify({ cmd: 'get_running_config_path', args: {} }) })
      .then((r) => r.json())
      .then((a) => a.ok)
    // The demo's own rule sets of the sandbox, compiled as tools/run compiles them.
    const demoSet = (name) => {
      const file = path.join(home, `${name}.srs`)
      execFileSync('python3', [path.join(root, 'tools/make_rule_set.py'), path.join(root, `tools/sandbox/demo/${name}.json`), file])
      return { tag: name, type: 'local', format: 'binary', path: file }
    }
    writeFileSync(
      configPath,
      JSON.stringify({
        route: {
          rule_set: [
            { tag: 'geoip-cn', type: 'local', format: 'binary', path: path.join(fixtures, 'geoip-cn.srs') },
            demoSet('demo-cn'),
            demoSet('demo-media'),
          ],
        },
      }),
    )
    core = await startCoreApi(SECRET)
  })
  after(() => {
    bridge?.child.kill()
    core?.child.kill()
    if (home) rmSync(home, { recursive: true, force: true })
  })

  it('lists a local rule set and a cached one, filters by address and matches through the commands', async () => {
    const install = async (context) => {
      await context.addInitScript((url) => {
        const postMessage = async ({ cmd, args }) => {
          if (cmd === 'service_status') return { state: 'running', pid: 1 }
          const answer = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ cmd, args }) }).then((r) => r.json())
          if ('error' in answer) throw answer.error
          return answer.ok
        }
        window.webkit = { messageHandlers: { quelvarin: { postMessage } } }
      }, bridge.url)
    }
    const { browser, page, errors } = await scene.openApp({
      native: install,
      settings: settingsFor(core.url, SECRET, { workingDir: path.join(home, 'core'), singboxPath: '' }),
      seedEveryLoad: true,
      at: '/proxies',
    })
    try {
      await replaceJson(page, /\/providers\/rules$/, {
        providers: [
          { name: 'geoip-cn', behavior: 'ipcidr', vehicleType: 'Local', ruleCount: 0, updatedAt: '' },
          { name: 'tag-007', behavior: 'domain', vehicleType: 'Remote', ruleCount: 1, updatedAt: '' },
          { name: 'not-there', behavior: 'domain', vehicleType: 'Remote', ruleCount: 1, updatedAt: '' },
          { name: 'demo-cn', behavior: 'domain', vehicleType: 'Local', ruleCount: 2, updatedAt: '' },
          { name: 'demo-media', behavior: 'domain', vehicleType: 'Local', ruleCount: 2, updatedAt: '' },
        ],
      })
      // Without a core path the set-up wizard opens first; the user leaves it for the pages.
      await page.click('text=前往设置页')
      await page.locator('button[data-path="/proxies"]').click()
      await toRules(page)
      await page.locator('[data-testid=tab-providers]').click()

      await provider(page, 'geoip-cn').click()
      await until(async () => (await page.locator('[data-testid=viewer-count]').count()) === 1, 'the geoip-cn listing')
      const total = Number(/共 (\d+) 条/.exec(await page.locator('[data-testid=viewer-count]').innerText())[1])
      assert.ok(total > 1000, `${total} entries`)
      await page.locator('[data-testid=viewer-filter]').fill('1.0.1.1')
      await until(async () => (await page.locator('[data-testid=viewer-match]').count()) === 1, 'the match test')
      assert.equal(await page.locator('[data-testid=viewer-match]').innerText(), '匹配')
      const cidrs = await page.locator('[data-testid=viewer-value]').allInnerTexts()
      assert.ok(cidrs.length >= 1 && cidrs.every((c) => c.includes('/')), `${cidrs}`)
      await page.locator('[data-testid=viewer-close]').click()

      await provider(page, 'tag-007').click()
      await until(async () => (await page.locator('[data-testid=viewer-count]').count()) === 1, 'the cached listing')
      assert.deepEqual(await page.locator('[data-testid=viewer-value]').allInnerTexts(), ['tag-007'])
      await page.locator('[data-testid=viewer-close]').click()

      await provider(page, 'not-there').click()
      await until(async () => (await page.locator('[data-testid=viewer-error]').count()) === 1, 'the error text')
      assert.ok((await page.locator('[data-testid=viewer-error]').innerText()).length > 0)
      await page.locator('[data-testid=viewer-close]').click()

      // The badge is the core's own answer for the text as a domain or an address; the list shows
      // the entries whose text holds what was typed, or that would match it on their own. So
      // "demo.test" lists three suffixes holding it, while no rule of the set matches demo.test
      // itself; and a suffix inside an "and" rule with ports lists, while the set needs the port.
      const seen = async (tag, typed) => {
        await provider(page, tag).click()
        await until(async () => (await page.locator('[data-testid=viewer-count]').count()) === 1, `the ${tag} listing`)
        await page.locator('[data-testid=viewer-filter]').fill(typed)
        await until(async () => (await page.locator('[data-testid=viewer-match]').count()) === 1, `the match test of ${typed}`)
        await until(async () => /^显示/.test(await page.locator('[data-testid=viewer-count]').innerText()), 'the filtered list')
        const shown = [await page.locator('[data-testid=viewer-match]').innerText(), await page.locator('[data-testid=viewer-value]').allInnerTexts()]
        await page.keyboard.press('Escape')
        await until(async () => (await page.locator('[data-testid=viewer]').count()) === 0, 'the closed viewer')
        return shown
      }
      for (const [tag, typed, badge, values] of [
        ['demo-cn', 'demo.test', '未匹配', ['www.demo.test', 'mirror.demo.test', 'cn.demo.test']],
        ['demo-cn', 'x.cn.demo.test', '匹配', ['cn.demo.test']],
        ['demo-cn', 'cn', '未匹配', ['cn.demo.test', '.cn']],
        ['demo-cn', '203.0.113.5', '匹配', ['203.0.113.0/25']],
        ['demo-media', 'x.live.demo.test', '未匹配', ['live.demo.test']],
        ['demo-media', 'x.media.demo.test', '匹配', ['media.demo.test']],
      ]) {
        assert.deepEqual(await seen(tag, typed), [badge, values], `${tag}: ${typed}`)
      }
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })
})
