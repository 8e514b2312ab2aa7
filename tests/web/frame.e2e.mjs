// The web UI's frame in Chromium: start-up order, the status poll, core control from the side
// column, the dashboard link, routes, themes and the live streams following the window.
import assert from 'node:assert/strict'
import path from 'node:path'
import { describe, it } from 'node:test'
import { drawn, logToasts, root, ScriptedNative, settingsFor, siteScene, skipUnlessReady, sleep, toastLog, until } from './harness.mjs'

skipUnlessReady()

const SECRET = 'se&c #+%1'
const artefacts = process.env.QUELVARIN_ARTEFACTS ?? path.join(root, 'build/tests/web/artefacts')
// One browser per test (scene.openApp), with a scripted native side and seeded settings
// (seeded only while the page has stored none, so the page's own writes survive a reload).
const scene = siteScene({ coreSecret: SECRET, artefacts })
// The settings of most tests here hold a profile in use.
const PROFILE = {
  configProfiles: [{ id: 'cfg_1', name: '本地', type: 'local', source: '/cfg/a.json', autoUpdateInterval: 0 }],
  activeConfigProfileId: 'cfg_1',
}

const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__quelvarinEmit(e, p), [event, payload])

const statusText = (page) => page.locator('[data-testid=service-status]').innerText()
// The overview's network panel measures through fetch_url and http_ping once the core runs.
const notStatus = ({ cmd }) => !['service_status', 'get_singbox_version', 'fetch_url', 'http_ping'].includes(cmd)

const shownToasts = (page) => page.locator('.toast-message').allInnerTexts()

describe('start-up', () => {
  it('pushes the settings, listens for visibility and shows the window only after the first status', async () => {
    const native = new ScriptedNative()
    native.statusDelayMs = 1500
    const { browser, page, errors } = await scene.openApp({
      native,
      settings: settingsFor(scene.core.url, SECRET, { ...PROFILE, closeToTray: false, selfProxy: 'socks5h://127.0.0.1:7890' }),
    })
    try {
      await until(() => native.log.some((c) => c.cmd === 'plugin:window|show'), 'the window to be shown')
      const cmds = native.log.map((c) => c.cmd)
      assert.deepEqual(cmds.slice(0, 4), ['set_close_to_tray', 'set_self_proxy', 'plugin:event|listen', 'service_status'])
      assert.deepEqual(native.log[0].args, { enabled: false })
      assert.deepEqual(native.log[1].args, { proxy: 'socks5h://127.0.0.1:7890' })
      assert.deepEqual(native.log[2].args, { event: 'window-visibility' })
      const firstStatus = native.log.find((c) => c.cmd === 'service_status')
      const show = native.log.find((c) => c.cmd === 'plugin:window|show')
      assert.deepEqual(show.args, { label: 'main' })
      assert.ok(show.at >= firstStatus.answeredAt, 'shown before the first status answer')
      assert.equal(native.log.filter((c) => c.cmd === 'plugin:window|show').length, 1)
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })

  it('shows the window even when the first status fails, and polls every 2 s', async () => {
    const native = new ScriptedNative()
    native.failures.service_status = '无法连接到 Helper: Connection refused (os error 111)'
    // The page's clock is ours to move: a loaded machine may hold the page's main thread past a
    // tick, and the browser then drops that tick rather than firing two at once.
    const { browser, page } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET, PROFILE), clock: true })
    try {
      await until(() => native.log.some((c) => c.cmd === 'plugin:window|show'), 'the window to be shown')
      assert.equal(await statusText(page), '未知')
      for (const action of ['start', 'restart', 'stop']) {
        assert.equal(await page.locator(`button[data-action=${action}]`).isEnabled(), true, action)
      }
      delete native.failures.service_status
      native.state = 'not_installed'
      await until(async () => (await statusText(page)) === '请先在设置中安装服务', 'not_installed shown')
      for (const action of ['start', 'restart', 'stop']) {
        assert.equal(await page.locator(`button[data-action=${action}]`).isDisabled(), true, action)
      }
      const polls = () => native.log.filter((c) => c.cmd === 'service_status').length
      // Paused a little ahead of the page's own clock, which may have run on while the request
      // to pause was on its way.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000)
      await sleep(300)
      const before = polls()
      await page.clock.runFor(1900)
      await sleep(300)
      assert.ok(polls() - before <= 1, `polls in 1.9 s: ${polls() - before}`)
      await page.clock.runFor(10000 - 1900)
      await until(() => polls() - before === 5, 'five polls in 10 s')
      await sleep(300)
      assert.equal(polls() - before, 5)
      assert.equal(
        await page.locator('[data-testid=version-line]').innerText(),
        'sing-box 1.11.4',
      )
    } finally {
      await browser.close()
    }
  })
})

describe('core control', () => {
  it('runs start, restart and stop with their exact command sequences', async () => {
    const native = new ScriptedNative()
    const { browser, page } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET, PROFILE) })
    try {
      await until(async () => (await statusText(page)) === '服务已安装 核心未运行', 'stopped state')
      assert.equal(await page.locator('button[data-action=stop]').isDisabled(), true)

      const run = async (action, expectedState) => {
        native.log = []
        await page.locator(`button[data-action=${action}]`).click()
        // Busy: every core button is disabled until 2 s after the action ends.
        await until(async () => page.locator('button[data-action=restart]').isDisabled(), 'busy buttons')
        await until(async () => (await statusText(page)).startsWith(expectedState), `${action} to show ${expectedState}`)
        await until(async () => page.locator('button[data-action=restart]').isEnabled(), 'busy mark removed')
        const last = native.log.filter((c) => c.cmd === 'service_start' || c.cmd === 'service_stop').at(-1)
        const refresh = native.log.find((c) => c.cmd === 'service_status' && c.at > last.at)
        assert.ok(refresh, 'a status refresh after the action')
        return native.calls(notStatus)
      }

      const validate = [
        { cmd: 'validate_config', args: { singboxPath: '/opt/sing-box/sing-box', configPath: '/cfg/a.json', workingDir: '/opt/sing-box' } },
        { cmd: 'copy_to_running_config', args: { sourcePath: '/cfg/a.json' } },
      ]
      const svc = (cmd) => ({ cmd, args: { serviceName: 'sing-box' } })
      const proxyStep = [
        { cmd: 'check_system_proxy_inbound', args: { configPath: '' } },
        { cmd: 'clear_macos_system_proxy', args: {} },
      ]
      assert.deepEqual(await run('start', '已运行'), [...validate, svc('service_start')])
      assert.match(await statusText(page), /^已运行 0:00:0\d$/)
      assert.deepEqual(await run('restart', '已运行'), [
        ...validate,
        svc('service_stop'),
        ...proxyStep,
        svc('service_stop'),
        svc('service_start'),
      ])
      assert.deepEqual(await run('stop', '服务已安装'), [...proxyStep, svc('service_stop')])
    } finally {
      await browser.close()
    }
  })

  it('reports failures as toasts in words and validates the running config without a profile', async () => {
    const native = new ScriptedNative()
    const { browser, page } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET, { configProfiles: [], activeConfigProfileId: '' }) })
    try {
      await until(async () => (await statusText(page)).startsWith('服务已安装'), 'stopped state')
      native.log = []
      native.failures.service_start = '管理员权限操作失败: 0:112: execution error: User canceled. (-128)'
      await page.locator('button[data-action=start]').click()
      // Each toast is found by its own words: a toast leaves after 5 s, which on a busy machine
      // may pass before the next one comes.
      const toast = page.locator('.toast-message', { hasText: '操作失败' })
      await toast.waitFor()
      assert.equal(await toast.innerText(), '操作失败: 已取消管理员授权')
      assert.deepEqual(native.calls(notStatus), [
        { cmd: 'get_running_config_path', args: {} },
        {
          cmd: 'validate_config',
          args: { singboxPath: '/opt/sing-box/sing-box', configPath: '/data/running-config.json', workingDir: '/opt/sing-box' },
        },
        { cmd: 'service_start', args: { serviceName: 'sing-box' } },
      ])

      await until(async () => page.locator('button[data-action=start]').isEnabled(), 'busy mark removed')
      native.log = []
      native.failures.validate_config = 'exit status 1: FATAL[0000] decode config: unknown field <b>x</b>'
      await page.locator('button[data-action=start]').click()
      const second = page.locator('.toast-message', { hasText: '校验失败' })
      await second.waitFor()
      // Without a profile in use the way out is to choose one; the core's own words follow on
      // a line of their own, shown as text, never interpreted as markup.
      assert.equal(
        await second.innerText(),
        '校验失败: 尚未使用任何配置，请先在「配置」页添加一个配置并点击「使用」\nexit status 1: FATAL[0000] decode config: unknown field <b>x</b>',
      )
      assert.equal(await page.locator('.toast-message b').count(), 0)
      assert.ok(!native.log.some((c) => c.cmd === 'service_start'))
    } finally {
      await browser.close()
    }
  })

  // Each failing action, clicked twice as an impatient user does: one toast for the one failure,
  // with its words, and none more from the status poll or the busy mark that follow it. A
  // configuration the core refused at start-up already is told once too: the start's words take
  // the place of the start-up's.
  const refused = { validate_config: 'FATAL[0000] decode config at /cfg/a.json: unknown field x' }
  const refusedWords = '校验失败: 配置文件格式有误\nFATAL[0000] decode config at /cfg/a.json: unknown field x'
  for (const [what, extra, state, action, failures, words, atStartup] of [
    ['a start the daemon refuses', PROFILE, 'stopped', 'start', { service_start: '服务启动后立即退出，可能是配置文件有误，请检查配置' }, '操作失败: 服务启动后立即退出，可能是配置文件有误，请检查配置'],
    ['a start without the helper', { configProfiles: [], activeConfigProfileId: '' }, 'stopped', 'start', { service_start: 'Helper 未运行，请先安装服务' }, '操作失败: Helper 未运行，请先安装服务'],
    ['a start whose configuration the core refuses', PROFILE, 'stopped', 'start', refused, refusedWords],
    ['a start whose configuration the core refused at start-up too', PROFILE, 'stopped', 'start', refused, refusedWords, true],
    ['a restart whose start fails', PROFILE, 'running', 'restart', { service_start: 'Helper 无响应' }, '操作失败: Helper 无响应'],
  ]) {
    it(`toasts ${what} once`, async () => {
      const native = new ScriptedNative()
      native.state = state
      if (atStartup) Object.assign(native.failures, failures)
      const { browser, page } = await scene.openApp({
        native,
        settings: settingsFor(scene.core.url, SECRET, extra),
        prepare: logToasts,
      })
      try {
        await until(async () => (await page.locator('[data-testid=service-status]').getAttribute('data-state')) === state, state)
        await until(async () => page.locator(`button[data-action=${action}]`).isEnabled(), 'the button')
        if (atStartup) {
          await until(async () => (await toastLog(page)).length === 1, 'the start-up toast')
          assert.deepEqual(await shownToasts(page), ['配置校验失败，未更新运行配置:\nFATAL[0000] decode config at /cfg/a.json: unknown field x'])
        }
        const before = (await toastLog(page)).length
        assert.equal(before, atStartup ? 1 : 0)
        Object.assign(native.failures, failures)
        native.log = []
        await page.locator(`button[data-action=${action}]`).dblclick()
        await until(async () => (await toastLog(page)).length > before, 'the toast')
        // The start-up's toast (8 s) would still be up beside it.
        assert.deepEqual(await shownToasts(page), [words])
        if (atStartup) await page.screenshot({ path: path.join(artefacts, 'frame-start-refused-once.png') })
        // Everything that follows the failure has had its turn: the busy mark gone, and a status
        // poll asked and answered after it.
        await until(async () => page.locator(`button[data-action=${action}]`).isEnabled(), 'busy mark removed')
        const after = Date.now()
        await until(() => native.log.some((c) => c.cmd === 'service_status' && c.at > after && c.answeredAt), 'a later status poll')
        await drawn(page)
        assert.deepEqual((await toastLog(page)).slice(before), [words])
        assert.equal(native.calls((c) => c.cmd === Object.keys(failures)[0]).length, 1, 'the failing step ran once')
      } finally {
        await browser.close()
      }
    })
  }

  it('opens the dashboard with the secret percent-encoded, only while running', async () => {
    const native = new ScriptedNative()
    native.state = 'running'
    const { browser, page } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET, PROFILE) })
    try {
      const link = page.locator('[data-testid=dashboard-link]')
      await until(() => link.isEnabled(), 'dashboard link enabled')
      await link.click()
      const open = await until(() => native.log.find((c) => c.cmd === 'plugin:shell|open'), 'opener call')
      const port = new URL(scene.core.url).port
      assert.equal(open.args.path, `${scene.core.url}/ui/?hostname=127.0.0.1&port=${port}&secret=se%26c%20%23%2B%251`)
      assert.equal(new URL(open.args.path).searchParams.get('secret'), SECRET)
      native.state = 'stopped'
      await until(() => link.isDisabled(), 'dashboard link disabled')
    } finally {
      await browser.close()
    }
  })
})

describe('frame', () => {
  it('routes by path, highlights the page, keeps the theme across a reload and closes on Command+W', async () => {
    const native = new ScriptedNative()
    const { browser, page } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET, { ...PROFILE, theme: 'dracula' }) })
    try {
      await page.waitForURL(`${scene.site}/overview`)
      assert.equal(await page.getAttribute('html', 'data-theme'), 'dracula')
      await page.locator('nav button[data-path="/connections"]').click()
      await page.waitForURL(`${scene.site}/connections`)
      assert.match(await page.locator('nav button[data-path="/connections"]').getAttribute('class'), /text-primary/)
      await page.goto(`${scene.site}/config-editor`)
      await page.waitForURL(`${scene.site}/config`)
      await page.goto(`${scene.site}/proxies`)
      await page.locator('[data-page=proxies]').waitFor({ state: 'attached' })
      assert.equal(await page.getAttribute('html', 'data-theme'), 'dracula')
      await page.goto(`${scene.site}/nowhere`)
      assert.equal(await page.locator('[data-testid=content]').innerText(), '')

      for (const theme of ['light', 'dark', 'dracula', 'nord']) {
        await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme)
        await page.goto(`${scene.site}/overview`)
        await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme)
        // The page drawn and the colours done changing, not a picture halfway between themes.
        await page.locator('[data-page=overview]').waitFor()
        await page.evaluate(() =>
          Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished)),
        )
        await page.screenshot({ path: path.join(artefacts, `frame-${theme}.png`) })
      }

      native.log = []
      await page.keyboard.press('Meta+w')
      await until(() => native.log.some((c) => c.cmd === 'plugin:window|close'), 'close on Command+W')
      native.log = []
      await page.keyboard.press('Meta+Shift+W')
      await sleep(200)
      assert.ok(!native.log.some((c) => c.cmd === 'plugin:window|close'))
    } finally {
      await browser.close()
    }
  })
})

describe('pages', () => {
  it('open at their top, whatever the page before was scrolled to', async () => {
    const native = new ScriptedNative()
    const { browser, page, errors } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET, PROFILE), at: '/settings' })
    try {
      await page.setViewportSize({ width: 1000, height: 480 })
      const content = page.locator('[data-testid=content]')
      const scrollTop = () => content.evaluate((el) => el.scrollTop)
      const scrollToEnd = async () => {
        await content.evaluate((el) => (el.scrollTop = el.scrollHeight))
        await until(async () => (await scrollTop()) > 200, 'the content scrolled down')
      }
      for (const [from, to, go] of [
        ['settings', 'overview', () => page.locator('nav button[data-path="/overview"]').click()],
        ['overview', 'settings', () => page.locator('nav button[data-path="/settings"]').click()],
        ['settings', 'overview', () => page.goBack()],
      ]) {
        await page.locator(`[data-page=${from}]`).waitFor()
        await scrollToEnd()
        await go()
        await page.locator(`[data-page=${to}]`).waitFor()
        await until(async () => (await scrollTop()) === 0, `${to} at its top after ${from}`)
        // Still at the top once the page has drawn its late parts.
        await sleep(300)
        assert.equal(await scrollTop(), 0, `${to} after ${from}`)
      }
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })

  it('draw the power symbol of "服务未启动" as a picture, not a glyph the fonts lack', async () => {
    const native = new ScriptedNative()
    const { browser, page } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET, PROFILE), at: '/proxies' })
    try {
      for (const where of ['proxies', 'rules']) {
        await page.goto(`${scene.site}/${where}`)
        const offline = page.locator('[data-testid=offline]')
        await offline.waitFor()
        assert.match(await offline.innerText(), /服务未启动/)
        assert.ok(!(await offline.innerText()).includes('\u23fb'))
        const icon = await offline.locator('[data-testid=power-icon]').boundingBox()
        assert.ok(icon && icon.width >= 24 && icon.height >= 24, `icon box ${JSON.stringify(icon)}`)
        const drawn = await offline.locator('[data-testid=power-icon]').evaluate((svg) => {
          const box = svg.getBBox()
          return { width: box.width, height: box.height, stroke: getComputedStyle(svg).stroke }
        })
        assert.ok(drawn.width > 10 && drawn.height > 10 && drawn.stroke !== 'none', JSON.stringify(drawn))
        await page.screenshot({ path: path.join(artefacts, `offline-${where}-page.png`) })
      }
    } finally {
      await browser.close()
    }
  })
})

describe('live streams', () => {
  it('open with the token when the window shows, deliver data and close while hidden', async () => {
    const native = new ScriptedNative()
    native.state = 'running'
    const { browser, page } = await scene.openApp({ native, settings: settingsFor(scene.core.url, SECRET, PROFILE) })
    const sockets = []
    page.on('websocket', (ws) => {
      const entry = { url: new URL(ws.url()), frames: 0 }
      ws.on('framereceived', () => entry.frames++)
      sockets.push(entry)
    })
    const core = async () => (await fetch(`${scene.core.url}/_standin/stats`, { headers: { Authorization: `Bearer ${SECRET}` } })).json()
    const stats = async () => (await core()).open
    const STREAMS = ['/connections', '/memory', '/traffic']
    const opened = async () => {
      const counts = (await core()).opened
      return STREAMS.map((p) => counts[p] ?? 0)
    }
    try {
      await until(() => native.log.some((c) => c.cmd === 'plugin:window|show'), 'the window to be shown')
      // The streams may open before the window is first reported hidden: start counting once
      // every stream of that first showing has been let go.
      await emit(page, 'window-visibility', false)
      await until(async () => Object.values(await stats()).every((n) => n === 0), 'no stream open while hidden')
      await sleep(500)
      sockets.length = 0
      const before = await opened()
      await emit(page, 'window-visibility', true)
      await until(async () => {
        const open = await stats()
        return open['/traffic'] === 1 && open['/memory'] === 1 && open['/connections'] === 1
      }, 'three streams open on the stand-in core')
      // The stand-in refuses a stream without the secret, so an open stream carried the token. The
      // browser's driver does not report every socket (not those of a worker, and now and then not
      // the page's own either), so the sockets it did report are checked for the token, and the
      // data is read where the page shows it: the memory and connection figures.
      assert.ok(sockets.every((s) => s.url.searchParams.get('token') === SECRET))
      const card = (which) => page.locator(`[data-testid=card-connections] [data-testid=${which}]`).innerText()
      await until(async () => (await card('card-value')) !== '0' && !(await card('card-footer')).endsWith(' 0 B'), 'data from the streams on the page')

      await emit(page, 'window-visibility', false)
      // The core never answers a client's close frame, so the browser keeps each socket in its
      // closing state until it gives up; the close frames the stand-in saw show that the page let go.
      await until(async () => Object.values(await stats()).every((n) => n === 0), 'close frames seen by the core')
      const shown = await opened()
      assert.deepEqual(
        shown.map((n, i) => n - before[i]),
        [1, 1, 1],
        'each stream opened once while shown',
      )
      await sleep(1500)
      assert.deepEqual(await opened(), shown, 'no reconnect while hidden')

      await emit(page, 'window-visibility', true)
      await until(async () => (await opened()).every((n, i) => n === shown[i] + 1), 'streams reopened on show')
    } finally {
      await browser.close()
    }
  })
})
