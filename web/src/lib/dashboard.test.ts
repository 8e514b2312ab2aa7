import { describe, expect, it, vi } from 'vitest'
import { dashboardUrl } from './dashboard'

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
