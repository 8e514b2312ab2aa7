import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick } from 'vue'
import type { ConfigProfile } from '../lib/settings'

const HOUR = 3_600_000
const GOOD = '{ // downloaded\n "log": {} }'
let calls: Array<[string, Record<string, unknown>]>
let body: (url: string) => Promise<string> | string

const graph = async () => ({
  ...(await import('../api/transport')),
  ...(await import('./configProfiles')),
  ...(await import('./remoteAutoUpdate')),
  ...(await import('./settings')),
  ...(await import('./toasts')),
})
type Graph = Awaited<ReturnType<typeof graph>>
let downloadRemoteProfile: Graph['downloadRemoteProfile']
let resolveProfilePath: Graph['resolveProfilePath']
let useRemoteAutoUpdate: Graph['useRemoteAutoUpdate']
let useSettings: Graph['useSettings']
let useToasts: Graph['useToasts']

// Every test starts from a fresh set of modules, so from fresh stores; the settings are read
// from storage at their first use, after the test's seed.
beforeEach(async () => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2026-01-01T00:00:00Z'))
  localStorage.clear()
  vi.resetModules()
  const fresh = await graph()
  // The configuration parser comes with its first use: loaded here, so that the fake clock alone
  // leads each download.
  await fresh.loadJsonc()
  ;({ downloadRemoteProfile, resolveProfilePath, useRemoteAutoUpdate, useSettings, useToasts } = fresh)
  const { setTransport } = fresh
  calls = []
  body = () => GOOD
  setTransport(async (cmd, args) => {
    const a = args as Record<string, unknown>
    calls.push([cmd, a])
    switch (cmd) {
      case 'fetch_url':
        return body(a.url as string)
      case 'get_remote_config_path':
        return `/data/Remote Config/${a.profileId}.json`
      case 'validate_config':
        if (a.configPath === '/data/Remote Config/bad.json') throw 'core says no'
        return 'ok'
      default:
        return null
    }
  })
})
afterEach(() => vi.useRealTimers())

const ownCalls = () => calls.map(([c]) => c).filter((c) => !c.startsWith('set_'))
const fetches = () => calls.filter(([cmd]) => cmd === 'fetch_url').length
const toasts = () => useToasts().toasts.map((t) => t.message)

function seed(profiles: Array<Partial<ConfigProfile> & { id: string }>, active = '', singboxPath = '/sb/sing-box') {
  localStorage.setItem(
    'quelvarin-config',
    JSON.stringify({
      singboxPath,
      activeConfigProfileId: active,
      configProfiles: profiles.map((p) => ({ name: p.id, type: 'remote', source: `http://127.0.0.1/${p.id}`, ...p })),
    }),
  )
}

function started() {
  const scope = effectScope()
  const updater = scope.run(() => useRemoteAutoUpdate())!
  updater.start()
  return { ...updater, scope }
}

describe('useRemoteAutoUpdate', () => {
  it('refreshes after the rest of the period, then every period; a never-updated one 60-90 s after start', async () => {
    seed([
      { id: 'hourly', autoUpdateInterval: 1, lastUpdated: new Date(Date.now() - 15 * 60_000).toISOString() },
      { id: 'never', autoUpdateInterval: 5 },
      { id: 'off', autoUpdateInterval: 0 },
      { id: 'local', type: 'local', autoUpdateInterval: 1 },
    ])
    const { stop } = started()
    await vi.advanceTimersByTimeAsync(60_000 - 1)
    expect(fetches()).toBe(0)
    await vi.advanceTimersByTimeAsync(30_001)
    expect(calls.filter(([c]) => c === 'fetch_url').map(([, a]) => a.url)).toEqual(['http://127.0.0.1/never'])
    await vi.advanceTimersByTimeAsync(45 * 60_000 - 90_000 - 1)
    expect(fetches()).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(fetches()).toBe(2)
    await vi.advanceTimersByTimeAsync(HOUR)
    expect(fetches()).toBe(3)
    expect(calls).toContainEqual(['write_config', { path: '/data/Remote Config/hourly.json', content: GOOD }])
    expect(toasts()).toContain('远程配置「hourly」已自动更新')
    stop()
    await vi.advanceTimersByTimeAsync(10 * HOUR)
    expect(fetches()).toBe(3)
  })

  it('chains timers for periods longer than a browser timer holds', async () => {
    const period = 1000 * HOUR // beyond 2^31 - 1 ms
    seed([{ id: 'long', autoUpdateInterval: 1000, lastUpdated: new Date().toISOString() }])
    const { stop } = started()
    await vi.advanceTimersByTimeAsync(2 ** 31)
    expect(fetches()).toBe(0)
    await vi.advanceTimersByTimeAsync(period - 2 ** 31 - 1)
    expect(fetches()).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(fetches()).toBe(1)
    await vi.advanceTimersByTimeAsync(period - 1)
    expect(fetches()).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(fetches()).toBe(2)
    stop()
  })

  it('follows interval and address changes but not a new name or update time', async () => {
    seed([{ id: 'p', autoUpdateInterval: 0, lastUpdated: new Date().toISOString() }])
    const { stop } = started()
    const { updateConfigProfile } = useSettings()
    updateConfigProfile('p', { autoUpdateInterval: 2 })
    await nextTick()
    await vi.advanceTimersByTimeAsync(2 * HOUR)
    expect(fetches()).toBe(1)
    await vi.advanceTimersByTimeAsync(HOUR)
    updateConfigProfile('p', { name: 'renamed', lastUpdated: new Date().toISOString() })
    await nextTick()
    await vi.advanceTimersByTimeAsync(HOUR)
    expect(fetches()).toBe(2) // the running timer was kept
    updateConfigProfile('p', { autoUpdateInterval: 0 })
    await nextTick()
    await vi.advanceTimersByTimeAsync(10 * HOUR)
    expect(fetches()).toBe(2)
    stop()
  })

  it('keeps the old file when the address answers something that is no configuration, and goes on', async () => {
    seed([{ id: 'p', name: '订阅', autoUpdateInterval: 1, lastUpdated: new Date().toISOString() }])
    body = () => '<html><body>502 Bad Gateway</body></html>'
    const { stop } = started()
    await vi.advanceTimersByTimeAsync(HOUR)
    expect(ownCalls()).toEqual(['fetch_url'])
    expect(toasts()).toEqual(['自动更新「订阅」失败: 下载的内容不是 JSON 配置: JSON 语法错误(InvalidSymbol)，位置 0'])
    body = () => GOOD
    await vi.advanceTimersByTimeAsync(HOUR)
    // The only profile is the one in use, so the good download is checked and copied.
    expect(ownCalls()).toEqual(['fetch_url', 'fetch_url', 'get_remote_config_path', 'write_config', 'validate_config', 'copy_to_running_config'])
    stop()
  })

  it('checks and copies the profile in use, and reports a rejected one', async () => {
    seed(
      [
        { id: 'good', autoUpdateInterval: 1, lastUpdated: new Date().toISOString() },
        { id: 'bad', name: '坏', autoUpdateInterval: 1, lastUpdated: new Date().toISOString() },
      ],
      'good',
    )
    const { stop } = started()
    await vi.advanceTimersByTimeAsync(HOUR)
    expect(calls.filter(([c]) => c === 'copy_to_running_config')).toEqual([
      ['copy_to_running_config', { sourcePath: '/data/Remote Config/good.json' }],
    ])
    useSettings().setActiveConfigProfile('bad')
    await vi.advanceTimersByTimeAsync(HOUR)
    expect(toasts()).toContain('自动更新「坏」配置校验失败: core says no')
    expect(calls.filter(([c]) => c === 'copy_to_running_config')).toHaveLength(1) // the rejected file is never copied
    stop()
  })
})

describe('remote profile files', () => {
  it('runs the downloads of one profile one after another', async () => {
    const pending: Array<(text: string) => void> = []
    body = () => new Promise((resolve) => pending.push(resolve))
    const profile = { id: 'p', type: 'remote' as const, source: 'http://127.0.0.1/p' }
    seed([profile])
    const older = downloadRemoteProfile(profile)
    const newer = downloadRemoteProfile(profile)
    await vi.advanceTimersByTimeAsync(0)
    expect(pending).toHaveLength(1) // the second waits for the first
    pending[0]('{"v": 1}')
    await older
    await vi.advanceTimersByTimeAsync(0)
    pending[1]('{"v": 2}')
    await newer
    expect(calls.filter(([c]) => c === 'write_config').map(([, a]) => a.content)).toEqual(['{"v": 1}', '{"v": 2}'])
  })

  it.each(['../running-config', 'a/b', '', 'cfg 1', 'x\u0000'])('refuses the id %j before asking for a path', async (id) => {
    await expect(resolveProfilePath({ id, name: 'x', type: 'remote', source: '', autoUpdateInterval: 0 })).rejects.toThrow(
      `无效的配置 ID: ${id}`,
    )
    expect(calls).toEqual([])
  })
})
