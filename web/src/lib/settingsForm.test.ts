import { describe, expect, it } from 'vitest'
import { pushDnsHistory, readDnsHistory, resolveDnsServer } from './dnsQuery'
import { runPool } from './pool'
import { backendFormFrom, parseBackendAddress, proxyModesFrom, selfProxyDigits, selfProxyInput } from './settingsForm'

describe('backend addresses', () => {
  // Stored address -> fields of the form, and what saving the unchanged form stores.
  it.each([
    ['http://127.0.0.1:9090', 'http', '127.0.0.1', '9090', 'http://127.0.0.1:9090'],
    ['https://core.lan', 'https', 'core.lan', '', 'https://core.lan'],
    ['http://127.0.0.1:9090/', 'http', '127.0.0.1', '9090', 'http://127.0.0.1:9090'],
    ['https://box.lan:8443/api/', 'https', 'box.lan', '8443', 'https://box.lan:8443/api/'],
    ['http://[::1]:9090', 'http', '[::1]', '9090', 'http://[::1]:9090'],
    ['HTTPS://Core.LAN:443', 'https', 'core.lan', '', 'https://core.lan'],
    ['127.0.0.1:9090', 'http', '127.0.0.1:9090', '', '127.0.0.1:9090'],
    ['ws://127.0.0.1:9090', 'http', 'ws://127.0.0.1:9090', '', 'ws://127.0.0.1:9090'],
    ['http://user:pw@h:1', 'http', 'http://user:pw@h:1', '', 'http://user:pw@h:1'],
    ['not an address', 'http', 'not an address', '', 'not an address'],
  ])('%s', (url, protocol, host, port, saved) => {
    const form = backendFormFrom({ name: 'n', url, secret: ' s ' })
    expect([form.protocol, form.host, form.port, form.secret]).toEqual([protocol, host, port, ' s '])
    expect(parseBackendAddress(form)).toEqual({ url: saved })
  })

  // What the user types into "主机" and "端口" of a new http backend, and the address saved.
  it.each([
    ['127.0.0.1', '9090', 'http://127.0.0.1:9090'],
    ['127.0.0.1:9090', '', 'http://127.0.0.1:9090'],
    [' localhost:9090 ', '', 'http://localhost:9090'],
    ['localhost', '', 'http://localhost'],
    ['[::1]:9090', '', 'http://[::1]:9090'],
    ['[::1]', '9090', 'http://[::1]:9090'],
    ['::1', '9090', 'http://[::1]:9090'],
    ['fe80::1', '', 'http://[fe80::1]'],
    ['http://127.0.0.1:9090/', '', 'http://127.0.0.1:9090'],
    ['https://core.lan:8443/api', '', 'https://core.lan:8443/api'],
    ['HTTP://Core.LAN', '9091', 'http://core.lan:9091'],
    ['127.0.0.1:9091', '9090', 'http://127.0.0.1:9091'],
    ['127.0.0.1:9090/', '', 'http://127.0.0.1:9090'],
    ['   ', '1', 'blank'],
    ['127.0.0.1', 'abc', 'invalid'],
    ['127.0.0.1', '70000', 'invalid'],
    ['127.0.0.1', '0', 'invalid'],
    ['127.0.0.1:0', '', 'invalid'],
    ['127.0.0.1:99999', '', 'invalid'],
    ['my host', '', 'invalid'],
    ['ws://127.0.0.1:9090', '', 'invalid'],
    ['user:pw@h', '', 'invalid'],
    ['h?x=1', '', 'invalid'],
  ])('typed %j with port %j saves %s', (host, port, saved) => {
    const form = { protocol: 'http' as const, host, port, rest: '', verbatim: '' }
    const address = parseBackendAddress(form)
    expect('url' in address ? address.url : address.error).toBe(saved)
  })

  it('keeps the scheme of the selector and the path of the stored address', () => {
    expect(parseBackendAddress({ protocol: 'https', host: ' 10.0.0.2 ', port: ' 9091 ', rest: '', verbatim: '' })).toEqual({
      url: 'https://10.0.0.2:9091',
    })
    // An unsplit address whose host field was edited is built from the fields.
    const raw = backendFormFrom({ name: '', url: 'localhost:9090', secret: '' })
    expect(parseBackendAddress({ ...raw, host: 'localhost', port: '9090' })).toEqual({ url: 'http://localhost:9090' })
    // Switching the scheme of a split address keeps host, port and path.
    const split = backendFormFrom({ name: '', url: 'http://h:1/p', secret: '' })
    expect(parseBackendAddress({ ...split, protocol: 'https' })).toEqual({ url: 'https://h:1/p' })
  })
})

describe('self-proxy port', () => {
  it.each([
    ['7890', '7890', 'socks5h://127.0.0.1:7890'],
    ['78a90', '7890', 'socks5h://127.0.0.1:7890'],
    ['', '', ''],
    ['abc', '', ''],
    ['1', '1', 'socks5h://127.0.0.1:1'],
    ['65535', '65535', 'socks5h://127.0.0.1:65535'],
    ['07890', '07890', 'socks5h://127.0.0.1:7890'],
    ['0', '0', null],
    ['65536', '65536', null],
    ['99999999999999999999', '99999999999999999999', null],
  ])('%j', (typed, digits, saved) => {
    const outcome = selfProxyInput(typed)
    expect(outcome.digits).toBe(digits)
    if (saved === null) expect(outcome).toHaveProperty('error')
    else expect(outcome).toEqual({ digits, selfProxy: saved })
  })

  it('shows the port of the stored address', () => {
    expect(selfProxyDigits('socks5h://127.0.0.1:7890')).toBe('7890')
    expect(selfProxyDigits('')).toBe('')
  })
})

describe('proxy modes from GET /configs', () => {
  it.each([
    [{ mode: 'rule', 'mode-list': ['Rule', 'Global', 'Direct'] }, 'Rule', ['Rule', 'Global', 'Direct']],
    [{ mode: 'Script', 'mode-list': ['Rule', 'Global', 'Direct'] }, 'Script', ['Script', 'Rule', 'Global', 'Direct']],
    [{ mode: 'global', modes: ['rule', 'global'] }, 'global', ['rule', 'global']],
    [{ mode: '', 'mode-list': 'x', modes: [1, '', 'Direct'] }, 'Rule', ['Rule', 'Direct']],
    [{}, 'Rule', ['Rule']],
    ['not json', 'Rule', ['Rule']],
  ])('%j', (answer, mode, modes) => {
    expect(proxyModesFrom(answer)).toEqual({ mode, modes })
  })
})

describe('DNS history', () => {
  it.each([
    [null, []],
    ['not json', []],
    ['{"domain":"a.com"}', []],
    ['[{"domain":"a.com"},{"domain":"b.com"}]', ['a.com', 'b.com']],
    ['[null, "c.com", 3, [], {"domain":""}, {"domain":"  "}, {"domain":7}, {"domain":"a.com"}]', ['a.com']],
    ['[{"domain":"a"},{"domain":"a"},{"domain":"b"},{"domain":"c"},{"domain":"d"}]', ['a', 'b', 'c']],
  ])('%s', (stored, domains) => {
    expect(readDnsHistory(stored).map((e) => e.domain)).toEqual(domains)
  })

  it('puts a domain in front, once, keeping three', () => {
    let h = readDnsHistory('[{"domain":"a"},{"domain":"b"},{"domain":"c"}]')
    h = pushDnsHistory(h, 'd')
    expect(h.map((e) => e.domain)).toEqual(['d', 'a', 'b'])
    expect(pushDnsHistory(h, 'b').map((e) => e.domain)).toEqual(['b', 'd', 'a'])
  })

  it('maps preset labels and addresses to the address and sends anything else as typed', () => {
    expect(resolveDnsServer(' Cloudflare ')).toBe('1.1.1.1')
    expect(resolveDnsServer('223.5.5.5')).toBe('223.5.5.5')
    expect(resolveDnsServer('google')).toBe('google')
    expect(resolveDnsServer('127.0.0.1:5353')).toBe('127.0.0.1:5353')
    expect(resolveDnsServer('  ')).toBeNull()
  })

  it('runs tasks a few at a time and goes on past failures', async () => {
    let running = 0
    let most = 0
    const done: number[] = []
    await runPool([1, 2, 3, 4, 5, 6, 7], 3, async (n) => {
      running++
      most = Math.max(most, running)
      await new Promise((r) => setTimeout(r, 1))
      running--
      if (n === 2) throw new Error('lookup failed')
      done.push(n)
    })
    expect(most).toBe(3)
    expect(done.sort()).toEqual([1, 3, 4, 5, 6, 7])
  })
})
