// Times from the core and the page's durations and relative times.

// The milliseconds since the epoch of a time text, or NaN when the page cannot read it. The core
// writes RFC 3339 with nanoseconds, which not every engine's date parser takes, so the fraction is
// cut to milliseconds first. A time at or before the epoch (Go's zero time, a missing field read
// as 0) is no real start either.
export function parseTime(text: unknown): number {
  if (typeof text !== 'string' || text === '') return NaN
  const m = /^(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2})(?:\.(\d+))?(Z|[+-]\d{2}:?\d{2})$/i.exec(text.trim())
  const zone = m ? m[3].toUpperCase().replace(/^([+-]\d{2}):?(\d{2})$/, '$1:$2') : ''
  const ms = m ? Date.parse(`${m[1].replace(' ', 'T')}.${(m[2] ?? '').padEnd(3, '0').slice(0, 3)}${zone}`) : Date.parse(text)
  return Number.isFinite(ms) && ms > 0 ? ms : NaN
}

// What the pages show for a duration whose start is unknown.
export const UNKNOWN_DURATION = '-'

// Elapsed time since `start` (a time text or milliseconds since the epoch) up to `now`.
export function formatDuration(start: string | number, now: number = Date.now()): string {
  const begin = typeof start === 'number' ? start : parseTime(start)
  if (!Number.isFinite(begin) || begin <= 0) return UNKNOWN_DURATION
  const s = Math.max(0, Math.floor((now - begin) / 1000))
  if (s < 60) return `${s}s`
  const m = Math.floor(s / 60)
  if (m < 60) return `${m}m ${s % 60}s`
  return `${Math.floor(m / 60)}h ${m % 60}m`
}

export function formatRelativeTime(time: string, now: number = Date.now()): string {
  if (!time) return ''
  const at = Date.parse(time)
  if (!Number.isFinite(at)) return ''
  const s = Math.max(0, Math.floor((now - at) / 1000))
  if (s < 60) return '刚刚'
  if (s < 3600) return `${Math.floor(s / 60)} 分钟前`
  if (s < 86400) return `${Math.floor(s / 3600)} 小时前`
  return `${Math.floor(s / 86400)} 天前`
}
