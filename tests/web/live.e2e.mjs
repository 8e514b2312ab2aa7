// What the live pages (overview, connections, logs) say when their streams cannot reach the
// user's core, and how they come back without the window being hidden: a core restarted with a
// new secret that the user then types in the settings, a switch to a backend whose core is down
// and later starts, a backend address that leads to another web server, and streams that drop
// every second. A screenshot of each page while failing and once recovered.
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import path from 'node:path'
import { describe, it } from 'node:test'
import { controlCore, freePort, root, RunningNative, settingsForBackends, siteScene, skipUnlessReady, startCoreApi, startCoreApiOn, stopCoreApi, until } from './harness.mjs'

skipUnlessReady()

const artefacts = path.join(process.env.QUELVARIN_ARTEFACTS ?? path.join(root, 'build/tests/web/artefacts'), 'live')
const scene = siteScene({ artefacts })
const VIEWPORT = { width: 1100, height: 700 }
const NOT_CORE = '后端地址返回的不是 sing-box 的 API 响应'

// Another web server that lets pages read it (without CORS headers the browser hides every
// answer, as it hides a refused connection): a page for every path, and no WebSocket.
function startWebServer() {
  const server = createServer((req, res) => {
    const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Authorization, Content-Type' }
    if (req.method === 'OPTIONS') return res.writeHead(204, cors).end()
    res.writeHead(200, { ...cors, 'Content-Type': 'text/html; charset=utf-8' })
    res.end('<!doctype html>\n<html><head><title>Router admin</title></head><body>Welcome</body></html>\n')
  })
  server.on('upgrade', (_req, socket) => socket.end('HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n'))
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

const shot = (page, name) => page.screenshot({ path: path.join(artefacts, `${name}.png`) })

async function visit(page, name) {
  await page.click(`[data-path="/${name}"]`)
  await page.locator(`[data-page=${name}]`).waitFor({ timeout: 20000 })
}

// The page's notices (the stream's and a load's) as the user reads them.
const noticeText = async (page) =>
  (await page.locator('[data-testid=live-notice], [data-testid=load-notice]').allInnerTexts()).join('\n')

async function saysOn(page, name, pattern) {
  let words = ''
  try {
    await until(async () => pattern.test((words = await noticeText(page))), `${name} to say ${pattern}`, 40000)
  } catch (error) {
    throw new Error(`${error.message}; it says: ${words}`)
  }
}

async function quietOn(page, name) {
  await until(async () => (await noticeText(page)) === '', `${name} without a notice`, 40000)
}

const rows = (page, which = '') => page.locator(`[data-testid=connection-row]${which}`)

// The connections page shows the core's rows live: some, none of them stale.
async function liveRows(page) {
  await until(async () => (await rows(page).count()) > 0 && (await rows(page, '[data-stale]').count()) === 0, 'live rows', 40000)
}

async function editBackend(page, fields) {
  await visit(page, 'settings')
  await page.click('[data-testid=backend-edit]')
  const form = page.locator('[data-testid=backend-form-edit]')
  for (const [field, value] of Object.entries(fields)) await form.locator(`[data-testid=form-${field}]`).fill(value)
  await page.click('[data-testid=backend-save]')
}

// Each row: how the scene starts, the fault, what each page says meanwhile (and whether the
// connection rows turn stale), and the recovery (the user's own step, or the fault ending).
const TABLE = [
  {
    name: 'new-secret',
    staleRows: true,
    what: 'the core restarts with a new secret; the user types it in the settings',
    async setUp() {
      const port = await freePort()
      const core = await startCoreApiOn(port, 'first-secret')
      return { port, cores: [core], backends: [{ url: core.url, secret: 'first-secret' }] }
    },
    async fault(ctx) {
      await stopCoreApi(ctx.cores[0])
      ctx.cores.push(await startCoreApiOn(ctx.port, 'second-secret'))
    },
    says: {
      overview: /核心 API 拒绝访问，请在「设置」中检查当前后端的密钥[\s\S]*原因: HTTP 401: Unauthorized/,
      connections: /核心 API 拒绝访问，请在「设置」中检查当前后端的密钥[\s\S]*原因: HTTP 401: Unauthorized/,
      logs: /加载日志级别失败[\s\S]*原因: Unauthorized/,
    },
    recover: (ctx, page) => editBackend(page, { secret: 'second-secret' }),
  },
  {
    name: 'switch-to-down',
    staleRows: true,
    what: 'the user switches to a backend whose core is down, which then starts',
    async setUp() {
      const core = await startCoreApi('a-secret')
      const port = await freePort()
      return {
        port,
        cores: [core],
        backends: [
          { url: core.url, secret: 'a-secret' },
          { url: `http://127.0.0.1:${port}`, secret: 'b-secret' },
        ],
      }
    },
    async fault(_ctx, page) {
      await visit(page, 'settings')
      await page.selectOption('[data-testid=backend-select]', 'api_2')
    },
    says: {
      overview: /无法连接到核心 API，正在重试[\s\S]*原因: Network Error/,
      connections: /无法连接到核心 API，正在重试[\s\S]*原因: Network Error/,
      logs: /核心 API 暂未响应，正在重试加载日志级别|无法连接到核心 API/,
    },
    async recover(ctx) {
      ctx.cores.push(await startCoreApiOn(ctx.port, 'b-secret'))
    },
  },
  {
    name: 'web-server',
    what: 'the backend address leads to another web server; the user fixes the port',
    async setUp() {
      const core = await startCoreApi('c-secret')
      const web = await startWebServer()
      return { cores: [core], web, backends: [{ url: `http://127.0.0.1:${web.address().port}`, secret: 'c-secret' }] }
    },
    fault: async () => {},
    says: {
      overview: new RegExp(`${NOT_CORE}[\\s\\S]*原因: HTTP 200 \\(text/html\\): <!doctype html> <html><head><title>Router admin`),
      connections: new RegExp(`${NOT_CORE}[\\s\\S]*原因: HTTP 200 \\(text/html\\): <!doctype html>`),
      logs: new RegExp(`加载日志级别失败[\\s\\S]*原因: ${NOT_CORE}[\\s\\S]*HTTP 200 \\(text/html\\): <!doctype html>`),
      proxies: new RegExp(`加载代理失败[\\s\\S]*原因: ${NOT_CORE}[\\s\\S]*HTTP 200 \\(text/html\\): <!doctype html>`),
      rules: new RegExp(`加载规则失败[\\s\\S]*原因: ${NOT_CORE}[\\s\\S]*HTTP 200 \\(text/html\\): <!doctype html>`),
    },
    recover: (ctx, page) => editBackend(page, { port: new URL(ctx.cores[0].url).port }),
  },
  {
    name: 'dropping',
    what: 'every stream drops a second after it opens, until the fault ends',
    // From the start: a fault reaches only the streams opened after it.
    async setUp() {
      const core = await startCoreApi('d-secret')
      const drop = { drop: true, dropAfterMs: 1000 }
      await controlCore(core, 'd-secret', { faults: { '/traffic': drop, '/memory': drop, '/connections': drop, '/logs': drop } })
      return { cores: [core], backends: [{ url: core.url, secret: 'd-secret' }] }
    },
    fault: async () => {},
    says: {
      overview: /实时数据连接反复断开，正在重新连接/,
      connections: /实时数据连接反复断开，正在重新连接/,
      logs: /实时数据连接反复断开，正在重新连接/,
    },
    async recover(ctx) {
      await controlCore(ctx.cores[0], 'd-secret', { clearFaults: true })
    },
  },
]

describe('live pages when the core cannot be reached', () => {
  for (const row of TABLE) {
    it(`${row.name}: ${row.what}`, async () => {
      const ctx = await row.setUp()
      const { browser, page, errors } = await scene.openApp({
        native: new RunningNative(),
        settings: settingsForBackends(ctx.backends),
        viewport: VIEWPORT,
        at: '/connections',
      })
      try {
        if (row.name !== 'web-server') await liveRows(page)
        const before = await rows(page).count()
        await row.fault(ctx, page)
        for (const [name, pattern] of Object.entries(row.says)) {
          await visit(page, name)
          await saysOn(page, name, pattern)
          if (name === 'connections' && row.staleRows) {
            // The old rows are not shown as live: no speeds, marked as stale.
            await until(async () => (await rows(page, '[data-stale]').count()) > 0, 'stale rows', 20000)
          }
          if (name === 'logs' && row.name === 'dropping') {
            await until(async () => (await page.locator('[data-testid=log-gap]').count()) > 0, 'a gap mark', 20000)
          }
          await shot(page, `${row.name}-${name}-failing`)
        }
        await row.recover(ctx, page)
        for (const name of Object.keys(row.says)) {
          await visit(page, name)
          await quietOn(page, name)
          if (name === 'connections') await liveRows(page)
          // The first snapshot of another core moves the old one's rows to the closed list.
          if (name === 'connections' && row.name === 'switch-to-down') {
            const closed = Number(/\d+/.exec(await page.locator('[data-testid=tab-closed]').innerText())[0])
            assert.ok(closed >= before, `${closed} closed of ${before} old rows`)
          }
          if (name === 'overview') {
            await until(async () => /\d/.test(await page.locator('[data-testid=card-connections] [data-testid=card-value]').innerText()), 'a count')
          }
          await shot(page, `${row.name}-${name}-recovered`)
        }
        assert.deepEqual(errors, [])
      } finally {
        await browser.close()
        for (const core of ctx.cores) await stopCoreApi(core)
        ctx.web?.close()
      }
    })
  }
})
