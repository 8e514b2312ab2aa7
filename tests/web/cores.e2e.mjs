// Whose data the pages show and act on, and what they say, when the core is not the one they last
// heard: a switch to a backend whose core is down (the proxies page shows no group of the old
// core), a paused connections list of the old core after a switch (no close reaches the new one),
// snapshot streams that stay open and silent (closed and opened again until they speak), secrets
// that an HTTP header cannot carry (refused at the form, named as the cause on every page), and a
// node that no request path can carry. A screenshot of each failing and recovered state.
import assert from 'node:assert/strict'
import { mkdtempSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { describe, it } from 'node:test'
import { controlCore, freePort, root, settingsForBackends, siteScene, skipUnlessReady, startCoreApi, startCoreApiOn, stopCoreApi, until } from './harness.mjs'

skipUnlessReady()

const artefacts = path.join(process.env.QUELVARIN_ARTEFACTS ?? path.join(root, 'build/tests/web/artefacts'), 'cores')
const scene = siteScene({ artefacts })
const VIEWPORT = { width: 1100, height: 700 }

// A configuration whose only group is one the default data lacks, with a node named "..".
function writeOtherConfig(dir) {
  const file = path.join(dir, 'config.json')
  writeFileSync(
    file,
    JSON.stringify({
      outbounds: [
        { type: 'selector', tag: 'only-b', outbounds: ['b-node', '..', 'direct'] },
        { type: 'shadowsocks', tag: 'b-node' },
        { type: 'shadowsocks', tag: '..' },
        { type: 'direct', tag: 'direct' },
      ],
    }),
  )
  return file
}

// The app on `backends` ({ name, url, secret } each, the first in use), as each case here opens
// it: the harness's withApp, which closes the browser and stops `cores` whatever happens.
const withApp = ({ backends, ...options }, body) =>
  scene.withApp({ settings: settingsForBackends(backends), viewport: VIEWPORT, ...options }, body)

const shot = (page, name) => page.screenshot({ path: path.join(artefacts, `${name}.png`) })

async function visit(page, name) {
  await page.click(`[data-path="/${name}"]`)
  await page.locator(`[data-page=${name}]`).waitFor()
}

async function switchTo(page, id) {
  await visit(page, 'settings')
  await page.selectOption('[data-testid=backend-select]', id)
}

const noticeText = async (page) =>
  (await page.locator('[data-testid=live-notice], [data-testid=load-notice]').allInnerTexts()).join('\n')

async function says(page, what, pattern) {
  let words = ''
  try {
    await until(async () => pattern.test((words = await noticeText(page))), `${what} to say ${pattern}`)
  } catch (error) {
    throw new Error(`${error.message}; it says: ${words}`)
  }
}

const groupNames = (page) => page.locator('[data-testid=group-name]').allInnerTexts()
const toastTexts = (page) => page.locator('.toast-message').allInnerTexts()
const rows = (page, which = '') => page.locator(`[data-testid=connection-row]${which}`)

async function coreGet(core, secret, route) {
  const response = await fetch(`${core.url}${route}`, { headers: secret ? { Authorization: `Bearer ${secret}` } : {} })
  return JSON.parse(await response.text())
}

describe('pages after a switch to another core', () => {
  it("the proxies page and the overview's totals show nothing of the old core while the new core is down, then the new one's", async () => {
    const a = await startCoreApi('a-secret')
    const port = await freePort()
    const dir = mkdtempSync(path.join(tmpdir(), 'quelvarin-cores-'))
    const cores = [a]
    const backends = [
      { name: '后端 A', url: a.url, secret: 'a-secret' },
      { name: '后端 B', url: `http://127.0.0.1:${port}`, secret: 'b-secret' },
    ]
    await withApp({ backends, at: '/', cores, dirs: [dir] }, async ({ page }) => {
      const totals = () => page.locator('[data-testid=card-upload] [data-testid=card-footer], [data-testid=card-download] [data-testid=card-footer]').allInnerTexts()
      await until(async () => (await totals()).every((t) => /^总计 [1-9]/.test(t)), "A's totals")
      await visit(page, 'proxies')
      await until(async () => (await groupNames(page)).includes('proxy'), "A's groups")
      await switchTo(page, 'api_2')
      await visit(page, 'proxies')
      await says(page, 'proxies', /核心 API 暂未响应，正在重试加载代理|加载代理失败/)
      assert.deepEqual(await groupNames(page), [], "none of A's groups under B's failure")
      await shot(page, 'switch-proxies-failing')
      await visit(page, 'overview')
      assert.deepEqual(await totals(), ['总计 -', '总计 -'], "none of A's totals as B's")
      await shot(page, 'switch-overview-failing')
      cores.push(await startCoreApiOn(port, 'b-secret', ['--config', writeOtherConfig(dir)]))
      await until(async () => (await totals()).every((t) => /^总计 \d/.test(t)), "B's totals")
      await visit(page, 'proxies')
      await until(async () => (await groupNames(page)).includes('only-b'), "B's groups")
      assert.deepEqual(await groupNames(page), ['only-b'])
      assert.equal(await noticeText(page), '')
      await shot(page, 'switch-proxies-recovered')
    })
  })

  it("a paused list of the old core's rows offers no close that would reach the new core", async () => {
    const a = await startCoreApi('a-secret')
    const b = await startCoreApi('b-secret')
    const backends = [
      { name: '后端 A', url: a.url, secret: 'a-secret' },
      { name: '后端 B', url: b.url, secret: 'b-secret' },
    ]
    await withApp({ backends, at: '/connections', cores: [a, b] }, async ({ page }) => {
      // Held still, so that the rows shown at the pause are all A's own.
      await controlCore(a, 'a-secret', { churn: false })
      await until(async () => (await rows(page).count()) > 0, "A's rows")
      await page.click('[data-testid=pause]')
      const aIds = await rows(page).evaluateAll((list) => list.map((r) => r.dataset.id))
      const bBefore = (await coreGet(b, 'b-secret', '/connections')).connections.length
      assert.ok(bBefore > 0, 'B has connections to lose')
      await switchTo(page, 'api_2')
      await visit(page, 'connections')
      await until(async () => (await rows(page, '[data-stale]').count()) > 0, "A's rows marked stale")
      const shown = await rows(page).evaluateAll((list) => list.map((r) => r.dataset.id))
      assert.ok(shown.every((id) => aIds.includes(id)), 'the rows shown are still A’s')
      assert.match(await page.locator('[data-testid=stale-note]').innerText(), /切换前的后端「后端 A」的连接[\s\S]*无法在此断开/)
      assert.ok(await page.locator('[data-testid=close-all]').isDisabled(), '断开全部 is not offered')
      assert.match((await page.locator('[data-testid=close-all]').getAttribute('title')) ?? '', /发往当前后端/)
      assert.ok(await rows(page).first().locator('[data-testid=close-one]').isDisabled(), '✕ is not offered')
      await shot(page, 'paused-switch-connections-failing')
      assert.equal((await coreGet(b, 'b-secret', '/connections')).connections.length >= bBefore, true, "B's connections stay")
      // Resumed, the list is B's own, and its actions are offered again.
      await page.click('[data-testid=pause]')
      await until(async () => (await rows(page, '[data-stale]').count()) === 0 && (await rows(page).count()) > 0, "B's live rows")
      assert.equal(await page.locator('[data-testid=close-all]').isDisabled(), false)
      assert.equal(await page.locator('[data-testid=stale-note]').count(), 0)
      await shot(page, 'paused-switch-connections-recovered')
    })
  })
})

describe('silent streams', () => {
  it('a snapshot stream that stays open and silent is closed and opened again until it speaks', async () => {
    const core = await startCoreApi('s-secret')
    const silent = { silent: true }
    await controlCore(core, 's-secret', { faults: { '/traffic': silent, '/memory': silent, '/connections': silent } })
    const stats = () => coreGet(core, 's-secret', '/_standin/stats')
    await withApp({ backends: [{ name: '后端', url: core.url, secret: 's-secret' }], at: '/', cores: [core] }, async ({ page }) => {
      await says(page, 'overview', /暂未收到核心的实时数据，正在重新连接/)
      assert.doesNotMatch(await noticeText(page), /没有响应/, 'the HTTP API answers: no word of it not answering')
      // Each silent opening is let go and another one opened: never the same dead socket kept.
      await until(async () => {
        const { opened } = await stats()
        return opened['/traffic'] >= 3 && opened['/memory'] >= 3 && opened['/connections'] >= 3
      }, 'silent streams opened again')
      const { open } = await stats()
      for (const route of ['/traffic', '/memory', '/connections']) assert.ok((open[route] ?? 0) <= 1, `${open[route]} ${route} kept open`)
      await shot(page, 'silent-overview-failing')
      await controlCore(core, 's-secret', { clearFaults: true })
      await until(async () => (await noticeText(page)) === '', 'the overview live again')
      await until(async () => /\d/.test(await page.locator('[data-testid=card-connections] [data-testid=card-value]').innerText()), 'a count')
      await shot(page, 'silent-overview-recovered')
    })
  })
})

describe('secrets an HTTP header cannot carry', () => {
  for (const secret of ['密钥123', 'key🔑', 'trail ']) {
    it(`"${secret}": every page that asks the core names the secret as the cause; the form refuses it`, async () => {
      const core = await startCoreApi(secret)
      const cores = [core]
      const slug = Buffer.from(secret).toString('hex').slice(0, 12)
      await withApp({ backends: [{ name: '后端', url: core.url, secret }], at: '/proxies', cores }, async ({ page }) => {
        const cause = /当前后端的密钥无法使用，请在「设置」中修改/
        for (const name of ['proxies', 'rules', 'logs']) {
          await visit(page, name)
          await says(page, name, cause)
          assert.doesNotMatch(await noticeText(page), /Network Error|Unauthorized|暂未响应/)
          await shot(page, `secret-${slug}-${name}-failing`)
        }
        // The form tells it as it is typed, and saving refuses it.
        await visit(page, 'settings')
        await page.click('[data-testid=backend-edit]')
        const form = page.locator('[data-testid=backend-form-edit]')
        await until(async () => (await form.locator('[data-testid=form-secret-problem]').count()) === 1, 'the secret refused')
        await form.locator('[data-testid=form-name]').fill('改名')
        await page.click('[data-testid=backend-save]')
        await until(async () => (await toastTexts(page)).some((t) => /密钥只能使用英文字母、数字、英文符号和中间的空格/.test(t)), 'the refusal')
        const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('quelvarin-config')).clashApis[0])
        assert.equal(stored.name, '后端', 'nothing saved')
        await shot(page, `secret-${slug}-form`)
        // A secret that can travel (the core restarted with it) brings the pages back.
        await stopCoreApi(core)
        cores.push(await startCoreApiOn(new URL(core.url).port, 'plain-secret'))
        await form.locator('[data-testid=form-secret]').fill('plain-secret')
        assert.equal(await form.locator('[data-testid=form-secret-problem]').count(), 0)
        await page.click('[data-testid=backend-save]')
        // Each page loads again when it is shown.
        for (const name of ['rules', 'logs', 'proxies']) {
          await visit(page, name)
          await until(async () => (await noticeText(page)) === '', `${name} without a notice`)
        }
        await until(async () => (await groupNames(page)).includes('proxy'), 'the groups')
        await shot(page, `secret-${slug}-recovered`)
      })
    })
  }
})

describe('names no request path can carry', () => {
  it('a node named ".." is not tested, and the toast says why instead of a time-out', async () => {
    const dir = mkdtempSync(path.join(tmpdir(), 'quelvarin-cores-'))
    const core = await startCoreApi('n-secret', ['--config', writeOtherConfig(dir)])
    const backends = [{ name: '后端', url: core.url, secret: 'n-secret' }]
    await withApp({ backends, at: '/proxies', cores: [core], dirs: [dir] }, async ({ page }) => {
      const card = page.locator('[data-testid=group-card][data-name="only-b"]')
      await card.waitFor()
      await card.click()
      const tile = card.locator('[data-testid=tile][data-name=".."]')
      await tile.locator('[data-testid=latency]').click()
      await until(async () => (await toastTexts(page)).length === 1, 'the notification')
      const [text] = await toastTexts(page)
      assert.match(text, /^\.\.\n名称「\.\.」无法写入核心 API 的请求路径/)
      assert.doesNotMatch(text, /测速超时/)
      await shot(page, 'dotdot-test')
      // The other nodes are tested as ever.
      await card.locator('[data-testid=tile][data-name="b-node"] [data-testid=latency]').click()
      await until(async () => /ms/.test(await card.locator('[data-testid=tile][data-name="b-node"] [data-testid=latency]').innerText()), 'b-node tested')
    })
  })
})

describe('words alike on every page', () => {
  it('a refused secret names the secret as the cause on every page, streams and loads alike', async () => {
    const core = await startCoreApi('core-secret')
    await withApp({ backends: [{ name: '后端', url: core.url, secret: 'typed-secret' }], at: '/', cores: [core] }, async ({ page }) => {
      for (const name of ['overview', 'connections', 'logs', 'proxies', 'rules']) {
        await visit(page, name)
        await says(page, name, /^(?=[\s\S]*核心 API 拒绝访问，请在「设置」中检查当前后端的密钥)(?=[\s\S]*HTTP 401)/)
        await shot(page, `refused-secret-${name}`)
      }
    })
  })

  it('the overview names only what stops updating; after a failed switch no card shows a number', async () => {
    const a = await startCoreApi('a-secret')
    await controlCore(a, 'a-secret', { faults: { '/connections': { status: 503 } } })
    const port = await freePort()
    const backends = [
      { name: '后端 A', url: a.url, secret: 'a-secret' },
      { name: '后端 B', url: `http://127.0.0.1:${port}`, secret: 'b-secret' },
    ]
    await withApp({ backends, at: '/', cores: [a] }, async ({ page }) => {
      const card = (which, part) => page.locator(`[data-testid=card-${which}] [data-testid=${part}]`).innerText()
      await says(page, 'overview', /实时数据流无法连接/)
      await until(async () => /\d/.test(await card('upload', 'card-value')), 'the speeds live')
      const notice = await noticeText(page)
      assert.match(notice, /连接数和流量总计暂不更新/)
      assert.doesNotMatch(notice, /流量、内存/, 'the speeds and memory still update')
      await shot(page, 'connections-only-overview-failing')
      await switchTo(page, 'api_2')
      await visit(page, 'overview')
      await says(page, 'overview', /无法连接到核心 API/)
      await until(async () => (await card('connections', 'card-footer')) === '内存使用 -', 'no memory figure')
      assert.equal(await card('upload', 'card-value'), '-')
      assert.equal(await card('connections', 'card-value'), '-')
      await shot(page, 'failed-switch-overview')
    })
  })

  it("the logs title counts the core's lines, not the marks of the gaps between them", async () => {
    const core = await startCoreApi('l-secret')
    await controlCore(core, 'l-secret', { faults: { '/logs': { drop: true, dropAfterMs: 1500 } } })
    await withApp({ backends: [{ name: '后端', url: core.url, secret: 'l-secret' }], at: '/logs', cores: [core] }, async ({ page }) => {
      await until(async () => (await page.locator('[data-testid=log-gap]').count()) >= 2, 'two gap marks')
      await page.click('[data-testid=pause]')
      await until(async () => {
        const title = Number(/\((\d+)\)/.exec(await page.locator('[data-testid=logs-title]').innerText())[1])
        const lines = await page.locator('[data-testid=log-line]').count()
        const gaps = await page.locator('[data-testid=log-gap]').count()
        return title === lines - gaps
      }, 'the title to count the lines only')
      await shot(page, 'logs-title-with-gaps')
    })
  })
})

describe('stored backend addresses the form would refuse', () => {
  for (const address of ['127.0.0.1:9090', 'ws://127.0.0.1:9090', 'ftp://127.0.0.1:9090']) {
    it(`"${address}": every page says the address is invalid in the same words, and no request carries the secret elsewhere`, async () => {
      const sent = []
      const prepare = async (context) => {
        context.on('request', (request) => {
          const url = request.url()
          if (request.headers().authorization || url.includes('do-not-send')) sent.push(url)
        })
      }
      const slug = address.replace(/[^a-z0-9]/gi, '_')
      await withApp({ backends: [{ name: '后端', url: address, secret: 'do-not-send' }], at: '/', prepare }, async ({ page, native }) => {
        for (const name of ['overview', 'connections', 'logs', 'proxies', 'rules']) {
          await visit(page, name)
          // In the same words on every page, whether its data comes by request or by stream:
          // where to mend it (the form's own words, about the host and port, stay at the form).
          await says(page, name, /后端地址无效，请在「设置」中检查/)
          assert.doesNotMatch(await noticeText(page), /主机和端口/, name)
          await shot(page, `address-${slug}-${name}`)
        }
        // Nor does the dashboard link open it.
        await page.click('[data-testid=dashboard-link]')
        await until(async () => (await toastTexts(page)).some((t) => t === `无法打开 WebUI: 后端地址无效，请在「设置」中检查（${address}）`), 'the link refused')
        assert.deepEqual(native.calls((c) => c.cmd === 'plugin:shell|open'), [])
        assert.deepEqual(sent, [], 'the secret went nowhere')
      })
    })
  }
})

describe('diagnoses of a stream that cannot open', () => {
  it('one still on its way for the backend left behind does not hold back the next backend', async () => {
    // A: its streams refuse and its API hangs, so the diagnosis of A waits on the client's
    // 15 s time-out. B: the secret is wrong.
    const a = await startCoreApi('a-secret')
    await controlCore(a, 'a-secret', {
      faults: { '/version': { timeout: true }, '/traffic': { status: 503 }, '/memory': { status: 503 }, '/connections': { status: 503 } },
    })
    const b = await startCoreApi('b-secret')
    const aProbe = { sent: false, ended: false }
    const backends = [
      { name: '后端 A', url: a.url, secret: 'a-secret' },
      { name: '后端 B', url: b.url, secret: 'wrong-secret' },
    ]
    const prepare = async (context) => {
      const isProbe = (request) => request.url().startsWith(`${a.url}/version`) && request.method() === 'GET'
      context.on('request', (request) => isProbe(request) && (aProbe.sent = true))
      context.on('requestfailed', (request) => isProbe(request) && (aProbe.ended = true))
      context.on('requestfinished', (request) => isProbe(request) && (aProbe.ended = true))
    }
    await withApp({ backends, at: '/', prepare, cores: [a, b] }, async ({ page }) => {
      await until(async () => aProbe.sent, "A's probe sent")
      await switchTo(page, 'api_2')
      await visit(page, 'overview')
      await says(page, 'overview', /核心 API 拒绝访问/)
      assert.equal(aProbe.ended, false, "B's refusal told while A's probe is still on its way")
      await shot(page, 'diagnosis-next-backend')
    })
  })
})
