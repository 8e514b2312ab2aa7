import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick } from 'vue'
import { setTransport } from '../api/transport'
import { emitWindowVisible } from '../test/bridge'
import { FakeWebSocket } from '../test/fakeWebSocket'
import { coreClientReady, getVersion } from '../api/coreApi'
import { requestRules } from '../api/rulesRequest'
import { describeRequestError } from '../lib/requestError'
import { streamNotice } from '../lib/streamNotice'
import { DEBOUNCE_MS } from '../api/socketStream'
import { holdCoreRequests, type Answer } from '../test/heldCore'
import { STALE_MS, useConnections } from './connections'
import { useSettings } from './settings'
import { resetSettings } from '../test/settings'
import { handleMemoryMessage, useTraffic } from './traffic'

vi.mock('../api/connectionsFeedPort', () => import('../test/connectionsFeedPort'))

async function settle(): Promise<void> {
  await nextTick()
  await vi.advanceTimersByTimeAsync(0)
}

const livePaths = () => ['/traffic', '/memory', '/connections'].filter((p) => FakeWebSocket.live(p).length > 0)

beforeEach(() => {
  vi.useFakeTimers()
  vi.stubGlobal('WebSocket', FakeWebSocket)
  FakeWebSocket.all = []
  localStorage.clear()
  resetSettings()
  setTransport(async () => null)
  emitWindowVisible(true)
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('user counting', () => {
  it('follows visibility and the active backend, and closes with the last user', async () => {
    const settings = useSettings()
    settings.setSingleClashApi('http://127.0.0.1:9090', 'one')
    const appScope = effectScope()
    const pageScope = effectScope()
    const app = appScope.run(() => ({ traffic: useTraffic(), connections: useConnections() }))!
    const page = pageScope.run(() => ({ traffic: useTraffic(), connections: useConnections() }))!
    await settle()
    expect(livePaths()).toEqual([])

    page.traffic.start()
    page.connections.start()
    page.traffic.start()
    await settle()
    expect(livePaths()).toEqual(['/traffic', '/memory', '/connections'])
    expect(FakeWebSocket.all).toHaveLength(3)

    handleMemoryMessage({ inuse: 5, oslimit: 0 })
    expect(app.traffic.memoryHistory.value.at(-1)!.value).toBe(5)

    emitWindowVisible(false)
    await settle()
    expect(livePaths()).toEqual([])
    // A page mounted while the window is hidden opens nothing until the window shows.
    page.traffic.start()
    page.connections.start()
    await settle()
    expect(livePaths()).toEqual([])
    emitWindowVisible(true)
    await settle()
    expect(livePaths()).toEqual(['/traffic', '/memory', '/connections'])

    // A backend change reopens at the new address and restarts the sparklines.
    settings.addClashApi('second', 'http://127.0.0.2:9091', 'two')
    settings.setActiveClashApi(settings.clashApis.value[1].id)
    await settle()
    const open = ['/traffic', '/memory', '/connections'].map((p) => FakeWebSocket.live(p))
    expect(open.map((l) => l.length)).toEqual([1, 1, 1])
    expect(open.every(([s]) => s.url.startsWith('ws://127.0.0.2:9091/') && s.url.includes('token=two'))).toBe(true)
    expect(app.traffic.memoryHistory.value.every((p, i) => p.name === i && p.value === 0)).toBe(true)

    // One user left keeps the streams and reopens them on show; none left closes them for good.
    pageScope.stop()
    await settle()
    expect(livePaths()).toEqual(['/traffic', '/memory', '/connections'])
    emitWindowVisible(false)
    await settle()
    emitWindowVisible(true)
    await settle()
    expect(livePaths()).toEqual(['/traffic', '/memory', '/connections'])
    appScope.stop()
    await settle()
    expect(livePaths()).toEqual([])
    emitWindowVisible(false)
    await settle()
    emitWindowVisible(true)
    await settle()
    expect(livePaths()).toEqual([])
  })

  it('opens on show even when no page started the streams, but not without users', async () => {
    emitWindowVisible(false)
    await settle()
    emitWindowVisible(true)
    await settle()
    expect(livePaths()).toEqual([])
    const scope = effectScope()
    scope.run(() => {
      useTraffic()
      useConnections()
    })
    emitWindowVisible(false)
    await settle()
    emitWindowVisible(true)
    await settle()
    expect(livePaths()).toEqual(['/traffic', '/memory', '/connections'])
    scope.stop()
    await settle()
  })
})

describe('a changed backend', () => {
  it('reopens on a new secret keeping the histories, starts over on a new address, and ignores a rename', async () => {
    const settings = useSettings()
    settings.setSingleClashApi('http://127.0.0.1:9090', 'old')
    const scope = effectScope()
    const { traffic, connections } = scope.run(() => ({ traffic: useTraffic(), connections: useConnections() }))!
    connections.resetOnRestart()
    traffic.start()
    connections.start()
    await settle()
    handleMemoryMessage({ inuse: 5, oslimit: 0 })
    const urls = () => ['/traffic', '/memory', '/connections'].map((p) => FakeWebSocket.live(p).map((s) => s.url)).flat()

    settings.updateActiveClashApi({ secret: 'new' })
    await settle()
    expect(urls()).toEqual(['/traffic', '/memory', '/connections'].map((p) => `ws://127.0.0.1:9090${p}?token=new`))
    expect(traffic.memoryHistory.value.at(-1)!.value).toBe(5)
    expect(connections.stale.value).toBe(false)

    const opened = FakeWebSocket.all.length
    settings.updateActiveClashApi({ name: 'renamed', url: 'http://127.0.0.1:9090/' })
    await settle()
    expect(FakeWebSocket.all).toHaveLength(opened)

    settings.updateActiveClashApi({ url: 'http://127.0.0.1:9191' })
    await settle()
    expect(urls()).toEqual(['/traffic', '/memory', '/connections'].map((p) => `ws://127.0.0.1:9191${p}?token=new`))
    expect(traffic.memoryHistory.value.every((p) => p.value === 0)).toBe(true)
    expect(connections.stale.value).toBe(true)
    scope.stop()
    await settle()
  })
  it('draws no topology of the core before a switch until the new core sends', async () => {
    const settings = useSettings()
    settings.setSingleClashApi('http://127.0.0.1:9090', 'a')
    const scope = effectScope()
    const c = scope.run(() => useConnections())!
    c.resetOnRestart()
    c.paused.value = false
    c.start()
    await settle()
    const send = async (rule: string) => {
      const socket = FakeWebSocket.live('/connections')[0]
      socket.open()
      const conn = {
        id: rule, metadata: { sourceIP: '10.0.0.1' }, download: 0, upload: 0, start: '', chains: ['node', 'group'], rule, rulePayload: '',
      }
      socket.message(JSON.stringify({ downloadTotal: 0, uploadTotal: 0, connections: [conn] }))
      await vi.advanceTimersByTimeAsync(DEBOUNCE_MS)
    }
    const rules = async () => (await c.requestTopology()).nodes.filter((n) => n.layer === 1).map((n) => n.name)
    await send('rule-of-a')
    expect(await rules()).toEqual(['rule-of-a'])

    settings.addClashApi('后端 B', 'http://127.0.0.2:9091', 'b')
    settings.setActiveClashApi(settings.clashApis.value[1].id)
    await settle()
    // B silent or down: A's connections are still held, but none is B's to draw.
    expect(c.rowsFromOtherBackend.value).not.toBe(null)
    expect(c.hasChains.value).toBe(true)
    expect(await c.requestTopology()).toEqual({ nodes: [], links: [] })
    await send('rule-of-b')
    expect(c.rowsFromOtherBackend.value).toBe(null)
    expect(await rules()).toEqual(['rule-of-b'])
    scope.stop()
    await settle()
  })
})

describe('the stream state', () => {
  const answers = { version: { status: 401, data: { message: 'Unauthorized' } } as Answer }
  beforeEach(async () => {
    holdCoreRequests(await coreClientReady(), (path) => (path === '/version' ? answers.version : undefined))
    useSettings().setSingleClashApi('http://127.0.0.1:9090', 'wrong')
  })

  it('says why a stream cannot open, and is open again once the core sends', async () => {
    const scope = effectScope()
    const traffic = scope.run(() => useTraffic())!
    traffic.start()
    await settle()
    expect(traffic.streamState.value.phase).toBe('connecting')
    FakeWebSocket.live('/traffic')[0].drop()
    await settle()
    expect(traffic.streamState.value).toMatchObject({ phase: 'failing', reason: 'unauthorized', detail: 'HTTP 401: Unauthorized' })

    answers.version = { status: 200, data: '<!doctype html><title>Router</title>' }
    await vi.advanceTimersByTimeAsync(1000)
    FakeWebSocket.live('/traffic')[0].drop()
    await settle()
    expect(traffic.streamState.value).toMatchObject({ phase: 'failing', reason: 'notCore', detail: 'HTTP 200: <!doctype html><title>Router</title>' })

    await vi.advanceTimersByTimeAsync(1500)
    const socket = FakeWebSocket.live('/traffic')[0]
    socket.open()
    socket.message('{"up":1,"down":2}')
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS)
    expect(traffic.streamState.value.phase).toBe('open')
    // An open stream that stops sending is failing too.
    await vi.advanceTimersByTimeAsync(5000)
    expect(traffic.streamState.value).toMatchObject({ phase: 'failing', reason: 'silent' })
    scope.stop()
    await settle()
  })

  it('shows the connection rows as stale once no snapshot came for a while, unless paused', async () => {
    const scope = effectScope()
    const connections = scope.run(() => useConnections())!
    connections.paused.value = false
    connections.start()
    await settle()
    const socket = FakeWebSocket.live('/connections')[0]
    socket.open()
    const snapshot = JSON.stringify({ downloadTotal: 1, uploadTotal: 1, connections: [] })
    socket.message(snapshot)
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS)
    await vi.advanceTimersByTimeAsync(STALE_MS - 200)
    expect(connections.stale.value).toBe(false)
    connections.paused.value = true
    await vi.advanceTimersByTimeAsync(STALE_MS * 2)
    expect([connections.stale.value, connections.streamState.value.phase]).toEqual([false, 'open'])
    connections.paused.value = false
    await vi.advanceTimersByTimeAsync(STALE_MS)
    expect(connections.stale.value).toBe(true)
    socket.message(snapshot)
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS)
    expect(connections.stale.value).toBe(false)
    scope.stop()
    await settle()
  })
})

describe('store messages', () => {
  it('ignores memory messages with inuse 0', () => {
    const scope = effectScope()
    const t = scope.run(() => useTraffic())!
    handleMemoryMessage({ inuse: 42, oslimit: 9 })
    const before = t.memoryHistory.value
    handleMemoryMessage({ inuse: 0, oslimit: 1 })
    expect(t.memory).toEqual({ inuse: 42, oslimit: 9 })
    expect(t.memoryHistory.value).toBe(before)
    scope.stop()
  })

  it('drops snapshots while paused, counts growth since the last handled one and answers the page view', async () => {
    const scope = effectScope()
    const c = scope.run(() => useConnections())!
    const t = scope.run(() => useTraffic())!
    c.resetOnRestart()
    c.paused.value = false
    c.start()
    await settle()
    const socket = FakeWebSocket.live('/connections')[0]
    socket.open()
    const snapshot = async (message: object) => {
      socket.message(JSON.stringify(message))
      await vi.advanceTimersByTimeAsync(DEBOUNCE_MS)
    }
    const conn = (id: string, download: number) => ({
      id, metadata: {}, download, upload: 0, start: '', chains: [], rule: '', rulePayload: '',
    })
    const view = { tab: 'active' as const, filter: '', column: 'host' as const, direction: 'none' as const, first: 0, count: 10 }
    const shown = () => c.rows.value!.list.map((r) => r.c)
    c.setRowsQuery(view)
    await snapshot({ downloadTotal: 1, uploadTotal: 1, connections: [conn('a', 10), conn('b', 10)] })
    expect(t.connectionsHistory.value.at(-1)!.value).toBe(2)
    c.paused.value = true
    await snapshot({ downloadTotal: 2, uploadTotal: 2, connections: [conn('a', 20)] })
    expect(shown().map((x) => x.id)).toEqual(['a', 'b'])
    expect(c.downloadTotal.value).toBe(1)
    c.paused.value = false
    await snapshot({ downloadTotal: 3, uploadTotal: 3, connections: [conn('a', 35)] })
    expect(shown()[0].downloadSpeed).toBe(25)
    expect([c.activeCount.value, c.closedCount.value]).toEqual([1, 1])
    c.setRowsQuery({ ...view, tab: 'closed' })
    expect(shown().map((x) => x.id)).toEqual(['b'])
    c.setRowsQuery({ ...view, filter: 'B' })
    expect([c.filteredActiveCount.value, c.filteredClosedCount.value, c.rows.value!.total]).toEqual([0, 0, 0])
    c.setRowsQuery({ ...view, first: 5 })
    expect([c.rows.value!.first, c.rows.value!.total, shown()]).toEqual([1, 1, []])
    c.resetOnRestart()
    expect([c.activeCount.value, c.closedCount.value, c.downloadTotal.value]).toEqual([0, 0, 0])
    c.setRowsQuery(null)
    expect(c.rows.value).toBe(null)
    scope.stop()
    await settle()
  })
})

describe('a stored address the form would refuse', () => {
  // The form says to check the host and port it shows; a page says where to mend the address,
  // in the same words whether its data comes by request or by stream.
  it.each(['ftp://h:9090', 'ws://h:9090', 'h:9090'])('%s is refused alike by the streams and the requests', async (address) => {
    useSettings().setSingleClashApi(address, 'k')
    const scope = effectScope()
    const traffic = scope.run(() => useTraffic())!
    traffic.start()
    await settle()
    expect(FakeWebSocket.all).toEqual([])
    const words = '后端地址无效，请在「设置」中检查'
    expect(streamNotice(traffic.streamState.value, '流量')).toMatchObject({ title: words, reason: `原因: ${address}` })
    const failures = [await getVersion().catch((e: unknown) => e), await requestRules({ url: address, secret: 'k' }, () => {}).catch((e: unknown) => e)]
    expect(failures.map(describeRequestError)).toEqual([`${words}（${address}）`, `${words}（${address}）`])
    scope.stop()
  })
})
