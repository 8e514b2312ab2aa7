import { describe, expect, it } from 'vitest'
import { normalizeSettings, stripExtendedPathPrefix } from './settings'

describe('normalizeSettings', () => {
  it('builds the first-start defaults from nothing', () => {
    for (const stored of [undefined, null, {}, [], 'text', 42]) {
      const s = normalizeSettings(stored)
      expect(s.clashApis).toHaveLength(1)
      expect(s.clashApis[0]).toMatchObject({ name: '默认 API', url: 'http://127.0.0.1:9090', secret: '' })
      expect(s.clashApis[0].id).toMatch(/^api_\d+_[0-9a-z]{1,6}$/)
      expect(s.activeClashApiId).toBe(s.clashApis[0].id)
      expect(s).toMatchObject({
        configProfiles: [],
        activeConfigProfileId: '',
        theme: 'light',
        serviceName: 'sing-box',
        closeToTray: true,
        selfProxy: '',
        ipv6TestEnabled: false,
        groupTestUrls: {},
        latencyWarnThreshold: 300,
        latencyDangerThreshold: 800,
      })
      expect(s.latencyTestUrl).toMatch(/\/generate_204$/)
    }
  })

  it('writes its fields in the fixed order and drops unknown and legacy keys', () => {
    const s = normalizeSettings({ clashApiUrl: 'http://x:1', configPath: '/c.json', extra: 1 })
    expect(Object.keys(s)).toEqual([
      'clashApis', 'activeClashApiId', 'singboxPath', 'workingDir', 'serviceName', 'theme', 'latencyTestUrl',
      'ipv6TestEnabled', 'groupTestUrls', 'configProfiles', 'activeConfigProfileId', 'closeToTray', 'selfProxy',
      'latencyWarnThreshold', 'latencyDangerThreshold',
    ])
    expect(Object.keys(s.configProfiles[0])).toEqual(['id', 'name', 'type', 'source', 'autoUpdateInterval'])
  })

  it('reads the older record form once', () => {
    const s = normalizeSettings({ clashApiUrl: ' http://10.1.1.1:9999 ', clashApiSecret: ' s3 ', configPath: '/a/b.json' })
    expect(s.clashApis).toEqual([expect.objectContaining({ name: '默认 API', url: 'http://10.1.1.1:9999', secret: ' s3 ' })])
    expect(s.configProfiles).toEqual([
      expect.objectContaining({ name: '默认配置', type: 'local', source: '/a/b.json', autoUpdateInterval: 0 }),
    ])
    expect(s.configProfiles[0].id).toMatch(/^cfg_\d+_/)
    expect(s.configProfiles[0]).not.toHaveProperty('lastUpdated')
    expect(s.activeConfigProfileId).toBe(s.configProfiles[0].id)
    // Legacy keys are ignored when the new form is present.
    const both = normalizeSettings({
      clashApis: [{ id: 'a', url: 'http://new' }],
      clashApiUrl: 'http://old',
      configProfiles: [{ id: 'p' }],
      configPath: '/old.json',
    })
    expect(both.clashApis.map((a) => a.url)).toEqual(['http://new'])
    expect(both.configProfiles.map((p) => p.id)).toEqual(['p'])
  })

  it('falls back field by field on wrong kinds and stale ids', () => {
    const s = normalizeSettings({
      clashApis: ['x', null, { id: '', name: '  ', url: '   ', secret: 5 }, { id: 'b2', name: ' B ', url: ' http://h:1 ', secret: ' k ' }],
      activeClashApiId: 'gone',
      configProfiles: [7, { id: 3 }, { id: '', name: '', type: 'REMOTE', source: 9, autoUpdateInterval: -1 }, { id: 'r', type: 'remote', source: 'https://s', lastUpdated: 'T', autoUpdateInterval: 6 }],
      activeConfigProfileId: 'r',
      singboxPath: 12,
      workingDir: '\\\\?\\C:\\sing',
      serviceName: '',
      theme: 'solarized',
      latencyTestUrl: '',
      ipv6TestEnabled: 'yes',
      groupTestUrls: { a: '', b: 'http://t', c: 3 },
      closeToTray: 0,
      selfProxy: '',
      latencyWarnThreshold: 0,
      latencyDangerThreshold: -5,
    })
    expect(s.clashApis).toHaveLength(2)
    expect(s.clashApis[0]).toMatchObject({ name: 'API', url: 'http://127.0.0.1:9090', secret: '' })
    expect(s.clashApis[0].id).toMatch(/^api_/)
    expect(s.clashApis[1]).toEqual({ id: 'b2', name: 'B', url: 'http://h:1', secret: ' k ' })
    expect(s.activeClashApiId).toBe(s.clashApis[0].id)
    expect(s.configProfiles).toEqual([
      { id: '', name: '未命名配置', type: 'local', source: '', autoUpdateInterval: 0 },
      { id: 'r', name: '未命名配置', type: 'remote', source: 'https://s', lastUpdated: 'T', autoUpdateInterval: 6 },
    ])
    expect(s.activeConfigProfileId).toBe('r')
    expect(s).toMatchObject({
      singboxPath: '',
      workingDir: 'C:\\sing',
      serviceName: 'sing-box',
      theme: 'solarized',
      ipv6TestEnabled: false,
      groupTestUrls: { b: 'http://t' },
      closeToTray: true,
      selfProxy: '',
      latencyWarnThreshold: 300,
      latencyDangerThreshold: 800,
    })
    expect(normalizeSettings({ groupTestUrls: ['x'] }).groupTestUrls).toEqual({})
    expect(normalizeSettings({ latencyWarnThreshold: 900, latencyDangerThreshold: 100 })).toMatchObject({
      latencyWarnThreshold: 900,
      latencyDangerThreshold: 100,
    })
    expect(normalizeSettings({ configProfiles: [{ id: 'a' }], activeConfigProfileId: 'zz' }).activeConfigProfileId).toBe('a')
  })
})

describe('stripExtendedPathPrefix', () => {
  it.each([
    ['\\\\?\\UNC\\server\\share\\x', '\\\\server\\share\\x'],
    ['\\\\?\\C:\\dir', 'C:\\dir'],
    ['/usr/local/bin/sing-box', '/usr/local/bin/sing-box'],
    ['\\\\server\\share', '\\\\server\\share'],
    [null, ''],
    [3, ''],
  ])('%s -> %s', (input, output) => {
    expect(stripExtendedPathPrefix(input)).toBe(output)
  })
})
