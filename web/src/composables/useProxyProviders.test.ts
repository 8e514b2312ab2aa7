import { flushPromises } from '@vue/test-utils'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { holdCoreRequests, type HeldCore } from '../test/heldCore'

let core: HeldCore
let page: ReturnType<typeof import('./useProxyProviders').useProxyProviders>
let toasts: () => string[]

const provider = (name: string) => ({ name, vehicleType: 'HTTP', proxies: [{ name: `${name}-node`, type: 'Trojan' }] })
const twoProviders = { data: { providers: { p1: provider('p1'), p2: provider('p2') } } }

const paths = () => core.requests.map((r) => `${r.method} ${r.path}`)
const held = (path: string) => core.held().find((r) => r.path === path)!

beforeEach(async () => {
  localStorage.clear()
  vi.resetModules()
  const coreClient = await (await import('../api/coreApi')).coreClientReady()
  ;(await import('../api/transport')).setTransport(async () => null)
  ;(await import('../stores/coreBackend')).connectCoreBackend()
  core = holdCoreRequests(coreClient, (path) => {
    if (path === '/proxies') return { data: { proxies: {} } }
    if (path === '/providers/proxies') return twoProviders
    return undefined
  })
  const { useToasts } = await import('../stores/toasts')
  toasts = () => useToasts().toasts.map((t) => t.message)
  page = (await import('./useProxyProviders')).useProxyProviders()
})

describe('useProxyProviders', () => {
  it('checks one provider at a time and reloads the proxies after a check; a failed check changes nothing', async () => {
    await page.loadProviders()
    core.requests.length = 0
    const first = page.healthCheck('p1')
    void page.healthCheck('p2')
    await flushPromises()
    expect(paths()).toEqual(['GET /providers/proxies/p1/healthcheck'])
    expect(page.checkingProvider.value).toBe('p1')
    held('/providers/proxies/p1/healthcheck').answer()
    await first
    expect(paths()).toEqual(['GET /providers/proxies/p1/healthcheck', 'GET /proxies', 'GET /providers/proxies'])
    expect(page.checkingProvider.value).toBe('')

    core.requests.length = 0
    const before = page.providers.value
    const failed = page.healthCheck('p2')
    await flushPromises()
    held('/providers/proxies/p2/healthcheck').answer({ status: 503, data: 'busy' })
    await failed
    expect(paths()).toEqual(['GET /providers/proxies/p2/healthcheck'])
    expect([page.checkingProvider.value, page.providers.value, page.providersLoaded.value]).toEqual(['', before, true])
    expect(toasts()).toEqual([])
  })

  it('reloads the providers and the proxies after an update', async () => {
    await page.loadProviders()
    core.requests.length = 0
    const done = page.updateProvider('p1')
    await flushPromises()
    expect(page.updatingProvider.value).toBe('p1')
    held('/providers/proxies/p1').answer({ status: 204 })
    await done
    expect(paths().sort()).toEqual(['GET /providers/proxies', 'GET /providers/proxies', 'GET /proxies', 'PUT /providers/proxies/p1'])
    expect(page.updatingProvider.value).toBe('')
  })
})
