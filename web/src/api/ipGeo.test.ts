import { beforeEach, describe, expect, it, vi } from 'vitest'

let answers: Record<string, () => unknown>
let asked: string[]

beforeEach(async () => {
  // A fresh module is a fresh cache; the transport module is fresh with it.
  vi.resetModules()
  const { setTransport } = await import('./transport')
  asked = []
  answers = {}
  setTransport(async (cmd, args) => {
    const url = (args as { url: string }).url
    asked.push(url)
    const answer = answers[url]
    if (!answer) throw 'unreachable'
    return answer()
  })
})

const load = async () => (await import('./ipGeo')).lookupIpGeo

describe('lookupIpGeo', () => {
  it('maps the answer and asks once per address', async () => {
    const lookupIpGeo = await load()
    answers['https://api.ip.sb/geoip/8.8.8.8'] = () =>
      JSON.stringify({ ip: '8.8.8.8', asn: 15169, asn_organization: 'GOOGLE', country: 'United States' })
    const first = await lookupIpGeo('8.8.8.8')
    expect(first).toEqual({
      ip: '8.8.8.8',
      asn: 15169,
      asnOrganization: 'GOOGLE',
      city: '',
      region: '',
      country: 'United States',
      organization: '',
    })
    expect(await lookupIpGeo('8.8.8.8')).toBe(first)
    expect(asked).toHaveLength(1)
  })

  it.each([
    ['a rate-limit body', () => JSON.stringify({ message: 'rate limit exceeded', code: 429 })],
    ['invalid JSON', () => '<html>404</html>'],
    ['a JSON array', () => '[]'],
    ['a failed command', () => Promise.reject('timed out')],
  ])('caches nothing for %s and asks again later', async (_name, bad) => {
    const lookupIpGeo = await load()
    const url = 'https://api.ip.sb/geoip/1.1.1.1'
    answers[url] = bad
    await expect(lookupIpGeo('1.1.1.1')).rejects.toBeDefined()
    answers[url] = () => JSON.stringify({ country: 'Australia' })
    expect(await lookupIpGeo('1.1.1.1')).toMatchObject({ ip: '1.1.1.1', country: 'Australia', asn: null })
    expect(asked).toEqual([url, url])
  })

  it('percent-encodes the address into one path segment', async () => {
    const lookupIpGeo = await load()
    await expect(lookupIpGeo('fe80::1%en0')).rejects.toBeDefined()
    await expect(lookupIpGeo('1.2.3.4/../../x?y')).rejects.toBeDefined()
    expect(asked).toEqual([
      'https://api.ip.sb/geoip/fe80%3A%3A1%25en0',
      'https://api.ip.sb/geoip/1.2.3.4%2F..%2F..%2Fx%3Fy',
    ])
  })
})
