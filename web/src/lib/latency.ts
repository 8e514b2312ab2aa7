// Latencies as the proxies and rules pages show them: the text and the colour of a value against
// the user's thresholds.
import { SETTINGS_KEY } from './settings'

export function formatLatency(ms: number): string {
  return ms === 0 ? 'N/A' : `${ms}ms`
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
