import { describe, expect, it } from 'vitest'
import { RuleFilter, filterAll } from './ruleFilter'
import { ruleSearchTexts } from './rules'

describe('rule filter', () => {
  const rules = [
    { type: 'DOMAIN-SUFFIX', payload: 'Example.COM', proxy: 'Proxy' },
    { type: 'default', payload: 'port=53', proxy: 'hijack-dns' },
    { type: 'logical', payload: '', proxy: 'route(Direct-Out)' },
  ]
  const texts = ruleSearchTexts(rules)
  it.each([
    ['', [0, 1, 2]],
    ['example.com', [0]],
    ['PROXY', [0]],
    ['domain-suffix', [0]],
    ['direct-out', [2]],
    ['53', [1]],
    // Fields are searched one by one, never across their boundary.
    ['proxydomain', []],
  ])('"%s"', (filter, idx) => {
    const pass = filterAll(rules, texts, filter)
    expect(pass.rules).toEqual(idx.map((i) => rules[i]))
    expect(pass.at).toEqual(idx)
  })

  it('narrows the matches of a shorter text and searches anew for any other', () => {
    const d = filterAll(rules, texts, 'D')
    expect(d.at).toEqual([0, 1, 2])
    // Searched within the earlier matches only: a rule left out of them stays out.
    const ex = filterAll(rules, texts, 'ex')
    expect(ex.at).toEqual([0])
    const changed = [...texts]
    changed[2] = 'xyz exa'
    expect(filterAll(rules, changed, 'exa', ex).at).toEqual([0])
    expect(filterAll(rules, texts, 'Di', d).at).toEqual([2])
    // Not a longer form of the earlier text: the whole list.
    expect(filterAll(rules, changed, 'xa', ex).at).toEqual([0, 2])
  })
})

describe('rule filter in slices', () => {
  const list = Array.from({ length: 5000 }, (_, i) => ({
    type: i % 3 ? 'default' : 'logical',
    payload: `domain_suffix=.Site${i}.example`,
    proxy: i % 4 ? 'route(proxy)' : 'reject',
  }))
  const plain = (text: string) => filterAll(list, ruleSearchTexts(list), text)

  // Texts as typed, each with the number of slices run before the next text comes (Infinity: to
  // its end): keys within a slice, a key taken back, a paste of another text, a paste holding
  // the earlier text, another case.
  it.each([
    ['keys typed while the pass goes on', [['s', 1], ['si', 1], ['sit', 2], ['site', 1], ['site4', 1], ['site49', Infinity]]],
    ['keys taken back', [['site1', Infinity], ['site12', Infinity], ['site1', 1], ['site', 1], ['sit', Infinity]]],
    ['a key taken back mid-pass', [['site4', 1], ['site', 2], ['site49', 1], ['site4', Infinity]]],
    ['a paste of another text', [['site12', 1], ['reject', 1], ['logical', Infinity]]],
    ['a paste holding the earlier text', [['e1', 1], ['site1', 1], ['.site12.ex', Infinity], ['xsite12', Infinity]]],
    ['another case', [['SITE3', 1], ['site3', 1], ['Site30', Infinity]]],
    ['nothing found', [['zz', 1], ['zzz', Infinity], ['site', Infinity]]],
  ] as [string, [string, number][]][])('%s: the same matches as one whole pass', (_, typed) => {
    // A clock that moves on at every look: each slice searches one step. The search texts are
    // prepared a few at a time between slices, as while the page is idle: the rules beyond them
    // are searched field by field.
    let clock = 0
    const now = () => clock++
    const all = ruleSearchTexts(list)
    const prepared: string[] = []
    const filter = new RuleFilter()
    for (const [text, slices] of typed) {
      const pass = filter.passFor(list, () => prepared, text)
      const whole = plain(text)
      for (let i = 0; i < slices && !pass.done; i++) {
        pass.run(clock + 1, now)
        prepared.push(...all.slice(prepared.length, prepared.length + 300))
        // What is shown while the pass goes on is the start of its matches, in list order.
        expect(pass.at).toEqual(whole.at.slice(0, pass.at.length))
      }
      if (pass.done) {
        filter.finish(pass)
        expect(pass.at).toEqual(whole.at)
        expect(pass.rules).toEqual(whole.rules)
      }
    }
  })

  it('keeps finished passes for texts typed again, for one list', () => {
    const texts = ruleSearchTexts(list)
    const filter = new RuleFilter()
    const site1 = filter.passFor(list, () => texts, 'site1')
    site1.run()
    filter.finish(site1)
    const site12 = filter.passFor(list, () => texts, 'site12')
    site12.run()
    filter.finish(site12)
    expect(filter.passFor(list, () => texts, 'SITE1')).toBe(site1)
    // Another list (the core's answer after an update) is searched anew.
    const other = [...list]
    const again = filter.passFor(other, () => texts, 'site1')
    expect(again).not.toBe(site1)
    expect(again.done).toBe(false)
  })
})
