import { describe, expect, it } from 'vitest'
import {
  DerivedCache,
  chainText,
  displayHost,
  durationEnd,
  geoTarget,
  nextSort,
  processText,
  sortConnections,
} from './connectionsView'
import { formatDuration } from './time'
import { applyConnectionsMessage, filterConnections, type CoreConnection } from './connections'

function conn(id: string, fields: Partial<CoreConnection> & { m?: CoreConnection['metadata'] } = {}): CoreConnection {
  const { m, ...rest } = fields
  return {
    id,
    metadata: { network: 'tcp', ...m },
    upload: 0,
    download: 0,
    start: '2026-03-14T10:00:00+00:00',
    chains: ['direct'],
    rule: 'final',
    rulePayload: '',
    ...rest,
  }
}

describe('derived texts', () => {
  it.each([
    ['a name', { host: 'example.com', sniffHost: 'x.org' }, 'example.com'],
    ['IPv4 host replaced by the sniffed name', { host: '1.2.3.4', sniffHost: 'sniffed.org' }, 'sniffed.org'],
    ['IPv6 host replaced by the sniffed name', { host: '2001:db8::1', sniffHost: 'six.org' }, 'six.org'],
    ['address host kept without a sniffed name', { host: '1.2.3.4' }, '1.2.3.4'],
    ['destination address when no host', { destinationIP: '9.9.9.9' }, '9.9.9.9'],
    ['nothing at all', {}, '-'],
  ])('shown host: %s', (_name, m, expected) => {
    expect(displayHost(conn('1', { m }))).toBe(expected)
  })

  it.each([
    [['A', 'B'], 'B → A'],
    [['hk', 'auto', 'proxy'], 'proxy → auto → hk'],
    [[], '-'],
  ])('chain text of %j', (chains, expected) => {
    expect(chainText(conn('1', { chains }))).toBe(expected)
  })

  it('copes with a connection missing its chains and metadata', () => {
    const bare = { id: 'x' } as unknown as CoreConnection
    expect([displayHost(bare), chainText(bare), processText(bare), geoTarget(bare)]).toEqual(['-', '-', '', null])
  })

  it.each([
    [{ process: 'curl', processPath: '/usr/bin/wget' }, 'curl'],
    [{ processPath: '/opt/example/app (alice)' }, 'app (alice)'],
    [{ processPath: 'C:\\Program Files\\App\\app.exe' }, 'app.exe'],
    [{ processPath: '/usr/bin/' }, '/usr/bin/'],
    [{}, ''],
  ])('process text of %j', (m, expected) => {
    expect(processText(conn('1', { m }))).toBe(expected)
  })

  it.each([
    ['198.18.0.7', null],
    ['198.19.255.1', null],
    ['198.20.0.1', '198.20.0.1'],
    ['2001:db8::1', '2001:db8::1'],
    ['', null],
  ])('geo target of %s', (ip, expected) => {
    expect(geoTarget(conn('1', { m: { destinationIP: ip } }))).toBe(expected)
  })
})

describe('sorting', () => {
  const list = [
    conn('a', { m: { host: 'Beta.com' }, download: 5, start: '2026-03-14T10:00:02Z', rule: 'b' }),
    conn('b', { m: { host: 'alpha.com' }, download: 30, start: '2026-03-14T10:00:00Z', rule: 'B' }),
    conn('c', { m: { host: 'gamma.com' }, start: '2026-03-14T10:00:01Z', rule: 'a' }),
  ]
  const ids = (l: CoreConnection[]) => l.map((c) => c.id)

  it.each([
    ['host', 'asc', ['b', 'a', 'c']],
    ['host', 'desc', ['c', 'a', 'b']],
    ['dl', 'asc', ['c', 'a', 'b']],
    ['dl', 'desc', ['b', 'a', 'c']],
    ['duration', 'asc', ['b', 'c', 'a']],
    ['host', 'none', ['a', 'b', 'c']],
  ] as const)('by %s %s', (column, direction, expected) => {
    const sorted = sortConnections(list, column, direction, new DerivedCache())
    expect(ids(sorted)).toEqual(expected)
    expect(ids(list)).toEqual(['a', 'b', 'c'])
  })

  it.each([
    ['asc', ['b', 'a', 'x', 'y']],
    ['desc', ['a', 'b', 'x', 'y']],
  ] as const)('puts starts it cannot read last, %s', (direction, expected) => {
    const l = [
      conn('x', { start: 'soon' }),
      conn('a', { start: '2026-03-14T10:00:02.5+00:00' }),
      conn('y', { start: undefined as never }),
      conn('b', { start: '2026-03-14T18:00:00.123456789+08:00' }),
    ]
    const cache = new DerivedCache()
    expect(ids(sortConnections(l, 'duration', direction, cache))).toEqual(expected)
    expect(formatDuration(cache.get(l[0]).startMs, Date.now())).toBe('-')
  })

  it('shows a rule that is not a text as its JSON', () => {
    const odd = conn('r', { rule: { type: 'logical' } as never })
    expect(new DerivedCache().get(odd).rule).toBe('{"type":"logical"}')
    expect(filterConnections([odd], 'logical')).toHaveLength(1)
  })

  it('compares numbers as numbers, not as texts', () => {
    const l = [conn('x', { download: 100 }), conn('y', { download: 9 })]
    expect(ids(sortConnections(l, 'dl', 'asc'))).toEqual(['y', 'x'])
  })

  it('steps a column through asc, desc and none, and starts another column at asc', () => {
    let s = { column: 'host' as const, direction: 'none' as const } as ReturnType<typeof nextSort>
    const seen: string[] = []
    for (const click of ['duration', 'duration', 'duration', 'duration', 'rule'] as const) {
      s = nextSort(s, click)
      seen.push(`${s.column}:${s.direction}`)
    }
    expect(seen).toEqual(['duration:asc', 'duration:desc', 'duration:none', 'duration:asc', 'rule:asc'])
  })

  it('forgets derived texts of connections no list holds', () => {
    const cache = new DerivedCache()
    sortConnections(list, 'host', 'asc', cache)
    const kept = [list[0]]
    cache.prune([kept])
    expect(cache.get({ ...list[1], metadata: { host: 'changed.org' } }).host).toBe('changed.org')
    expect(cache.get({ ...list[0], metadata: { host: 'changed.org' } }).host).toBe('Beta.com')
  })
})

describe('closed connections', () => {
  it('stop their duration at the close time', () => {
    const started = Date.parse('2026-03-14T10:00:00Z')
    const state = { connections: [], closedConnections: [], downloadTotal: 0, uploadTotal: 0, previous: new Map() }
    const open = applyConnectionsMessage(
      state,
      { downloadTotal: 0, uploadTotal: 0, connections: [conn('a', { start: '2026-03-14T10:00:00Z' })] },
      started + 1000,
    )
    const closed = applyConnectionsMessage(open, { downloadTotal: 0, uploadTotal: 0, connections: [] }, started + 65_000)
    const c = closed.closedConnections[0]
    expect(c.closedAt).toBe(started + 65_000)
    const anHourLater = started + 3_600_000
    expect(formatDuration(c.start, durationEnd(c, anHourLater))).toBe('1m 5s')
    expect(formatDuration(open.connections[0].start, durationEnd(open.connections[0], anHourLater))).toBe('1h 0m')
  })
})
