// What the web end-to-end tests share: the built assets served on loopback with the page
// fallback, the stand-in core's API, Chromium, a scripted native side behind the bridge, and the
// app opened on all of these.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createReadStream, existsSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { createRequire } from 'node:module'
import { availableParallelism, tmpdir } from 'node:os'
import path from 'node:path'
import { after, before } from 'node:test'

export const root = process.env.QUELVARIN_ROOT ?? path.resolve(import.meta.dirname, '../..')
export const dist = path.join(root, 'web/dist')
export const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium'

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// The limit of every wait of these tests, their own and the browser driver's: a safety net that
// ends a test waiting for what never comes, long past the time any step takes on a busy machine,
// and longer where the machine has fewer cores than the 8 it was set for. Never the time a step
// is expected to take: each wait ends on the event or the page state it waits for.
export const WAIT_LIMIT_MS = 60_000 * Math.max(1, 8 / availableParallelism())

// Polls `check` until it gives a true value, which it returns; fails past the limit.
export async function until(check, what, limitMs = WAIT_LIMIT_MS) {
  const end = Date.now() + limitMs
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(50)
  }
}

// Resolves once the page has taken in what reached it so far and drawn a frame after it.
export const drawn = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve))))

export function missingPrerequisite() {
  if (!existsSync(path.join(dist, 'index.html'))) return `no built web UI in ${dist}`
  if (!existsSync(chromiumPath)) return `no Chromium at ${chromiumPath}`
  return null
}

// Ends a test file as skipped (ctest's skip code) when the built UI, Chromium or the bridge
// server the file needs is missing.
export function skipUnlessReady(bridgeBinary) {
  const missing =
    missingPrerequisite() ?? (bridgeBinary && !existsSync(bridgeBinary) ? `no bridge server at ${bridgeBinary}` : null)
  if (missing) {
    console.log(`skipped: ${missing}`)
    process.exit(77)
  }
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.woff2': 'font/woff2' }

// Any path that names no file gets index.html, as the application's asset table does.
export function serveDist() {
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x')
    let file = path.join(dist, path.normalize(decodeURIComponent(url.pathname)))
    if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = path.join(dist, 'index.html')
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' })
    createReadStream(file).pipe(res)
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

// The scene of a test file, set up before its first test and taken down after its last: the built
// site on loopback (`scene.site`, its address), the stand-in core's API when `coreSecret` is
// given (`scene.core`), and the folder for screenshots when `artefacts` is.
// `scene.openApp(options)` is openApp on that site.
export function siteScene({ coreSecret = null, artefacts = null } = {}) {
  const scene = {
    site: null,
    core: null,
    openApp: (options) => openApp({ site: scene.site, ...options }),
    withApp: (options, body) => withApp({ site: scene.site, ...options }, body),
  }
  let server = null
  before(async () => {
    if (artefacts) mkdirSync(artefacts, { recursive: true })
    server = await serveDist()
    scene.site = `http://127.0.0.1:${server.address().port}`
    if (coreSecret) scene.core = await startCoreApi(coreSecret)
  })
  after(() => {
    server?.closeAllConnections()
    server?.close()
    scene.core?.child.kill()
  })
  return scene
}

export function startCoreApi(secret, extra = []) {
  const child = spawn(
    'python3',
    [path.join(root, 'tools/standins/core_api.py'), '--listen', '127.0.0.1:0', '--secret', secret, '--interval-ms', '300', ...extra],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  )
  return new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`stand-in core API exited with ${code}`)))
    child.stdout.on('data', (chunk) => {
      const m = /listening on ([\d.]+):(\d+)/.exec(String(chunk))
      if (m) resolve({ child, url: `http://${m[1]}:${m[2]}` })
    })
  })
}

// A stand-in core's API on a given loopback port (a backend the page can be switched to before
// it runs, or back to after it stopped).
export const startCoreApiOn = (port, secret, extra = []) => startCoreApi(secret, [...extra, '--listen', `127.0.0.1:${port}`])

// Stops a stand-in core's API and resolves once it has exited (at once if it has already).
export async function stopCoreApi(core) {
  if (core.child.exitCode !== null || core.child.signalCode !== null) return
  const exited = new Promise((resolve) => core.child.once('exit', resolve))
  core.child.kill()
  await exited
}

// Changes the stand-in core's data and faults while it runs; `body` as in
// tools/standins/README.core_api.md ("Control endpoint"). Resolves to the state after the change.
export async function controlCore(core, secret, body) {
  const response = await fetch(`${core.url}/_standin/control`, {
    method: 'POST',
    headers: secret ? { Authorization: `Bearer ${secret}` } : {},
    body: JSON.stringify(body),
  })
  if (!response.ok) throw new Error(`stand-in control refused: ${response.status} ${await response.text()}`)
  return response.json()
}

export async function launchChromium() {
  const require = createRequire(path.join(root, 'web/package.json'))
  const { chromium } = require('playwright-core')
  const userDataDir = mkdtempSync(path.join(tmpdir(), 'quelvarin-chromium-'))
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  context.setDefaultTimeout(WAIT_LIMIT_MS)
  return {
    context,
    async close() {
      await context.close()
      rmSync(userDataDir, { recursive: true, force: true })
    },
  }
}

// The native side as the page sees it through the bridge: service state, scripted answers and
// failures, and a log of every call with its time.
export class ScriptedNative {
  constructor() {
    this.state = 'stopped'
    this.log = []
    this.failures = {}
    this.statusDelayMs = 0
  }

  calls(filter = () => true) {
    return this.log.filter(filter).map(({ cmd, args }) => ({ cmd, args }))
  }

  async handle({ cmd, args }) {
    const entry = { cmd, args, at: Date.now() }
    this.log.push(entry)
    if (this.failures[cmd]) throw new Error(this.failures[cmd])
    switch (cmd) {
      case 'service_status': {
        if (this.statusDelayMs) await new Promise((r) => setTimeout(r, this.statusDelayMs))
        entry.answeredAt = Date.now()
        return this.state === 'running' ? { state: 'running', pid: 4242 } : { state: this.state }
      }
      case 'service_start':
        this.state = 'running'
        return null
      case 'service_stop':
        if (this.state === 'running') this.state = 'stopped'
        return null
      case 'validate_config':
        return 'Configuration is valid'
      case 'copy_to_running_config':
        return '/data/running-config.json'
      case 'get_running_config_path':
        return '/data/running-config.json'
      case 'get_remote_config_path':
        return `/data/Remote Config/${args.profileId}.json`
      case 'get_singbox_version':
        return 'sing-box version 1.11.4\n\nEnvironment: go1.23.1 linux/amd64\n'
      case 'check_system_proxy_inbound':
        return true
      default:
        return null
    }
  }
}

// The native side of a service whose core runs from the start.
export class RunningNative extends ScriptedNative {
  constructor() {
    super()
    this.state = 'running'
  }
}

// The page's settings record with one backend, the stand-in core at `coreUrl` with `secret`, a
// core path and a working folder (so the set-up wizard stays closed), and `extra` over them.
// Every toast shown is logged in the page as it appears (`window.__toastLog`, read with
// `toastLog`): two toasts can come so close together, or one go again so soon, that a test
// looking at the toasts shown would miss one. Pass as `openApp`'s `prepare`.
export async function logToasts(context) {
  await context.addInitScript(() => {
    window.__toastLog = []
    const watch = () =>
      new MutationObserver((changes) => {
        for (const change of changes) {
          for (const node of change.addedNodes) {
            if (!(node instanceof Element)) continue
            const messages = node.matches('.toast-message') ? [node] : node.querySelectorAll('.toast-message')
            for (const message of messages) window.__toastLog.push(message.textContent ?? '')
          }
        }
      }).observe(document.body, { childList: true, subtree: true })
    if (document.body) watch()
    else document.addEventListener('DOMContentLoaded', watch)
  })
}
export const toastLog = (page) => page.evaluate(() => window.__toastLog)

export function settingsFor(coreUrl, secret, extra = {}) {
  return settingsForBackends([{ name: 'stand-in', url: coreUrl, secret }], extra)
}

// The same with the backends `backends` ({name, url, secret}; named "后端 N" when no name is
// given), the first of them active.
export function settingsForBackends(backends, extra = {}) {
  return {
    clashApis: backends.map((b, i) => ({ id: `api_${i + 1}`, name: b.name ?? `后端 ${i + 1}`, url: b.url, secret: b.secret })),
    activeClashApiId: 'api_1',
    singboxPath: '/opt/sing-box/sing-box',
    workingDir: '/opt/sing-box',
    serviceName: 'sing-box',
    theme: 'light',
    ...extra,
  }
}

// Installs the bridge into every page of the context, as the shell's script message handler.
export async function installBridge(context, native) {
  await context.exposeBinding('__nativeBridge', (_source, message) => native.handle(message))
  await context.addInitScript(() => {
    window.webkit = { messageHandlers: { quelvarin: { postMessage: (m) => window.__nativeBridge(m) } } }
  })
}

// Waits for a child's "listening on HOST:PORT" line on standard output.
function listeningAddress(child, what) {
  return new Promise((resolve, reject) => {
    let seen = ''
    child.once('exit', (code) => reject(new Error(`${what} exited with ${code}`)))
    child.stdout.on('data', (chunk) => {
      seen += String(chunk)
      const m = /listening on ([\d.]+):(\d+)/.exec(seen)
      if (m) resolve(`http://${m[1]}:${m[2]}`)
    })
  })
}

// The loopback bridge server: the real command layer behind HTTP, in the given environment.
export async function startBridgeServer(binary, env) {
  const child = spawn(binary, ['0'], { env, stdio: ['ignore', 'pipe', 'inherit'] })
  return { child, url: await listeningAddress(child, 'bridge server') }
}

export function freePort() {
  const server = createServer()
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    }),
  )
}

// The stand-in core as launchd would run it: `sing-box run -c CONFIG -D DIR`, serving its API
// on a free loopback port with the given secret.
export async function startStandinCore(dir, secret, env = process.env) {
  const port = await freePort()
  const config = path.join(dir, 'config.json')
  writeFileSync(config, JSON.stringify({ experimental: { clash_api: { external_controller: `127.0.0.1:${port}`, secret } } }))
  const child = spawn(path.join(root, 'tools/standins/bin/sing-box'), ['run', '-c', config, '-D', dir], {
    env,
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`stand-in core exited with ${code}`)))
    child.stdout.on('data', (chunk) => {
      if (String(chunk).includes('sing-box started')) resolve()
    })
  })
  return { child, url: `http://127.0.0.1:${port}` }
}

// Installs in every page of the context a script message handler that posts each call to a
// bridge server, and keeps the page's view of the calls: when each was sent and answered.
export async function installHttpBridge(context, bridgeUrl) {
  await context.addInitScript((url) => {
    const log = (window.__bridgeLog = [])
    // Raw bytes travel as the window's bridge carries them: {cmd, bytes: base64}.
    const base64 = (view) => btoa(String.fromCharCode(...new Uint8Array(view.buffer ?? view, view.byteOffset ?? 0, view.byteLength)))
    const postMessage = async ({ cmd, args }) => {
      log.push({ cmd, args, phase: 'call', at: performance.now() })
      const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args)
      const message = raw ? { cmd, bytes: base64(args) } : { cmd, args }
      const response = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(message) })
      const answer = await response.json()
      log.push({ cmd, phase: 'answer', answer, at: performance.now() })
      if ('error' in answer) throw answer.error
      return answer.ok
    }
    window.webkit = { messageHandlers: { quelvarin: { postMessage } } }
  }, bridgeUrl)
}

// The app in a fresh Chromium on the built site at `site`:
// - `native`: what answers the bridge: a ScriptedNative, or a function that installs another
//   bridge into the browser context;
// - `prepare(context)`: more set-up of the context before the page loads (routes, scripts);
// - `settings`: stored as the page's own record before it loads, unless the page has kept one
//   (`seedEveryLoad`: on every load, over what the page kept); none when null;
// - `clock`: Playwright's clock installed, for the test to move;
// - `viewport`: the page's size, when not the default;
// - `at`: the path it opens; null opens nothing (the test goes there itself).
// Errors the page throws are collected in `errors`.
export async function openApp({
  site,
  native,
  prepare = null,
  settings = null,
  seedEveryLoad = false,
  clock = false,
  viewport = null,
  at = '/',
}) {
  const browser = await launchChromium()
  if (clock) await browser.context.clock.install()
  if (typeof native === 'function') await native(browser.context)
  else await installBridge(browser.context, native)
  if (prepare) await prepare(browser.context)
  if (settings) {
    const seed = seedEveryLoad
      ? (record) => localStorage.setItem('quelvarin-config', record)
      : (record) => {
          if (!localStorage.getItem('quelvarin-config')) localStorage.setItem('quelvarin-config', record)
        }
    await browser.context.addInitScript(seed, JSON.stringify(settings))
  }
  const page = browser.context.pages()[0] ?? (await browser.context.newPage())
  if (viewport) await page.setViewportSize(viewport)
  const errors = []
  page.on('pageerror', (e) => errors.push(e))
  if (at !== null) await page.goto(`${site}${at}`)
  return { browser, page, errors, native }
}

// Opens the app as `openApp` does (`native` a RunningNative unless given), runs
// `body({ browser, page, errors, native })` on it and checks that the page threw no error. However
// it ends, the browser is closed, the stand-in cores in `cores` are stopped (a core the body
// starts is pushed there) and the folders in `dirs` are removed.
export async function withApp({ cores = [], dirs = [], native = new RunningNative(), ...options }, body) {
  let browser = null
  try {
    const app = await openApp({ native, ...options })
    browser = app.browser
    await body(app)
    assert.deepEqual(app.errors, [], 'errors the page threw')
  } finally {
    await browser?.close()
    for (const core of cores) await stopCoreApi(core)
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true })
  }
}
