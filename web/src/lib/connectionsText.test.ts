import { describe, expect, it } from 'vitest'
import { applyConnectionsMessage, type ConnectionsState } from './connections'
import { readConnectionsText } from './connectionsText'

const empty = (): ConnectionsState => ({ connections: [], closedConnections: [], downloadTotal: 0, uploadTotal: 0, previous: new Map() })

function conn(id: string, download: number, upload = 0, start = '2026-01-01T00:00:00Z', host = `${id}.example`) {
  return { id, metadata: { host, sourceIP: '10.0.0.1' }, download, upload, start, chains: ['hk', 'proxy'], rule: 'final', rulePayload: '' }
}
const snap = (connections: unknown[], total = 0) => JSON.stringify({ downloadTotal: total, uploadTotal: 1, connections, memory: 5 })

// Each text through the in-place reader (falling back to JSON.parse where it gives up, as the feed
// does) and through JSON.parse alone: the states must agree after every text.
function both(texts: string[]): { read: ConnectionsState[]; parsed: ConnectionsState[]; fallbacks: number } {
  let a = empty()
  let b = empty()
  const read: ConnectionsState[] = []
  const parsed: ConnectionsState[] = []
  let fallbacks = 0
  let now = 1000
  for (const text of texts) {
    now += 1000
    let message = readConnectionsText(text, a.previous)
    if (message === null) {
      fallbacks++
      message = JSON.parse(text)
    }
    // As the feed does, a message the store refuses is dropped whole.
    try {
      a = applyConnectionsMessage(a, message!, now)
    } catch {}
    try {
      b = applyConnectionsMessage(b, JSON.parse(text), now)
    } catch {}
    read.push(structuredClone({ ...a, previous: [...a.previous] }) as never)
    parsed.push(structuredClone({ ...b, previous: [...b.previous] }) as never)
  }
  return { read, parsed, fallbacks }
}

describe('readConnectionsText', () => {
  it.each([
    ['counts grow, connections come and go', [snap([conn('a', 10), conn('b', 5)]), snap([conn('b', 9, 3), conn('a', 30), conn('c', 1)], 7), snap([conn('c', 4)])], 0],
    ['counts that fall give speed 0', [snap([conn('a', 10, 10)]), snap([conn('a', 4, 12)])], 0],
    // A core restarted with the same ids: another start is another connection, parsed anew.
    ['the same id with another start', [snap([conn('a', 10)]), snap([conn('a', 12, 0, '2026-02-02T00:00:00Z', 'other.example')])], 0],
    // A start written with an escape is the escape's character, whatever the text looks like.
    ['a start whose text reads as the last one', [snap([conn('a', 1, 0, 'a\\b')]), snap([conn('a', 2, 0, 'a\\b')]).replace('a\\\\b', 'a\\b')], 0],
    ['escapes in ids and texts', [snap([conn('q"1', 1), conn('\\', 2, 0, 'x', 'é\n')]), snap([conn('q"1', 5), conn('\\', 9, 0, 'x', 'é\n')])], 0],
    ['counts that are not plain integers', [snap([conn('a', 1.5), conn('b', -2)]), snap([conn('a', 3.5), conn('b', 1e3)])], 0],
    ['a duplicated id', [snap([conn('a', 1), conn('a', 2)]), snap([conn('a', 5), conn('a', 9)]), snap([conn('a', 12), conn('b', 9)]).replace('"id":"b"', '"id":"\\u0061"')], 3],
    ['missing counts and start', [snap([{ id: 'a' }, { id: 'b', download: 1, upload: 1 }]), snap([{ id: 'a' }, { id: 'b', download: 3, upload: 2 }])], 0],
    ['white space and key order', ['{ "connections" : [ { "upload":1 , "id":"a","start":"s","download":2 } ] , "downloadTotal":3 }\n', ' {"uploadTotal":2,"connections":[{"start":"s","download":7,"id":"a","upload":4}]}'], 0],
    ['an empty list', [snap([conn('a', 1)]), snap([])], 0],
    ['not the shape read in place', [snap([conn('a', 1)]), '{"connections":[1,2]}', '{"connections":null}', '{}', '[]', '{"connections":[],"connections":[]}'], 5],
  ])('%s: the same state as parsing the text whole', (_name, texts, fallbacks) => {
    const got = both(texts as string[])
    expect(got.read).toEqual(got.parsed)
    expect(got.fallbacks).toBe(fallbacks)
  })

  it('keeps the objects of the connections already known, and gives up on a text that is not JSON', () => {
    let s = applyConnectionsMessage(empty(), readConnectionsText(snap([conn('a', 10), conn('b', 1)]), new Map())!)
    const a = s.connections[0]
    s = applyConnectionsMessage(s, readConnectionsText(snap([conn('a', 25), conn('c', 1)]), s.previous)!)
    expect(s.connections[0]).toBe(a)
    expect(a).toMatchObject({ download: 25, downloadSpeed: 15 })
    // A closed connection is a copy: later counts of the live object do not reach it.
    expect(s.closedConnections.map((c) => [c.id, c.download])).toEqual([['b', 1]])

    // A broken text changes nothing kept, whatever it held before it broke.
    for (const broken of [snap([conn('a', 99)]).slice(0, -3), `${snap([conn('a', 99)])}x`, '{"connections":[{"id":"a","download":99,}]}']) {
      expect(readConnectionsText(broken, s.previous)).toBeNull()
      expect(a).toMatchObject({ download: 25, downloadSpeed: 15 })
    }
    // A top-level key named __proto__ is an own property, as JSON.parse makes it.
    const m = readConnectionsText('{"__proto__":{"x":1},"connections":[]}', s.previous)!
    expect(Object.getPrototypeOf(m)).toBe(Object.prototype)
    expect(Object.keys(m)).toEqual(['__proto__', 'connections'])
  })
})
