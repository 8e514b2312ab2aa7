// The configuration page in Chromium with its bridge answered by the real command layer (the
// loopback bridge server) in a temporary HOME: profiles added, downloaded again (a good file and
// an error page), used, deleted; the editor saving in both modes with comments kept, validation
// through the core, and saves that overlap.
import assert from 'node:assert/strict'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { installHttpBridge, logToasts, skipUnlessReady, root, siteScene, sleep, startBridgeServer, until } from './harness.mjs'

const bridgeBinary = process.env.QUELVARIN_BRIDGE_SERVER ?? path.join(root, 'build/tests/support/bridge-server')
const artefacts = process.env.QUELVARIN_ARTEFACTS ?? path.join(root, 'build/tests/web/artefacts')
skipUnlessReady(bridgeBinary)
const scene = siteScene()

let home
let work
let core
let bridge
let origin
let originServer
const served = { '/sub.json': { status: 200, body: '// 订阅\n{ "log": { "level": "warn" } }\n' } }

const dataDir = () => path.join(home, 'Library/Application Support/quelvarin')
const remoteFile = (id) => path.join(dataDir(), 'Remote Config', `${id}.json`)
const runningFile = () => path.join(dataDir(), 'running-config.json')

function settingsWith(profiles = [], active = '') {
  return {
    singboxPath: core,
    workingDir: work,
    serviceName: `quelvarin-config-e2e-${process.pid}`,
    theme: 'light',
    configProfiles: profiles,
    activeConfigProfileId: active,
  }
}

// The bridge to the real commands (the bridge server).
const realCommands = (context) => installHttpBridge(context, bridge.url)

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('quelvarin-config')))
// Waits until a toast holding the text has been shown (each shown toast is matched once), then
// closes every toast (they sit over the page's top-right buttons) and answers the texts that
// had been shown and not yet matched.
async function seeToast(page, text) {
  const texts = await until(
    () =>
      page.evaluate((wanted) => {
        const log = window.__toastLog
        const at = log.findIndex((t) => t.includes(wanted))
        if (at < 0) return false
        const shown = log.slice()
        log.splice(at, 1)
        return shown
      }, text),
    `the toast "${text}"`,
  )
  await page.evaluate(() => document.querySelectorAll('.toast-item button[aria-label=关闭]').forEach((b) => b.click()))
  return texts.join('\n')
}
const card = (page, name) =>
  page.locator('[data-testid=profile-card]').filter({ has: page.locator('[data-testid=profile-name]', { hasText: name }) })
const editorText = (page) => page.locator('.cm-line').allTextContents().then((lines) => lines.join('\n'))

// Replaces the editor's whole text as typing would.
async function typeAll(page, text) {
  await page.locator('.cm-content').click()
  await page.keyboard.press('Control+A')
  if (text === '') await page.keyboard.press('Backspace')
  else await page.keyboard.insertText(text)
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'quelvarin-config-home-'))
  work = path.join(home, 'work')
  mkdirSync(work)
  // A core whose check refuses any configuration that holds "bogus", with the core's own words.
  core = path.join(home, 'fake-core')
  writeFileSync(
    core,
    '#!/bin/sh\nif [ "$1" = check ] && grep -q bogus "$3"; then echo \'FATAL[0000] decode config: unknown field "bogus"\' >&2; exit 1; fi\nexit 0\n',
  )
  chmodSync(core, 0o755)
  // The stand-in tools log their calls in a state folder: this file's own.
  const env = {
    HOME: home,
    PATH: `${path.join(root, 'tools/standins/bin')}:/usr/bin:/bin`,
    LANG: 'C.UTF-8',
    QUELVARIN_STANDIN_STATE: path.join(home, 'state'),
  }
  originServer = createServer((req, res) => {
    const answer = served[new URL(req.url, 'http://x').pathname] ?? { status: 404, body: '404 page not found' }
    res.writeHead(answer.status, { 'content-type': answer.type ?? 'text/plain; charset=utf-8' })
    res.end(answer.body)
  })
  await new Promise((resolve) => originServer.listen(0, '127.0.0.1', resolve))
  origin = `http://127.0.0.1:${originServer.address().port}`
  bridge = await startBridgeServer(bridgeBinary, env)
})

after(() => {
  originServer?.closeAllConnections()
  originServer?.close()
  bridge?.child.kill()
  if (home) rmSync(home, { recursive: true, force: true })
})

describe('configuration profiles on the real commands', () => {
  it('adds, downloads again, uses and deletes profiles', async () => {
    const { browser, page, errors } = await scene.openApp({ native: realCommands, prepare: logToasts, settings: settingsWith(), at: '/config' })
    try {
      await page.locator('[data-testid=no-profiles]').waitFor()
      assert.equal(await page.locator('[data-testid=no-profiles]').innerText(), '暂无配置，请添加本地或远程配置')

      // A relative local path is taken inside the working folder; nothing is read.
      await page.click('[data-testid=add-local]')
      await page.fill('[data-testid=local-name]', ' 本地一 ')
      await page.fill('[data-testid=local-path]', 'config.json')
      await page.click('[data-testid=local-add]')
      await seeToast(page, '已添加本地配置')
      assert.equal(await card(page, '本地一').locator('[data-testid=profile-source]').innerText(), path.join(work, 'config.json'))

      // A remote profile is downloaded into the data folder at once.
      await page.click('[data-testid=add-remote]')
      await page.fill('[data-testid=remote-name]', '订阅')
      await page.fill('[data-testid=remote-url]', `${origin}/sub.json`)
      await page.fill('[data-testid=remote-interval]', '6')
      await page.click('[data-testid=remote-add]')
      await seeToast(page, '已添加远程配置')
      const remote = (await stored(page)).configProfiles.find((p) => p.name === '订阅')
      assert.equal(remote.autoUpdateInterval, 6)
      assert.match(remote.id, /^cfg_\d+_[a-z0-9]{1,6}$/)
      assert.equal(readFileSync(remoteFile(remote.id), 'utf8'), served['/sub.json'].body)
      assert.match(await card(page, '订阅').innerText(), /每 6 小时自动更新/)

      // An error answer never replaces the downloaded configuration, not even one whose body is a
      // JSON object; the toast says which status came back.
      const before = readFileSync(remoteFile(remote.id))
      const failures = [
        [502, '<!DOCTYPE html><html><body>502 Bad Gateway</body></html>', 'text/html'],
        [404, '{"error":"bogus token"}', 'application/json'],
        [500, '{"error":"internal"}\n', 'application/json'],
      ]
      for (const [status, body, type] of failures) {
        served['/sub.json'] = { status, body, type }
        await card(page, '订阅').locator('[data-testid=profile-update]').click()
        await seeToast(page, `更新远程配置失败: HTTP ${status}`)
        assert.deepEqual(readFileSync(remoteFile(remote.id)), before, `after HTTP ${status}`)
      }
      // A body that is no configuration with a success status still never replaces it.
      served['/sub.json'] = { status: 200, body: '<html>maintenance</html>', type: 'text/html' }
      await card(page, '订阅').locator('[data-testid=profile-update]').click()
      await seeToast(page, '更新远程配置失败: 下载的内容不是 JSON 配置: JSON 语法错误(InvalidSymbol)，位置 0')
      assert.deepEqual(readFileSync(remoteFile(remote.id)), before)

      served['/sub.json'] = { status: 200, body: '{ "log": { "level": "debug" }, /* v2 */ }' }
      await card(page, '订阅').locator('[data-testid=profile-update]').click()
      await seeToast(page, '远程配置「订阅」已更新')
      assert.equal(readFileSync(remoteFile(remote.id), 'utf8'), served['/sub.json'].body)

      // Using it makes its file the running configuration.
      await card(page, '订阅').locator('[data-testid=profile-use]').click()
      await seeToast(page, '已选用配置「订阅」，重启核心后生效')
      assert.equal(readFileSync(runningFile(), 'utf8'), served['/sub.json'].body)
      assert.equal((await stored(page)).activeConfigProfileId, remote.id)
      await card(page, '订阅').locator('[data-testid=profile-in-use]').waitFor()

      // A profile whose file the core refuses is not used; the running configuration stays.
      writeFileSync(path.join(work, 'config.json'), '{"bogus": true}')
      await card(page, '本地一').locator('[data-testid=profile-use]').click()
      assert.match(await seeToast(page, '配置校验失败，未更新运行配置:'), /unknown field "bogus"/)
      assert.equal((await stored(page)).activeConfigProfileId, remote.id)
      assert.equal(readFileSync(runningFile(), 'utf8'), served['/sub.json'].body)

      // Deleting a remote profile removes its downloaded file too. It is the one in use: the
      // confirmation says so, and the profile that takes over is not shown as in use while the
      // running configuration is still the deleted one's.
      await card(page, '订阅').locator('[data-testid=profile-delete]').click()
      const question = await page.locator('[data-testid=confirm-overlay]').innerText()
      assert.match(question, /同时会删除已下载的远程配置文件/)
      assert.match(question, /该配置正在使用中：删除后运行配置保持不变，下次启动核心时改用「本地一」。/)
      await page.click('[data-testid=confirm-ok]')
      await seeToast(page, '配置已删除')
      assert.equal(existsSync(remoteFile(remote.id)), false)
      assert.equal(await card(page, '订阅').count(), 0)
      assert.ok(existsSync(path.join(work, 'config.json')))
      assert.equal(readFileSync(runningFile(), 'utf8'), served['/sub.json'].body)
      await card(page, '本地一').locator('[data-testid=profile-awaits-start]').waitFor()
      assert.equal(await page.locator('[data-testid=profile-in-use]').count(), 0)
      mkdirSync(artefacts, { recursive: true })
      await page.screenshot({ path: path.join(artefacts, 'config-deleted-in-use.png') })
      writeFileSync(path.join(work, 'config.json'), '{"log": {}}')
      await card(page, '本地一').locator('[data-testid=profile-use]').click()
      await seeToast(page, '已选用配置「本地一」，重启核心后生效')
      await card(page, '本地一').locator('[data-testid=profile-in-use]').waitFor()
      assert.equal(await card(page, '本地一').locator('[data-testid=profile-awaits-start]').count(), 0)

      // An address that answers no configuration: the profile stays, without a file, to be updated.
      await page.click('[data-testid=add-remote]')
      await page.fill('[data-testid=remote-name]', '坏订阅')
      await page.fill('[data-testid=remote-url]', `${origin}/missing.json`)
      await page.click('[data-testid=remote-add]')
      await seeToast(page, '添加远程配置失败: HTTP 404')
      assert.equal(await page.locator('[data-testid=remote-dialog]').isVisible(), true)
      await page.click('[data-testid=remote-dialog]', { position: { x: 5, y: 5 } })
      const bad = (await stored(page)).configProfiles.find((p) => p.name === '坏订阅')
      assert.equal(existsSync(remoteFile(bad.id)), false)
      await card(page, '坏订阅').locator('[data-testid=profile-update]').waitFor()

      // A tampered id never reaches a file name.
      const answer = await page.evaluate(() =>
        window.webkit.messageHandlers.quelvarin
          .postMessage({ cmd: 'get_remote_config_path', args: { profileId: '../running-config' } })
          .then((ok) => ({ ok }), (error) => ({ error })),
      )
      assert.deepEqual(answer, { error: 'Invalid profile id: ../running-config' })
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })
})

describe('the start-up copy on the real commands', () => {
  it('copies the active profile only when the core accepts it', async () => {
    const file = path.join(work, 'startup.json')
    writeFileSync(file, '{"bogus": "token"}')
    mkdirSync(dataDir(), { recursive: true })
    writeFileSync(runningFile(), '{"log": {"level": "info"}}')
    const good = readFileSync(runningFile())
    const profile = { id: 'cfg_3_start', name: '启动', type: 'local', source: file, autoUpdateInterval: 0 }
    const { browser, page, errors } = await scene.openApp({ native: realCommands, prepare: logToasts, settings: settingsWith([profile], profile.id), at: '/config' })
    try {
      assert.match(await seeToast(page, '配置校验失败，未更新运行配置:'), /unknown field "bogus"/)
      assert.deepEqual(readFileSync(runningFile()), good)
      writeFileSync(file, '{"log": {"level": "warn"}}')
      await page.reload()
      await until(() => readFileSync(runningFile(), 'utf8') === '{"log": {"level": "warn"}}', 'the accepted profile copied')
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })
})

describe('configuration editor on the real commands', () => {
  it('saves in both modes keeping comments, validates the unsaved text and serialises saves', async () => {
    const file = path.join(work, 'edit.json')
    const original = [
      '{',
      '  // 日志',
      '  "log": { "level": "info" },',
      '  "dns": {',
      '    "servers": [], // none yet',
      '  },',
      '  /* 路由 */',
      '  "route": { "final": "direct" }',
      '}',
      '',
    ].join('\n')
    writeFileSync(file, original)
    const other = path.join(work, 'other.json')
    writeFileSync(other, '{"other": true}')
    const profile = { id: 'cfg_1_edit', name: '编辑', type: 'local', source: file, autoUpdateInterval: 0 }
    const slow = { id: 'cfg_2_slow', name: '其他', type: 'local', source: other, autoUpdateInterval: 0 }
    const { browser, page, errors } = await scene.openApp({ native: realCommands, prepare: logToasts, settings: settingsWith([profile, slow], profile.id), at: '/config' })
    try {
      // A file whose read answers late, left for another one: the late text never shows up.
      await page.evaluate((late) => {
        const handler = window.webkit.messageHandlers.quelvarin
        const post = (window.__plainPost = handler.postMessage)
        handler.postMessage = async (m) => {
          if (m.cmd === 'read_config' && m.args.path === late) await new Promise((r) => setTimeout(r, 1500))
          return post(m)
        }
      }, other)
      await card(page, '其他').locator('[data-testid=profile-edit]').click()
      await page.locator('[data-testid=editor-loading]').waitFor()
      await page.click('[data-testid=editor-back]')
      await card(page, '编辑').locator('[data-testid=profile-edit]').click()
      await until(async () => (await editorText(page)) === original, 'the second file in the editor')
      await sleep(2000)
      assert.equal(await editorText(page), original)
      await page.evaluate(() => (window.webkit.messageHandlers.quelvarin.postMessage = window.__plainPost))
      await page.click('[data-testid=editor-back]')

      await card(page, '编辑').locator('[data-testid=profile-edit]').click()
      assert.equal(await page.locator('[data-testid=editing-name]').innerText(), '正在编辑: 编辑')
      await until(async () => (await editorText(page)) === original, 'the file in the editor')
      assert.equal(await page.locator('[data-testid=editor-save]').isDisabled(), true)

      // Module mode shows each member as written; editing only route rewrites only route.
      await page.click('[data-testid=mode-module]')
      // Every known module is offered, whether the file has it or not.
      assert.deepEqual(await page.locator('[data-testid=module-select] option').allInnerTexts(), [
        'log', 'dns', 'ntp', 'certificate', 'endpoints', 'inbounds', 'outbounds', 'route', 'services', 'experimental',
      ])
      await page.selectOption('[data-testid=module-select]', 'dns')
      assert.match(await editorText(page), /\/\/ none yet/)
      await page.selectOption('[data-testid=module-select]', 'route')
      await typeAll(page, '[]')
      await page.selectOption('[data-testid=module-select]', 'log')
      await seeToast(page, 'route 模块必须是 JSON 对象')
      assert.equal(await page.locator('[data-testid=module-select]').inputValue(), 'route')
      await typeAll(page, '{ "final": "proxy" }')
      await page.locator('[data-testid=editor-dirty]').waitFor()
      await page.keyboard.press('Control+s')
      await seeToast(page, '配置文件已保存')
      // The profile is the one in use: the saved file becomes the running configuration.
      await seeToast(page, '配置已保存并更新到运行配置')
      let moduleSaved = readFileSync(file, 'utf8')
      for (const kept of ['// 日志', '// none yet', '/* 路由 */', '"log": { "level": "info" },']) assert.ok(moduleSaved.includes(kept), kept)
      assert.deepEqual(JSON.parse(moduleSaved.replace(/\/\/.*|\/\*.*?\*\//g, '').replace(/,(\s*[}\]])/g, '$1')).route, { final: 'proxy' })
      assert.equal(readFileSync(runningFile(), 'utf8'), moduleSaved)
      await page.locator('[data-testid=editor-dirty]').waitFor({ state: 'detached' })

      // A comment-only edit of a module is unsaved, and saving writes it as shown.
      await page.selectOption('[data-testid=module-select]', 'log')
      assert.equal(await editorText(page), '{ "level": "info" }')
      await typeAll(page, '{ "level": "info" /* 只加注释 */ }')
      await page.locator('[data-testid=editor-dirty]').waitFor()
      await page.keyboard.press('Control+s')
      await seeToast(page, '配置文件已保存')
      await seeToast(page, '配置已保存并更新到运行配置')
      const commented = readFileSync(file, 'utf8')
      assert.equal(commented, moduleSaved.replace('{ "level": "info" }', '{ "level": "info" /* 只加注释 */ }'))
      await page.locator('[data-testid=editor-dirty]').waitFor({ state: 'detached' })
      moduleSaved = commented

      // Back in whole mode the text is the file as saved; a save writes exactly what is typed.
      await page.click('[data-testid=mode-whole]')
      assert.equal(await editorText(page), moduleSaved)
      const typed = '{\n  // 手写\n  "log": {},\n  "bogus": 1,\n}\n'
      await typeAll(page, typed)
      await page.click('[data-testid=editor-validate]')
      assert.match(await seeToast(page, '校验失败:'), /unknown field "bogus"/)
      assert.equal(readFileSync(file, 'utf8'), moduleSaved) // validation wrote nothing

      // Two saves asked for while a slow write runs: they follow each other, the newest text wins.
      await page.evaluate(() => {
        const handler = window.webkit.messageHandlers.quelvarin
        const post = handler.postMessage
        handler.postMessage = async (m) => {
          if (m.cmd === 'write_config') await new Promise((r) => setTimeout(r, 400))
          return post(m)
        }
      })
      const earlier = (await page.evaluate(() => window.__bridgeLog)).filter((e) => e.cmd === 'write_config').length
      await page.locator('.cm-content').click()
      await page.keyboard.press('Control+s')
      await page.keyboard.press('Control+End')
      await page.keyboard.insertText('// last\n')
      await page.keyboard.press('Control+s')
      const newWrites = async () =>
        (await page.evaluate(() => window.__bridgeLog)).filter((e) => e.cmd === 'write_config').slice(earlier)
      await until(async () => {
        const writes = await newWrites()
        return writes.length === 4 && writes.at(-1).phase === 'answer'
      }, 'two writes answered')
      const writes = await newWrites()
      assert.deepEqual(writes.map((e) => e.phase), ['call', 'answer', 'call', 'answer'])
      assert.equal(readFileSync(file, 'utf8'), `${typed}// last\n`)
      await page.locator('[data-testid=editor-dirty]').waitFor({ state: 'detached' })

      // Root and syntax errors never reach the file.
      await typeAll(page, '[1, 2]')
      await page.click('[data-testid=editor-save]')
      await seeToast(page, '配置根节点必须是 JSON 对象')
      await typeAll(page, '')
      await page.keyboard.press('Control+s')
      await seeToast(page, 'JSON 语法错误: JSON 语法错误(ValueExpected)，位置 0')
      assert.equal(readFileSync(file, 'utf8'), `${typed}// last\n`)

      // A save still writing when the user goes back finishes its handling all the same.
      const updatedBefore = (await stored(page)).configProfiles.find((p) => p.id === profile.id).lastUpdated
      await typeAll(page, '{ "log": {} }\n')
      await page.keyboard.press('Control+s')
      await page.click('[data-testid=editor-back]')
      await card(page, '编辑').waitFor()
      await seeToast(page, '配置文件已保存')
      await seeToast(page, '配置已保存并更新到运行配置')
      assert.equal(readFileSync(file, 'utf8'), '{ "log": {} }\n')
      assert.equal(readFileSync(runningFile(), 'utf8'), '{ "log": {} }\n')
      assert.notEqual((await stored(page)).configProfiles.find((p) => p.id === profile.id).lastUpdated, updatedBefore)
      assert.deepEqual(errors, [])
    } finally {
      await browser.close()
    }
  })
})
