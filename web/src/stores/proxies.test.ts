import { AxiosError, type AxiosResponse, type InternalAxiosRequestConfig } from 'axios'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { HISTORY_KEY, IPV6_KEY, IPV6_TEST_URL, TEST_QUEUE_KEY } from '../lib/proxies'

let coreClient: Awaited<ReturnType<typeof import('../api/coreApi').coreClientReady>>
let setTransport: typeof import('../api/transport').setTransport
let useProxies: typeof import('./proxies').useProxies
let refreshServiceStatus: typeof import('./serviceStatus').refreshServiceStatus
let useSettings: typeof import('./settings').useSettings

type Answer = { status?: number; data?: unknown; delayMs?: number }
type Route = (config: InternalAxiosRequestConfig, path: string) => Answer | Promise<Answer>

let route: Route
const requests: { method: string; path: string; params?: Record<string, unknown> }[] = []

function reply(config: InternalAxiosRequestConfig, answer: Answer): AxiosResponse {
  const response = { data: answer.data ?? null, status: answer.status ?? 200, statusText: '', headers: {}, config }
  if (response.status >= 400) throw new AxiosError('failed', 'ERR_BAD_RESPONSE', config, null, response)
  return response
}

beforeEach(async () => {
  vi.useFakeTimers()
  localStorage.clear()
  // A fresh module graph is a fresh store, with fresh settings, status and transport.
  vi.resetModules()
  coreClient = await (await import('../api/coreApi')).coreClientReady()
  ;({ setTransport } = await import('../api/transport'))
  ;({ useProxies } = await import('./proxies'))
  ;({ refreshServiceStatus } = await import('./serviceStatus'))
  ;({ useSettings } = await import('./settings'))
  ;(await import('./coreBackend')).connectCoreBackend()
  setTransport(async () => null)
  requests.length = 0
  coreClient.defaults.adapter = async (config) => {
    const path = String(config.url)
    requests.push({ method: String(config.method).toUpperCase(), path, params: config.params })
    const answer = await route(config, path)
    if (answer.delayMs) await new Promise((r) => setTimeout(r, answer.delayMs))
    return reply(config, answer)
  }
})
afterEach(() => vi.useRealTimers())

const node = (name: string, extra: Record<string, unknown> = {}) => ({ name, type: 'Trojan', udp: true, history: [], ...extra })

function coreWith(proxies: Record<string, unknown>, providers: unknown = {}): Route {
  return (_config, path) => {
    if (path === '/proxies') return { data: { proxies } }
    if (path === '/providers/proxies') return { data: { providers } }
    return { status: 404, data: 'not here' }
  }
}

describe('loadProxies', () => {
  it('applies only the newest of overlapping loads started in the same millisecond', async () => {
    let call = 0
    route = (_c, path) => {
      if (path === '/providers/proxies') return { data: { providers: {} } }
      call++
      // The first load answers last.
      return call === 1
        ? { data: { proxies: { old: node('old') } }, delayMs: 300 }
        : { data: { proxies: { new: node('new') } }, delayMs: 100 }
    }
    const { loadProxies, proxyMap, loading } = useProxies()
    const first = loadProxies()
    const second = loadProxies()
    await vi.advanceTimersByTimeAsync(100)
    await second
    expect(Object.keys(proxyMap.value)).toEqual(['new'])
    expect(loading.value).toBe(false)
    await vi.advanceTimersByTimeAsync(200)
    await first
    expect(Object.keys(proxyMap.value)).toEqual(['new'])
  })

  it('keeps the newer histories, or with fresh takes the core\'s and removes the stored key', async () => {
    localStorage.setItem(HISTORY_KEY, JSON.stringify({ a: [{ time: '2026-01-01T00:00:09Z', delay: 90 }] }))
    route = coreWith({ a: node('a', { history: [{ time: '2026-01-01T00:00:01Z', delay: 10 }] }), b: node('b') })
    const { loadProxies, getLatency } = useProxies()
    await loadProxies()
    expect(getLatency('a')).toBe(90)
    route = coreWith({ a: node('a'), b: node('b') })
    await loadProxies(true)
    expect(getLatency('a')).toBe(0)
    expect(localStorage.getItem(HISTORY_KEY)).toBeNull()
  })

  it('merges provider proxies, reads IPv6 results the core kept, and empties the map when /proxies fails', async () => {
    route = coreWith(
      { g: { name: 'g', type: 'Selector', all: ['p1'], now: 'p1', history: [] } },
      {
        default: { name: 'default', vehicleType: 'Compatible', proxies: [node('hidden')] },
        sub: {
          name: 'sub',
          vehicleType: 'HTTP',
          proxies: [node('p1', { extra: { [IPV6_TEST_URL]: { history: [{ time: 't', delay: 40 }] } } })],
        },
      },
    )
    const { loadProxies, proxyGroups, proxyMap, providers, isIPv6 } = useProxies()
    await loadProxies()
    expect(Object.keys(proxyMap.value)).toEqual(['g', 'p1'])
    expect(proxyGroups.value.map((g) => g.name)).toEqual(['g'])
    expect(providers.value.map((p) => p.name)).toEqual(['sub'])
    expect(isIPv6('g')).toBe(true)
    expect(JSON.parse(localStorage.getItem(IPV6_KEY)!)).toEqual({ p1: true })
    route = () => ({ status: 500, data: { message: 'boom' } })
    await loadProxies()
    expect(proxyMap.value).toEqual({})
  })

  it('waits for a core whose API opens late, keeping the map meanwhile, then loads once', async () => {
    setTransport(async (cmd) => (cmd === 'service_status' ? { state: 'running', pid: 1 } : null))
    await refreshServiceStatus()
    let open = false
    route = (config, path) => {
      if (!open) throw new AxiosError('Network Error', 'ERR_NETWORK', config)
      return coreWith({ g: { name: 'g', type: 'Selector', all: ['a'], now: 'a', history: [] }, a: node('a') })(config, path)
    }
    const { loadProxies, proxyMap, loading, loadPhase, loadError, loadFailures } = useProxies()
    proxyMap.value = { kept: node('kept') as never }
    const done = loadProxies(true)
    await vi.advanceTimersByTimeAsync(4000)
    expect(loadPhase.value).toBe('waiting')
    expect(loadError.value).toBe('Network Error')
    expect(loadFailures.value).toBe(4)
    expect(loading.value).toBe(true)
    expect(Object.keys(proxyMap.value)).toEqual(['kept'])
    open = true
    await vi.advanceTimersByTimeAsync(5000)
    await done
    expect(Object.keys(proxyMap.value)).toEqual(['g', 'a'])
    expect([loadPhase.value, loadError.value, loading.value]).toEqual(['idle', '', false])
    const loads = requests.filter((r) => r.path === '/proxies').length
    await vi.advanceTimersByTimeAsync(30_000)
    expect(requests.filter((r) => r.path === '/proxies').length).toBe(loads)
  })
})

describe('tests and switching', () => {
  it('keeps 10 samples after 11 tests and writes the histories 500 ms after the first', async () => {
    let delay = 0
    route = (c, path) => (path.endsWith('/delay') ? { data: { delay: ++delay * 10 } } : coreWith({ a: node('a') })(c, path))
    const { loadProxies, testNodeLatency, proxyMap } = useProxies()
    await loadProxies(true)
    for (let i = 0; i < 11; i++) await testNodeLatency('a')
    expect(proxyMap.value.a.history!.map((s) => s.delay)).toEqual([20, 30, 40, 50, 60, 70, 80, 90, 100, 110])
    expect(localStorage.getItem(HISTORY_KEY)).toBeNull()
    await vi.advanceTimersByTimeAsync(499)
    expect(localStorage.getItem(HISTORY_KEY)).toBeNull()
    await vi.advanceTimersByTimeAsync(1)
    expect(JSON.parse(localStorage.getItem(HISTORY_KEY)!).a).toHaveLength(10)
  })

  it('tests a group with its own URL, at most 5 at once, then reloads', async () => {
    const members = Array.from({ length: 12 }, (_, i) => `n${i}`)
    const proxies: Record<string, unknown> = { g: { name: 'g', type: 'URLTest', all: members, now: 'n0', testUrl: 'https://group/' } }
    for (const m of members) proxies[m] = node(m)
    let running = 0
    let most = 0
    route = async (c, path) => {
      if (!path.endsWith('/delay')) return coreWith(proxies)(c, path)
      running++
      most = Math.max(most, running)
      await new Promise((r) => setTimeout(r, 50))
      running--
      return path.includes('n3') ? { status: 504, data: { message: 'Timeout' } } : { data: { delay: 77 } }
    }
    const { loadProxies, testGroupNodes, getLatency } = useProxies()
    await loadProxies()
    const loadsBefore = requests.filter((r) => r.path === '/proxies').length
    const done = testGroupNodes('g')
    await vi.advanceTimersByTimeAsync(1000)
    await done
    expect(most).toBe(5)
    const delays = requests.filter((r) => r.path.endsWith('/delay'))
    expect(delays).toHaveLength(12)
    expect(delays.every((r) => r.params?.url === 'https://group/' && r.params?.timeout === 5000)).toBe(true)
    expect(getLatency('n1')).toBe(77)
    expect(getLatency('n3')).toBe(0)
    expect(requests.filter((r) => r.path === '/proxies').length).toBe(loadsBefore + 1)
    expect(JSON.parse(localStorage.getItem(HISTORY_KEY)!).n1[0].delay).toBe(77)
  })

  it('switches only when the core accepts', async () => {
    route = (c, path) => {
      if (c.method === 'put') return path === '/proxies/auto' ? { status: 400, data: { message: 'Must be a Selector' } } : { status: 204 }
      return coreWith({
        sel: { name: 'sel', type: 'Selector', all: ['a', 'b'], now: 'a' },
        auto: { name: 'auto', type: 'URLTest', all: ['a', 'b'], now: 'a' },
      })(c, path)
    }
    const { loadProxies, switchProxy, getProxy } = useProxies()
    await loadProxies()
    await switchProxy('sel', 'b')
    expect(getProxy('sel')!.now).toBe('b')
    await expect(switchProxy('auto', 'b')).rejects.toThrow()
    expect(getProxy('auto')!.now).toBe('a')
    expect(requests.find((r) => r.method === 'PUT')?.path).toBe('/proxies/sel')
  })
})

describe('stored queues', () => {
  it('resumes a stored latency queue with the default test URL and removes the key at the end', async () => {
    useSettings().updateConfig({ latencyTestUrl: 'https://default-test/' })
    localStorage.setItem(TEST_QUEUE_KEY, JSON.stringify(['a', 'b', 'c']))
    route = (c, path) => (path.endsWith('/delay') ? { data: { delay: 5 }, delayMs: 10 } : coreWith({ a: node('a'), b: node('b'), c: node('c') })(c, path))
    const { loadProxies, resumePendingTests, getLatency } = useProxies()
    await loadProxies()
    const done = resumePendingTests()
    await vi.advanceTimersByTimeAsync(100)
    await done
    const delays = requests.filter((r) => r.path.endsWith('/delay'))
    expect(delays.map((r) => r.path).sort()).toEqual(['/proxies/a/delay', '/proxies/b/delay', '/proxies/c/delay'])
    expect(delays.every((r) => r.params?.url === 'https://default-test/')).toBe(true)
    expect(getLatency('c')).toBe(5)
    expect(localStorage.getItem(TEST_QUEUE_KEY)).toBeNull()
  })

  it('runs at most 8 at once and keeps the rest stored while it runs', async () => {
    const names = Array.from({ length: 20 }, (_, i) => `q${i}`)
    let running = 0
    let most = 0
    route = async (c, path) => {
      if (!path.endsWith('/delay')) return coreWith({})(c, path)
      running++
      most = Math.max(most, running)
      await new Promise((r) => setTimeout(r, 400))
      running--
      return { data: { delay: 1 } }
    }
    const { testAllNodesIPv6 } = useProxies()
    const done = testAllNodesIPv6(names)
    await vi.advanceTimersByTimeAsync(600)
    const stored = JSON.parse(localStorage.getItem('quelvarin/pending-ipv6-queue')!)
    expect(stored.length).toBeLessThan(20)
    expect(stored.at(-1)).toBe('q19')
    await vi.advanceTimersByTimeAsync(2000)
    await done
    expect(most).toBe(8)
    expect(localStorage.getItem('quelvarin/pending-ipv6-queue')).toBeNull()
    expect(requests.every((r) => r.params?.url === IPV6_TEST_URL && r.params?.timeout === 2000)).toBe(true)
  })
})
