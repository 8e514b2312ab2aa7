import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { HISTORY_KEY, TEST_QUEUE_KEY } from '../lib/proxies'
import type { ServiceStatus } from '../api/types'
import { initialCoreMemory, reactToCoreState } from '../lib/coreReaction'
import { NETWORK_CACHE_KEY } from '../lib/networkInfo'

const graph = async () => ({
  ...(await import('../api/coreApi')),
  ...(await import('../api/transport')),
  ...(await import('./proxies')),
  ...(await import('./toasts')),
  ...(await import('./startup')),
})
type Graph = Awaited<ReturnType<typeof graph>>
let coreClient: Awaited<ReturnType<Graph['coreClientReady']>>
let useProxies: Graph['useProxies']
let useToasts: Graph['useToasts']
let runStartupSteps: Graph['runStartupSteps']
let watchCoreState: Graph['watchCoreState']

// A sequence of status answers (with pids) and, per step, which resets and loads happen. The
// first known state is the state at start: a core found running keeps its stored histories.
describe('reactions to the core state', () => {
  type Step = [string, number | undefined, string]
  const cases: Array<[string, Step[]]> = [
    ['starts while stopped, the core started later', [['unknown', undefined, ''], ['stopped', undefined, ''], ['running', 1, 'fresh']]],
    ['page opens with the core running', [['unknown', undefined, ''], ['running', 1, 'kept'], ['running', 1, '']]],
    ['first answers failed, then running', [['unknown', undefined, ''], ['unknown', undefined, ''], ['running', 1, 'kept']]],
    ['one failed poll with the same pid', [['running', 1, 'kept'], ['unknown', undefined, ''], ['running', 1, '']]],
    ['unknown, then back under another pid', [['running', 1, 'kept'], ['unknown', undefined, ''], ['running', 2, 'live restart fresh']]],
    ['stopped and started again', [['running', 1, 'kept'], ['stopped', undefined, 'live'], ['starting', undefined, ''], ['running', 1, 'live restart fresh']]],
    ['stopped through unknown polls', [['running', 1, 'kept'], ['unknown', undefined, ''], ['stopped', undefined, 'live'], ['unknown', undefined, ''], ['running', 5, 'live restart fresh']]],
    ['restarted under a new pid between two polls', [['running', 1, 'kept'], ['running', 2, 'live restart fresh'], ['running', 2, '']]],
    ['no pid known across a failed poll', [['running', undefined, 'kept'], ['unknown', undefined, ''], ['running', undefined, '']]],
    ['a pid appearing is no restart', [['running', undefined, 'kept'], ['running', 7, ''], ['running', 7, '']]],
    ['not installed before the first run', [['not_installed', undefined, ''], ['stopped', undefined, ''], ['running', 3, 'fresh'], ['running', 4, 'live restart fresh']]],
  ]
  it.each(cases)('%s', (_name, steps) => {
    let memory = initialCoreMemory()
    for (const [state, pid, expected] of steps) {
      const next = reactToCoreState(memory, { state, pid })
      memory = next.memory
      const r = next.reaction
      const got = [r.resetLive && 'live', r.resetRestart && 'restart', r.load !== 'none' && r.load].filter(Boolean).join(' ')
      expect(got, `${state} ${pid}`).toBe(expected)
    }
  })
})

describe('App start-up', () => {
  let calls: string[]
  let files: Record<string, string>

  // Every test starts from a fresh set of modules, so from fresh stores; the settings are read
  // from storage at their first use, after the test's seed.
  beforeEach(async () => {
    vi.useFakeTimers()
    localStorage.clear()
    sessionStorage.clear()
    vi.resetModules()
    const fresh = await graph()
    ;({ useProxies, useToasts, runStartupSteps, watchCoreState } = fresh)
    coreClient = await fresh.coreClientReady()
    // The core at an address the requests take (an empty one is refused before any request).
    ;(await import('../api/coreBackend')).setCoreBackend(() => ({ url: 'http://127.0.0.1:9090', secret: '' }))
    const { setTransport } = fresh
    calls = []
    files = {}
    setTransport(async (cmd, args) => {
      const a = args as Record<string, string>
      if (cmd.startsWith('set_')) return null
      calls.push(`${cmd}${a.path ?? a.sourcePath ?? a.profileId ?? a.configPath ?? ''}`)
      if (cmd === 'validate_config') {
        if (!(a.configPath in files)) throw 'open config: no such file'
        if (files[a.configPath].includes('bogus')) throw 'FATAL[0000] decode config: unknown field "bogus"'
        return 'ok'
      }
      if (cmd === 'read_config') {
        if (!(a.path in files)) throw 'No such file'
        return files[a.path]
      }
      if (cmd === 'get_remote_config_path') return `/data/${a.profileId}.json`
      return null
    })
  })
  afterEach(() => vi.useRealTimers())

  function seed(profiles: unknown[], active: string, singboxPath = '') {
    localStorage.setItem(
      'quelvarin-config',
      JSON.stringify({ configProfiles: profiles, activeConfigProfileId: active, singboxPath, workingDir: '/c' }),
    )
  }

  async function run(): Promise<string[]> {
    const order: string[] = []
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    await runStartupSteps({
      openWizard: () => order.push('wizard'),
      startAutoUpdate: () => order.push('auto-update'),
    })
    order.push(...errors.mock.calls.map((c) => `console:${String(c[0])}`))
    errors.mockRestore()
    return order
  }

  it.each([
    ['a local JSON-with-comments profile', [{ id: 'p1', name: 'a', type: 'local', source: '/c/a.json' }], 'p1', { '/c/a.json': '// x\n{ "log": {}, }' }, ['read_config/c/a.json', 'copy_to_running_config/c/a.json'], false],
    ['a remote profile', [{ id: 'r1', name: 'r', type: 'remote', source: 'http://127.0.0.1/x' }], 'r1', { '/data/r1.json': '{}' }, ['get_remote_config_path' + 'r1', 'read_config/data/r1.json', 'copy_to_running_config/data/r1.json'], false],
    ['a profile file holding an error page', [{ id: 'p1', name: 'a', type: 'local', source: '/c/a.json' }], 'p1', { '/c/a.json': '<html>502</html>' }, ['read_config/c/a.json'], true],
    ['a profile file holding a list', [{ id: 'p1', name: 'a', type: 'local', source: '/c/a.json' }], 'p1', { '/c/a.json': '[1]' }, ['read_config/c/a.json'], true],
    ['a missing profile file', [{ id: 'p1', name: 'a', type: 'local', source: '/c/a.json' }], 'p1', {}, ['read_config/c/a.json'], true],
    ['no active profile', [], '', {}, [], false],
    ['an active id naming no profile', [], 'gone', {}, [], false],
  ])('copies %s only when it holds a configuration object', async (_name, profiles, active, given, copied, logged) => {
    seed(profiles, active)
    files = given as Record<string, string>
    const order = await run()
    const syncCalls = calls.filter((c) => !c.startsWith('service_'))
    // The copy comes first, then the proxies are loaded; the wizard check comes before all of it.
    expect(order[0]).toBe('wizard')
    expect(order[1]).toBe('auto-update')
    expect(order.slice(2)).toEqual(logged ? ['console:Failed to sync active config on startup:'] : [])
    expect(syncCalls).toEqual(copied)
  })

  const local = [{ id: 'p1', name: 'a', type: 'local', source: '/c/a.json' }]
  it.each([
    ['a file the core accepts', { '/c/a.json': '{"log": {}}' }, ['validate_config/c/a.json', 'copy_to_running_config/c/a.json'], ''],
    // A JSON answer such as a subscription's error object is an object, but the core refuses it.
    ['a file the core refuses', { '/c/a.json': '{"bogus": "token"}' }, ['validate_config/c/a.json'], '配置校验失败，未更新运行配置:\nFATAL[0000] decode config: unknown field "bogus"'],
    ['a missing file', {}, ['validate_config/c/a.json'], '配置校验失败，未更新运行配置:\nopen config: no such file'],
  ])('with a core path set, the core checks %s before the start-up copy', async (_name, given, expected, toast) => {
    seed(local, 'p1', '/bin/sing-box')
    files = given as Record<string, string>
    const order = await run()
    expect(calls.filter((c) => !c.startsWith('service_'))).toEqual(expected)
    expect(order.slice(2)).toEqual(expected.length === 2 ? [] : ['console:Failed to sync active config on startup:'])
    expect(useToasts().toasts.map((t) => t.message)).toEqual(toast ? [toast] : [])
  })

  it('keeps the stored histories and queue when the app starts with the core running', async () => {
    const seen = '2026-03-14T10:00:05.000Z'
    localStorage.setItem(HISTORY_KEY, JSON.stringify({ hk: [{ time: seen, delay: 0 }] }))
    localStorage.setItem(TEST_QUEUE_KEY, JSON.stringify(['jp']))
    const core = { hk: { name: 'hk', type: 'Trojan', history: [{ time: '2026-03-14T09:00:00Z', delay: 88 }] } }
    coreClient.defaults.adapter = async (config) => ({
      data: config.url === '/proxies' ? { proxies: core } : config.url === '/providers/proxies' ? { providers: {} } : { delay: 5 },
      status: 200,
      statusText: '',
      headers: {},
      config,
    })
    const status = ref<ServiceStatus>({ state: 'unknown' })
    const scope = effectScope()
    scope.run(() =>
      watchCoreState({ serviceStatus: status, resetHistory: () => {}, resetOnRestart: () => {}, prefetch: async () => {} }),
    )
    status.value = { state: 'running', pid: 3 }
    // The status reaction's load ends before the start-up steps begin theirs.
    await vi.advanceTimersByTimeAsync(10)
    const queueAtStart = localStorage.getItem(TEST_QUEUE_KEY)
    await run()
    await vi.advanceTimersByTimeAsync(1000)
    const { proxyMap } = useProxies()
    expect(queueAtStart).toBe('["jp"]')
    expect(proxyMap.value.hk.history?.at(-1)).toEqual({ time: seen, delay: 0 })
    expect(JSON.parse(localStorage.getItem(HISTORY_KEY)!).hk.at(-1)).toEqual({ time: seen, delay: 0 })
    scope.stop()
  })

  it('follows the status: a failed poll keeps everything, a restart resets and prefetches 3 s later', async () => {
    const status = ref<ServiceStatus>({ state: 'unknown' })
    const done: string[] = []
    const { proxyMap } = useProxies()
    const scope = effectScope()
    scope.run(() =>
      watchCoreState({
        serviceStatus: status,
        resetHistory: () => done.push('history'),
        resetOnRestart: () => done.push('connections'),
        prefetch: async () => void done.push('prefetch'),
      }),
    )
    const step = async (s: ServiceStatus) => {
      status.value = s
      await nextTick()
    }
    await step({ state: 'running', pid: 9 })
    expect(done).toEqual([])
    await vi.advanceTimersByTimeAsync(3000)
    expect(done).toEqual(['prefetch'])
    proxyMap.value = { kept: { name: 'kept', type: 'Selector' } as never }
    sessionStorage.setItem(NETWORK_CACHE_KEY, '{"chinaIP":{}}')
    done.length = 0
    await step({ state: 'unknown' })
    await step({ state: 'running', pid: 9 })
    await vi.advanceTimersByTimeAsync(3000)
    expect(done).toEqual([])
    expect(sessionStorage.getItem(NETWORK_CACHE_KEY)).not.toBeNull()
    await step({ state: 'stopped' })
    expect(done).toEqual(['history', 'connections'])
    await step({ state: 'running', pid: 10 })
    expect(done).toEqual(['history', 'connections', 'history', 'connections'])
    expect(sessionStorage.getItem(NETWORK_CACHE_KEY)).toBeNull()
    expect(proxyMap.value).not.toHaveProperty('kept')
    await vi.advanceTimersByTimeAsync(2999)
    expect(done).not.toContain('prefetch')
    await vi.advanceTimersByTimeAsync(1)
    expect(done.at(-1)).toBe('prefetch')
    scope.stop()
  })
})
