// The core's rule list read away from the page's thread: the request, the parse of its megabytes
// of text and the cut into parts all run in the worker (rulesWorker.ts). The page is handed a
// small first part as soon as the answer is in, and then one part each time it asks, so that it
// takes in (reads the structured clone of) at most one part per frame. The same steps run on the
// page's thread where there are no workers (unit tests).
import { networkFailure, statusFailure, timeoutFailure, type RequestFailure } from '../lib/requestFailure'
import { answerText, isForeignAnswer } from '../lib/coreAnswer'
import { readRules, type CoreRule } from '../lib/rules'
import { CLOSE_BRACE, CLOSE_BRACKET, COMMA, OPEN_BRACE, OPEN_BRACKET, QUOTE, skipSpace, skipString } from '../lib/jsonText'

export const FIRST_PART = 2000
export const PART = 5000

export interface RulesRequest {
  id: number
  // The core API's address and secret, as the core client would use them.
  url: string
  secret: string
  timeoutMs: number
}

// What the page sends: a request, or a wish for the next part of the list its request read.
export type PageMessage = RulesRequest | { id: number; more: true }

export type RulesMessage =
  // Why no answer could be used, as the core client would say it.
  | { id: number; failure: RequestFailure }
  // An answer that is not the core's (lib/coreAnswer.ts), with its start as the detail.
  | { id: number; foreign: string }
  // The core answered well; the parts follow. `asked` and `at`: when the request went out and when
  // the answer was in, on the clock all threads share (performance.timeOrigin + now), for a
  // profile of the load.
  | { id: number; answered: true; asked: number; at: number }
  // `from`: where in the list the part starts; a part from 0 replaces what came before.
  | { id: number; rules: CoreRule[]; from: number; total: number; done: boolean }

export function rulesUrl(base: string): string {
  return `${base.replace(/\/+$/, '')}/rules`
}

// The index just past the value that starts at `i`, or -1 where the text ends first.
function skipValue(text: string, i: number): number {
  const c = text.charCodeAt(i)
  if (c === QUOTE) return skipString(text, i)
  if (c !== OPEN_BRACE && c !== OPEN_BRACKET) {
    while (i < text.length) {
      const d = text.charCodeAt(i)
      if (d === COMMA || d === CLOSE_BRACE || d === CLOSE_BRACKET) return i
      i++
    }
    return -1
  }
  let depth = 0
  while (i < text.length) {
    const d = text.charCodeAt(i)
    if (d === QUOTE) {
      i = skipString(text, i)
      if (i < 0) return -1
      continue
    }
    if (d === OPEN_BRACE || d === OPEN_BRACKET) depth++
    else if ((d === CLOSE_BRACE || d === CLOSE_BRACKET) && --depth === 0) return i + 1
    i++
  }
  return -1
}

// A quick look at the answer's text, much quicker than its parse: where the list of rules holds
// its first `first` entries, and how many rules the whole list holds (its objects: readRules keeps
// those). Null where the text is not as the core writes it; the parse then decides.
export function glanceAtRules(text: string, first: number): { start: number; end: number; total: number } | null {
  let i = skipSpace(text, 0)
  if (text.charCodeAt(i) !== OPEN_BRACE) return null
  i = skipSpace(text, i + 1)
  while (text.charCodeAt(i) === QUOTE) {
    const keyEnd = skipString(text, i)
    if (keyEnd < 0) return null
    const key = text.slice(i + 1, keyEnd - 1)
    i = skipSpace(text, keyEnd)
    if (text.charCodeAt(i) !== 58) return null
    i = skipSpace(text, i + 1)
    if (key === 'rules') {
      if (text.charCodeAt(i) !== OPEN_BRACKET) return null
      const start = i + 1
      let end = start
      let total = 0
      i = skipSpace(text, start)
      if (text.charCodeAt(i) === CLOSE_BRACKET) return { start, end, total }
      for (;;) {
        const isObject = text.charCodeAt(i) === OPEN_BRACE
        i = skipValue(text, i)
        if (i < 0) return null
        if (isObject && ++total === first) end = i
        i = skipSpace(text, i)
        const c = text.charCodeAt(i)
        if (c === CLOSE_BRACKET) return { start, end: total < first ? i : end, total }
        if (c !== COMMA) return null
        i = skipSpace(text, i + 1)
      }
    }
    i = skipValue(text, i)
    if (i < 0) return null
    i = skipSpace(text, i)
    if (text.charCodeAt(i) !== COMMA) return null
    i = skipSpace(text, i + 1)
  }
  return null
}

function sameRules(a: CoreRule[], b: CoreRule[]): boolean {
  return a.every((r, i) => b[i] !== undefined && r.type === b[i].type && r.payload === b[i].payload && r.proxy === b[i].proxy)
}

// Asks the core and posts the failure, or the answer's arrival and the first part of the list.
// Answers with the step that posts the next part each time the page asks, or null once the whole
// list is posted.
export async function readRulesAnswer(
  request: RulesRequest,
  post: (message: RulesMessage) => void,
  fetchImpl: typeof fetch = fetch,
): Promise<(() => void) | null> {
  const { id } = request
  const abort = new AbortController()
  const timer = setTimeout(() => abort.abort(), request.timeoutMs)
  let text: string
  let answer = ''
  const asked = performance.timeOrigin + performance.now()
  try {
    const headers: Record<string, string> = request.secret === '' ? {} : { Authorization: `Bearer ${request.secret}` }
    const response = await fetchImpl(rulesUrl(request.url), { headers, signal: abort.signal })
    text = await response.text()
    const type = (response.headers.get('content-type') ?? '').split(';')[0]
    answer = `HTTP ${response.status}${type ? ` (${type})` : ''}`
    if (!response.ok) {
      post({ id, failure: statusFailure(response.status, text) })
      return null
    }
  } catch {
    post({ id, failure: abort.signal.aborted ? timeoutFailure(request.timeoutMs) : networkFailure() })
    return null
  } finally {
    clearTimeout(timer)
  }
  post({ id, answered: true, asked, at: performance.timeOrigin + performance.now() })

  // The first rows and the whole count are shown from a glance at the text, before the parse of
  // all of it; the parse then checks them, and a part from 0 mends a glance that was wrong.
  let sent: CoreRule[] = []
  const glance = glanceAtRules(text, FIRST_PART)
  if (glance !== null && glance.total > FIRST_PART) {
    try {
      sent = readRules({ rules: JSON.parse(`[${text.slice(glance.start, glance.end)}]`) })
      post({ id, rules: sent, from: 0, total: glance.total, done: false })
    } catch {
      sent = []
    }
  }
  let body: unknown = text
  try {
    body = JSON.parse(text)
  } catch {
    // kept as text, which is no answer of the core's
  }
  // A list whose first part went out from the glance is the core's, even if cut short.
  if (sent.length === 0 && isForeignAnswer('GET', '/rules', body)) {
    post({ id, foreign: `${answer}: ${answerText(body)}` })
    return null
  }
  let rules: CoreRule[]
  try {
    rules = readRules(body)
  } catch {
    rules = []
  }
  let at = sent.length > 0 && glance?.total === rules.length && sameRules(sent, rules) ? sent.length : 0
  const next = () => {
    const end = at === 0 ? FIRST_PART : at + PART
    post({ id, rules: rules.slice(at, end), from: at, total: rules.length, done: end >= rules.length })
    at = end
  }
  // Without a first part from the glance, the parse's first part goes at once.
  if (sent.length === 0) next()
  return at >= rules.length && sent.length === 0 ? null : next
}

// The worker's side: the newest request's reader, which posts the next part when the page asks.
export class RulesReader {
  private id = 0
  private next: (() => void) | null = null
  private asked = false

  constructor(
    private post: (message: RulesMessage) => void,
    private fetchImpl: typeof fetch = fetch,
  ) {}

  receive(message: PageMessage): void {
    if ('more' in message) {
      if (message.id !== this.id) return
      if (this.next) this.next()
      else this.asked = true
      return
    }
    const { id } = message
    this.id = id
    this.next = null
    this.asked = false
    void readRulesAnswer(message, this.post, this.fetchImpl).then((next) => {
      if (this.id !== id) return
      this.next = next
      if (next && this.asked) {
        this.asked = false
        next()
      }
    })
  }
}
