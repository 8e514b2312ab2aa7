// The log list's pure steps: lines gathered between two frames are appended and trimmed in one
// step, and each payload is lower-cased once, when it arrives, for the filter.
import { textOf } from './fieldText'

export interface LogLine {
  type: string
  payload: string
  time: string
}

export interface StoredLogLine extends LogLine {
  lower: string
  seq: number
  // A line of the page's own that marks where the stream was interrupted.
  gap?: true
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
  const type = textOf(m.type)
  const payload = textOf(m.payload)
  return { type, payload, time, lower: payload.toLowerCase(), seq }
}

// The line put where the stream was interrupted and opened again, before the first line after it:
// the lines the core logged in between were never received.
export function gapLine(from: string, to: string, seq: number): StoredLogLine {
  const payload = `日志流在 ${from} 中断，${to} 重新连接，其间的日志未能收到`
  return { type: '', payload, time: to, lower: payload.toLowerCase(), seq, gap: true }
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
