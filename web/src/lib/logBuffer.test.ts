import { describe, expect, it } from 'vitest'
import { appendLogLines, filterLogLines, logLevelClass, toLogLine, type StoredLogLine } from './logBuffer'

const lines = (from: number, n: number): StoredLogLine[] =>
  Array.from({ length: n }, (_, i) => toLogLine({ type: 'info', payload: `Line ${from + i}` }, 't', from + i)!)

describe('log buffer', () => {
  it.each([
    ['under the cap', 3, 2, 10, [0, 4]],
    ['exactly at the cap', 6, 4, 10, [0, 9]],
    ['one past the cap', 5000, 1, 5000, [1, 5000]],
    ['a batch larger than the cap', 3, 12, 10, [5, 14]],
  ])('keeps the newest lines %s', (_name, before, added, cap, [first, last]) => {
    const out = appendLogLines(lines(0, before), lines(before, added), cap)
    expect(out.length).toBe(Math.min(before + added, cap))
    expect([out[0].seq, out.at(-1)!.seq]).toEqual([first, last])
  })

  it('keeps the same list when nothing arrived', () => {
    const l = lines(0, 2)
    expect(appendLogLines(l, [])).toBe(l)
  })

  it('filters on the payload in any letter case', () => {
    const l = [...lines(0, 2), toLogLine({ type: 'warn', payload: 'DNS: Exchange FAILED' }, 't', 9)!]
    expect(filterLogLines(l, 'failed').map((x) => x.seq)).toEqual([9])
    expect(filterLogLines(l, 'LINE 1').map((x) => x.seq)).toEqual([1])
    expect(filterLogLines(l, '')).toBe(l)
  })

  it('reads odd messages as text and drops non-objects', () => {
    expect(toLogLine({ type: 3, payload: null }, 't', 0)).toMatchObject({ type: '3', payload: '' })
    expect(toLogLine({ type: 'info', payload: { msg: 'x' } }, 't', 0)).toMatchObject({ payload: '{"msg":"x"}', lower: '{"msg":"x"}' })
    expect(toLogLine('x', 't', 0)).toBeNull()
  })

  it.each([
    ['error', 'text-error'],
    ['FATAL', 'text-error'],
    ['warn', 'text-warning'],
    ['Warning', 'text-warning'],
    ['info', 'text-info'],
    ['debug', 'text-base-content/60'],
    ['trace', 'text-base-content/40'],
  ])('colours level %s', (type, cls) => {
    expect(logLevelClass(type)).toBe(cls)
  })
})
