import { afterEach, describe, expect, it, vi } from 'vitest'
import { NotCoreAnswer } from '../lib/coreAnswer'
import { describeRequestError } from '../lib/requestError'
import { setCoreBackend } from './coreBackend'
import { coreClientReady, getConfigs, getProxyDelay, selectProxy, updateRuleProvider } from './coreApi'

afterEach(() => vi.useRealTimers())

it.each([
  ['a b/c', '/proxies/a%20b%2Fc/delay'],
  ['...', '/proxies/.../delay'],
  ['.hidden', '/proxies/.hidden/delay'],
  ['..', null],
  ['.', null],
])('puts the name %j into a path that stays under /proxies, or refuses it', async (name, expected) => {
  const paths: string[] = []
  const coreClient = await coreClientReady()
  coreClient.defaults.adapter = async (config) => {
    paths.push(String(config.url))
    // As the core answers: a delay for the test, nothing for the choice.
    return { data: config.method === 'get' ? { delay: 10 } : '', status: 200, statusText: '', headers: {}, config }
  }
  const asked = [getProxyDelay(name, 'http://127.0.0.1/', 1000), selectProxy(name, 'x')]
  if (expected === null) {
    for (const request of asked) await expect(request).rejects.toThrow(`名称「${name}」`)
    expect(paths).toEqual([])
  } else {
    await Promise.all(asked)
    expect(paths).toEqual([expected, expected.replace(/\/delay$/, '')])
  }
})

// Through axios's own fetch adapter, with a stand-in for fetch: the words are axios's own.
async function sendThrough(fetch: (request: Request) => Promise<Response>): Promise<void> {
  const coreClient = await coreClientReady()
  coreClient.defaults.adapter = 'fetch'
  coreClient.defaults.env = {
    ...coreClient.defaults.env,
    fetch: (input: RequestInfo | URL, init?: RequestInit) => fetch(new Request(input, init)),
  }
  setCoreBackend(() => ({ url: 'http://127.0.0.1:9090', secret: '' }))
}

describe('a failed request rejects with the plain failure value and the words users read', () => {
  it.each([
    ['the core says why', 400, JSON.stringify({ message: 'mode  not\nfound' }), 'mode not found'],
    ['the core says nothing', 503, '', 'Request failed with status code 503'],
    ['a text answer', 500, 'internal  error', 'internal error'],
  ])('%s', async (_name, status, body, text) => {
    await sendThrough(async () => new Response(body || null, { status }))
    const failure = await getConfigs().catch((e: unknown) => e)
    expect(failure).toMatchObject({ kind: 'status', status })
    expect(describeRequestError(failure)).toBe(text)
  })

  it('no answer: a network failure', async () => {
    await sendThrough(async () => {
      throw new TypeError('Failed to fetch')
    })
    const failure = await getConfigs().catch((e: unknown) => e)
    expect(failure).toEqual({ kind: 'network', status: 0, body: '', message: 'Network Error' })
  })

  it('an answer that does not come within the request limit: a time-out with the limit in its words', async () => {
    vi.useFakeTimers()
    const aborted: boolean[] = []
    let sent!: () => void
    const sending = new Promise<void>((resolve) => (sent = resolve))
    await sendThrough(
      (request) =>
        new Promise((_resolve, reject) => {
          request.signal.addEventListener('abort', () => {
            aborted.push(true)
            reject(new DOMException('aborted', 'AbortError'))
          })
          sent()
        }),
    )
    const failure = updateRuleProvider('geo').catch((e: unknown) => e)
    await sending
    await vi.advanceTimersByTimeAsync(119_999)
    expect(aborted).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(await failure).toMatchObject({ kind: 'timeout', status: 0, body: '', message: 'timeout of 120000ms exceeded' })
    expect(describeRequestError(await failure)).toBe('timeout of 120000ms exceeded')
  })

  it('another server answering 200: refused, with what it answered', async () => {
    const html = { status: 200, headers: { 'content-type': 'text/html; charset=utf-8' } }
    await sendThrough(async () => new Response('<html>router</html>', html))
    const failure = await getConfigs().catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(NotCoreAnswer)
    expect((failure as NotCoreAnswer).detail).toBe('HTTP 200 (text/html): <html>router</html>')
  })

  it('an unusable address or secret: refused before anything is sent', async () => {
    const sent: string[] = []
    await sendThrough(async (request) => {
      sent.push(request.url)
      return new Response(JSON.stringify({ mode: 'rule' }), { headers: { 'content-type': 'application/json' } })
    })
    setCoreBackend(() => ({ url: 'ftp://127.0.0.1:9090', secret: '' }))
    await expect(getConfigs()).rejects.toThrow('ftp://127.0.0.1:9090')
    setCoreBackend(() => ({ url: 'http://127.0.0.1:9090', secret: '密钥' }))
    await expect(getConfigs()).rejects.toThrow('密钥无法使用')
    expect(sent).toEqual([])
    setCoreBackend(() => ({ url: 'http://127.0.0.1:9090', secret: '' }))
    expect((await getConfigs()).data).toEqual({ mode: 'rule' })
    expect(sent).toEqual(['http://127.0.0.1:9090/configs'])
  })
})
