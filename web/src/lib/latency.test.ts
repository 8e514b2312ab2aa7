import { describe, expect, it } from 'vitest'
import { formatLatency, latencyBadgeClass, latencyDotClass, latencyLevel, readLatencyThresholds } from './latency'

describe('latency forms', () => {
  it('formats latencies', () => {
    expect(formatLatency(0)).toBe('N/A')
    expect(formatLatency(123)).toBe('123ms')
  })

  it.each([
    [null, 0, 'none'],
    [null, 299, 'good'],
    [null, 300, 'warn'],
    [null, 799, 'warn'],
    [null, 800, 'bad'],
    [{ latencyWarnThreshold: 100, latencyDangerThreshold: 200 }, 150, 'warn'],
    [{ latencyWarnThreshold: -1, latencyDangerThreshold: 'x' }, 500, 'warn'],
    ['{broken', 900, 'bad'],
  ])('stored %j colours %i as %s', (stored, ms, level) => {
    if (stored === null) localStorage.removeItem('quelvarin-config')
    else localStorage.setItem('quelvarin-config', typeof stored === 'string' ? stored : JSON.stringify(stored))
    const t = readLatencyThresholds()
    expect(latencyLevel(ms, t)).toBe(level)
    const colour = { none: 'base', good: 'success', warn: 'warning', bad: 'error' }[level]!
    expect(latencyBadgeClass(ms)).toContain(colour)
    expect(latencyDotClass(ms)).toContain(colour)
  })
})
