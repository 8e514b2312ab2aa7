import { describe, expect, it } from 'vitest'
import { readRules } from '../lib/rules'
import { FIRST_PART, PART, RulesReader, glanceAtRules, type RulesMessage } from './rulesAnswer'

const rule = (i: number) => ({ type: 'default', payload: `domain=h${i}`, proxy: 'route(DIRECT)' })
const many = (n: number, make = rule) => Array.from({ length: n }, (_, i) => make(i))

describe('the glance at an answer', () => {
  // What the glance finds must be what the parse reads: the count of the whole list, and the
  // first rules of it.
  it.each<[string, string]>([
    ['compact, as the core writes it', JSON.stringify({ rules: many(5) })],
    ['spaced, with other keys first', `{ "version" : {"a": [1, {"b": "]}"}]}, "n": -1.5e3, "ok": true,\n "rules" : [ ${many(4).map((r) => JSON.stringify(r, null, 1)).join(' ,\n')} ] , "x": null }`],
    [
      'quotes, backslashes and brackets in the texts',
      JSON.stringify({ rules: [{ type: 'a"}{', payload: 'b\\', proxy: '\\"]' }, { type: '[{"x":1}]', payload: '\\\\"', proxy: 'ok' }, rule(2)] }),
    ],
    ['entries that are no rule', `{"rules":[null, 1, "x", [${JSON.stringify(rule(9))}], ${JSON.stringify(rule(0))}, {"type": 3}, true]}`],
    ['an empty list', '{"rules": []}'],
  ])('%s', (_, text) => {
    const whole = readRules(JSON.parse(text))
    for (const first of [1, 2, 3, 100]) {
      const glance = glanceAtRules(text, first)!
      expect(glance.total).toBe(whole.length)
      expect(readRules({ rules: JSON.parse(`[${text.slice(glance.start, glance.end)}]`) })).toEqual(whole.slice(0, first))
    }
  })

  it.each([
    ['the real core with no rules', '{"rules": null}'],
    ['no rules key', '{"other": []}'],
    ['a key written with escapes', '{"\\u0072ules": []}'],
    ['a list, not an object', '[]'],
    ['a cut answer', '{"rules": [{"type": "a", "payload": "b'],
    ['no JSON', 'not found'],
  ])('%s: no glance, the parse decides', (_, text) => expect(glanceAtRules(text, 2)).toBeNull())
})

// The reader in the worker, with its messages to the page.
function reader(body: string) {
  const messages: RulesMessage[] = []
  const fetchImpl = (async () => new Response(body)) as typeof fetch
  const r = new RulesReader((m) => messages.push(m), fetchImpl)
  const parts = () => messages.flatMap((m) => ('rules' in m ? [[m.from, m.rules.length, m.total, m.done]] : []))
  return { r, messages, parts }
}
const settle = () => new Promise((resolve) => setTimeout(resolve, 0))
const request = (id: number) => ({ id, url: 'http://127.0.0.1:9090', secret: '', timeoutMs: 15000 })

describe('the reader in the worker', () => {
  it('posts the first part at once and each next part only when the page asks', async () => {
    const { r, parts } = reader(JSON.stringify({ rules: many(FIRST_PART + 2 * PART + 1) }))
    r.receive(request(1))
    await settle()
    const total = FIRST_PART + 2 * PART + 1
    expect(parts()).toEqual([[0, FIRST_PART, total, false]])
    r.receive({ id: 1, more: true })
    expect(parts()).toEqual([[0, FIRST_PART, total, false], [FIRST_PART, PART, total, false]])
    // A wish for another request's parts is not this one's.
    r.receive({ id: 7, more: true })
    expect(parts()).toHaveLength(2)
    r.receive({ id: 1, more: true })
    r.receive({ id: 1, more: true })
    expect(parts().slice(2)).toEqual([
      [FIRST_PART + PART, PART, total, false],
      [FIRST_PART + 2 * PART, 1, total, true],
    ])
  })

  // JSON keeps the last of two keys of one name, where the glance saw the first; and an answer
  // that is no JSON after its list reads as no rules.
  const seen = many(FIRST_PART + 5)
  const kept = many(FIRST_PART + 3, (i) => ({ ...rule(i), proxy: 'REJECT' }))
  it.each([
    ['a key given twice', `{"rules": ${JSON.stringify(seen)}, "rules": ${JSON.stringify(kept)}}`, kept],
    ['no JSON after the list', `{"rules": ${JSON.stringify(seen)}, oops}`, []],
  ])("mends a first part the parse does not confirm with the parse's list from the start: %s", async (_, body, list) => {
    const { r, messages, parts } = reader(body)
    r.receive(request(1))
    await settle()
    r.receive({ id: 1, more: true })
    r.receive({ id: 1, more: true })
    const read = messages.flatMap((m) => ('rules' in m ? [m] : []))
    expect(parts()[0]).toEqual([0, FIRST_PART, seen.length, false])
    expect(read[1].from).toBe(0)
    expect(read.at(-1)!.done).toBe(true)
    expect(read.slice(1).flatMap((m) => m.rules)).toEqual(list)
    expect(read.slice(1).every((m) => m.total === list.length)).toBe(true)
  })

  it('reads only the newest request', async () => {
    const { r, parts } = reader(JSON.stringify({ rules: many(FIRST_PART + 1) }))
    r.receive(request(1))
    r.receive(request(2))
    await settle()
    r.receive({ id: 1, more: true })
    r.receive({ id: 2, more: true })
    // Both were read (the older one's messages carry its id, which the page no longer hears).
    expect(parts()).toEqual([
      [0, FIRST_PART, FIRST_PART + 1, false],
      [0, FIRST_PART, FIRST_PART + 1, false],
      [FIRST_PART, 1, FIRST_PART + 1, true],
    ])
  })
})
