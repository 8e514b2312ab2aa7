import { describe, expect, it } from 'vitest'
import { appendPoint, freshHistory, hasSamples } from './chartHistory'

describe('histories', () => {
  it('keeps exactly 60 points, oldest first', () => {
    let h = freshHistory()
    expect(h.map((p) => p.name)).toEqual([...Array(60).keys()])
    for (let i = 0; i < 61; i++) h = appendPoint(h, { name: 1000 + i, value: i })
    expect(h).toHaveLength(60)
    expect(h[0]).toEqual({ name: 1001, value: 1 })
    expect(h[59]).toEqual({ name: 1060, value: 60 })
  })

  it('tells a fresh history from one that has had a sample, zero or not', () => {
    expect(hasSamples(freshHistory())).toBe(false)
    expect(hasSamples(appendPoint(freshHistory(), { name: Date.now(), value: 0 }))).toBe(true)
    expect(hasSamples(appendPoint(freshHistory(), { name: Date.now(), value: 5 }))).toBe(true)
  })
})
