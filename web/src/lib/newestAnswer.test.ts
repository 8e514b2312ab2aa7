import { describe, expect, it } from 'vitest'
import { NewestAnswer } from './newestAnswer'

describe('NewestAnswer', () => {
  it('keeps only the newest ticket current, and drop() ends them all', () => {
    const calls = new NewestAnswer()
    const first = calls.take()
    const follower = calls.current()
    expect([first(), follower()]).toEqual([true, true])
    const second = calls.take()
    expect([first(), follower(), second()]).toEqual([false, false, true])
    calls.drop()
    expect(second()).toBe(false)
    expect(calls.current()()).toBe(true)
  })
})
