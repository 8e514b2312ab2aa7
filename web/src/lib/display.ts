// Display forms shared by the overview, proxies, connections and rules pages: latencies,
// durations, relative times and the latency colours.
import { SETTINGS_KEY } from './settings'

export function formatLatency(ms: number): string {
  return ms === 0 ? 'N/A' : `${ms}ms`
}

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

export interface LatencyThresholds {
  warn: number
  danger: number
}

export const DEFAULT_LATENCY_THRESHOLDS: LatencyThresholds = { warn: 300, danger: 800 }

function positive(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0
}

// Reads the thresholds from the stored settings record. Views that colour many latencies take
// the thresholds once from the settings store instead of calling this per value.
export function readLatencyThresholds(): LatencyThresholds {
  try {
    const text = localStorage.getItem(SETTINGS_KEY)
    const record: unknown = text ? JSON.parse(text) : null
    if (!record || typeof record !== 'object') return { ...DEFAULT_LATENCY_THRESHOLDS }
    const { latencyWarnThreshold: warn, latencyDangerThreshold: danger } = record as Record<string, unknown>
    return {
      warn: positive(warn) ? warn : DEFAULT_LATENCY_THRESHOLDS.warn,
      danger: positive(danger) ? danger : DEFAULT_LATENCY_THRESHOLDS.danger,
    }
  } catch {
    return { ...DEFAULT_LATENCY_THRESHOLDS }
  }
}

type LatencyLevel = 'none' | 'good' | 'warn' | 'bad'

export function latencyLevel(ms: number, t: LatencyThresholds): LatencyLevel {
  if (ms === 0) return 'none'
  if (ms < t.warn) return 'good'
  if (ms < t.danger) return 'warn'
  return 'bad'
}

const BADGE: Record<LatencyLevel, string> = {
  none: 'bg-base-200 text-base-content/60',
  good: 'bg-success/15 text-success',
  warn: 'bg-warning/15 text-warning',
  bad: 'bg-error/15 text-error',
}

const DOT: Record<LatencyLevel, string> = {
  none: 'bg-base-content/30',
  good: 'bg-success',
  warn: 'bg-warning',
  bad: 'bg-error',
}

export function latencyBadgeClass(ms: number, t: LatencyThresholds = readLatencyThresholds()): string {
  return BADGE[latencyLevel(ms, t)]
}

export function latencyDotClass(ms: number, t: LatencyThresholds = readLatencyThresholds()): string {
  return DOT[latencyLevel(ms, t)]
}
