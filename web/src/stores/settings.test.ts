import { beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { SETTINGS_KEY } from '../lib/settings'

let calls: [string, unknown][] = []
let useSettings: typeof import('./settings').useSettings

// A fresh settings module reads the stored record again at its first use.
beforeEach(async () => {
  localStorage.clear()
  vi.resetModules()
  const { setTransport } = await import('../api/transport')
  ;({ useSettings } = await import('./settings'))
  calls = []
  setTransport(async (cmd, args) => {
    calls.push([cmd, args])
    if (cmd === 'set_self_proxy' && (args as { proxy: string }).proxy === 'fail') throw 'native failure'
    return null
  })
})

describe('useSettings', () => {
  it('loads, pushes the two program-wide values and writes nothing until a change', async () => {
    localStorage.setItem(
      SETTINGS_KEY,
      JSON.stringify({ clashApiUrl: 'http://1.2.3.4:9', clashApiSecret: 'old', configPath: '/x.json', theme: 'nord', closeToTray: false }),
    )
    const s = useSettings()
    expect(document.documentElement.getAttribute('data-theme')).toBe('nord')
    expect(calls).toEqual([
      ['set_close_to_tray', { enabled: false }],
      ['set_self_proxy', { proxy: '' }],
    ])
    await nextTick()
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toHaveProperty('clashApiUrl')

    s.config.value.theme = 'dracula'
    await nextTick()
    const stored = JSON.parse(localStorage.getItem(SETTINGS_KEY)!)
    expect(stored).not.toHaveProperty('clashApiUrl')
    expect(stored).not.toHaveProperty('configPath')
    expect(stored.clashApis[0]).toMatchObject({ name: '默认 API', url: 'http://1.2.3.4:9', secret: 'old' })
    expect(document.documentElement.getAttribute('data-theme')).toBe('dracula')
    // Only changes of the two values are pushed again.
    expect(calls).toHaveLength(2)

    s.updateConfig({ closeToTray: true, selfProxy: 'fail' })
    await nextTick()
    expect(calls.slice(2)).toEqual([
      ['set_close_to_tray', { enabled: true }],
      ['set_self_proxy', { proxy: 'fail' }],
    ])
    s.updateConfig({ theme: 'light' })
    await nextTick()
    expect(calls).toHaveLength(4)
  })

  it('survives storage that does not parse', () => {
    localStorage.setItem(SETTINGS_KEY, '{not json')
    expect(useSettings().clashApiUrl.value).toBe('http://127.0.0.1:9090')
  })

  it('manages backends and profiles', async () => {
    const s = useSettings()
    const first = s.activeClashApiId.value
    expect(s.removeClashApi(first)).toBe(false)
    const second = s.addClashApi(' two ', 'http://h:2', 'sec')
    expect(s.activeClashApiId.value).toBe(first)
    s.setActiveClashApi('missing')
    expect(s.activeClashApiId.value).toBe(first)
    s.setActiveClashApi(second)
    expect([s.clashApiUrl.value, s.clashApiSecret.value]).toEqual(['http://h:2', 'sec'])
    s.updateActiveClashApi({ url: ' http://h:3 ', secret: 5 as never })
    expect([s.clashApiUrl.value, s.clashApiSecret.value]).toEqual([' http://h:3 ', 'sec'])
    expect(s.removeClashApi('missing')).toBe(false)
    expect(s.removeClashApi(second)).toBe(true)
    expect(s.activeClashApiId.value).toBe(first)
    s.setSingleClashApi('http://only', '')
    expect(s.clashApis.value).toHaveLength(1)
    expect(s.clashApis.value[0]).toMatchObject({ name: '默认 API', url: 'http://only' })
    expect(s.activeClashApiId.value).toBe(s.clashApis.value[0].id)

    const a = s.addConfigProfile('A', 'local', '/a.json')
    const b = s.addConfigProfile('B', 'remote', 'https://sub', 6)
    expect(s.activeConfigProfileId.value).toBe('')
    expect(s.configProfiles.value[1]).toMatchObject({ id: b, type: 'remote', autoUpdateInterval: 6 })
    expect(s.configProfiles.value[0].lastUpdated).toMatch(/^\d{4}-\d\d-\d\dT/)
    s.setActiveConfigProfile(a)
    expect(s.activeConfigProfile.value?.name).toBe('A')
    s.updateConfigProfile(a, { name: 'A2', autoUpdateInterval: 2 })
    expect(s.activeConfigProfile.value).toMatchObject({ name: 'A2', autoUpdateInterval: 2 })
    expect(s.removeConfigProfile('missing')).toBe(false)
    expect(s.removeConfigProfile(a)).toBe(true)
    expect(s.activeConfigProfileId.value).toBe(b)
    expect(s.removeConfigProfile(b)).toBe(true)
    expect(s.activeConfigProfileId.value).toBe('')
    await nextTick()
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!).configProfiles).toEqual([])
  })
})
