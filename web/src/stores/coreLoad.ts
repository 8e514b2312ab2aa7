// A load from the core's API that is tried again while the core runs (the rule is in
// lib/coreRetry.ts), with the state a page shows for it: loading, waiting for the next try, or
// failed with the reason. Every store that loads from the core at start or when the core becomes
// running goes through here, so a core whose API opens late fills every page once it answers.
import { ref, type Ref } from 'vue'
import { NotCoreAnswer } from '../lib/coreAnswer'
import { failureKind, retryDelay } from '../lib/coreRetry'
import { describeRequestError } from '../lib/requestError'
import { currentCoreState } from './serviceStatus'

export type LoadPhase = 'idle' | 'loading' | 'waiting' | 'failed'

export interface LoadState {
  phase: Ref<LoadPhase>
  // The reason of the last failed try, as the user reads it; empty once a try has answered.
  error: Ref<string>
  // The raw answer behind a reason that is a sentence of ours (an answer not of the core's).
  detail: Ref<string>
  // The failed tries of the load in progress (or of the last one).
  failures: Ref<number>
}

export function createLoadState(): LoadState {
  return { phase: ref<LoadPhase>('idle'), error: ref(''), detail: ref(''), failures: ref(0) }
}

export function resetLoadState(state: LoadState): void {
  state.phase.value = 'idle'
  state.error.value = ''
  state.detail.value = ''
  state.failures.value = 0
}

export type LoadOutcome<T> = { ok: true; value: T } | { ok: false; error: unknown } | null

export interface LoadClock {
  now: () => number
  coreState: () => string
}

const systemClock: LoadClock = { now: () => Date.now(), coreState: currentCoreState }

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

// Tries `request` until it answers or the rule says stop. Answers the value or the last failure;
// answers null, leaving the state alone, once `isCurrent` turns false (a newer load took over).
// `onWait` runs each time a failed try is followed by a wait, for a caller that goes on with a
// stand-in value meanwhile.
export async function loadFromCore<T>(
  state: LoadState,
  request: () => Promise<T>,
  isCurrent: () => boolean,
  { clock = systemClock, onWait }: { clock?: LoadClock; onWait?: () => void } = {},
): Promise<LoadOutcome<T>> {
  const started = clock.now()
  state.failures.value = 0
  for (let retry = 0; ; retry++) {
    state.phase.value = 'loading'
    let failure: unknown
    try {
      const value = await request()
      if (!isCurrent()) return null
      resetLoadState(state)
      return { ok: true, value }
    } catch (error) {
      failure = error
    }
    if (!isCurrent()) return null
    state.failures.value++
    state.error.value = describeRequestError(failure)
    state.detail.value = failure instanceof NotCoreAnswer ? failure.detail : ''
    const delay = retryDelay(retry, clock.now() - started, failureKind(failure), clock.coreState())
    if (delay === null) {
      state.phase.value = 'failed'
      return { ok: false, error: failure }
    }
    state.phase.value = 'waiting'
    onWait?.()
    await pause(delay)
    if (!isCurrent()) return null
  }
}
