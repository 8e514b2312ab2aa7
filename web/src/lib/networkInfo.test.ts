import { describe, expect, it } from 'vitest'
import {
  NETWORK_CACHE_KEY,
  addressDisplay,
  chinaAddress,
  globalAddress,
  latencyText,
  latencyTone,
  maskAddress,
  maskLocation,
  parseIpEcho,
  readNetworkCache,
} from './networkInfo'

describe('address texts', () => {
  it.each([
    ['当前 IP：1.2.3.4  来自于：中国 北京 北京 电信\n', '1.2.3.4', ['中国', '北京', '北京', '电信']],
    ['IP: 2001:db8::1 来自于: 香港', '2001:db8::1', ['香港']],
    ['当前 IP：5.6.7.8', '5.6.7.8', []],
    ['rate limited', '', []],
  ])('parses %j', (text, ip, words) => {
    expect(parseIpEcho(text)).toEqual({ ip, location: words })
  })

  it.each([
    [['a', 'b', 'c'], 'a ** **'],
    [['中国'], '中国 '],
    [[], ''],
  ])('masks the location %j', (words, expected) => {
    expect(maskLocation(words)).toBe(expected)
  })

  it.each([
    ['192.168.1.10', '***.***.*.**'],
    ['2001:DB8::fe', '****:***::**'],
    ['', '***.***.***.***'],
  ])('masks the address %s', (ip, expected) => {
    expect(maskAddress(ip)).toBe(expected)
  })

  it('shows a row masked, unmasked and before any measurement', () => {
    const china = chinaAddress({ ip: '1.2.3.4', location: ['中国', '北京'] })
    expect(addressDisplay(china, true)).toBe('中国 ** (*.*.*.*)')
    expect(addressDisplay(china, false)).toBe('中国 北京 (1.2.3.4)')
    expect(addressDisplay({ ip: '', location: '', locationMasked: '' }, true)).toBe('未检测')
    for (const masked of [true, false]) {
      expect(addressDisplay({ ip: '', location: '检测失败', locationMasked: '检测失败' }, masked)).toBe('检测失败')
    }
    const global = globalAddress({ ip: '5.6.7.8', country: 'Japan', organization: '' })
    expect(global).toEqual({ ip: '5.6.7.8', location: 'Japan', locationMasked: 'Japan' })
  })
})

describe('latency', () => {
  it.each([
    [0, '超时', 'none'],
    [87.6, '88', 'good'],
    [450, '450', 'warn'],
    [500, '500', 'bad'],
  ] as const)('%d ms shows %s in tone %s', (ms, text, tone) => {
    expect(latencyText(ms)).toBe(text)
    expect(latencyTone(latencyText(ms))).toBe(tone)
  })
  it('leaves texts that are no number neutral', () => {
    expect(['...', '', '超时'].map(latencyTone)).toEqual(['none', 'none', 'none'])
  })
})

describe('session cache', () => {
  it.each([
    ['missing', null],
    ['unparsable', '{'],
    ['not an object', '[1]'],
  ])('counts a %s record as absent', (_name, raw) => {
    sessionStorage.clear()
    if (raw !== null) sessionStorage.setItem(NETWORK_CACHE_KEY, raw)
    expect(readNetworkCache()).toBeNull()
  })

  it('takes a record field by field', () => {
    sessionStorage.setItem(
      NETWORK_CACHE_KEY,
      JSON.stringify({ chinaIP: { ip: '1.1.1.1', location: 5 }, latency: { wechat: '12', youtube: {} } }),
    )
    const r = readNetworkCache()!
    expect(r.chinaIP).toEqual({ ip: '1.1.1.1', location: '', locationMasked: '' })
    expect(r.globalIP.ip).toBe('')
    expect(r.latency).toEqual({ wechat: '12', bilibili: '', github: '', cloudflare: '', youtube: '' })
  })
})
