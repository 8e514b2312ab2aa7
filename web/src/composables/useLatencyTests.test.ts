import { flushPromises } from '@vue/test-utils'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { holdCoreRequests, type HeldCore } from '../test/heldCore'

let core: HeldCore
let tests: ReturnType<typeof import('./useLatencyTests').useLatencyTests>
let toasts: () => string[]

const node = (name: string) => ({ name, type: 'Trojan', udp: true, history: [] })
const proxies = {
  G: { name: 'G', type: 'Selector', now: 'a', all: ['a', 'b'], history: [] },
  a: node('a'),
  b: node('b'),
}

const delayRequests = () => core.requests.filter((r) => r.path.endsWith('/delay'))
const heldDelay = (name: string) => core.held().find((r) => r.path === `/proxies/${name}/delay`)!

beforeEach(async () => {
  localStorage.clear()
  // A fresh module graph is a fresh proxies store and toast list.
  vi.resetModules()
  const coreClient = await (await import('../api/coreApi')).coreClientReady()
  ;(await import('../api/transport')).setTransport(async () => null)
  ;(await import('../stores/coreBackend')).connectCoreBackend()
  core = holdCoreRequests(coreClient, (path) => {
    if (path === '/proxies') return { data: { proxies } }
    if (path === '/providers/proxies') return { data: { providers: {} } }
    return undefined
  })
  const { useProxies } = await import('../stores/proxies')
  await useProxies().loadProxies(true)
  const { useToasts } = await import('../stores/toasts')
  toasts = () => useToasts().toasts.map((t) => t.message)
  tests = (await import('./useLatencyTests')).useLatencyTests()
})

describe('useLatencyTests', () => {
  it('marks a group under test until its test ends; a second test of it meanwhile does nothing', async () => {
    const first = tests.testGroup('G')
    await flushPromises()
    expect(delayRequests().map((r) => r.path)).toEqual(['/proxies/a/delay', '/proxies/b/delay'])
    void tests.testGroup('G')
    await flushPromises()
    expect(delayRequests()).toHaveLength(2)
    expect(tests.testingGroups.has('G')).toBe(true)

    heldDelay('a').answer({ data: { delay: 40 } })
    await flushPromises()
    expect(tests.testingGroups.has('G')).toBe(true)
    heldDelay('b').answer({ data: { delay: 50 } })
    await first
    expect(tests.testingGroups.has('G')).toBe(false)
    expect(toasts()).toEqual([])
  })

  it('tells a group test the core stopped answering midway, not as failed nodes only', async () => {
    const done = tests.testGroup('G')
    await flushPromises()
    heldDelay('a').answer({ status: 503, data: { message: 'An error occurred in the delay test' } })
    heldDelay('b').fail()
    await flushPromises()
    core.held().find((r) => r.path === '/proxies')?.answer({ data: { proxies } })
    await done
    expect(toasts()).toEqual(['G\n延迟测试未完成：1 个节点的测速请求未得到核心的回答，核心可能已停止或重启'])
  })

  it('keeps each node\'s mark until its own test ends, and ignores a second test of a node under test', async () => {
    const a = tests.testOne('a', 'G')
    const b = tests.testOne('b', 'G')
    void tests.testOne('a', 'G')
    await flushPromises()
    expect(delayRequests().map((r) => r.path)).toEqual(['/proxies/a/delay', '/proxies/b/delay'])

    heldDelay('b').answer({ data: { delay: 50 } })
    await b
    expect([...tests.testingNames]).toEqual(['a'])
    heldDelay('a').answer({ data: { delay: 40 } })
    await a
    expect(tests.testingNames.size).toBe(0)
  })

  it.each([
    ['a delay', { data: { delay: 85 } }, false],
    ['a zero delay', { data: { delay: 0 } }, true],
    ['a failed request', { status: 504, data: { message: 'timeout' } }, true],
  ])('after %s of a node tells the timeout or nothing', async (_case, answer, timedOut) => {
    const done = tests.testOne('b', 'G')
    await flushPromises()
    const request = heldDelay('b')
    expect(request.params?.url).toMatch(/^https?:\/\//)
    request.answer(answer)
    await done
    expect(toasts()).toEqual(timedOut ? [`b\n@${request.params?.url}\n测速超时`] : [])
    expect(tests.testingNames.size).toBe(0)
  })
})
