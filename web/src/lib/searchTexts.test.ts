import { afterEach, beforeEach, expect, it, vi } from 'vitest'
import { ruleSearchText, ruleSearchTexts } from './rules'
import { SearchTexts } from './searchTexts'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

const rules = Array.from({ length: 3000 }, (_, i) => ({ type: 'Domain', payload: `Host-${i}.Example`, proxy: i % 2 ? 'DIRECT' : 'Proxy' }))

it('prepares the search texts in slices while idle, or all at once when a filter needs them', async () => {
  let now = 0
  vi.spyOn(performance, 'now').mockImplementation(() => (now += 1))
  const idle = new SearchTexts(rules, ruleSearchText)
  expect(idle.ready).toBe(false)
  await vi.advanceTimersByTimeAsync(16)
  expect(idle.ready).toBe(false) // one slice of about 8 ms is not the whole list
  await vi.advanceTimersByTimeAsync(16 * 200)
  expect(idle.ready).toBe(true)
  expect(idle.all()).toEqual(ruleSearchTexts(rules))

  const hurried = new SearchTexts(rules, ruleSearchText)
  expect(hurried.all()).toEqual(ruleSearchTexts(rules))
  const stopped = new SearchTexts(rules, ruleSearchText)
  stopped.stop()
  await vi.advanceTimersByTimeAsync(16 * 200)
  expect(stopped.ready).toBe(false)
})

it('keeps the texts of the first part when the whole list follows it, and only those', () => {
  const make = vi.fn(ruleSearchText)
  const first = new SearchTexts(rules.slice(0, 1000), make, false)
  first.all()
  make.mockClear()
  const whole = new SearchTexts(rules, make, false, first)
  expect(whole.all()).toEqual(ruleSearchTexts(rules))
  expect(make).toHaveBeenCalledTimes(2000)
  // Another list of the same length is read anew.
  const other = rules.map((r) => ({ ...r, payload: r.payload.toUpperCase() }))
  expect(new SearchTexts(other, ruleSearchText, false, whole).all()).toEqual(ruleSearchTexts(other))
})
