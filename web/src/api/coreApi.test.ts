import { afterEach, describe, expect, it, vi } from 'vitest'
import { NotCoreAnswer } from '../lib/coreAnswer'
import { describeRequestError } from '../lib/requestError'
import { coreAnswer, sentRequest, type SentRequest } from '../test/heldCore'
import { setCoreBackend } from './coreBackend'
import { getConfigs, getProxyDelay, patchConfigs, selectProxy, setCoreFetch, updateRuleProvider } from './coreApi'

afterEach(() => {
  setCoreFetch(null)
  vi.useRealTimers()
})

it.each([
  ['a b/c', '/proxies/a%20b%2Fc/delay'],
  ['...', '/proxies/.../delay'],
  ['.hidden', '/proxies/.hidden/delay'],
  ['..', null],
  ['.', null],
])('puts the name %j into a path that stays under /proxies, or refuses it', async (name, expected) => {
  const paths: string[] = []
  setCoreFetch(async (url, init) => {
    paths.push(new URL(url).pathname)
    // As the core answers: a delay for the test, nothing for the choice.
    return init.method === 'GET' ? coreAnswer({ data: { delay: 10 } }) : new Response(null, { status: 204 })
  })
  const asked = [getProxyDelay(name, 'http://127.0.0.1/', 1000), selectProxy(name, 'x')]
  if (expected === null) {
    for (const request of asked) await expect(request).rejects.toThrow(`名称「${name}」`)
    expect(paths).toEqual([])
  } else {
    await Promise.all(asked)
    expect(paths).toEqual([expected, expected.replace(/\/delay$/, '')])
  }
})

describe('a request as the core reads it', () => {
  it.each([
    ['no secret', 'http://127.0.0.1:9090', '', 'http://127.0.0.1:9090/configs', undefined],
    ['a secret, an address under a path', 'https://10.0.0.1:9443/api/', 'k3y', 'https://10.0.0.1:9443/api/configs', 'Bearer k3y'],
  ])('%s', async (_name, url, secret, address, authorization) => {
    setCoreBackend(() => ({ url, secret }))
    const sent: { url: string; init: RequestInit; request: SentRequest }[] = []
    setCoreFetch(async (to, init) => {
      sent.push({ url: to, init, request: sentRequest(to, init) })
      if (init.method !== 'GET') return new Response(null, { status: 204 })
      return coreAnswer({ data: to.includes('/delay') ? { delay: 10 } : { mode: 'rule' } })
    })
    expect((await getConfigs()).data).toEqual({ mode: 'rule' })
    expect((await patchConfigs({ mode: 'global' })).data).toBe('')
    await getProxyDelay('p', 'https://x.test/generate_204?a=1&b=2', 5000)
    const headers = sent.map((s) => s.init.headers as Record<string, string>)
    expect(sent[0].url).toBe(address)
    expect(headers.map((h) => h.Authorization)).toEqual([authorization, authorization, authorization])
    expect(sent[1].request).toMatchObject({ method: 'PATCH', body: { mode: 'global' } })
    expect(headers[1]['Content-Type']).toBe('application/json')
    expect(sent[0].init.body).toBeUndefined()
    expect(sent[2].request.params).toEqual({ url: 'https://x.test/generate_204?a=1&b=2', timeout: '5000' })
  })
})

describe('a failed request rejects with the plain failure value and the words users read', () => {
  it.each([
    ['the core says why', 400, { message: 'mode  not\nfound' }, 'mode not found'],
    ['the core says nothing', 503, '', 'Request failed with status code 503'],
    ['a text answer', 500, 'internal  error', 'internal error'],
  ])('%s', async (_name, status, data, text) => {
    setCoreBackend(() => ({ url: 'http://127.0.0.1:9090', secret: '' }))
    setCoreFetch(async () => coreAnswer({ status, data }))
    const failure = await getConfigs().catch((e: unknown) => e)
    expect(failure).toMatchObject({ kind: 'status', status })
    expect(describeRequestError(failure)).toBe(text)
  })

  it('no answer: a network failure', async () => {
    setCoreBackend(() => ({ url: 'http://127.0.0.1:9090', secret: '' }))
    setCoreFetch(async () => {
      throw new TypeError('Load failed')
    })
    const failure = await getConfigs().catch((e: unknown) => e)
    expect(failure).toEqual({ kind: 'network', status: 0, body: '', message: 'Network Error' })
  })

  it('an answer that does not come within the request limit: a time-out with the limit in its words', async () => {
    vi.useFakeTimers()
    setCoreBackend(() => ({ url: 'http://127.0.0.1:9090', secret: '' }))
    const aborted: boolean[] = []
    setCoreFetch(
      (_url, init) =>
        new Promise((_resolve, reject) => {
          init.signal!.addEventListener('abort', () => {
            aborted.push(true)
            reject(new DOMException('aborted', 'AbortError'))
          })
        }),
    )
    const failure = updateRuleProvider('geo').catch((e: unknown) => e)
    await vi.advanceTimersByTimeAsync(119_999)
    expect(aborted).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(await failure).toEqual({ kind: 'timeout', status: 0, body: '', message: 'timeout of 120000ms exceeded' })
    expect(describeRequestError(await failure)).toBe('timeout of 120000ms exceeded')
  })

  it('another server answering 200: refused, with what it answered', async () => {
    setCoreBackend(() => ({ url: 'http://127.0.0.1:9090', secret: '' }))
    setCoreFetch(async () => new Response('<html>router</html>', { status: 200, headers: { 'content-type': 'text/html; charset=utf-8' } }))
    const failure = await getConfigs().catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(NotCoreAnswer)
    expect((failure as NotCoreAnswer).detail).toBe('HTTP 200 (text/html): <html>router</html>')
  })

  it('an unusable address or secret: refused before anything is sent', async () => {
    const sent: string[] = []
    setCoreFetch(async (url) => {
      sent.push(url)
      return coreAnswer({ data: { mode: 'rule' } })
    })
    setCoreBackend(() => ({ url: 'ftp://127.0.0.1:9090', secret: '' }))
    await expect(getConfigs()).rejects.toThrow('ftp://127.0.0.1:9090')
    setCoreBackend(() => ({ url: 'http://127.0.0.1:9090', secret: '密钥' }))
    await expect(getConfigs()).rejects.toThrow('密钥无法使用')
    expect(sent).toEqual([])
  })
})
