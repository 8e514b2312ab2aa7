// When a failed load from the core's API is tried again. A real core opens its API last, and on
// its first start only after it has downloaded its dashboard archive, so for a while after the
// service reports "running" its port refuses. A load that fails while the core runs is therefore
// tried again after growing waits, until the API answers or the time spent passes a bound; then
// the page shows the failure with a button to try once more. An answer the core gave on purpose
// (a 4xx such as a wrong secret) will not change by waiting and is shown at once, and a core that
// is seen stopping ends the waiting (the page then shows that the service is not running).
import { isRequestFailure } from './requestFailure'

// The waits between tries; the last one repeats. A dashboard download of a few MB on a slow
// line takes tens of seconds, so the bound is two minutes rather than a handful of tries.
export const RETRY_DELAYS_MS = [500, 1000, 2000, 3000, 5000]
export const RETRY_LIMIT_MS = 120_000

// What a failed request tells about itself: the HTTP status the core answered with, "none" when
// no answer came (refused, reset, timed out), "other" for a failure that is not a request's.
export type FailureKind = number | 'none' | 'other'

export function failureKind(error: unknown): FailureKind {
  if (!isRequestFailure(error)) return 'other'
  return error.kind === 'status' ? error.status : 'none'
}

export function worthRetrying(kind: FailureKind): boolean {
  if (kind === 'none') return true
  if (kind === 'other') return false
  return kind >= 500 || kind === 408 || kind === 429
}

// The wait before try number `retry` (0 for the first retry), or null to stop trying.
// `coreState` is the service state now: only a core known to run is waited for.
export function retryDelay(retry: number, elapsedMs: number, kind: FailureKind, coreState: string): number | null {
  if (coreState !== 'running') return null
  if (!worthRetrying(kind)) return null
  const delay = RETRY_DELAYS_MS[Math.min(retry, RETRY_DELAYS_MS.length - 1)]
  if (elapsedMs + delay > RETRY_LIMIT_MS) return null
  return delay
}
