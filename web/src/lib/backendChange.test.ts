import { describe, expect, it } from 'vitest'
import { backendChange, type BackendIdentity } from './backendChange'

const base: BackendIdentity = { id: 'api_1', url: 'http://127.0.0.1:9090', secret: 'one' }

describe('backendChange', () => {
  it.each([
    ['nothing changed', {}, 'none'],
    ['a trailing slash', { url: 'http://127.0.0.1:9090/' }, 'none'],
    ['spaces around the address', { url: ' http://127.0.0.1:9090 ' }, 'none'],
    ['the scheme in capitals', { url: 'HTTP://127.0.0.1:9090' }, 'none'],
    ['a new secret', { secret: 'two' }, 'secret'],
    ['the secret emptied', { secret: '' }, 'secret'],
    ['another port', { url: 'http://127.0.0.1:9091' }, 'switch'],
    ['another port and secret', { url: 'http://127.0.0.1:9091', secret: 'two' }, 'switch'],
    ['another backend with the same address', { id: 'api_2' }, 'switch'],
    ['an address that does not parse, then fixed', { url: 'http//127.0.0.1:9090' }, 'switch'],
  ] as const)('%s', (_what, patch, expected) => {
    expect(backendChange(base, { ...base, ...patch })).toBe(expected)
  })

  it('compares addresses that do not parse as typed', () => {
    const broken = { ...base, url: 'not an address' }
    expect(backendChange(broken, { ...broken, url: ' not an address' })).toBe('none')
    expect(backendChange(broken, { ...broken, url: 'not an address either' })).toBe('switch')
  })
})
