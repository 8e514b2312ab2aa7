import { describe, expect, it } from 'vitest'
import { formatBytes, formatSpeed } from './bytes'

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
