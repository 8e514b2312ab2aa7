// The overview's figures come from three streams that each tick once a second (the speeds, the
// memory, the connections with their count and totals), a few milliseconds apart. Applied as each
// message comes, they make the engine draw the page two or three times a second; held together,
// once. A group is applied as soon as every source heard from lately has a message waiting (so no
// figure waits past the arrival of the last message of its group), when a source sends again
// before the others (its group is complete), or at the latest `maxWaitMs` after its first message
// (a source gone quiet holds nothing back for longer). The streams opened together arrive within
// a few milliseconds; the connections' stream, opened by its worker, up to a few hundred later:
// half a tick covers that, and a figure is never held for a tick.

export interface TickClock {
  now(): number
  setTimer(run: () => void, ms: number): unknown
  clearTimer(timer: unknown): void
}

export class TickGroup<Source extends string> {
  private waiting = new Map<Source, () => void>()
  private heard = new Map<Source, number>()
  private timer: unknown = null
  // Holding is on only while a page that draws these figures together asks for it.
  private holders = 0

  constructor(
    private clock: TickClock,
    private maxWaitMs = 500,
    // A source not heard from for this long is not waited for.
    private recentMs = 1500,
  ) {}

  hold(on: boolean): void {
    this.holders = Math.max(0, this.holders + (on ? 1 : -1))
    if (this.holders === 0) this.flush()
  }

  // Applies `apply` (a source's new figures) now, or with the rest of its group.
  add(source: Source, apply: () => void): void {
    // Heard from while nothing holds too, so that the first second after a page asks already
    // waits for every stream.
    const now = this.clock.now()
    this.heard.set(source, now)
    for (const [other, at] of this.heard) {
      if (now - at > this.recentMs) this.heard.delete(other)
    }
    if (this.holders === 0) {
      this.flush()
      apply()
      return
    }
    if (this.waiting.has(source)) this.flush()
    this.waiting.set(source, apply)
    if ([...this.heard.keys()].every((s) => this.waiting.has(s))) {
      this.flush()
    } else if (this.timer === null) {
      this.timer = this.clock.setTimer(() => {
        this.timer = null
        this.flush()
      }, this.maxWaitMs)
    }
  }

  // Applies whatever waits, in the order it came.
  flush(): void {
    if (this.timer !== null) {
      this.clock.clearTimer(this.timer)
      this.timer = null
    }
    const due = [...this.waiting.values()]
    this.waiting.clear()
    for (const apply of due) apply()
  }

  // Forgets what waits from `source` (its stream stopped, or its history started over).
  drop(source: Source): void {
    this.waiting.delete(source)
    this.heard.delete(source)
  }
}
