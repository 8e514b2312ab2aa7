import { describe, expect, it } from 'vitest'
import { formatDuration, formatRelativeTime } from './time'

describe('duration and relative-time forms', () => {
  const now = Date.parse('2026-01-01T12:00:00Z')
  const ago = (s: number) => new Date(now - s * 1000).toISOString()

  it.each([
    [0, '0s', '刚刚'],
    [59, '59s', '刚刚'],
    [60, '1m 0s', '1 分钟前'],
    [3599, '59m 59s', '59 分钟前'],
    [3600, '1h 0m', '1 小时前'],
    [86399, '23h 59m', '23 小时前'],
    [86400 * 3 + 61, '72h 1m', '3 天前'],
  ])('%i s elapsed', (s, duration, relative) => {
    expect(formatDuration(ago(s), now)).toBe(duration)
    expect(formatRelativeTime(ago(s), now)).toBe(relative)
  })

  it('handles empty and unreadable times', () => {
    expect(formatRelativeTime('', now)).toBe('')
    expect(formatRelativeTime('not a time', now)).toBe('')
  })

  it.each([
    ['nanoseconds with an offset (the core)', '2026-01-01T19:58:59.123456789+08:00', '1m 0s'],
    ['offset without a colon', '2026-01-01T19:59:00+0800', '1m 0s'],
    ['UTC, no fraction', '2026-01-01T11:00:00Z', '1h 0m'],
    ['not a time', 'not a time', '-'],
    ['empty', '', '-'],
    ["Go's zero time", '0001-01-01T00:00:00Z', '-'],
    ['the epoch', '1970-01-01T00:00:00Z', '-'],
  ])('duration from a start given as %s', (_name, start, expected) => {
    expect(formatDuration(start, now)).toBe(expected)
  })
})
