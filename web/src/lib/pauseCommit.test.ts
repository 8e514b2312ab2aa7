import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { pauseCommit } from './pauseCommit'
import { selfProxyInput } from './settingsForm'

describe('pauseCommit', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  // Keystrokes (a text, or "+N" for N ms passing, or "flush") and the texts committed.
  it.each([
    ['typing fast commits the whole text once', ['7', '+100', '70', '+100', '700', '+100', '7000', '+800'], ['7000']],
    ['a pause between keys commits what stood then', ['7', '+800', '78', '+800'], ['7', '78']],
    ['leaving the field commits at once, and only once', ['9', '99', 'flush', '+800'], ['99']],
    ['a flush with nothing pending commits nothing', ['flush', '+800'], []],
  ])('%s', (_name, steps, expected) => {
    const committed: string[] = []
    const field = pauseCommit(800, (text) => committed.push(text))
    for (const step of steps) {
      if (step === 'flush') field.flush()
      else if (step.startsWith('+')) vi.advanceTimersByTime(Number(step.slice(1)))
      else field.input(step)
    }
    expect(committed).toEqual(expected)
  })

  it('stores no prefix of a wrong port: 70000 typed leaves the stored proxy as it was', () => {
    let stored = 'socks5h://127.0.0.1:7890'
    const field = pauseCommit(800, (text) => {
      const outcome = selfProxyInput(text)
      if ('selfProxy' in outcome) stored = outcome.selfProxy
    })
    for (const text of ['7', '70', '700', '7000', '70000']) field.input(text)
    field.flush()
    expect(stored).toBe('socks5h://127.0.0.1:7890')
  })
})
