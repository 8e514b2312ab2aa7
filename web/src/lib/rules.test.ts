import { describe, expect, it } from 'vitest'
import {
  cidrContains,
  chainColour,
  filterEntries,
  parseIPv6,
  proxyChainOf,
  readRuleProviders,
  readRules,
} from './rules'

describe('reading the core', () => {
  it.each([
    [{ rules: null }, []],
    [{ rules: [{ type: 'default', payload: 'port=53', proxy: 'hijack-dns' }, 'junk'] }, [{ type: 'default', payload: 'port=53', proxy: 'hijack-dns' }]],
    [{ rules: [{ type: 'DomainSuffix', payload: 'cn' }] }, [{ type: 'DomainSuffix', payload: 'cn', proxy: '' }]],
    [
      { rules: [{ type: 'logical', payload: ['a', 'b'], proxy: { action: 'route', outbound: 'x' } }] },
      [{ type: 'logical', payload: '["a","b"]', proxy: '{"action":"route","outbound":"x"}' }],
    ],
    ['404 page not found', []],
  ])('rules of %j', (body, expected) => expect(readRules(body)).toEqual(expected))

  it('reads rule providers from an object or from the core\'s list', () => {
    const one = { name: 'geosite-cn', behavior: 'Domain', vehicleType: 'HTTP', ruleCount: 12, updatedAt: 't' }
    expect(readRuleProviders({ providers: { 'geosite-cn': one } })).toEqual([one])
    expect(readRuleProviders({ providers: [one, null] })).toEqual([one])
    expect(readRuleProviders({ providers: [] })).toEqual([])
    expect(readRuleProviders({ providers: { k: { ruleCount: 'many' } } })).toEqual([
      { name: 'k', behavior: '', vehicleType: '', ruleCount: 0, updatedAt: '' },
    ])
  })
})

describe('proxyChainOf', () => {
  const now: Record<string, string> = { Proxy: 'Auto', Auto: 'HK-01', l1: 'l2', l2: 'l1', self: 'self' }
  const nowOf = (n: string) => now[n]
  it.each([
    ['Proxy', ['Proxy', 'Auto', 'HK-01']],
    ['route(Proxy)', ['Proxy', 'Auto', 'HK-01']],
    ['route(Proxy,override-port=53,udp-connect)', ['Proxy', 'Auto', 'HK-01']],
    ['route-options(override-port=5353)', ['route-options(override-port=5353)']],
    ['reject(drop)', ['reject(drop)']],
    ['l1', ['l1', 'l2', 'l1']],
    ['self', ['self']],
    ['unknown', ['unknown']],
  ])('%s', (proxy, chain) => expect(proxyChainOf(proxy, nowOf)).toEqual(chain))

  it.each([
    ['REJECT', 'error'],
    ['reject(drop)', 'error'],
    ['DIRECT', 'success'],
    ['direct-out', 'primary'],
    ['sniff', 'neutral'],
    ['sniff(tls,http)', 'neutral'],
    ['hijack-dns', 'neutral'],
    ['resolve(match_only)', 'neutral'],
    ['route-options(override-port=1)', 'neutral'],
    ['HK-01', 'primary'],
  ])('colour of %s', (el, colour) => expect(chainColour(el)).toBe(colour))
})

describe('addresses', () => {
  it.each([
    ['10.0.0.0/8', '10.1.2.3', true],
    ['10.0.0.0/16', '10.1.2.3', false],
    ['0.0.0.0/0', '192.168.5.5', true],
    ['192.168.5.5/32', '192.168.5.5', true],
    ['192.168.5.4/32', '192.168.5.5', false],
    ['10.0.0.0/33', '10.0.0.1', false],
    ['10.0.0.0', '10.0.0.1', false],
    ['10.0.0.0/', '10.0.0.1', false],
    ['::/0', '2001:db8::1', true],
    ['2001:db8::/32', '2001:db8:ffff::1', true],
    ['2001:db8::/32', '2001:db9::1', false],
    ['2001:db8::1/128', '2001:db8::1', true],
    ['::ffff:0:0/96', '::ffff:1.2.3.4', true],
    // Families never mix.
    ['0.0.0.0/0', '::1', false],
    ['::/0', '1.2.3.4', false],
  ])('%s contains %s: %s', (cidr, address, expected) => expect(cidrContains(cidr, address)).toBe(expected))

  it.each([
    ['::', 0n],
    ['::1', 1n],
    ['1::', 1n << 112n],
    ['1:2:3:4:5:6:7:8', 0x00010002000300040005000600070008n],
    ['1:2:3:4:5:6:7', null],
    ['1::2::3', null],
    ['1:2:3:4:5:6:7:8::', null],
    ['12345::', null],
    ['::ffff:1.2.3.256', null],
    ['example.com', null],
  ])('IPv6 %s', (text, expected) => expect(parseIPv6(text)).toBe(expected))
})

describe('filterEntries', () => {
  const entries = [
    { type: 'ip_cidr', value: '10.0.0.0/8' },
    { type: 'ip_cidr', value: '10.0.0.0/16' },
    { type: 'source_ip_cidr', value: '0.0.0.0/0' },
    { type: 'ip_cidr', value: '2001:db8::/32' },
    { type: 'domain_suffix', value: 'example.com' },
    { type: 'domain_suffix', value: '.Example.org' },
    { type: 'domain', value: 'exact.net' },
    { type: 'domain_keyword', value: 'tracker' },
  ]
  const shown = (text: string) => filterEntries(entries, text).map((e) => e.value)
  it.each([
    ['', entries.map((e) => e.value)],
    ['   ', entries.map((e) => e.value)],
    ['10.1.2.3', ['10.0.0.0/8', '0.0.0.0/0']],
    ['192.168.5.5', ['0.0.0.0/0']],
    ['2001:db8::5', ['2001:db8::/32']],
    ['www.example.com', ['example.com']],
    ['sub.example.org', ['.Example.org']],
    ['notexample.com', ['example.com']],
    ['a.exact.net', []],
    ['EXACT.NET', ['exact.net']],
    ['ads.tracker.io', ['tracker']],
    ['domain_key', ['tracker']],
    ['10.0', ['10.0.0.0/8', '10.0.0.0/16']],
  ])('"%s"', (text, expected) => expect(shown(text)).toEqual(expected))
})
