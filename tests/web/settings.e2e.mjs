// The set-up wizard, the settings page, the DNS panel and App's start-up steps in Chromium. The
// bridge reaches the real command layer (the loopback bridge server, in a temporary HOME);
// only the service manager and the outside web services (geo lookups, pings) are scripted here.
// DNS questions go to a small DNS server on loopback; the core API is the stand-in core's.
import assert from 'node:assert/strict'
import dgram from 'node:dgram'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { skipUnlessReady, root, siteScene, sleep, startBridgeServer, startCoreApi, until } from './harness.mjs'

const bridgeBinary = process.env.QUELVARIN_BRIDGE_SERVER ?? path.join(root, 'build/tests/support/bridge-server')
const artefacts = process.env.QUELVARIN_ARTEFACTS ?? path.join(root, 'build/tests/web/artefacts')
skipUnlessReady(bridgeBinary)

const SECRET = 'settings-e2e'
const scene = siteScene()
let home
let work
let corePath
let bridge
let coreA
let coreB
let dns

const dataDir = () => path.join(home, 'Library/Application Support/quelvarin')
const runningFile = () => path.join(dataDir(), 'running-config.json')

// A DNS server for a few test names: A, AAAA and CNAME answers; every other name is NXDOMAIN.
const ZONE = {
  'many.quelvarin.test A': ['198.51.100.1', '198.51.100.2', '198.51.100.3', '198.51.100.4', '198.51.100.5'],
  'one.quelvarin.test A': ['203.0.113.7'],
  'one.quelvarin.test AAAA': ['2001:db8::7'],
}
const TYPES = { 1: 'A', 28: 'AAAA' }

function dnsAnswer(query) {
  let offset = 12
  const labels = []
  while (query[offset] !== 0) {
    labels.push(query.subarray(offset + 1, offset + 1 + query[offset]).toString())
    offset += query[offset] + 1
  }
  const qtype = query.readUInt16BE(offset + 1)
  const questionEnd = offset + 5
  const records = ZONE[`${labels.join('.').toLowerCase()} ${TYPES[qtype]}`] ?? []
  const header = Buffer.alloc(12)
  query.copy(header, 0, 0, 2)
  header.writeUInt16BE(records.length ? 0x8180 : 0x8183, 2)
  header.writeUInt16BE(1, 4)
  header.writeUInt16BE(records.length, 6)
  const answers = records.map((value) => {
    const data =
      qtype === 1
        ? Buffer.from(value.split('.').map(Number))
        : Buffer.from(
            (() => {
              const [head, tail] = value.split('::')
              const h = head ? head.split(':') : []
              const t = tail ? tail.split(':') : []
              const groups = [...h, ...Array(8 - h.length - t.length).fill('0'), ...t]
              return groups.flatMap((g) => [parseInt(g, 16) >> 8, parseInt(g, 16) & 255])
            })(),
          )
    const rr = Buffer.alloc(12)
    rr.writeUInt16BE(0xc00c, 0)
    rr.writeUInt16BE(qtype, 2)
    rr.writeUInt16BE(1, 4)
    rr.writeUInt32BE(300, 6)
    rr.writeUInt16BE(data.length, 10)
    return Buffer.concat([rr, data])
  })
  return Buffer.concat([header, query.subarray(12, questionEnd), ...answers])
}

function startDns() {
  const socket = dgram.createSocket('udp4')
  socket.on('message', (msg, peer) => socket.send(dnsAnswer(msg), peer.port, peer.address))
  return new Promise((resolve) => socket.bind(0, '127.0.0.1', () => resolve(socket)))
}

// The page's bridge: the real command layer for everything but the service manager and the
// outside web services, with a log of every call.
class Native {
  constructor() {
    this.log = []
    this.state = 'stopped'
    this.pid = 100
    this.failures = {}
    this.dialog = null
    this.geoInFlight = 0
    this.geoMost = 0
    // The daemon's presence; an install failure given here leaves the daemon installed, as the
    // administrator step installs it before it approves the core.
    this.daemon = false
    this.installFailure = null
  }

  calls(cmd) {
    return this.log.filter((c) => c.cmd === cmd)
  }

  async handle({ cmd, args }) {
    const entry = { cmd, args, at: Date.now() }
    this.log.push(entry)
    try {
      return await this.answer(cmd, args)
    } finally {
      entry.answeredAt = Date.now()
    }
  }

  async answer(cmd, args) {
    if (this.failures[cmd]) {
      const failure = this.failures[cmd]
      delete this.failures[cmd]
      throw failure
    }
    switch (cmd) {
      case 'service_status':
        return this.state === 'running' ? { state: 'running', pid: this.pid } : { state: this.state }
      case 'service_install':
        this.daemon = true
        if (this.installFailure) throw this.installFailure
        this.state = 'stopped'
        return null
      case 'service_uninstall':
        this.daemon = false
        this.state = 'not_installed'
        return null
      case 'helper_running':
        return this.daemon
      case 'plugin:dialog|open':
        return this.dialog
      case 'http_ping':
        throw 'offline'
      case 'fetch_url': {
        const url = new URL(args.url)
        const ip = decodeURIComponent(url.pathname.replace(/^\/geoip\/?/, ''))
        if (ip === '') throw 'offline'
        this.geoInFlight++
        this.geoMost = Math.max(this.geoMost, this.geoInFlight)
        await sleep(150)
        this.geoInFlight--
        return JSON.stringify({ ip, country: '测试国', asn_organization: `AS-${ip.split('.').at(-1)}` })
      }
    }
    const response = await fetch(bridge.url, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ cmd, args }),
    })
    const answer = await response.json()
    if ('error' in answer) throw answer.error
    return answer.ok
  }
}

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('quelvarin-config')))
const text = (page, id) => page.locator(`[data-testid=${id}]`).innerText()
async function seeToast(page, wanted) {
  const texts = await until(async () => {
    const shown = await page.locator('.toast-message').allTextContents()
    return shown.some((t) => t.includes(wanted)) && shown
  }, `the toast "${wanted}"`)
  await page.evaluate(() => document.querySelectorAll('.toast-item button[aria-label=关闭]').forEach((b) => b.click()))
  return texts.join('\n')
}

const coreApiGet = async (core, what) =>
  (await fetch(`${core.url}${what}`, { headers: { Authorization: `Bearer ${SECRET}` } })).json()

function baseSettings(extra = {}) {
  return {
    singboxPath: corePath,
    workingDir: work,
    serviceName: 'quelvarin-settings-e2e',
    theme: 'light',
    clashApis: [{ id: 'api_a', name: '甲', url: `${coreA.url}/`, secret: SECRET }],
    activeClashApiId: 'api_a',
    ...extra,
  }
}

before(async () => {
  mkdirSync(artefacts, { recursive: true })
  home = mkdtempSync(path.join(tmpdir(), 'quelvarin-settings-home-'))
  work = path.join(home, 'work')
  mkdirSync(path.join(work, 'core/bin'), { recursive: true })
  corePath = path.join(work, 'core/bin/sing-box')
  writeFileSync(corePath, `#!/bin/sh\nexec ${path.join(root, 'tools/standins/bin/sing-box')} "$@"\n`)
  chmodSync(corePath, 0o755)
  // The detected configuration is checked by the core before it is copied, so it is one the
  // stand-in core's check accepts.
  writeFileSync(path.join(work, 'config.json'), '{ "log": { "level": "info" } }\n')
  // The stand-in tools log their calls in a state folder: this file's own.
  const env = {
    HOME: home,
    PATH: `${path.join(root, 'tools/standins/bin')}:/usr/bin:/bin`,
    LANG: 'C.UTF-8',
    QUELVARIN_STANDIN_STATE: path.join(home, 'state'),
  }
  bridge = await startBridgeServer(bridgeBinary, env)
  coreA = await startCoreApi(SECRET)
  coreB = await startCoreApi(SECRET)
  dns = await startDns()
})

after(() => {
  bridge?.child.kill()
  coreA?.child.kill()
  coreB?.child.kill()
  dns?.close()
  if (home) rmSync(home, { recursive: true, force: true })
})

describe('set-up wizard', () => {
  it('opens on first start, goes to the settings, and detects the core and configuration', async () => {
    const native = new Native()
    const { browser, page, errors } = await scene.openApp({ native, at: '/overview' })
    try {
      const wizard = page.locator('[data-testid=setup-wizard]')
      await wizard.waitFor()
      assert.match(await wizard.innerText(), /初始化向导/)
      assert.equal(await page.inputValue('[data-testid=wizard-dir]'), '')
      assert.equal(await page.inputValue('[data-testid=wizard-url]'), 'http://127.0.0.1:9090')
      assert.equal(await page.inputValue('[data-testid=wizard-secret]'), '')
      await page.click('text=前往设置页')
      await wizard.waitFor({ state: 'detached' })
      await until(() => page.url().endsWith('/settings'), 'the settings page')

      await page.reload()
      await wizard.waitFor()
      await page.click('[data-testid=wizard-detect]')
      assert.equal(await text(page, 'wizard-error'), '请填写工作目录。')
      await page.fill('[data-testid=wizard-dir]', path.join(home, 'nowhere'))
      await page.fill('[data-testid=wizard-url]', '  ')
      await page.click('[data-testid=wizard-detect]')
      assert.equal(await text(page, 'wizard-error'), '请填写 Clash API 地址。')
      await page.fill('[data-testid=wizard-url]', `  ${coreA.url}  `)
      // Spaces at either end of a secret cannot travel in a header: refused before anything runs.
      await page.fill('[data-testid=wizard-secret]', ` ${SECRET} `)
      await page.click('[data-testid=wizard-detect]')
      await until(async () => /首尾的空格会被 HTTP 请求头去掉/.test(await text(page, 'wizard-error')), 'the secret refused')
      assert.equal(native.calls('detect_runtime_files').length, 0)
      await page.fill('[data-testid=wizard-secret]', SECRET)
      await page.click('[data-testid=wizard-detect]')
      await until(async () => (await text(page, 'wizard-error')) === '自动检测失败，请检查工作目录是否有效。', 'the failure')
      assert.equal((await stored(page))?.singboxPath ?? '', '')

      native.dialog = work
      await page.click('text=浏览')
      await until(async () => (await page.inputValue('[data-testid=wizard-dir]')) === work, 'the chosen folder')
      assert.deepEqual(native.calls('plugin:dialog|open').at(-1).args.options, { directory: true, defaultPath: path.join(home, 'nowhere') })
      await page.click('[data-testid=wizard-detect]')
      await wizard.waitFor({ state: 'detached' })
      const s = await stored(page)
      assert.equal(s.singboxPath, corePath)
      assert.equal(s.workingDir, work)
      assert.deepEqual(
        s.clashApis.map((a) => [a.name, a.url, a.secret]),
        [['默认 API', coreA.url, SECRET]],
      )
      assert.deepEqual(
        s.configProfiles.map((p) => [p.name, p.type, p.source]),
        [['默认配置', 'local', path.join(work, 'config.json')]],
      )
      assert.equal(s.activeConfigProfileId, s.configProfiles[0].id)
      await until(() => existsSync(runningFile()), 'the running configuration')
      assert.equal(readFileSync(runningFile(), 'utf8'), readFileSync(path.join(work, 'config.json'), 'utf8'))

      // Both paths known: it stays closed.
      await page.reload()
      await page.locator('[data-page=settings]').waitFor()
      await sleep(500)
      assert.equal(await wizard.count(), 0)
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })
})

describe('settings page', () => {
  it('installs and removes the service with trimmed paths, and reports failures', async () => {
    const native = new Native()
    native.state = 'not_installed'
    const { browser, page, errors } = await scene.openApp({ native, settings: baseSettings({ singboxPath: `  ${corePath} `, workingDir: ` ${work}  ` }), at: '/settings' })
    try {
      await until(async () => (await text(page, 'settings-status')) === '请先在设置中安装服务', 'the status')
      assert.equal(await page.isDisabled('[data-testid=uninstall]'), true)
      native.failures.service_install = '需要管理员授权'
      await page.click('[data-testid=install]')
      await seeToast(page, '操作失败: 需要管理员授权')
      // From the click until the page shows the installed service, the button is busy: it never
      // offers the install again in between.
      await page.evaluate(() => {
        const seen = (window.__installButton = [])
        const look = () => {
          const button = document.querySelector('[data-testid=install]')
          const shown = button.querySelector('.loading') ? 'busy' : `${button.disabled ? 'disabled' : 'enabled'} ${button.textContent.trim()}`
          const line = `${shown} | ${document.querySelector('[data-testid=settings-status]').textContent}`
          if (seen.at(-1) !== line) seen.push(line)
        }
        look()
        new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true })
      })
      await page.click('[data-testid=install]')
      await until(async () => (await text(page, 'settings-status')) === '服务已安装 核心未运行', 'the installed state')
      await until(async () => (await page.locator('[data-testid=install] .loading').count()) === 0, 'the install to end')
      const shown = await page.evaluate(() => window.__installButton)
      assert.equal(shown[0], 'enabled 安装服务 | 请先在设置中安装服务')
      assert.equal(shown[1], 'busy | 请先在设置中安装服务')
      assert.equal(shown.at(-1), 'disabled 安装服务 | 服务已安装 核心未运行')
      assert.ok(!shown.slice(1).some((line) => line.startsWith('enabled')), shown.join('\n'))
      const install = native.calls('service_install').at(-1).args
      assert.deepEqual(install, {
        serviceName: 'quelvarin-settings-e2e',
        singboxPath: corePath,
        configPath: runningFile(),
        workingDir: work,
      })
      assert.equal(await page.isDisabled('[data-testid=install]'), true)

      // The service settings popover: bound fields, closed by a click outside.
      await page.click('[title=服务配置]')
      await page.fill('[data-testid=service-name]', 'quelvarin-other')
      assert.equal((await stored(page)).serviceName, 'quelvarin-other')
      native.dialog = '/opt/core/sing-box'
      await page.locator('[data-testid=service-popover] >> text=浏览').first().click()
      await until(async () => (await page.inputValue('[data-testid=core-path]')) === '/opt/core/sing-box', 'the chosen core')
      assert.deepEqual(native.calls('plugin:dialog|open').at(-1).args.options, {
        multiple: false,
        filters: [{ name: 'sing-box 可执行文件', extensions: [] }],
        defaultPath: work,
      })
      await page.fill('[data-testid=core-path]', corePath)
      await page.fill('[data-testid=service-name]', 'quelvarin-settings-e2e')
      await page.click('h1')
      await page.locator('[data-testid=service-popover]').waitFor({ state: 'detached' })

      await page.click('[data-testid=uninstall]')
      await until(async () => (await text(page, 'settings-status')) === '请先在设置中安装服务', 'the removed state')
      assert.deepEqual(native.calls('service_uninstall').at(-1).args, { serviceName: 'quelvarin-settings-e2e' })
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })

  it('offers "安装服务" only for a checked core, and after a failed install shows the daemon it left', async () => {
    const native = new Native()
    native.state = 'not_installed'
    const { browser, page, errors } = await scene.openApp({ native, settings: baseSettings({ singboxPath: '' }), at: '/settings' })
    try {
      await page.locator('[data-testid=setup-wizard]').waitFor()
      await page.click('text=前往设置页')
      await until(async () => (await text(page, 'settings-status')) === '请先在设置中安装服务', 'the status')
      const refusal = () => text(page, 'install-refusal')
      const shown = async (wanted) => until(async () => (await page.locator('[data-testid=install-refusal]').count()) && (await refusal()) === wanted, `the reason "${wanted}"`)
      await shown('请先在「服务配置」中设置 sing-box 可执行文件路径')
      assert.equal(await page.isDisabled('[data-testid=install]'), true)
      assert.equal(await page.isDisabled('[data-testid=uninstall]'), true)
      await page.screenshot({ path: path.join(artefacts, 'settings-install-no-core.png') })

      await page.click('[title=服务配置]')
      await page.fill('[data-testid=core-path]', 'core/bin/sing-box')
      await shown('sing-box 可执行文件路径须为以 / 开头的完整路径')
      await page.fill('[data-testid=core-path]', path.join(work, 'gone/sing-box'))
      await shown('内核检测失败，请检查 sing-box 可执行文件路径')
      assert.equal(await page.isDisabled('[data-testid=install]'), true)
      await page.click('h1')
      await page.screenshot({ path: path.join(artefacts, 'settings-install-failed-check.png') })
      assert.equal(native.calls('service_install').length, 0)

      // A core that answers: offered; the daemon goes in, then the core's approval fails.
      await page.click('[title=服务配置]')
      await page.fill('[data-testid=core-path]', corePath)
      await page.click('h1')
      await until(async () => page.isEnabled('[data-testid=install]'), 'the install button')
      assert.equal(await page.locator('[data-testid=install-refusal]').count(), 0)
      const raw = '管理员权限操作失败: 0:545: execution error: 无法读取 sing-box 内核: No such file or directory (os error 2) (1)'
      native.installFailure = raw
      await page.click('[data-testid=install]')
      await until(() => page.locator('[data-testid=daemon-left]').count(), 'the daemon left behind')
      await page.screenshot({ path: path.join(artefacts, 'settings-install-daemon-left.png') })
      const toast = await seeToast(page, '操作失败: ')
      assert.equal(toast, `操作失败: 找不到 sing-box 内核文件，请在「服务配置」中检查可执行文件路径\n${raw}`)
      assert.equal(await text(page, 'settings-status'), '请先在设置中安装服务')
      assert.equal(await page.isEnabled('[data-testid=uninstall]'), true)
      assert.equal(await page.isEnabled('[data-testid=install]'), true)

      await page.click('[data-testid=uninstall]')
      await page.locator('[data-testid=daemon-left]').waitFor({ state: 'detached' })
      assert.equal(native.calls('service_uninstall').length, 1)
      await until(async () => page.isDisabled('[data-testid=uninstall]'), 'nothing left to remove')
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })

  it('sets the proxy mode, edits, adds, switches and deletes backends, and keeps only the newest mode', async () => {
    const native = new Native()
    native.state = 'running'
    const { browser, page, errors } = await scene.openApp({ native, settings: baseSettings(), at: '/settings' })
    try {
      const modeSelect = page.locator('[data-testid=proxy-mode]')
      await until(async () => (await modeSelect.locator('option').allTextContents()).join() === 'Rule,Global,Direct', 'the modes')
      await modeSelect.selectOption('Global')
      await until(async () => (await coreApiGet(coreA, '/configs')).mode === 'Global', 'the core in Global')

      // A trailing "/" keeps scheme, host and port; saving stores no doubled scheme.
      await page.click('[data-testid=backend-edit]')
      const form = page.locator('[data-testid=backend-form-edit]')
      assert.equal(await form.locator('[data-testid=form-protocol]').inputValue(), 'http')
      assert.equal(await form.locator('[data-testid=form-host]').inputValue(), '127.0.0.1')
      assert.equal(await form.locator('[data-testid=form-port]').inputValue(), new URL(coreA.url).port)
      await form.locator('[data-testid=form-name]').fill('  ')
      await page.click('[data-testid=backend-save]')
      assert.deepEqual((await stored(page)).clashApis.map((a) => [a.name, a.url]), [['后端', coreA.url]])
      // "主机" typed as host:port with "端口" empty still names the core, not a bracketed host.
      await page.click('[data-testid=backend-edit]')
      await form.locator('[data-testid=form-host]').fill(`localhost:${new URL(coreA.url).port}`)
      await form.locator('[data-testid=form-port]').fill('')
      await page.click('[data-testid=backend-save]')
      assert.deepEqual((await stored(page)).clashApis.map((a) => a.url), [`http://localhost:${new URL(coreA.url).port}`])
      await page.click('[data-testid=backend-edit]')
      await form.locator('[data-testid=form-host]').fill(`127.0.0.1:${new URL(coreA.url).port}`)
      await page.click('[data-testid=backend-save]')
      assert.deepEqual((await stored(page)).clashApis.map((a) => a.url), [coreA.url])
      await until(async () => (await modeSelect.inputValue()) === 'Global', 'the mode through the typed address')

      // A second backend, added with a blank name, becomes the active one.
      await page.click('[data-testid=backend-new]')
      const added = page.locator('[data-testid=backend-form-new]')
      await page.click('[data-testid=backend-add]')
      await seeToast(page, '请填写新增后端主机地址。')
      await added.locator('[data-testid=form-host]').fill(' 127.0.0.1 ')
      await added.locator('[data-testid=form-port]').fill(new URL(coreB.url).port)
      await added.locator('[data-testid=form-secret]').fill(SECRET)
      await page.click('[data-testid=backend-add]')
      let s = await stored(page)
      assert.deepEqual(s.clashApis.map((a) => [a.name, a.url]), [['后端', coreA.url], ['后端 2', coreB.url]])
      assert.equal(s.activeClashApiId, s.clashApis[1].id)
      await until(async () => (await modeSelect.inputValue()) === 'Rule', 'the second core\'s mode')

      // Switching to a slow backend and straight back: the slow answer comes last and is dropped.
      const select = page.locator('[data-testid=backend-select]')
      await select.selectOption(s.clashApis[0].id)
      await until(async () => (await modeSelect.inputValue()) === 'Global', 'the first core\'s mode')
      await page.route(`${coreB.url}/configs`, async (r) => {
        await sleep(1500)
        await r.continue()
      })
      await select.selectOption(s.clashApis[1].id)
      await select.selectOption(s.clashApis[0].id)
      await sleep(2000)
      assert.equal(await modeSelect.inputValue(), 'Global')
      await page.unroute(`${coreB.url}/configs`)

      // Deleting the active backend asks first; the last one cannot be deleted.
      await select.selectOption(s.clashApis[1].id)
      await page.click('[data-testid=backend-edit]')
      await page.click('[data-testid=backend-delete]')
      assert.equal(await page.locator('[data-testid=confirm-overlay] p').innerText(), '确定删除后端：后端 2 ?')
      await page.click('[data-testid=confirm-ok]')
      s = await stored(page)
      assert.deepEqual(s.clashApis.map((a) => a.name), ['后端'])
      await page.click('[data-testid=backend-edit]')
      assert.equal(await page.isDisabled('[data-testid=backend-delete]'), true)

      await page.click('[data-testid=check-version]')
      await until(async () => /1\.11\.4/.test(await text(page, 'version')), 'the version')
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })

  it('edits the latency settings, group test links, theme, window behaviour and self proxy', async () => {
    const native = new Native()
    native.state = 'running'
    const { browser, page, errors } = await scene.openApp({ native, settings: baseSettings(), at: '/settings' })
    try {
      await page.fill('[data-testid=latency-url]', 'http://127.0.0.1:1/probe')
      await page.click('[data-testid=group-urls-toggle]')
      const addGroup = page.locator('[data-testid=add-group]')
      await until(async () => (await addGroup.locator('option').count()) > 1, 'the group names')
      const names = (await addGroup.locator('option').allTextContents()).filter((n) => n !== '')
      assert.ok(!names.includes('GLOBAL'))
      await addGroup.selectOption(names[0])
      await page.fill('[data-testid=add-url]', ' http://127.0.0.1:1/a ')
      await page.press('[data-testid=add-url]', 'Enter')
      assert.deepEqual((await stored(page)).groupTestUrls, { [names[0]]: 'http://127.0.0.1:1/a' })
      assert.ok(!(await addGroup.locator('option').allTextContents()).includes(names[0]))
      await page.click('[data-testid=group-url] [title=编辑]')
      await page.fill('[data-testid=edit-url]', 'http://127.0.0.1:1/b')
      await page.press('[data-testid=edit-url]', 'Enter')
      assert.deepEqual((await stored(page)).groupTestUrls, { [names[0]]: 'http://127.0.0.1:1/b' })
      assert.match(await page.locator('[data-testid=group-urls-toggle]').innerText(), /组测试链接 \(1\)/)
      await page.click('[data-testid=group-url] [title=删除]')
      assert.deepEqual((await stored(page)).groupTestUrls, {})

      await page.check('[data-testid=ipv6-test]')
      await page.fill('[data-testid=warn-threshold]', '250')
      await page.fill('[data-testid=danger-threshold]', '900')
      await page.click('[data-testid=theme-dracula]')
      await page.check('[data-testid=close-to-tray]')
      let s = await stored(page)
      assert.deepEqual(
        [s.latencyTestUrl, s.ipv6TestEnabled, s.latencyWarnThreshold, s.latencyDangerThreshold, s.theme, s.closeToTray],
        ['http://127.0.0.1:1/probe', true, 250, 900, 'dracula', true],
      )
      assert.equal(await page.getAttribute('html', 'data-theme'), 'dracula')
      await until(() => native.calls('set_close_to_tray').some((c) => c.args.enabled === true && c.answeredAt), 'the window setting')

      // Only a whole port is stored and pushed: once typing pauses, or when the field is left;
      // never the prefixes typed on the way, never a port out of range.
      const self = page.locator('[data-testid=self-proxy]')
      const pushed = () => native.calls('set_self_proxy').map((c) => c.args.proxy)
      const pushedBefore = pushed().length
      await self.pressSequentially('78a90')
      assert.equal(await self.inputValue(), '7890')
      await until(async () => (await stored(page)).selfProxy === 'socks5h://127.0.0.1:7890', 'the port once typing paused')
      await self.fill('')
      await self.pressSequentially('70000')
      await self.press('Tab')
      assert.equal(await text(page, 'self-proxy-error'), '端口必须在 1 到 65535 之间')
      await sleep(1500)
      assert.equal((await stored(page)).selfProxy, 'socks5h://127.0.0.1:7890')
      assert.deepEqual(pushed().slice(pushedBefore), ['socks5h://127.0.0.1:7890'])
      await page.reload()
      await until(async () => (await page.locator('[data-testid=self-proxy]').inputValue()) === '7890', 'the stored port after a reload')
      // A port typed just before the page unloads is kept.
      await self.fill('1080')
      await page.reload()
      await until(async () => (await page.locator('[data-testid=self-proxy]').inputValue()) === '1080', 'the port typed before a reload')
      await self.fill('')
      await self.press('Tab')
      s = await stored(page)
      assert.equal(s.selfProxy, '')
      await until(() => native.calls('set_self_proxy').at(-1)?.args.proxy === '', 'the cleared proxy')
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })
})

describe('DNS query panel', () => {
  it('asks a local DNS server through the real command, with geo lines a few at a time and a history', async () => {
    const native = new Native()
    const { browser, page, errors } = await scene.openApp({ native, settings: baseSettings(), at: '/settings' })
    const server = `127.0.0.1:${dns.address().port}`
    try {
      await page.click('[data-testid=dns-run]')
      await seeToast(page, '请输入域名。')
      assert.equal(native.calls('dns_query').length, 0)

      await page.fill('[data-testid=dns-domain]', ' many.quelvarin.test ')
      await page.fill('[data-testid=dns-server]', server)
      await page.press('[data-testid=dns-server]', 'Enter')
      await until(async () => (await page.locator('[data-testid=dns-geo]').count()) === 5, 'five geo lines')
      const rows = await page.locator('[data-testid=dns-record]').allInnerTexts()
      assert.equal(rows.length, 5)
      assert.match(rows[0], /^A\s+many\.quelvarin\.test\.?\s+TTL 300\s+测试国 \/ AS-1\s+198\.51\.100\.1$/)
      assert.ok(native.geoMost <= 3 && native.geoMost >= 2, `geo lookups at once: ${native.geoMost}`)
      assert.equal(await text(page, 'dns-footer'), `指定 DNS: ${server}`)

      await page.fill('[data-testid=dns-domain]', 'one.quelvarin.test')
      await page.fill('[data-testid=dns-type]', 'aaaa')
      assert.equal(await page.inputValue('[data-testid=dns-type]'), 'AAAA')
      await page.click('[data-testid=dns-run]')
      await until(async () => (await page.locator('[data-testid=dns-record]').allInnerTexts()).join().includes('2001:db8::7'), 'the AAAA answer')
      assert.deepEqual(native.calls('dns_query').at(-1).args, { domain: 'one.quelvarin.test', recordType: 'AAAA', server })

      // A label in small letters is no preset: sent as typed and refused by the native side.
      await page.fill('[data-testid=dns-server]', 'google')
      await page.click('[data-testid=dns-run]')
      const refused = await seeToast(page, 'DNS 查询失败: DNS 服务器须填写 IP 地址')
      assert.match(refused, /\nDNS server must be an IP address$/m)
      assert.equal(native.calls('dns_query').at(-1).args.server, 'google')
      assert.match(await page.locator('[data-testid=dns-result]').innerText(), /2001:db8::7/)

      // Another name, which does not exist: told in Chinese with the resolver's words below, and
      // the answer for the name before is gone.
      await page.fill('[data-testid=dns-server]', server)
      await page.fill('[data-testid=dns-domain]', 'missing.quelvarin.test')
      await page.click('[data-testid=dns-run]')
      const missing = await seeToast(page, 'DNS 查询失败: 域名不存在')
      assert.match(missing, /\n.*NXDOMAIN for missing\.quelvarin\.test\. AAAA$/m)
      assert.equal(await page.locator('[data-testid=dns-result]').count(), 0)

      // The preset menu fills in the label.
      await page.click('[title="选择 DNS"]')
      assert.match(await page.locator('[data-testid=dns-presets]').innerText(), /Cloudflare\s+1\.1\.1\.1/)
      await page.click('[data-testid=dns-presets] >> text=Cloudflare')
      assert.equal(await page.inputValue('[data-testid=dns-server]'), 'Cloudflare')
      assert.equal(await page.locator('[data-testid=dns-presets]').count(), 0)

      const history = JSON.parse(await page.evaluate(() => localStorage.getItem('quelvarin-dns-history')))
      assert.deepEqual(history, [{ domain: 'one.quelvarin.test' }, { domain: 'many.quelvarin.test' }])
      await page.fill('[data-testid=dns-domain]', '')
      await page.focus('[data-testid=dns-server]')
      await page.focus('[data-testid=dns-domain]')
      const menu = page.locator('[data-testid=dns-history]')
      assert.deepEqual((await menu.locator('a').allTextContents()).map((t) => t.trim()), ['one.quelvarin.test', 'many.quelvarin.test'])
      await menu.locator('a', { hasText: 'many.quelvarin.test' }).click()
      assert.equal(await page.inputValue('[data-testid=dns-domain]'), 'many.quelvarin.test')
      await page.click('h1')
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })
})

describe('start-up', () => {
  it('shows the window, copies the profile, loads the proxies, then follows the core state', async () => {
    const native = new Native()
    const profile = path.join(work, 'startup.json')
    writeFileSync(profile, '{ "log": {} }\n')
    rmSync(runningFile(), { force: true })
    const requests = []
    const settings = baseSettings({
      configProfiles: [{ id: 'cfg_1_a', name: '启动', type: 'local', source: profile, autoUpdateInterval: 0 }],
      activeConfigProfileId: 'cfg_1_a',
    })
    const { browser, page } = await scene.openApp({ native, settings, seedEveryLoad: true, at: null })
    try {
      page.on('request', (r) => {
        if (r.url().startsWith(coreA.url) && r.method() === 'GET') requests.push({ path: new URL(r.url()).pathname, at: Date.now() })
      })
      await page.goto(`${scene.site}/config`)
      const proxiesLoads = () => requests.filter((r) => r.path === '/proxies')
      await until(() => proxiesLoads().length === 1, 'the first proxies load')
      const at = (cmd) => native.calls(cmd)[0]
      assert.ok(at('service_status').answeredAt <= at('plugin:window|show').at)
      // With a core path set, the core checks the profile before the start-up copy.
      assert.ok(at('plugin:window|show').at <= at('validate_config').at)
      assert.ok(at('validate_config').answeredAt <= at('copy_to_running_config').at)
      assert.ok(at('copy_to_running_config').answeredAt <= proxiesLoads()[0].at)
      assert.equal(readFileSync(runningFile(), 'utf8'), readFileSync(profile, 'utf8'))
      await sleep(500)
      assert.equal(proxiesLoads().length, 1)
      // Straight through: no step of the start-up was tried again.
      for (const cmd of ['plugin:window|show', 'validate_config', 'copy_to_running_config']) assert.equal(native.calls(cmd).length, 1, cmd)

      // The core starts: the proxies are loaded fresh and the network information 3 s later (the
      // configuration page, open here, runs no probes of its own).
      // (Measured from the answer of the first poll that says so: the page sees it no earlier, so
      // a slow machine only makes the gap longer.)
      const pollsBefore = native.calls('service_status').length
      native.state = 'running'
      await until(() => proxiesLoads().length === 2, 'the reload on running')
      await until(() => native.calls('http_ping').length > 0, 'the network prefetch')
      const toldRunning = native.calls('service_status')[pollsBefore]
      assert.ok(native.calls('http_ping')[0].at - toldRunning.answeredAt >= 2500)
      // Let every probe answer and the page write its result first: the pings fail at once, an
      // address answers a moment later (the page reads after the answers it was sent).
      const probes = () => native.log.filter((c) => c.cmd === 'http_ping' || c.cmd === 'fetch_url')
      const written = () =>
        page.evaluate(() => Object.values(JSON.parse(sessionStorage.getItem('quelvarin-network'))?.latency ?? { none: '' }).every((v) => v !== ''))
      await until(async () => probes().length === 7 && probes().every((c) => c.answeredAt) && (await written()), 'the prefetched record')
      await page.evaluate(() => sessionStorage.setItem('quelvarin-network', '{"kept":true}'))

      // One failed poll with the same pid resets nothing: the page has seen it, and two answered
      // polls after it (the calls logged from here on: the first of them fails).
      const polled = native.calls('service_status').length
      const answeredPolls = () => native.calls('service_status').slice(polled).filter((c) => c.answeredAt).length
      native.failures.service_status = 'daemon busy'
      await until(() => answeredPolls() >= 3, 'two polls after the failed one')
      assert.equal(proxiesLoads().length, 2)
      assert.equal(await page.evaluate(() => sessionStorage.getItem('quelvarin-network')), '{"kept":true}')

      // A restart under another pid resets and reloads: the page has seen the core stopped first.
      const stoppedFrom = native.calls('service_status').length
      native.state = 'stopped'
      await until(() => native.calls('service_status').slice(stoppedFrom).some((c) => c.answeredAt), 'a poll answering stopped')
      native.pid = 101
      native.state = 'running'
      await until(() => proxiesLoads().length === 3, 'the reload after the restart')
      assert.equal(await page.evaluate(() => sessionStorage.getItem('quelvarin-network')), null)
    } finally {
      await browser.close()
    }
  })
})
