import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { RETRY_LIMIT_MS } from '../lib/coreRetry'
import { networkFailure, statusFailure } from '../lib/requestFailure'
import { createLoadState, loadFromCore, type LoadPhase } from './coreLoad'

// One scripted try: an answer, an HTTP status, no answer at all, or a failure of the page itself.
type Try = 'ok' | number | 'none' | 'other'

function failure(t: Exclude<Try, 'ok'>): unknown {
  if (t === 'none') return networkFailure()
  if (t === 'other') return new TypeError('not a list')
  return statusFailure(t, JSON.stringify({ message: `core says ${t}` }))
}

let coreState = 'running'
const clock = { now: () => Date.now(), coreState: () => coreState }

beforeEach(() => {
  vi.useFakeTimers()
  coreState = 'running'
})
afterEach(() => vi.useRealTimers())

// Runs one load over the scripted tries (the last one repeats) and tells when each try was sent,
// relative to the start, and how it ended.
async function run(tries: Try[], onTry: (n: number) => void = () => {}) {
  const state = createLoadState()
  const sentAt: number[] = []
  const start = Date.now()
  const phases: LoadPhase[] = []
  const shownAtTry: string[] = []
  const outcome = loadFromCore(
    state,
    async () => {
      const n = sentAt.length
      sentAt.push(Date.now() - start)
      shownAtTry.push(`${state.phase.value}: ${state.error.value}`)
      onTry(n)
      const t = tries[Math.min(n, tries.length - 1)]
      if (t === 'ok') return 'answer'
      throw failure(t)
    },
    () => true,
    { clock },
  )
  let done = false
  void outcome.then(() => (done = true))
  while (!done) {
    await vi.advanceTimersByTimeAsync(250)
    phases.push(state.phase.value)
  }
  return { result: await outcome, sentAt, state, phases, shownAtTry }
}

describe('loadFromCore', () => {
  it.each<[string, Try[], number[], 'ok' | 'failed', string]>([
    ['an answer at once', ['ok'], [0], 'ok', ''],
    ['refused three times, then answered (a core opening its API late)', ['none', 'none', 'none', 'ok'], [0, 500, 1500, 3500], 'ok', ''],
    ['a 502 then an answer', [502, 'ok'], [0, 500], 'ok', ''],
    ['a wrong secret is shown at once', [401], [0], 'failed', 'core says 401（HTTP 401）：核心 API 拒绝访问，请在「设置」中检查当前后端的密钥'],
    ['refused, then a 404: the core answered on purpose', ['none', 404], [0, 500], 'failed', 'core says 404'],
    ['a failure of the page itself is not tried again', ['other'], [0], 'failed', 'not a list'],
  ])('%s', async (_, tries, sentAt, end, error) => {
    const run1 = await run(tries)
    expect(run1.sentAt).toEqual(sentAt)
    expect(run1.result?.ok).toBe(end === 'ok')
    expect(run1.state.phase.value).toBe(end === 'ok' ? 'idle' : 'failed')
    expect(run1.state.error.value).toBe(error)
    expect(run1.state.failures.value).toBe(end === 'ok' ? 0 : sentAt.length)
  })

  it('shows that it waits between tries, with the reason', async () => {
    const { phases, state, shownAtTry } = await run(['none', 'none', 'ok'])
    expect(shownAtTry).toEqual(['loading: ', 'loading: Network Error', 'loading: Network Error'])
    expect(phases).toContain('waiting')
    expect(state.phase.value).toBe('idle')
  })

  it('gives up at the bound with the last reason', async () => {
    const { sentAt, state, result } = await run(['none'])
    expect(result?.ok).toBe(false)
    expect(state.phase.value).toBe('failed')
    expect(state.error.value).toBe('Network Error')
    const last = sentAt[sentAt.length - 1]
    expect(last).toBeLessThanOrEqual(RETRY_LIMIT_MS)
    expect(last).toBeGreaterThan(RETRY_LIMIT_MS - 5000)
    // The waits never shrink and never exceed the longest one.
    const waits = sentAt.slice(1).map((t, i) => t - sentAt[i])
    expect(waits.every((w, i) => w <= 5000 && (i === 0 || w >= waits[i - 1]))).toBe(true)
  })

  it('stops waiting once the core is seen stopping', async () => {
    const { sentAt, state } = await run(['none'], (n) => {
      if (n === 2) coreState = 'stopped'
    })
    expect(sentAt).toEqual([0, 500, 1500])
    expect(state.phase.value).toBe('failed')
  })

  it('a newer load ends the waiting of an older one, which then sends nothing and leaves the state alone', async () => {
    const state = createLoadState()
    let generation = 1
    const sent: string[] = []
    const older = loadFromCore(
      state,
      async () => {
        sent.push('older')
        throw failure('none')
      },
      () => generation === 1,
      { clock },
    )
    await vi.advanceTimersByTimeAsync(100)
    expect(state.phase.value).toBe('waiting')
    generation = 2
    const newer = loadFromCore(
      state,
      async () => {
        sent.push('newer')
        return 1
      },
      () => generation === 2,
      { clock },
    )
    await vi.advanceTimersByTimeAsync(10_000)
    expect(await older).toBeNull()
    expect(await newer).toEqual({ ok: true, value: 1 })
    expect(sent).toEqual(['older', 'newer'])
    expect(state.phase.value).toBe('idle')
  })
})
