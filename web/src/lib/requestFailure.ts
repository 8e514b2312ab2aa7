// A request to the core that failed, as both of the page's clients report it: the HTTP client
// (api/coreApi.ts) and the rule list's fetch in its worker (api/rulesAnswer.ts). A plain value,
// so it crosses from the worker as it is, and the texts (requestError.ts) and the retry rule
// (coreRetry.ts) read one shape whichever client failed.
export interface RequestFailure {
  // "status": the core answered with an error status; "network", "timeout": no answer came.
  kind: 'network' | 'timeout' | 'status'
  // The core's answer: its status and its body (read as JSON where it is JSON, else the text);
  // 0 and '' when no answer came.
  status: number
  body: unknown
  // The client's own words ("Network Error", "timeout of 15000ms exceeded",
  // "Request failed with status code 503"), shown when the body says nothing.
  message: string
}

const KINDS: readonly unknown[] = ['network', 'timeout', 'status']

export function isRequestFailure(value: unknown): value is RequestFailure {
  if (typeof value !== 'object' || value === null) return false
  const v = value as Record<string, unknown>
  return KINDS.includes(v.kind) && typeof v.status === 'number' && typeof v.message === 'string'
}

export function networkFailure(message = 'Network Error'): RequestFailure {
  return { kind: 'network', status: 0, body: '', message }
}

export function timeoutFailure(ms: number): RequestFailure {
  return { kind: 'timeout', status: 0, body: '', message: `timeout of ${ms}ms exceeded` }
}

// An error answer's body is read as JSON where it is JSON, so the core's message reaches the user.
export function statusFailure(status: number, bodyText: string): RequestFailure {
  let body: unknown = bodyText
  try {
    body = JSON.parse(bodyText)
  } catch {
    // kept as text
  }
  return { kind: 'status', status, body, message: `Request failed with status code ${status}` }
}
