import { describe, expect, it } from 'vitest'
import {
  chooseTestUrl,
  mergeProxies,
  pickNewerHistory,
  proxyTypeLabel,
  readHistoryMap,
  readNameList,
  readProxyList,
  readProxyProviders,
  resolveProxy,
  speedsByChain,
  usageShare,
  type CoreProxy,
  type LatencySample,
} from './proxies'

const s = (time: string, delay = 1): LatencySample => ({ time, delay })

describe('pickNewerHistory', () => {
  it.each([
    ['first empty', [], [s('2026-01-01T00:00:00Z')], 'second'],
    ['second empty', [s('2026-01-01T00:00:00Z')], [], 'first'],
    ['both empty', [], [], 'second'],
    ['first strictly later', [s('2026-01-01T00:00:02Z')], [s('2026-01-01T00:00:01Z')], 'first'],
    ['same time takes the second', [s('2026-01-01T00:00:01Z')], [s('2026-01-01T00:00:01Z')], 'second'],
    // As dates, not texts: "+08:00" at 09:00 is 01:00 UTC, earlier than 02:00Z.
    ['dates compared as dates', [s('2026-01-01T09:00:00+08:00')], [s('2026-01-01T02:00:00Z')], 'second'],
    ['unparsable compared as texts', [s('b')], [s('a')], 'first'],
  ] as const)('%s', (_, first, second, which) => {
    const got = pickNewerHistory([...first], [...second])
    expect(got).toEqual(which === 'first' ? first : second)
  })
  it('gives an empty list for two missing histories', () => {
    expect(pickNewerHistory(undefined, undefined)).toEqual([])
  })
})

describe('stored-data readers', () => {
  it.each([
    ['missing', null, {}],
    ['unparsable', '{oops', {}],
    ['a list counts as no history', '[{"time":"t","delay":1}]', {}],
    ['a number', '7', {}],
    [
      'damaged members and entries dropped',
      JSON.stringify({
        a: [{ time: 't1', delay: 5 }, { time: 't2', delay: '9' }, null, { time: 3, delay: 1 }, { time: 't3', delay: 0 }],
        b: 'not a list',
        c: [{ delay: 1 }],
        d: [],
      }),
      { a: [s('t1', 5), s('t3', 0)] },
    ],
  ])('history: %s', (_, text, expected) => {
    expect(readHistoryMap(text)).toEqual(expected)
  })
  it.each([
    [null, []],
    ['{"a":1}', []],
    ['["a",1,"b"]', ['a', 'b']],
    ['[', []],
  ])('name list %s', (text, expected) => {
    expect(readNameList(text)).toEqual(expected)
  })
})

describe('reading the core', () => {
  it('reads providers without "default" and "Compatible", objects or lists alike', () => {
    const body = {
      providers: {
        default: { name: 'default', vehicleType: 'Compatible', proxies: [] },
        compat: { name: 'compat', vehicleType: 'Compatible', proxies: [] },
        sub: { name: 'sub', vehicleType: 'HTTP', proxies: [{ name: 'n1', type: 'Trojan', history: 'x' }, 'junk'] },
      },
    }
    const got = readProxyProviders(body)
    expect(got.map((p) => p.name)).toEqual(['sub'])
    expect(got[0].proxies).toEqual([{ name: 'n1', type: 'Trojan', history: [] }])
    expect(readProxyProviders({ providers: [{ name: 'l', vehicleType: 'File', proxies: [] }] }).map((p) => p.name)).toEqual(['l'])
    expect(readProxyProviders({ providers: {} })).toEqual([])
    expect(readProxyProviders('404 page not found')).toEqual([])
  })
  it('keeps only the fields it can read from the proxy list', () => {
    const got = readProxyList({ proxies: { g: { type: 'Selector', all: ['a', 3], now: 5, history: [{ time: 't', delay: 1 }] } } })
    expect(got.g).toEqual({ name: 'g', type: 'Selector', all: ['a'], history: [s('t')] })
  })
})

describe('mergeProxies', () => {
  const core = {
    a: { name: 'a', type: 'Shadowsocks', udp: false, history: [s('2026-01-01T00:00:01Z', 10)] },
    g: { name: 'g', type: 'Selector', all: ['a', 'b'], now: 'a', history: [] },
  } satisfies Record<string, CoreProxy>
  const providers = [
    { name: 'p1', vehicleType: 'HTTP', proxies: [{ name: 'a', type: 'ss', udp: true, history: [s('2026-01-01T00:00:02Z', 20)] }] },
    { name: 'p2', vehicleType: 'HTTP', proxies: [{ name: 'b', type: 'vmess', history: [] }, { name: 'a', type: 'trojan', history: [] }] },
  ]
  it("lets the provider's fields win with the newer history, a later provider over an earlier one", () => {
    const got = mergeProxies(core, providers, {}, {})
    expect(Object.keys(got)).toEqual(['a', 'g', 'b'])
    expect(got.a).toMatchObject({ type: 'trojan', udp: false, history: [s('2026-01-01T00:00:01Z', 10)] })
    expect(got.b).toEqual({ name: 'b', type: 'vmess', history: [] })
  })
  it('keeps the newest of the core, memory and stored histories', () => {
    const previous = { a: { name: 'a', type: 'x', history: [s('2026-01-01T00:00:05Z', 50)] } }
    const stored = { a: [s('2026-01-01T00:00:03Z', 30)], g: [s('2026-01-01T00:00:09Z', 90)], gone: [s('x')] }
    const got = mergeProxies(core, [], previous, stored)
    expect(got.a.history).toEqual([s('2026-01-01T00:00:05Z', 50)])
    expect(got.g.history).toEqual([s('2026-01-01T00:00:09Z', 90)])
    expect(got.gone).toBeUndefined()
  })
})

describe('resolveProxy', () => {
  const map = {
    outer: { name: 'outer', type: 'Selector', all: ['inner'], now: 'inner' },
    inner: { name: 'inner', type: 'URLTest', all: ['node'], now: 'node' },
    node: { name: 'node', type: 'Trojan' },
    l1: { name: 'l1', type: 'Selector', now: 'l2' },
    l2: { name: 'l2', type: 'Selector', now: 'l1' },
    self: { name: 'self', type: 'Selector', now: 'self' },
  }
  it.each([
    ['outer', 'node'],
    ['node', 'node'],
    ['missing', 'missing'],
    ['l1', 'l1'],
    ['self', 'self'],
  ])('%s -> %s', (name, expected) => expect(resolveProxy(map, name)).toBe(expected))
})

describe('chooseTestUrl', () => {
  const map = { own: { name: 'own', type: 'URLTest', testUrl: 'https://own/' }, plain: { name: 'plain', type: 'Selector' } }
  const providers = [{ name: 'prov', vehicleType: 'HTTP', proxies: [], testUrl: 'https://prov/' }]
  const settings = { latencyTestUrl: 'https://setting/', groupTestUrls: { own: 'https://group-setting/' } }
  it.each([
    [undefined, settings, 'https://setting/'],
    ['own', settings, 'https://group-setting/'],
    ['own', { ...settings, groupTestUrls: {} }, 'https://own/'],
    ['prov', settings, 'https://prov/'],
    ['plain', settings, 'https://setting/'],
    ['plain', { latencyTestUrl: '', groupTestUrls: {} }, 'https://builtin/'],
  ])('%s', (group, given, expected) => {
    expect(chooseTestUrl(group, given, map, providers, 'https://builtin/')).toBe(expected)
  })
})

describe('page helpers', () => {
  it.each([
    [{ type: 'Shadowsocks', udp: true }, false, 'ss / udp'],
    [{ type: 'Hysteria2', udp: true, xudp: true }, false, 'hy2 / xudp'],
    [{ type: 'WireGuard' }, true, 'wg / IPv6'],
    [{ type: 'shadowsocksshadowsocks' }, false, 'ssshadowsocks'],
    [{ type: 'Direct', udp: true }, false, 'direct / udp'],
  ])('type label of %j', (p, ipv6, expected) => {
    expect(proxyTypeLabel({ name: 'x', ...p }, ipv6)).toBe(expected)
  })
  it('sums speeds over every name of the chains', () => {
    const got = speedsByChain([
      { chains: ['n1', 'auto', 'proxy'], downloadSpeed: 100, uploadSpeed: 10 },
      { chains: ['n2', 'proxy'], downloadSpeed: 50 },
      {},
    ])
    expect(got.get('proxy')).toEqual({ down: 150, up: 10 })
    expect(got.get('auto')).toEqual({ down: 100, up: 10 })
  })
  it('gives the share of a subscription in percent with two decimals', () => {
    const GB = 1024 ** 3
    expect(usageShare({ Upload: 5 * GB, Download: 20 * GB, Total: 100 * GB })).toBe('25.00')
    expect(usageShare({ Total: 0 })).toBe('0.00')
  })
})
