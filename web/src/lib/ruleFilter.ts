// The rule filter as a pass that can stop at a time limit and go on later: at 70,000 rules a
// pass over the whole list, on a slow or busy machine, takes longer than a frame, and the page
// must keep drawing (and typing must go on) while it runs.
import { ruleHolds, type CoreRule } from './rules'

// The rules' search texts as far as they are prepared (the first rules' texts, or all of them).
// A rule whose text is not yet prepared is searched field by field: building all the texts of
// 70,000 rules costs several times a pass over them.
export type PreparedTexts = () => string[]

// What is left to search, in the list's order: a stretch of the whole list, or a stretch of the
// positions another pass found.
interface Stretch {
  picks: number[] | null
  next: number
  end: number
}

// How many rules are looked at between two looks at the clock.
const STEP = 512

// The rules whose search text holds the lower-cased filter text, found in list order. `run`
// searches until a time, and a later `run` goes on where it stopped; `rules` and `at` (their
// places in the list) hold what has been found so far.
export class FilterPass {
  readonly needle: string
  readonly rules: CoreRule[] = []
  readonly at: number[] = []
  private left: Stretch[]

  // `from`: an earlier pass over the same list whose text the new one contains (the text typed
  // so far, before its next key), finished or not: whatever holds the longer text holds the
  // shorter one, so only its matches and what it had not yet searched are searched.
  constructor(
    readonly list: CoreRule[],
    private texts: PreparedTexts,
    filter: string,
    from?: FilterPass,
  ) {
    this.needle = filter.toLowerCase()
    if (from && from.list === list && from.narrowsTo(this.needle))
      this.left = [{ picks: from.at, next: 0, end: from.at.length }, ...from.left.map((s) => ({ ...s }))]
    else this.left = [{ picks: null, next: 0, end: list.length }]
  }

  get done(): boolean {
    return this.left.length === 0
  }

  // How many rules are still to be looked at.
  get remaining(): number {
    return this.left.reduce((sum, s) => sum + s.end - s.next, 0)
  }

  // Whether a pass for `needle` may search within this one's matches.
  narrowsTo(needle: string): boolean {
    return this.needle !== '' && needle.includes(this.needle)
  }

  // Searches until `deadline` (on the `now` clock) or the end; true once the pass is done. At
  // least one step is taken, so a pass always moves on.
  run(deadline = Infinity, now: () => number = () => performance.now()): boolean {
    const { needle, list, rules, at } = this
    while (this.left.length > 0) {
      const s = this.left[0]
      const stop = Math.min(s.end, s.next + STEP)
      const texts = this.texts()
      const prepared = texts.length
      const picks = s.picks
      for (let k = s.next; k < stop; k++) {
        const i = picks === null ? k : picks[k]
        if (i < prepared ? texts[i].includes(needle) : ruleHolds(list[i], needle)) {
          rules.push(list[i])
          at.push(i)
        }
      }
      s.next = stop
      if (stop === s.end) this.left.shift()
      if (this.left.length > 0 && now() >= deadline) return false
    }
    return true
  }
}

// The whole pass at once (what the pass in slices must always come to).
export function filterAll(list: CoreRule[], texts: string[], filter: string, from?: FilterPass): FilterPass {
  const pass = new FilterPass(list, () => texts, filter, from)
  pass.run()
  return pass
}

// How many finished passes are kept for texts typed again (a key taken back, a paste of an
// earlier text): at 70,000 rules each holds at most 70,000 matches.
const KEPT = 8

// The passes of one list: the one under way and the last few finished ones, which make a key
// taken back cost no search and let a new text start from the narrowest earlier one it contains.
export class RuleFilter {
  private current: FilterPass | undefined
  private finished: FilterPass[] = []

  // The pass for `filter` over `list`: a finished one kept for the same text, the one under way
  // for it, or a new one from the earlier pass that leaves the least to search.
  passFor(list: CoreRule[], texts: PreparedTexts, filter: string): FilterPass {
    if (this.finished[0]?.list !== list) this.finished = []
    if (this.current?.list !== list) this.current = undefined
    const needle = filter.toLowerCase()
    const same = (p: FilterPass | undefined) => p !== undefined && p.needle === needle
    if (same(this.current)) return this.current!
    const kept = this.finished.find(same)
    if (kept) return this.use(kept)
    let from: FilterPass | undefined
    for (const p of [this.current, ...this.finished])
      if (p && p.narrowsTo(needle) && (!from || left(p) < left(from))) from = p
    return this.use(new FilterPass(list, texts, needle, from))
  }

  // A pass that has just finished, kept for later texts.
  finish(pass: FilterPass): void {
    if (!pass.done || this.finished.includes(pass)) return
    if (this.finished[0] && this.finished[0].list !== pass.list) this.finished = []
    this.finished.unshift(pass)
    this.finished.length = Math.min(this.finished.length, KEPT)
  }

  private use(pass: FilterPass): FilterPass {
    this.current = pass
    return pass
  }
}

// How much a pass narrowed from `pass` would search.
function left(pass: FilterPass): number {
  return pass.at.length + pass.remaining
}
