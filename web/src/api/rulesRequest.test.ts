import { afterEach, describe, expect, it, vi } from 'vitest'
import { NOT_CORE_TEXT, NotCoreAnswer } from '../lib/coreAnswer'
import { failureKind } from '../lib/coreRetry'
import { describeRequestError } from '../lib/requestError'
import { FIRST_PART, PART } from './rulesAnswer'
import { requestRules } from './rulesRequest'

afterEach(() => vi.unstubAllGlobals())

const backend = { url: 'http://127.0.0.1:9090/', secret: 's3' }
const rules = Array.from({ length: FIRST_PART + PART + 10 }, (_, i) => ({ type: 'default', payload: `domain=h${i}`, proxy: 'route(DIRECT)' }))

// The core as a fetch: an answer, a status with a body, a refusal, or no answer at all.
type Core = { status: number; body: string } | 'refused' | 'hang'
function serve(core: Core) {
  const seen: { url: string; auth: string | null }[] = []
  vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
    seen.push({ url, auth: new Headers(init.headers).get('Authorization') })
    if (core === 'refused') return Promise.reject(new TypeError('Load failed'))
    if (core === 'hang')
      return new Promise((_, reject) => init.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))))
    return Promise.resolve(new Response(core.body, { status: core.status }))
  })
  return seen
}

describe('the rule list read off the page thread', () => {
  it('reads the list in a small first part and larger ones after, asking with the secret', async () => {
    const seen = serve({ status: 200, body: JSON.stringify({ rules }) })
    const parts: [number, boolean, number][] = []
    const { whole } = await requestRules(backend, (list, done, total) => parts.push([list.length, done, total]))
    await whole
    expect(seen).toEqual([{ url: 'http://127.0.0.1:9090/rules', auth: 'Bearer s3' }])
    expect(parts).toEqual([
      [FIRST_PART, false, rules.length],
      [FIRST_PART + PART, false, rules.length],
      [rules.length, true, rules.length],
    ])
  })

  it('the real core with no rules: an empty list', async () => {
    serve({ status: 200, body: '{"rules": null}' })
    const parts: [number, boolean][] = []
    await (await requestRules(backend, (list, done) => parts.push([list.length, done]))).whole
    expect(parts).toEqual([[0, true]])
  })

  // The retry rule and the texts see these failures as they see any other request's.
  it.each<[string, Core, string, ReturnType<typeof failureKind>]>([
    ['refused', 'refused', 'Network Error', 'none'],
    ['a 503 with the core\'s message', { status: 503, body: '{"message":"stand-in fault 503"}' }, 'stand-in fault 503', 503],
    ['a 401', { status: 401, body: '{"message":"Unauthorized"}' }, 'Unauthorized（HTTP 401）：核心 API 拒绝访问，请在「设置」中检查当前后端的密钥', 401],
    ['a 404 in plain text', { status: 404, body: '404 page not found\n' }, '404 page not found', 404],
    ['a body cut short', { status: 200, body: '{"rules": [' }, NOT_CORE_TEXT, 'other'],
    ['a web page', { status: 200, body: '<!doctype html><title>Router</title>' }, NOT_CORE_TEXT, 'other'],
    ['JSON of another shape', { status: 200, body: '{"status":"ok"}' }, NOT_CORE_TEXT, 'other'],
  ])('%s', async (_, core, text, kind) => {
    serve(core)
    const onPart = vi.fn()
    const failure = await requestRules(backend, onPart).then(
      () => null,
      (e: unknown) => e,
    )
    expect(describeRequestError(failure)).toBe(text)
    expect(failureKind(failure)).toBe(kind)
    expect(onPart).not.toHaveBeenCalled()
  })

  it('keeps the start of an answer that is not the core\'s as the detail', async () => {
    vi.stubGlobal('fetch', () =>
      Promise.resolve(new Response('<!doctype html>\n<title>Router</title>', { status: 200, headers: { 'content-type': 'text/html; charset=utf-8' } })),
    )
    const failure = await requestRules(backend, () => {}).catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(NotCoreAnswer)
    expect((failure as NotCoreAnswer).detail).toBe('HTTP 200 (text/html): <!doctype html> <title>Router</title>')
  })

  it('gives up on a core that does not answer, as the core client does', async () => {
    vi.useFakeTimers()
    try {
      serve('hang')
      const failure = requestRules({ url: 'http://127.0.0.1:9090', secret: '' }, () => {}).catch((e: unknown) => e)
      await vi.advanceTimersByTimeAsync(15000)
      const error = await failure
      expect(describeRequestError(error)).toBe('timeout of 15000ms exceeded')
      expect(failureKind(error)).toBe('none')
    } finally {
      vi.useRealTimers()
    }
  })
})
