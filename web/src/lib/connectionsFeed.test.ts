import { expect, it } from 'vitest'
import { ConnectionsFeed, type FeedAnswer, type FeedUpdate } from './connectionsFeed'

const conn = (id: string, host: string, download: number, chains = ['hk', 'proxy']) => ({
  id, metadata: { host, sourceIP: '10.0.0.1' }, download, upload: 0, start: '', chains, rule: 'final', rulePayload: '',
})

it('answers the page with its rows, counts, speeds and topology, and reads the socket text', () => {
  const answers: FeedAnswer[] = []
  let onText: (text: string) => void = () => {}
  const closed: string[] = []
  const feed = new ConnectionsFeed(
    (a) => answers.push(a),
    (address, listener) => {
      onText = listener
      return { close: () => closed.push(address) }
    },
  )
  const last = () => answers.at(-1) as FeedUpdate
  feed.handle({ type: 'open', address: 'ws://a/connections' })
  onText(JSON.stringify({ downloadTotal: 5, uploadTotal: 1, connections: [conn('1', 'b.example', 10), conn('2', 'a.example', 10)] }))
  onText('{broken')
  onText(JSON.stringify({ downloadTotal: 9, uploadTotal: 2, connections: [conn('1', 'b.example', 30), conn('2', 'a.example', 15), conn('3', 'c.example', 0, [])] }))
  expect(answers).toHaveLength(2)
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
  feed.handle({ type: 'close' })
  expect(closed).toEqual(['ws://a/connections'])
})
