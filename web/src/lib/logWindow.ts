// Which log lines the list draws. The list holds up to 5000 lines of varying height (a payload
// wraps anywhere once its line is opened), but only the lines in view, and a margin around them, are in the document:
// drawn lines are measured, the others are estimated from their length, and the offsets of
// all lines are summed again whenever the lines or a measured height change.

export interface SizedLine {
  seq: number
  payload: string
}

export interface LineEstimate {
  rowPx: number // height of a line whose payload fits on one row
  extraRowPx: number // height each further row adds
  payloadChars: number // characters of the payload that fit on one row
}

export const DEFAULT_ESTIMATE: LineEstimate = { rowPx: 20, extraRowPx: 16, payloadChars: 80 }

export class LogWindow {
  private measured = new Map<number, number>()
  private lines: SizedLine[] = []
  private estimate = DEFAULT_ESTIMATE
  // offsets[i] is the top of line i; offsets[lines.length] the height of them all.
  private offsets = new Float64Array(1)
  // The lines whose payload wraps; null when every line wraps.
  private open: ReadonlySet<number> | null = null

  get total(): number {
    return this.offsets[this.lines.length]
  }

  top(index: number): number {
    return this.offsets[Math.max(0, Math.min(index, this.lines.length))]
  }

  estimated(line: SizedLine): number {
    const { rowPx, extraRowPx, payloadChars } = this.estimate
    if (this.open && !this.open.has(line.seq)) return rowPx
    const rows = Math.max(1, Math.ceil(line.payload.length / Math.max(1, payloadChars)))
    return rowPx + (rows - 1) * extraRowPx
  }

  // New lines, or a new estimate; heights measured for lines no longer listed are forgotten.
  setLines(lines: SizedLine[], estimate: LineEstimate = this.estimate): void {
    if (estimate !== this.estimate) {
      this.estimate = estimate
      this.measured.clear()
    }
    this.lines = lines
    const first = lines.length > 0 ? lines[0].seq : Infinity
    for (const seq of this.measured.keys()) if (seq < first) this.measured.delete(seq)
    this.sum()
  }

  // Only these lines wrap from now on; the others take one row each.
  setOpen(open: ReadonlySet<number> | null): void {
    this.open = open
    this.sum()
  }

  // Drawn heights; true when one differed from what the offsets assumed.
  measure(heights: Iterable<[number, number]>): boolean {
    let changed = false
    for (const [seq, px] of heights) {
      const known = this.measured.get(seq)
      if (known === px) continue
      // A height the offsets already assumed moves nothing: no second drawing for it.
      if (known !== undefined || px !== this.estimatedOf(seq)) changed = true
      this.measured.set(seq, px)
    }
    if (changed) this.sum()
    return changed
  }

  // The lines [first, end) that meet the band from `top` to `top + height`, widened by `margin`.
  range(top: number, height: number, margin: number): [number, number] {
    const n = this.lines.length
    if (n === 0) return [0, 0]
    const first = this.indexAt(top - margin)
    let end = this.indexAt(top + height + margin) + 1
    if (end > n) end = n
    return [first, Math.max(first, end)]
  }

  // Index of the first listed line whose sequence number is at least `seq`.
  indexOfSeq(seq: number): number {
    let lo = 0
    let hi = this.lines.length
    while (lo < hi) {
      const mid = (lo + hi) >>> 1
      if (this.lines[mid].seq < seq) lo = mid + 1
      else hi = mid
    }
    return lo
  }

  private estimatedOf(seq: number): number | undefined {
    const line = this.lines[this.indexOfSeq(seq)]
    return line && line.seq === seq ? this.estimated(line) : undefined
  }

  // The line under the offset `y` (the last line below the end, the first above the start).
  private indexAt(y: number): number {
    const n = this.lines.length
    let lo = 0
    let hi = n - 1
    while (lo < hi) {
      const mid = (lo + hi + 1) >>> 1
      if (this.offsets[mid] <= y) lo = mid
      else hi = mid - 1
    }
    return lo
  }

  private sum(): void {
    const n = this.lines.length
    if (this.offsets.length < n + 1) this.offsets = new Float64Array(Math.max(n + 1, this.offsets.length * 2))
    let y = 0
    for (let i = 0; i < n; i++) {
      this.offsets[i] = y
      const line = this.lines[i]
      y += this.measured.get(line.seq) ?? this.estimated(line)
    }
    this.offsets[n] = y
  }
}
