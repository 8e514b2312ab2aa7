// The rule list's way from the answer's text to the page without a long task: the parse runs
// in a worker, the rules arrive in parts, and the filter's search texts are prepared in idle
// slices afterwards.
import { readRules, type CoreRule } from './rules'

interface RulesPart {
  id: number
  rules?: CoreRule[]
  total?: number
  done?: boolean
  error?: string
}

let worker: Worker | null = null
let ids = 0

// Calls `onPart` with the list read so far (a new array each time) and the length of the whole,
// until the whole list is in.
export function parseRulesText(
  text: string,
  onPart: (rules: CoreRule[], done: boolean, total: number) => void,
): Promise<void> {
  if (typeof Worker === 'undefined') {
    // The unit tests' environment has no workers.
    return Promise.resolve().then(() => {
      const rules = readRules(JSON.parse(text))
      onPart(rules, true, rules.length)
    })
  }
  if (!worker) worker = new Worker(new URL('./rulesWorker.ts', import.meta.url), { type: 'module' })
  const w = worker
  const id = ++ids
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
      onPart(all, part.done === true, part.total ?? all.length)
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
