// The rules page's two workflows over the native rule-set commands: the search over every
// provider and the viewer of one provider's set.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, shallowRef, type EffectScope } from 'vue'
import { setTransport } from '../api/transport'
import type { RuleProvider } from '../lib/rules'
import { SEARCH_DELAY_MS, useProviderSearch } from './useProviderSearch'
import { MATCH_DELAY_MS, useRuleSetViewer, VIEWER_FILTER_MS } from './useRuleSetViewer'

const provider = (name: string, extra: Partial<RuleProvider> = {}): RuleProvider => ({
  name,
  behavior: 'Domain',
  vehicleType: 'HTTP',
  ruleCount: 1,
  updatedAt: '',
  ...extra,
})

// The native side: each command answers after its delay with its scripted result or failure.
let delay: (cmd: string, args: Record<string, string>) => number
let result: (cmd: string, args: Record<string, string>) => unknown
let running = 0
let peak = 0
const calls: string[] = []

let scope: EffectScope
beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  running = peak = 0
  calls.length = 0
  delay = () => 100
  setTransport(async (cmd, raw) => {
    const args = raw as Record<string, string>
    if (cmd === 'get_running_config_path') return '/data/running.json'
    if (!cmd.startsWith('srs_')) return null
    calls.push(`${cmd} ${args.tag}${args.query === undefined ? '' : ` ${args.query}`}`)
    peak = Math.max(peak, ++running)
    await new Promise((r) => setTimeout(r, delay(cmd, args)))
    running--
    const out = result(cmd, args)
    if (out instanceof Error) throw out.message
    return out
  })
  scope = effectScope()
})
afterEach(() => {
  scope.stop()
  setTransport(null)
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('useProviderSearch', () => {
  const providers = shallowRef([provider('geo-ip'), provider('slow-set'), provider('ads')])
  const start = () => scope.run(() => useProviderSearch(providers))!

  it('asks after a pause in typing, one provider at a time, and marks a set it cannot read', async () => {
    result = (_, { tag, query }) => (tag === 'ads' ? new Error('rule set damaged') : tag === 'geo-ip' && query === 'x.cn')
    const s = start()
    s.searchText.value = 'x.cn'
    await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS - 1)
    expect(calls).toEqual([])
    expect(s.searching.value).toBe(false)
    await vi.advanceTimersByTimeAsync(1000)
    expect(calls).toEqual(['srs_match_provider geo-ip x.cn', 'srs_match_provider slow-set x.cn', 'srs_match_provider ads x.cn'])
    expect(peak).toBe(1)
    expect(s.searchResults.value).toEqual({ 'geo-ip': true, 'slow-set': false, ads: -1 })
    expect(s.shownProviders.value.map((p) => p.name)).toEqual(['geo-ip'])
    expect(s.searching.value).toBe(false)

    s.searchText.value = ' '
    await vi.advanceTimersByTimeAsync(0)
    expect(s.showingMatches.value).toBe(false)
    expect(s.shownProviders.value).toHaveLength(3)
  })

  it('drops a search a newer one replaced; the newer waits for the call still running', async () => {
    result = (_, { tag, query }) => tag === 'ads' && query === 'second'
    delay = (_, { query }) => (query === 'first' ? 1500 : 100)
    const s = start()
    s.searchText.value = 'first'
    await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS + 200)
    s.searchText.value = 'second'
    await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS + 5000)
    expect(calls.filter((c) => c.endsWith('first'))).toEqual(['srs_match_provider geo-ip first'])
    expect(peak).toBe(1)
    expect(s.shownProviders.value.map((p) => p.name)).toEqual(['ads'])
  })

  it('a search still running when the page goes shows nothing later', async () => {
    result = () => true
    const s = start()
    s.searchText.value = 'q'
    await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS + 50)
    scope.stop()
    await vi.advanceTimersByTimeAsync(1000)
    expect(calls).toHaveLength(1)
    expect(s.searchResults.value).toEqual({})
  })
})

describe('useRuleSetViewer', () => {
  const entries = [
    { type: 'ip_cidr', value: '10.0.0.0/8' },
    { type: 'domain_suffix', value: 'example.com' },
  ]
  const start = () => scope.run(() => useRuleSetViewer())!

  it('does not open an inline or a source set', async () => {
    const v = start()
    await v.open(provider('inline', { vehicleType: 'Inline' }))
    await v.open(provider('source', { behavior: 'SOURCE' }))
    expect(v.viewer.value).toBeNull()
    expect(calls).toEqual([])
  })

  it('drops a listing that answers after another provider was opened', async () => {
    result = (_, { tag }) => (tag === 'slow-set' ? [{ type: 'domain', value: 'slow.example' }] : entries)
    delay = (_, { tag }) => (tag === 'slow-set' ? 1500 : 100)
    const v = start()
    void v.open(provider('slow-set'))
    await vi.advanceTimersByTimeAsync(50)
    v.close()
    void v.open(provider('geo-ip'))
    await vi.advanceTimersByTimeAsync(2000)
    expect(v.viewer.value?.name).toBe('geo-ip')
    expect(v.entries.value).toEqual(entries)
    expect(v.loading.value).toBe(false)
  })

  it('filters after a short pause and tests the text against the set after a longer one, keeping the newest answer', async () => {
    result = (cmd, { query }) => (cmd === 'srs_list_provider' ? entries : query === '10.1.2.3')
    delay = (cmd, { query }) => (cmd === 'srs_match_provider' && query === '10.1.2' ? 1500 : 50)
    const v = start()
    void v.open(provider('geo-ip'))
    await vi.advanceTimersByTimeAsync(100)
    v.filter.value = '10.1.2'
    await vi.advanceTimersByTimeAsync(MATCH_DELAY_MS + 100)
    expect(v.matchRunning.value).toBe(true)
    v.filter.value = '10.1.2.3'
    await vi.advanceTimersByTimeAsync(VIEWER_FILTER_MS - 1)
    expect(v.shownEntries.value).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(v.shownEntries.value).toEqual([entries[0]])
    await vi.advanceTimersByTimeAsync(3000)
    expect(v.matchResult.value).toBe(true)
    expect(v.matchRunning.value).toBe(false)

    v.filter.value = ''
    await vi.advanceTimersByTimeAsync(0)
    expect(v.matchResult.value).toBeNull()
    await vi.advanceTimersByTimeAsync(VIEWER_FILTER_MS)
    expect(v.shownEntries.value).toEqual(entries)
  })

  it.each([
    ['the command\'s own text', 'invalid SRS magic', 'invalid SRS magic'],
    ['a core failure keeps its raw line below', 'FATAL[0000] decode config at x: bad', '配置文件格式有误\nFATAL[0000] decode config at x: bad'],
  ])('shows %s', async (_, failure, shown) => {
    result = () => new Error(failure)
    const v = start()
    void v.open(provider('geo-ip'))
    await vi.advanceTimersByTimeAsync(200)
    expect(v.error.value).toBe(shown)
    expect(v.loading.value).toBe(false)
  })
})
