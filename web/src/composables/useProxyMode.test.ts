import { flushPromises } from '@vue/test-utils'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { holdCoreRequests, type Answer } from '../test/heldCore'

let state = 'running'
let configs: Answer = {}

beforeEach(async () => {
  vi.resetModules()
  const coreClient = await (await import('../api/coreApi')).coreClientReady()
  ;(await import('../api/transport')).setTransport(async (cmd) => (cmd === 'service_status' ? { state, pid: 1 } : null))
  ;(await import('../stores/coreBackend')).connectCoreBackend()
  holdCoreRequests(coreClient, (path) => (path === '/configs' ? configs : undefined))
})

describe('useProxyMode', () => {
  it('keeps the mode over a failed read, and shows the mode of no core once the core has stopped', async () => {
    const { refreshServiceStatus } = await import('../stores/serviceStatus')
    const { useProxyMode } = await import('./useProxyMode')
    const ALL = ['Rule', 'Global', 'Direct']
    state = 'running'
    configs = { data: { mode: 'Global', 'mode-list': ALL } }
    await refreshServiceStatus()
    const scope = effectScope()
    const proxyMode = scope.run(() => useProxyMode())!
    const shown = () => [proxyMode.mode.value, proxyMode.modes.value]
    // Each step: the core's state and its answer, then what the select shows.
    const steps: [string, Answer, (string | string[])[]][] = [
      ['running', { status: 500, data: 'busy' }, ['Global', ALL]],
      ['stopped', { status: 502, data: 'no core' }, ['Rule', ['Rule']]],
      ['running', { data: { mode: 'Direct', 'mode-list': ALL } }, ['Direct', ALL]],
      // A backend that still answers after the service went (a core this window does not run).
      ['not_installed', { data: { mode: 'Global', 'mode-list': ALL } }, ['Global', ALL]],
    ]
    await flushPromises()
    expect(shown()).toEqual(['Global', ALL])
    for (const [now, answer, after] of steps) {
      configs = answer
      state = now
      await refreshServiceStatus()
      if (now === 'running' && answer.status) await proxyMode.load()
      await flushPromises()
      expect(shown(), `${now} ${JSON.stringify(answer)}`).toEqual(after)
    }
    scope.stop()
  })
})
