// The log list's pure steps: lines gathered between two frames are appended and trimmed in one
// step, and each payload is lower-cased once, when it arrives, for the filter.

export interface LogLine {
  type: string
  payload: string
  time: string
}

export interface StoredLogLine extends LogLine {
  lower: string
  seq: number
}

export const LOG_LIMIT = 5000

export function appendLogLines(logs: StoredLogLine[], pending: StoredLogLine[], limit = LOG_LIMIT): StoredLogLine[] {
  if (pending.length === 0) return logs
  const total = logs.length + pending.length
  if (total <= limit) return logs.concat(pending)
  if (pending.length >= limit) return pending.slice(pending.length - limit)
  return logs.slice(total - limit).concat(pending)
}

export function filterLogLines(logs: StoredLogLine[], filterText: string): StoredLogLine[] {
  if (filterText === '') return logs
  const needle = filterText.toLowerCase()
  return logs.filter((l) => l.lower.includes(needle))
}

export function toLogLine(message: unknown, time: string, seq: number): StoredLogLine | null {
  if (!message || typeof message !== 'object') return null
  const m = message as Record<string, unknown>
  const type = typeof m.type === 'string' ? m.type : String(m.type ?? '')
  const payload = typeof m.payload === 'string' ? m.payload : String(m.payload ?? '')
  return { type, payload, time, lower: payload.toLowerCase(), seq }
}

export function logLevelClass(type: string): string {
  switch (type.toLowerCase()) {
    case 'error':
    case 'fatal':
      return 'text-error'
    case 'warning':
    case 'warn':
      return 'text-warning'
    case 'info':
      return 'text-info'
    case 'debug':
      return 'text-base-content/60'
    default:
      return 'text-base-content/40'
  }
}

export const LOG_LEVELS = ['trace', 'debug', 'info', 'warn', 'error', 'fatal', 'panic']

// The shown lines in blocks of consecutive sequence numbers. A block whose lines did not change
// keeps its array from the previous call, so the view re-renders only the block that grew and
// the block that lost its oldest lines, not all 5000 lines, when a frame's lines arrive.
export const LOG_BLOCK = 100

export class LogBlocks {
  private previous = new Map<number, StoredLogLine[]>()

  split(lines: StoredLogLine[]): { id: number; lines: StoredLogLine[] }[] {
    const blocks: { id: number; lines: StoredLogLine[] }[] = []
    let current: StoredLogLine[] = []
    let id = -1
    const close = () => {
      if (current.length === 0) return
      const before = this.previous.get(id)
      const same = before && before.length === current.length && before[0] === current[0] && before.at(-1) === current.at(-1)
      blocks.push({ id, lines: same ? before : current })
    }
    for (const line of lines) {
      const b = Math.floor(line.seq / LOG_BLOCK)
      if (b !== id) {
        close()
        current = []
        id = b
      }
      current.push(line)
    }
    close()
    this.previous = new Map(blocks.map((b) => [b.id, b.lines]))
    return blocks
  }
}
