// The web UI's frame in Chromium with its bridge answered by the real command layer (the
// loopback bridge server) and the stand-in core run as launchd would run it: start-up order, the
// status poll reaching the real service_status, the version line from the core, a file round trip.
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import {
  installHttpBridge,
  root,
  settingsFor,
  siteScene,
  skipUnlessReady,
  startBridgeServer,
  startStandinCore,
  until,
} from './harness.mjs'

const bridgeBinary = process.env.QUELVARIN_BRIDGE_SERVER ?? path.join(root, 'build/tests/support/bridge-server')
skipUnlessReady(bridgeBinary)

const SECRET = 'br&dge #+%2'
// No daemon runs here and no such service was ever installed, so the real status command falls
// back to the job's property list, which is absent.
const SERVICE = `quelvarin-e2e-${process.pid}`
const coreBinary = path.join(root, 'tools/standins/bin/sing-box')

const scene = siteScene()
let home
let bridge
let core

const pluginCalls = async () => (await fetch(`${bridge.url}/calls`)).json()
const bridgeLog = (page) => page.evaluate(() => window.__bridgeLog)
const statusText = (page) => page.locator('[data-testid=service-status]').innerText()
// What the page's own wrappers send: the handler the shell installs, called from the page.
const invoke = (page, cmd, args) =>
  page.evaluate(
    ([c, a]) =>
      window.webkit.messageHandlers.quelvarin.postMessage({ cmd: c, args: a }).then(
        (ok) => ({ ok }),
        (error) => ({ error }),
      ),
    [cmd, args],
  )

// The stand-in core's binary as the core, in the home of the bridge server.
const bridgeSettings = () => settingsFor(core.url, SECRET, { singboxPath: coreBinary, workingDir: path.join(home, 'core'), serviceName: SERVICE, theme: 'nord' })

// The bridge to the real commands (the bridge server).
const realCommands = (context) => installHttpBridge(context, bridge.url)

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'quelvarin-bridge-home-'))
  mkdirSync(path.join(home, 'core'))
  mkdirSync(path.join(home, 'state'))
  const env = {
    HOME: home,
    PATH: `${path.join(root, 'tools/standins/bin')}:/usr/bin:/bin`,
    LANG: 'C.UTF-8',
    QUELVARIN_STANDIN_STATE: path.join(home, 'state'),
  }
  bridge = await startBridgeServer(bridgeBinary, env)
  core = await startStandinCore(path.join(home, 'core'), SECRET, env)
})

after(() => {
  bridge?.child.kill()
  core?.child.kill()
  if (home) rmSync(home, { recursive: true, force: true })
})

describe('frame on the real commands', () => {
  it('shows the window after the first real status, polls it and reads the core version', async () => {
    const { browser, page, errors } = await scene.openApp({ native: realCommands, settings: bridgeSettings(), seedEveryLoad: true })
    try {
      await until(async () => (await pluginCalls()).some((c) => c.cmd === 'plugin:window|show'), 'the window to be shown')
      assert.deepEqual(await pluginCalls(), [
        { cmd: 'plugin:event|listen', args: { event: 'window-visibility' } },
        { cmd: 'plugin:window|show', args: { label: 'main' } },
      ])
      const log = await bridgeLog(page)
      const firstStatus = log.findIndex((e) => e.cmd === 'service_status' && e.phase === 'answer')
      const show = log.findIndex((e) => e.cmd === 'plugin:window|show' && e.phase === 'call')
      assert.ok(firstStatus >= 0 && firstStatus < show, `shown at ${show}, first status answered at ${firstStatus}`)
      assert.deepEqual(log[firstStatus].answer, { ok: { state: 'not_installed', pid: null } })
      assert.deepEqual(log.find((e) => e.cmd === 'service_status').args, { serviceName: SERVICE })

      assert.equal(await statusText(page), '请先在设置中安装服务')
      await until(
        async () => (await page.locator('[data-testid=version-line]').innerText()) === 'sing-box 1.11.4',
        'the version line from the stand-in core',
      )

      // The poll keeps reaching the real command.
      const answered = async () => (await bridgeLog(page)).filter((e) => e.cmd === 'service_status' && e.phase === 'answer')
      const before = (await answered()).length
      await until(async () => (await answered()).length >= before + 2, 'two more status answers')
      const polls = (await answered()).slice(before)
      assert.ok(polls.every((e) => e.answer.ok?.state === 'not_installed'))

      // Shown again: the live streams reach the core launched from its configuration, with its secret.
      await page.evaluate(() => window.__quelvarinEmit('window-visibility', false))
      await page.evaluate(() => window.__quelvarinEmit('window-visibility', true))
      const stats = async () => (await (await fetch(`${core.url}/_standin/stats`, { headers: { Authorization: `Bearer ${SECRET}` } })).json()).open
      await until(async () => {
        const open = await stats()
        return open['/traffic'] === 1 && open['/memory'] === 1 && open['/connections'] === 1
      }, 'three streams open on the stand-in core')
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })

  it('round-trips a configuration file through the real file commands', async () => {
    const { browser, page } = await scene.openApp({ native: realCommands, settings: bridgeSettings(), seedEveryLoad: true })
    try {
      await until(async () => (await bridgeLog(page)).some((e) => e.cmd === 'plugin:window|show'), 'start-up')
      const file = path.join(home, 'profiles', '配置 one.json')
      const content = '{\n  "log": {"level": "info"},\n  "note": "混合 ✓ & <b>"\n}\n'
      // No folder is made on the way: a missing parent is the command's error.
      const noFolder = await invoke(page, 'write_config', { path: file, content })
      assert.deepEqual(noFolder, { error: 'Failed to write config: No such file or directory (os error 2)' })
      mkdirSync(path.dirname(file))
      assert.deepEqual(await invoke(page, 'write_config', { path: file, content: content.repeat(3) }), { ok: null })
      // A shorter text replaces the longer one whole.
      assert.deepEqual(await invoke(page, 'write_config', { path: file, content }), { ok: null })
      assert.equal(readFileSync(file, 'utf8'), content)
      assert.deepEqual(await invoke(page, 'read_config', { path: file }), { ok: content })

      const absent = await invoke(page, 'read_config', { path: path.join(home, 'absent.json') })
      assert.match(absent.error, /No such file or directory \(os error 2\)/)
      assert.deepEqual(await invoke(page, 'read_config', {}), {
        error: 'invalid args `path` for command `read_config`: command read_config missing required key path',
      })
      assert.deepEqual(await invoke(page, 'no_such_command', {}), { error: 'Command no_such_command not found' })
      // Raw bytes as the arguments are a bytes payload to the command, not an object.
      const bytes = await page.evaluate(() =>
        window.webkit.messageHandlers.quelvarin
          .postMessage({ cmd: 'read_config', args: new Uint8Array([123, 125, 0, 255]) })
          .then((ok) => ({ ok }), (error) => ({ error })),
      )
      assert.deepEqual(bytes, {
        error:
          'invalid args `path` for command `read_config`: command read_config expected a value for key path but the IPC call used a bytes payload',
      })
    } finally {
      await browser.close()
    }
  })
})
