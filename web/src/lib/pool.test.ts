import { describe, expect, it } from 'vitest'
import { runPool } from './pool'

describe('runPool', () => {
  it.each([
    [5, 12, 5],
    [8, 3, 3],
  ])('with a limit of %i over %i items runs at most %i at once, and survives failures', async (limit, n, peak) => {
    let running = 0
    let most = 0
    const done: number[] = []
    await runPool([...Array(n).keys()], limit, async (i) => {
      running++
      most = Math.max(most, running)
      await new Promise((r) => setTimeout(r, 1 + (i % 3)))
      running--
      if (i === 1) throw new Error('one fails')
      done.push(i)
    })
    expect(most).toBe(peak)
    expect(done.sort((a, b) => a - b)).toEqual([...Array(n).keys()].filter((i) => i !== 1))
  })
})
