import { describe, expect, it } from 'vitest'
import { LogWindow } from './logWindow'

const estimate = { rowPx: 20, extraRowPx: 16, payloadChars: 10 }
const line = (seq: number, chars = 5) => ({ seq, payload: 'x'.repeat(chars) })
const run = (from: number, n: number) => Array.from({ length: n }, (_, i) => line(from + i))

describe('log window', () => {
  it('estimates wrapped lines by length and sums the offsets', () => {
    const w = new LogWindow()
    w.setLines([line(0, 0), line(1, 10), line(2, 11), line(3, 35)], estimate)
    expect([0, 1, 2, 3, 4].map((i) => w.top(i))).toEqual([0, 20, 40, 76, 144])
    expect(w.total).toBe(144)
    // With the lines kept on one row each, only an opened line wraps.
    w.setOpen(new Set([3]))
    expect(w.total).toBe(20 + 20 + 20 + 68)
  })

  it('draws only the lines that meet the band and its margin', () => {
    const w = new LogWindow()
    w.setLines(run(0, 5000), estimate)
    expect(w.range(0, 100, 0)).toEqual([0, 6])
    expect(w.range(1000, 100, 40)).toEqual([48, 58])
    const [first, end] = w.range(w.total - 100, 100, 40)
    expect([first, end]).toEqual([4993, 5000])
    expect(new LogWindow().range(0, 100, 10)).toEqual([0, 0])
  })

  it('replaces estimates by measured heights and forgets the heights of trimmed lines', () => {
    const w = new LogWindow()
    w.setLines(run(0, 10), estimate)
    expect(w.measure([[3, 52], [4, 20]])).toBe(true)
    expect(w.measure([[3, 52]])).toBe(false)
    expect(w.measure([[5, 20]])).toBe(false) // as estimated: nothing moves
    expect(w.total).toBe(9 * 20 + 52)
    w.setLines(run(4, 10))
    expect(w.total).toBe(200)
    w.setLines(run(3, 10))
    expect(w.total).toBe(200) // line 3's measured height went with it
    expect(w.indexOfSeq(5)).toBe(2)
    expect(w.indexOfSeq(100)).toBe(10)
  })

  it('measures again after a new estimate (a new width)', () => {
    const w = new LogWindow()
    w.setLines(run(0, 3), estimate)
    w.measure([[0, 99]])
    w.setLines(run(0, 3), { ...estimate })
    expect(w.total).toBe(60)
  })
})
