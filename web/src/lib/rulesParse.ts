// The rule list's way from the answer's text to the page without a long task: the parse runs
// in a worker, the rules arrive in parts, and the filter's search texts are prepared in idle
// slices afterwards.
import { readRules, type CoreRule } from './rules'

interface RulesPart {
  id: number
  rules?: CoreRule[]
  done?: boolean
  error?: string
}

let worker: Worker | null = null
let ids = 0

const HEAD_CHARS = 32 * 1024

// The first rules of the answer, read from its first few kilobytes while the worker reads the
// whole: the text is cut after a rule and closed again. A cut that lands anywhere but between
// two rules does not parse, and then there is no head (the worker's first part comes instead).
export function headOfRulesText(text: string): CoreRule[] | null {
  if (text.length <= HEAD_CHARS) return null
  const cut = text.indexOf('},{', HEAD_CHARS)
  if (cut < 0) return null
  try {
    const rules = readRules(JSON.parse(`${text.slice(0, cut + 1)}]}`))
    return rules.length > 0 ? rules : null
  } catch {
    return null
  }
}

// Calls `onPart` with the list read so far (a new array each time) until the whole list is in.
export function parseRulesText(text: string, onPart: (rules: CoreRule[], done: boolean) => void): Promise<void> {
  if (typeof Worker === 'undefined') {
    // The unit tests' environment has no workers.
    return Promise.resolve().then(() => onPart(readRules(JSON.parse(text)), true))
  }
  if (!worker) worker = new Worker(new URL('./rulesWorker.ts', import.meta.url), { type: 'module' })
  const w = worker
  const id = ++ids
  const head = headOfRulesText(text)
  if (head) onPart(head, false)
  return new Promise((resolve, reject) => {
    let all: CoreRule[] = []
    const listener = (event: MessageEvent<RulesPart>) => {
      const part = event.data
      if (part.id !== id) return
      if (part.error !== undefined) {
        w.removeEventListener('message', listener)
        reject(new Error(part.error))
        return
      }
      all = all.length === 0 ? part.rules! : all.concat(part.rules!)
      onPart(all, part.done === true)
      if (part.done) {
        w.removeEventListener('message', listener)
        resolve()
      }
    }
    w.addEventListener('message', listener)
    w.postMessage({ id, text })
  })
}

const SLICE_MS = 8

// The lower-cased search texts of a rule list, built a slice at a time while the page is idle;
// `all()` finishes the rest at once when a filter needs them before that.
export class SearchTexts {
  private texts: string[] = []
  private stopped = false

  constructor(
    readonly rules: CoreRule[],
    private make: (rule: CoreRule) => string,
    idle = true,
  ) {
    if (idle) this.schedule()
  }

  get ready(): boolean {
    return this.texts.length === this.rules.length
  }

  all(): string[] {
    this.fill(Infinity)
    return this.texts
  }

  stop(): void {
    this.stopped = true
  }

  private fill(budgetMs: number): void {
    const end = performance.now() + budgetMs
    const { rules, texts } = this
    while (texts.length < rules.length) {
      texts.push(this.make(rules[texts.length]))
      if ((texts.length & 255) === 0 && performance.now() > end) break
    }
  }

  private schedule(): void {
    if (this.stopped || this.ready) return
    const idle = (globalThis as { requestIdleCallback?: (cb: () => void, o?: { timeout: number }) => number }).requestIdleCallback
    const next = () => {
      if (this.stopped) return
      this.fill(SLICE_MS)
      this.schedule()
    }
    if (idle) idle(next, { timeout: 500 })
    else setTimeout(next, 16)
  }
}
