import { describe, expect, it, vi } from 'vitest'
import { dashboardUrl } from './dashboard'
import {
  formatDuration,
  formatLatency,
  formatRelativeTime,
  latencyBadgeClass,
  latencyDotClass,
  latencyLevel,
  readLatencyThresholds,
} from './display'
import { formatBytes, formatSpeed } from './format'
import { cleanVersionLine } from './version'

describe('cleanVersionLine', () => {
  it.each([
    ['\nsing-box version 1.11.4\n\nEnvironment: go1.23\n', 'sing-box 1.11.4'],
    ['sing-box Version 1.9.0-beta.1', 'sing-box 1.9.0-beta.1'],
    ['  VERSION   2.0  ', '2.0'],
    ['sing-box versions 1.0', 'sing-box versions 1.0'],
    ['   \n  \n', ''],
    ['core\t\tversion\t1.2', 'core 1.2'],
  ])('%j -> %j', (input, output) => {
    expect(cleanVersionLine(input)).toBe(output)
  })
})

describe('formatBytes and formatSpeed', () => {
  it.each([
    [0, '0 B', '0 B/s'],
    [-3, '-3 B', '0 B/s'],
    [0.5, '0.5 B', '0.5 B/s'],
    [1023, '1023 B', '1023 B/s'],
    [1024, '1 KB', '1 KB/s'],
    [1536, '1.5 KB', '1.5 KB/s'],
    [1234567, '1.18 MB', '1.2 MB/s'],
    [1024 ** 4, '1 TB', '1024 GB/s'],
    [1024 ** 5, '1024 TB', '1048576 GB/s'],
    [1024 ** 6 * 3, '3145728 TB', '3221225472 GB/s'],
  ])('%d', (value, bytes, speed) => {
    expect(formatBytes(value)).toBe(bytes)
    expect(formatSpeed(value)).toBe(speed)
  })
})

describe('dashboardUrl', () => {
  it.each([
    ['http://127.0.0.1:9090', '', 'http://127.0.0.1:9090/ui/?hostname=127.0.0.1&port=9090'],
    ['', '', 'http://127.0.0.1:9090/ui/?hostname=127.0.0.1&port=9090'],
    ['https://core.example', 'k', 'https://core.example/ui/?hostname=core.example&port=443&secret=k'],
    ['http://10.0.0.2', 'a&b#c+d%e f', 'http://10.0.0.2/ui/?hostname=10.0.0.2&port=80&secret=a%26b%23c%2Bd%25e%20f'],
  ])('%s with %j', (url, secret, expected) => {
    expect(dashboardUrl(url, secret)).toBe(expected)
    if (secret) expect(new URL(expected).searchParams.get('secret')).toBe(secret)
  })

  it('opens nothing for an address that does not parse', () => {
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(dashboardUrl('not a url', 's')).toBeNull()
    expect(spy.mock.calls[0][0]).toBe('无法解析地址，请检查配置是否正确:')
    spy.mockRestore()
  })
})

describe('latency, duration and relative-time forms', () => {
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
