import { flushPromises } from '@vue/test-utils'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { holdCoreRequests, type Answer, type HeldCore } from '../test/heldCore'

type List = ReturnType<typeof import('./useProviderList').useProviderList<{ name: string }>>

// Both tabs read their list through the one composable; each case names the tab's path, how to
// open its list, and how the core writes one provider.
const tabs: [string, string, () => Promise<List>, (name: string) => unknown][] = [
  [
    'proxy providers',
    '/providers/proxies',
    async () => {
      const api = await import('../api/coreApi')
      const { readProxyProviders } = await import('../lib/proxies')
      return (await import('./useProviderList')).useProviderList(api.getProxyProviders, readProxyProviders)
    },
    (name) => ({ name, vehicleType: 'HTTP', proxies: [{ name: `${name}-node`, type: 'Trojan' }] }),
  ],
  [
    'rule providers',
    '/providers/rules',
    async () => {
      const api = await import('../api/coreApi')
      const { readRuleProviders } = await import('../lib/rules')
      return (await import('./useProviderList')).useProviderList(api.getRuleProviders, readRuleProviders)
    },
    (name) => ({ name, behavior: 'domain', vehicleType: 'Remote', ruleCount: 3 }),
  ],
]

let core: HeldCore
// Undefined holds the reads of the list until the test answers them.
let listAnswer: Answer | undefined
let listPath = ''

beforeEach(async () => {
  vi.resetModules()
  const coreClient = await (await import('../api/coreApi')).coreClientReady()
  ;(await import('../api/transport')).setTransport(async () => null)
  ;(await import('../stores/coreBackend')).connectCoreBackend()
  core = holdCoreRequests(coreClient, (path) => (path === listPath ? listAnswer : undefined))
})

describe.each(tabs)('useProviderList for %s', (_tab, path, open, provider) => {
  const listOf = (...names: string[]) => ({ data: { providers: Object.fromEntries(names.map((n) => [n, provider(n)])) } })
  const shown = (list: List) => [list.providersLoaded.value, list.providers.value.map((p) => p.name)]

  it('shows the providers while their list can be read, and hides them once it cannot', async () => {
    listPath = path
    const list = await open()
    const steps: [Answer, boolean, string[]][] = [
      [listOf('p1', 'p2'), true, ['p1', 'p2']],
      [{ status: 500, data: 'down' }, false, ['p1', 'p2']],
      [listOf('p3'), true, ['p3']],
    ]
    for (const [answer, loaded, names] of steps) {
      listAnswer = answer
      await list.loadProviders()
      expect(shown(list)).toEqual([loaded, names])
    }
  })

  it.each([
    ['a list', listOf('p3'), true, ['p3']],
    ['a failure', { status: 500, data: 'down' }, false, []],
  ])('keeps the newest read when it ends with %s before an older one', async (_case, newest, loaded, names) => {
    listPath = path
    listAnswer = undefined
    const list = await open()
    const older = list.loadProviders()
    const newer = list.loadProviders()
    await flushPromises()
    const [first, second] = core.held()
    expect([first.path, second.path]).toEqual([path, path])
    second.answer(newest)
    await newer
    first.answer(listOf('p1', 'p2'))
    await older
    expect(shown(list)).toEqual([loaded, names])
  })
})
