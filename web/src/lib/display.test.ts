import { describe, expect, it, vi } from 'vitest'
import { dashboardUrl } from './dashboard'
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
