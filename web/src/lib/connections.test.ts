import { describe, expect, it } from 'vitest'
import {
  applyConnectionsMessage,
  CLOSED_LIMIT,
  filterConnections,
  keepArrivalOrder,
  type ConnectionsState,
  type CoreConnection,
} from './connections'

function conn(id: string, download = 0, upload = 0, extra: Partial<CoreConnection> = {}): CoreConnection {
  return { id, metadata: {}, download, upload, start: '', chains: [], rule: '', rulePayload: '', ...extra }
}

const empty = (): ConnectionsState => ({
  connections: [],
  closedConnections: [],
  downloadTotal: 0,
  uploadTotal: 0,
  previous: new Map(),
})

const msg = (connections: CoreConnection[], downloadTotal = 0, uploadTotal = 0) => ({
  connections,
  downloadTotal,
  uploadTotal,
})

describe('applyConnectionsMessage', () => {
  it('gives speeds 0 on first sighting, then the growth, never negative', () => {
    let s = applyConnectionsMessage(empty(), msg([conn('a', 100, 10)], 5, 6))
    expect(s.connections[0]).toMatchObject({ downloadSpeed: 0, uploadSpeed: 0 })
    expect([s.downloadTotal, s.uploadTotal]).toEqual([5, 6])
    s = applyConnectionsMessage(s, msg([conn('a', 350, 5), conn('b', 7, 7)]))
    expect(s.connections.map((c) => [c.id, c.downloadSpeed, c.uploadSpeed])).toEqual([
      ['a', 250, 0],
      ['b', 0, 0],
    ])
  })

  it('moves vanished connections to the head of the closed list, capped at 500', () => {
    let s = applyConnectionsMessage(empty(), msg([conn('a'), conn('b'), conn('c')]))
    s = applyConnectionsMessage(s, msg([conn('b')]))
    expect(s.closedConnections.map((c) => c.id)).toEqual(['a', 'c'])
    s = applyConnectionsMessage(s, msg([]))
    expect(s.closedConnections.map((c) => c.id)).toEqual(['b', 'a', 'c'])
    // A forgotten connection that comes back starts from speed 0 again.
    s = applyConnectionsMessage(s, msg([conn('a', 999)]))
    expect(s.connections[0].downloadSpeed).toBe(0)

    let big = empty()
    for (let i = 0; i < CLOSED_LIMIT + 1; i++) {
      big = applyConnectionsMessage(big, msg([conn(`c${i}`)]))
    }
    big = applyConnectionsMessage(big, msg([]))
    expect(big.closedConnections).toHaveLength(CLOSED_LIMIT)
    expect(big.closedConnections[0].id).toBe(`c${CLOSED_LIMIT}`)
    expect(big.closedConnections.at(-1)!.id).toBe('c1')
  })

  it('keeps the rows in place when the core sends them in another order', () => {
    let s = applyConnectionsMessage(empty(), msg([conn('a', 1), conn('b', 1), conn('c', 1)]))
    s = applyConnectionsMessage(s, msg([conn('c', 5), conn('d'), conn('a', 3), conn('b', 2)]))
    expect(s.connections.map((c) => [c.id, c.downloadSpeed])).toEqual([
      ['a', 2],
      ['b', 1],
      ['c', 4],
      ['d', 0],
    ])
    s = applyConnectionsMessage(s, msg([conn('d'), conn('a')]))
    expect(s.connections.map((c) => c.id)).toEqual(['a', 'd'])
    expect(s.closedConnections.map((c) => c.id)).toEqual(['b', 'c'])
  })

  it('rejects a message without a connection list', () => {
    expect(() => applyConnectionsMessage(empty(), { downloadTotal: 1 } as never)).toThrow()
  })
})

describe('keepArrivalOrder', () => {
  const ids = (text: string) => [...text].filter((x) => x !== ' ').map((id) => ({ id }))
  it.each([
    ['first message: its own order', '', 'cab', 'cab'],
    ['same set shuffled: unchanged', 'abc', 'cba', 'abc'],
    ['new ones at the end, in message order', 'ab', 'dbca', 'abdc'],
    ['closed ones leave, the rest stay', 'abcd', 'db', 'bd'],
    ['closed and new at once', 'abc', 'ecxa', 'acex'],
    ['everything closed', 'abc', '', ''],
    ['a repeated id is listed once', 'a', 'bab', 'ab'],
  ])('%s', (_name, listed, message, expected) => {
    expect(keepArrivalOrder(ids(listed), ids(message)).map((c) => c.id).join('')).toBe(expected)
  })

  it('gives the message objects, not the old ones', () => {
    const fresh = { id: 'a', n: 2 }
    expect(keepArrivalOrder([{ id: 'a', n: 1 }], [fresh])[0]).toBe(fresh)
  })
})

describe('filterConnections', () => {
  const list = [
    conn('1', 0, 0, { metadata: { host: 'Example.COM', sourceIP: '10.0.0.2' }, chains: ['HK-01', 'Proxy'], rule: 'DomainSuffix' }),
    conn('2', 0, 0, { metadata: { destinationIP: '1.1.1.1', process: 'curl' }, chains: ['DIRECT'], rulePayload: 'geoip-cn' }),
    conn('3', 0, 0, { metadata: { sniffHost: 'video.example.org', processPath: '/Apps/Tube' } }),
  ]
  it.each([
    ['', ['1', '2', '3']],
    ['EXAMPLE', ['1', '3']],
    ['hk-01', ['1']],
    ['hk-01 proxy', ['1']],
    ['1.1.1', ['2']],
    ['GEOIP', ['2']],
    ['/apps/', ['3']],
    ['nothing', []],
  ])('%j', (text, ids) => {
    expect(filterConnections(list, text).map((c) => c.id)).toEqual(ids)
  })
})
