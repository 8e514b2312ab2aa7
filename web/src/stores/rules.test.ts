import { AxiosError } from 'axios'
import { afterEach, beforeEach, expect, it, vi } from 'vitest'
import { coreClient } from '../api/coreApi'
import { setTransport } from '../api/transport'
import { FILTER_DELAY_MS, resetRulesForTest, useRules } from './rules'
import { resetSettings } from '../test/settings'

let answer: () => unknown
beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  resetSettings()
  resetRulesForTest()
  setTransport(async () => null)
  coreClient.defaults.adapter = async (config) => {
    const data = answer()
    if (data instanceof Error) throw new AxiosError('failed', 'ERR_BAD_RESPONSE', config, null, { data: 'x', status: 500, statusText: '', headers: {}, config })
    return { data, status: 200, statusText: '', headers: {}, config }
  }
})
afterEach(() => vi.useRealTimers())

it('reads a null rule list and a failure as no rules, and filters after a pause', async () => {
  const { rules, filteredRules, filterText, loadRules, loading } = useRules()
  answer = () => ({ rules: null })
  await loadRules()
  expect(rules.value).toEqual([])
  expect(loading.value).toBe(false)

  const list = [
    { type: 'default', payload: 'domain_suffix=[.cn .com.cn]', proxy: 'route(direct)' },
    { type: 'default', payload: 'protocol=dns', proxy: 'hijack-dns' },
  ]
  answer = () => ({ rules: list })
  await loadRules()
  filterText.value = 'HIJACK'
  await vi.advanceTimersByTimeAsync(FILTER_DELAY_MS - 1)
  expect(filteredRules.value).toHaveLength(2)
  await vi.advanceTimersByTimeAsync(1)
  expect(filteredRules.value).toEqual([list[1]])
  filterText.value = ''
  await vi.advanceTimersByTimeAsync(0)
  expect(filteredRules.value).toHaveLength(2)

  answer = () => new Error('down')
  await loadRules()
  expect(rules.value).toEqual([])
})
