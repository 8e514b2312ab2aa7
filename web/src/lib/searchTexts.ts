// The rule filter's lower-cased search texts, prepared in idle slices once a list is in, so that
// neither the list's first drawing nor typing waits for them.
import type { CoreRule } from './rules'

const SLICE_MS = 8

// The lower-cased search texts of a rule list, built a slice at a time while the page is idle;
// a filter applied before they are all prepared searches the other rules field by field.
export class SearchTexts {
  private texts: string[] = []
  private stopped = false

  // `earlier`: the texts of a list this one begins with (its first part), which are kept.
  constructor(
    readonly rules: CoreRule[],
    private make: (rule: CoreRule) => string,
    idle = true,
    earlier?: SearchTexts,
  ) {
    const kept = earlier?.texts.length ?? 0
    if (earlier && kept <= rules.length && earlier.rules.every((rule, i) => i >= kept || rules[i] === rule)) this.texts = earlier.texts.slice()
    if (idle) this.schedule()
  }

  get ready(): boolean {
    return this.texts.length === this.rules.length
  }

  all(): string[] {
    this.fill(Infinity)
    return this.texts
  }

  // The texts prepared so far, those of the list's first rules.
  get prepared(): string[] {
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
