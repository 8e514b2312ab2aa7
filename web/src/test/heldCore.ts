// A core API that answers a few fixed paths at once and holds every other request until the test
// answers it, so a test can decide the order in which overlapping calls end.
import type { CoreFetch } from '../api/coreApi'

export interface Answer {
  status?: number
  data?: unknown
}

export interface SentRequest {
  method: string
  // The path as sent (percent-encoded), without the query.
  path: string
  // The query's parameters, as sent.
  params: Record<string, string>
  // The body as sent, parsed.
  body?: unknown
}

export interface HeldRequest extends SentRequest {
  answer(answer?: Answer): void
  // No answer at all: the connection failed (the core stopped or restarted meanwhile).
  fail(): void
}

export interface HeldCore {
  // Every request in the order it was made, the ones answered at once included.
  requests: HeldRequest[]
  // The requests still waiting for an answer.
  held(): HeldRequest[]
}

// The request as the core would read it.
export function sentRequest(url: string, init: RequestInit): SentRequest {
  const address = new URL(url)
  const body = typeof init.body === 'string' ? JSON.parse(init.body) : undefined
  return {
    method: String(init.method ?? 'GET').toUpperCase(),
    path: address.pathname,
    params: Object.fromEntries(address.searchParams),
    ...(body === undefined ? {} : { body }),
  }
}

// The core's answer: JSON, or nothing for a null body.
export function coreAnswer(answer: Answer = {}): Response {
  const data = answer.data ?? null
  const text = data === null ? '' : typeof data === 'string' ? data : JSON.stringify(data)
  // Bytes, so a text answer comes without a content type, as a bare server's does.
  const headers: Record<string, string> = typeof data === 'string' || data === null ? {} : { 'content-type': 'application/json' }
  const status = answer.status ?? 200
  const empty = status === 204 || status === 205 || status === 304
  return new Response(empty ? null : new TextEncoder().encode(text), { status, headers })
}

// Installs the held core as the core client's way of sending (setCoreFetch of the module graph
// the test uses).
export function holdCoreRequests(
  setCoreFetch: (impl: CoreFetch | null) => void,
  fixed: (path: string) => Answer | undefined,
): HeldCore {
  const requests: HeldRequest[] = []
  const waiting = new Set<HeldRequest>()
  setCoreFetch(
    (url, init) =>
      new Promise((resolve, reject) => {
        const request: HeldRequest = {
          ...sentRequest(url, init),
          answer(answer = {}) {
            waiting.delete(request)
            resolve(coreAnswer(answer))
          },
          fail() {
            waiting.delete(request)
            reject(new TypeError('Failed to fetch'))
          },
        }
        requests.push(request)
        const now = fixed(request.path)
        if (now) request.answer(now)
        else waiting.add(request)
      }),
  )
  return { requests, held: () => [...waiting] }
}
