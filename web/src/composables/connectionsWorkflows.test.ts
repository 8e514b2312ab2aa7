// The connections page's workflows: the rows shown for a new sort until the feed answers, the
// clock of the durations, and "断开全部" one request at a time.
import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref, shallowRef, type EffectScope } from 'vue'
import type { FeedRows } from '../lib/connectionsFeed'
import type { SortColumn, SortDirection } from '../lib/connectionsView'
import { useToasts } from '../stores/toasts'
import { useCloseAll } from './useCloseAll'
import { CLOCK_STEP_MS, useConnectionRows } from './useConnectionRows'

const row = (id: string, host: string) => ({
  c: { id, metadata: { host }, download: 0, upload: 0, start: '', chains: [], rule: '', rulePayload: '' },
  d: { host, rule: '', chain: '', process: '', startMs: 0 },
})
const feedRows = (...hosts: string[]): FeedRows =>
  ({
    query: { tab: 'active', filter: '', column: 'host', direction: 'none', first: 0, count: 10 },
    total: hosts.length,
    first: 0,
    list: hosts.map((h, i) => row(String(i), h)),
  }) as unknown as FeedRows

let scope: EffectScope
beforeEach(() => {
  vi.useFakeTimers()
  scope = effectScope()
})
afterEach(() => {
  scope.stop()
  vi.useRealTimers()
})

describe('useConnectionRows', () => {
  const start = () => {
    const rows = shallowRef<FeedRows | null>(feedRows('b.example', 'c.example', 'a.example'))
    const sort = ref<{ column: SortColumn; direction: SortDirection }>({ column: 'host', direction: 'none' })
    return { rows, sort, ...scope.run(() => useConnectionRows(rows, sort))! }
  }
  const hosts = (shown: FeedRows | null) => shown?.list.map((r) => r.d.host)

  it('orders the rows at hand at once for a new sort, until the feed brings its own rows', async () => {
    const { rows, sort, shownRows } = start()
    sort.value = { column: 'host', direction: 'desc' }
    await nextTick()
    expect(hosts(shownRows.value)).toEqual(['c.example', 'b.example', 'a.example'])
    sort.value = { column: 'host', direction: 'none' }
    await nextTick()
    expect(hosts(shownRows.value)).toEqual(['b.example', 'c.example', 'a.example'])
    sort.value = { column: 'host', direction: 'asc' }
    await nextTick()
    rows.value = feedRows('a.example', 'd.example')
    await nextTick()
    expect(hosts(shownRows.value)).toEqual(['a.example', 'd.example'])
  })

  it('moves the clock with each snapshot, and once a step while none comes', async () => {
    vi.setSystemTime(10_000)
    const { rows, now } = start()
    expect(now.value).toBe(10_000)
    vi.advanceTimersByTime(CLOCK_STEP_MS - 300)
    expect(now.value).toBe(10_000)
    rows.value = feedRows('x.example')
    await nextTick()
    expect(now.value).toBe(10_000 + CLOCK_STEP_MS - 300)
    // A snapshot puts the next tick a whole step after it.
    vi.advanceTimersByTime(CLOCK_STEP_MS - 300)
    expect(now.value).toBe(10_000 + CLOCK_STEP_MS - 300)
    vi.advanceTimersByTime(3 * CLOCK_STEP_MS)
    expect(now.value - 10_000).toBeGreaterThanOrEqual(4 * CLOCK_STEP_MS - 300)
    const stopped = now.value
    scope.stop()
    vi.advanceTimersByTime(3 * CLOCK_STEP_MS)
    expect(now.value).toBe(stopped)
  })
})

describe('useCloseAll', () => {
  it('sends one request at a time and tells a failure in a toast', async () => {
    const answers: { resolve: () => void; reject: (e: unknown) => void }[] = []
    const request = vi.fn(() => new Promise<void>((resolve, reject) => answers.push({ resolve, reject })))
    const { closingAll, closeAll } = scope.run(() => useCloseAll(request))!
    const first = closeAll()
    void closeAll()
    expect([request.mock.calls.length, closingAll.value]).toEqual([1, true])
    answers[0].resolve()
    await first
    expect(closingAll.value).toBe(false)

    const second = closeAll()
    answers[1].reject('core gone')
    await second
    await flushPromises()
    expect([request.mock.calls.length, closingAll.value]).toEqual([2, false])
    expect(useToasts().toasts.map((t) => t.message)).toEqual(['断开全部连接失败: core gone'])
  })
})
