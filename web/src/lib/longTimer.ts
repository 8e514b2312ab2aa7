// Timers for delays longer than a browser timer holds: setTimeout takes at most 2^31 - 1 ms
// (about 596.5 hours) and fires at once for anything longer, so longer delays are reached by
// chaining shorter timers.
export const MAX_TIMER_DELAY_MS = 2 ** 31 - 1

export interface TimerHandle {
  cancel(): void
}

export function setLongTimeout(callback: () => void, delayMs: number): TimerHandle {
  let id: ReturnType<typeof setTimeout> | undefined
  let cancelled = false
  const arm = (remaining: number) => {
    const step = Math.min(Math.max(0, remaining), MAX_TIMER_DELAY_MS)
    id = setTimeout(() => {
      if (cancelled) return
      if (remaining > step) arm(remaining - step)
      else callback()
    }, step)
  }
  arm(delayMs)
  return {
    cancel() {
      cancelled = true
      if (id !== undefined) clearTimeout(id)
    },
  }
}

// Calls `callback` every `periodMs`, each period measured from the previous firing.
export function setLongInterval(callback: () => void, periodMs: number): TimerHandle {
  let current: TimerHandle
  let cancelled = false
  const next = () => {
    current = setLongTimeout(() => {
      if (cancelled) return
      next()
      callback()
    }, periodMs)
  }
  next()
  return {
    cancel() {
      cancelled = true
      current.cancel()
    },
  }
}
