// The core's rule list read away from the page's thread: the request, the parse of its megabytes
// of text and the cut into parts all run in the worker (rulesWorker.ts), which hands the page
// parts small enough that taking one in (its structured clone is read on the page's thread) stays
// a short task. The same steps run on the page's thread where there are no workers (unit tests).
import { readRules, type CoreRule } from '../lib/rules'

export const FIRST_PART = 2000
export const PART = 5000

export interface RulesRequest {
  id: number
  // The core API's address and secret, as the core client would use them.
  url: string
  secret: string
  timeoutMs: number
}

// Why no answer could be used: no answer at all, no answer in time, or an error answer with its
// status and body.
export type RequestFailure = { kind: 'network' } | { kind: 'timeout'; ms: number } | { kind: 'status'; status: number; body: string }

export type RulesMessage =
  | { id: number; failure: RequestFailure }
  // The core answered well; the parts follow. `at`: when the answer was in, on the clock all
  // threads share (performance.timeOrigin + now), for a profile of the load.
  | { id: number; answered: true; at: number }
  | { id: number; rules: CoreRule[]; total: number; done: boolean }

export function rulesUrl(base: string): string {
  return `${base.replace(/\/+$/, '')}/rules`
}

export async function readRulesAnswer(
  request: RulesRequest,
  post: (message: RulesMessage) => void,
  fetchImpl: typeof fetch = fetch,
): Promise<void> {
  const { id } = request
  const abort = new AbortController()
  const timer = setTimeout(() => abort.abort(), request.timeoutMs)
  let text: string
  try {
    const headers: Record<string, string> = request.secret === '' ? {} : { Authorization: `Bearer ${request.secret}` }
    const response = await fetchImpl(rulesUrl(request.url), { headers, signal: abort.signal })
    text = await response.text()
    if (!response.ok) {
      post({ id, failure: { kind: 'status', status: response.status, body: text } })
      return
    }
  } catch {
    post({ id, failure: abort.signal.aborted ? { kind: 'timeout', ms: request.timeoutMs } : { kind: 'network' } })
    return
  } finally {
    clearTimeout(timer)
  }
  post({ id, answered: true, at: performance.timeOrigin + performance.now() })
  let rules: CoreRule[]
  try {
    rules = readRules(JSON.parse(text))
  } catch {
    // A body that is no rule list shows as no rules, as an answer of another shape does.
    rules = []
  }
  if (rules.length === 0) post({ id, rules: [], total: 0, done: true })
  for (let at = 0; at < rules.length; ) {
    const end = at === 0 ? FIRST_PART : at + PART
    post({ id, rules: rules.slice(at, end), total: rules.length, done: end >= rules.length })
    at = end
  }
}
