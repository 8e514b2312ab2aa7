import { expect, it } from 'vitest'
import { ConnectionsFeed, reorderRows, type FeedAnswer, type FeedRows, type FeedUpdate } from './connectionsFeed'
import { SORT_COLUMNS, type SortColumn, type SortDirection } from './connectionsView'

const conn = (id: string, host: string, download: number, chains = ['hk', 'proxy']) => ({
  id, metadata: { host, sourceIP: '10.0.0.1' }, download, upload: 0, start: '', chains, rule: 'final', rulePayload: '',
})

it('answers the page with its rows, counts, speeds and topology, and reads the socket text', () => {
  const answers: FeedAnswer[] = []
  const signals: unknown[] = []
  let onText: (text: string) => void = () => {}
  const closed: string[] = []
  const feed = new ConnectionsFeed(
    (a) => (a.type === 'signal' ? signals.push(a.signal) : answers.push(a)),
    (address, listener) => {
      onText = listener
      return { close: () => closed.push(address) }
    },
  )
  const last = () => answers.at(-1) as FeedUpdate
  feed.handle({ type: 'open', address: 'ws://a/connections' })
  onText(JSON.stringify({ downloadTotal: 5, uploadTotal: 1, connections: [conn('1', 'b.example', 10), conn('2', 'a.example', 10)] }))
  onText('{broken')
  onText('{"status":"ok"}')
  onText(JSON.stringify({ downloadTotal: 9, uploadTotal: 2, connections: [conn('1', 'b.example', 30), conn('2', 'a.example', 15), conn('3', 'c.example', 0, [])] }))
  expect(answers).toHaveLength(2)
  // What is not the core's snapshot is told to the page, not shown.
  expect(signals).toEqual([
    { type: 'message' },
    { type: 'foreign', detail: '{broken' },
    { type: 'foreign', detail: '{"status":"ok"}' },
    { type: 'message' },
  ])
  expect(last()).toMatchObject({ fresh: true, active: 3, closed: 0, downloadTotal: 9, hasChains: true })
  expect(last().rows).toBeUndefined() // no page asked for rows
  expect(last().speeds).toBeUndefined()

  feed.handle({ type: 'rows', query: { tab: 'active', filter: '', column: 'host', direction: 'desc', first: 1, count: 5 } })
  expect(last().fresh).toBe(false)
  expect(last().rows!.total).toBe(3)
  expect(last().rows!.list.map((r) => [r.c.id, r.d.host])).toEqual([['1', 'b.example'], ['2', 'a.example']])
  feed.handle({ type: 'rows', query: { tab: 'active', filter: 'A.EX', column: 'dlSpeed', direction: 'asc', first: 0, count: 5 } })
  expect([last().filteredActive, last().rows!.list.map((r) => r.c.downloadSpeed)]).toEqual([1, [5]])

  feed.handle({ type: 'speeds', on: true })
  expect(last().speeds).toEqual([['hk', 25, 0], ['proxy', 25, 0]])
  feed.handle({ type: 'topology', id: 7 })
  const graph = answers.at(-1) as Extract<FeedAnswer, { type: 'topology' }>
  expect([graph.id, graph.graph.nodes.map((n) => n.name)]).toEqual([7, ['10.0.0.1', 'final', 'proxy', 'hk']])

  feed.handle({ type: 'pause', paused: true })
  const count = answers.length
  onText(JSON.stringify({ downloadTotal: 10, uploadTotal: 2, connections: [] }))
  expect(answers).toHaveLength(count)
  expect(signals).toHaveLength(4)
  feed.handle({ type: 'close' })
  expect(closed).toEqual(['ws://a/connections'])
})

it('puts the rows at hand in the very order the feed gives for each sort', () => {
  let answer: FeedUpdate | undefined
  let onText: (text: string) => void = () => {}
  const feed = new ConnectionsFeed(
    (a) => {
      if (a.type === 'update') answer = a
    },
    (_address, listener) => {
      onText = listener
      return { close() {} }
    },
  )
  const mixed = [
    { ...conn('1', 'b.example', 30, ['hk']), upload: 7, start: '2024-01-01T00:00:03Z', rule: 'domain', rulePayload: 'b' },
    { ...conn('2', 'a.example', 30, ['jp']), upload: 2, start: 'not a time', rule: 'final' },
    { ...conn('3', 'C.example', 0, []), upload: 9, start: '2024-01-01T00:00:01Z', rule: { weird: true } },
    { ...conn('4', '10.0.0.9', 5, ['hk', 'relay']), upload: 0, start: '2024-01-01T00:00:02Z', rule: 'geoip' },
  ]
  feed.handle({ type: 'open', address: 'ws://a/connections' })
  onText(JSON.stringify({ downloadTotal: 0, uploadTotal: 0, connections: mixed }))
  const query = { tab: 'active' as const, filter: '', column: 'host' as const, direction: 'none' as const, first: 0, count: 10 }
  const rowsFor = (column: SortColumn, direction: SortDirection) => {
    feed.handle({ type: 'rows', query: { ...query, column, direction } })
    return answer!.rows!
  }
  const unsorted = rowsFor('host', 'none')
  expect(reorderRows(unsorted, 'host', 'none')).toBeNull()
  for (const { column } of SORT_COLUMNS) {
    for (const direction of ['asc', 'desc'] as const) {
      const ids = (rows: FeedRows | null) => rows?.list.map((r) => r.c.id)
      expect(ids(reorderRows(unsorted, column, direction)), `${column} ${direction}`).toEqual(ids(rowsFor(column, direction)))
    }
  }
})
