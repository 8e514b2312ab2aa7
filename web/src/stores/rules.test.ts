import { afterEach, beforeEach, expect, it, vi } from 'vitest'

// The core as a fetch: each call answers the next scripted body, or fails with a status.
let answer: () => { status: number; body: unknown; after?: Promise<void> }
const asked: string[] = []

async function freshStore() {
  vi.resetModules()
  const { setTransport } = await import('../api/transport')
  setTransport(async () => null)
  return import('./rules')
}

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  localStorage.setItem('quelvarin-config', JSON.stringify({ clashApis: [{ id: 'a', name: 'a', url: 'http://127.0.0.1:9090', secret: '' }], activeClashApiId: 'a' }))
  asked.length = 0
  vi.stubGlobal('fetch', async (url: string) => {
    asked.push(url)
    const { status, body, after } = answer()
    await after
    return new Response(JSON.stringify(body), { status })
  })
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

it('reads a null rule list and a failure as no rules, and filters in the frame after the last key', async () => {
  const { useRules } = await freshStore()
  const { rules, filteredRules, filterText, loadRules, loading, loadPhase, loadError } = useRules()
  answer = () => ({ status: 200, body: { rules: null } })
  await loadRules()
  expect(asked).toEqual(['http://127.0.0.1:9090/rules'])
  expect(rules.value).toEqual([])
  expect(loading.value).toBe(false)

  const list = [
    { type: 'default', payload: 'domain_suffix=[.cn .com.cn]', proxy: 'route(direct)' },
    { type: 'default', payload: 'protocol=dns', proxy: 'hijack-dns' },
  ]
  answer = () => ({ status: 200, body: { rules: list } })
  await loadRules()
  // Keys typed within one frame are filtered once, in the next frame, with the last text.
  let frames = 0
  const frame = requestAnimationFrame
  vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => {
    frames++
    return frame(f)
  })
  filterText.value = 'H'
  await vi.advanceTimersByTimeAsync(0)
  filterText.value = 'HIJ'
  await vi.advanceTimersByTimeAsync(0)
  expect(filteredRules.value).toHaveLength(2)
  await vi.advanceTimersByTimeAsync(16)
  expect(frames).toBe(1)
  expect(filteredRules.value).toEqual([list[1]])
  // A longer text narrows the matches; a paste of another text searches the whole list again.
  filterText.value = 'HIJACK-DNS'
  await vi.advanceTimersByTimeAsync(16)
  expect(filteredRules.value).toEqual([list[1]])
  filterText.value = '.com.cn'
  await vi.advanceTimersByTimeAsync(16)
  expect(filteredRules.value).toEqual([list[0]])
  // Emptied: the whole list at once.
  filterText.value = ''
  await vi.advanceTimersByTimeAsync(0)
  expect(filteredRules.value).toHaveLength(2)

  // The core is not known to run, so a failure is shown at once, with the core's message.
  answer = () => ({ status: 500, body: { message: 'down' } })
  await loadRules()
  expect(rules.value).toEqual([])
  expect(loadPhase.value).toBe('failed')
  expect(loadError.value).toBe('down')
})

it('drops the answer of a load that a newer one replaced', async () => {
  const { useRules } = await freshStore()
  const { rules, loadRules, ruleCount } = useRules()
  const older = [{ type: 'default', payload: 'old', proxy: 'DIRECT' }]
  const newer = [{ type: 'default', payload: 'new', proxy: 'DIRECT' }]
  // The older answer arrives last.
  let release = () => {}
  const late = new Promise<void>((resolve) => (release = resolve))
  const bodies = [{ rules: older, after: late }, { rules: newer }]
  answer = () => {
    const { rules, after } = bodies.shift()!
    return { status: 200, body: { rules }, after }
  }
  const first = loadRules()
  await loadRules()
  expect(rules.value).toEqual(newer)
  release()
  await first
  expect(rules.value).toEqual(newer)
  expect(ruleCount.value).toBe(1)
})

it('shows the first rows and the whole count from the first part, and draws the list again only once whole', async () => {
  const { useRules } = await freshStore()
  const { FIRST_PART, PART } = await import('../api/rulesAnswer')
  const { watch } = await import('vue')
  const { rules, loadRules, ruleCount, loading } = useRules()
  const list = Array.from({ length: FIRST_PART + 2 * PART + 1 }, (_, i) => ({ type: 'default', payload: `h${i}`, proxy: 'DIRECT' }))
  answer = () => ({ status: 200, body: { rules: list } })
  const drawn: number[] = []
  watch(rules, (l) => drawn.push(l.length), { flush: 'sync' })
  const load = loadRules()
  await vi.advanceTimersByTimeAsync(0)
  expect(drawn).toEqual([FIRST_PART])
  expect(ruleCount.value).toBe(list.length)
  expect(loading.value).toBe(true)
  await vi.advanceTimersByTimeAsync(1000)
  await load
  expect(drawn).toEqual([FIRST_PART, list.length])
  expect(rules.value).toEqual(list)
  expect(loading.value).toBe(false)
})

it('takes over the load begun with the click that opens the page: the core is asked once', async () => {
  vi.resetModules()
  const { setTransport } = await import('../api/transport')
  setTransport(async (cmd) => (cmd === 'service_status' ? { state: 'running', pid: 1 } : null))
  const { refreshServiceStatus } = await import('./serviceStatus')
  await refreshServiceStatus()
  const { loadRulesEarly, useRules } = await import('./rules')
  const { rules, loadRules } = useRules()
  const list = [{ type: 'default', payload: 'early', proxy: 'DIRECT' }]
  answer = () => ({ status: 200, body: { rules: list } })
  loadRulesEarly()
  expect(asked).toEqual(['http://127.0.0.1:9090/rules'])
  // The page mounts and loads: it waits for the load under way.
  await loadRules()
  expect(asked).toHaveLength(1)
  expect(rules.value).toEqual(list)
  // A later load asks again.
  await loadRules()
  expect(asked).toHaveLength(2)
})

// A fresh store holding `count` rules "host-0", "host-1", ..., and a clock that moves on at every
// look, so that a frame's slice of a filter pass searches only part of the list.
async function loadedHosts(count: number) {
  const { useRules } = await freshStore()
  const rules = useRules()
  const list = Array.from({ length: count }, (_, i) => ({ type: 'default', payload: `host-${i}`, proxy: 'DIRECT' }))
  answer = () => ({ status: 200, body: { rules: list } })
  const load = rules.loadRules()
  await vi.advanceTimersByTimeAsync(1000)
  await load
  let clock = 0
  vi.spyOn(performance, 'now').mockImplementation(() => (clock += 1))
  return { ...rules, list }
}

it('shows the first screenful of a long filter pass in the frame after the key, and the whole count once it is done', async () => {
  const { list, filteredRules, filterText, appliedFilter, ruleCount } = await loadedHosts(20000)
  const matching = (text: string) => list.filter((r) => r.payload.includes(text))
  const frames = async (n: number) => {
    for (let i = 0; i < n; i++) await vi.advanceTimersByTimeAsync(16)
  }

  // 11,111 matches: the first frame shows the first of them, in order, with the count so far.
  filterText.value = 'host-1'
  await frames(1)
  const all = matching('host-1')
  expect(appliedFilter.value).toBe('host-1')
  expect(ruleCount.value).toBeGreaterThanOrEqual(200)
  expect(ruleCount.value).toBeLessThan(all.length)
  expect(filteredRules.value.slice(0, 200)).toEqual(all.slice(0, 200))
  // The count changes once more, when the pass is done, not with every slice between (each
  // change redraws the whole list).
  const first = ruleCount.value
  await frames(2)
  expect(ruleCount.value).toBe(first)
  await frames(10)
  expect(ruleCount.value).toBe(all.length)
  expect(filteredRules.value).toEqual(all)

  // One match, at the end: the earlier matches stay until the pass finds it (never an empty
  // list in between).
  filterText.value = 'host-19999'
  await frames(1)
  expect(appliedFilter.value).toBe('host-1')
  await frames(10)
  expect(appliedFilter.value).toBe('host-19999')
  expect(filteredRules.value).toEqual([list[19999]])
  expect(ruleCount.value).toBe(1)
  // A key taken back: the earlier matches at once.
  filterText.value = 'host-1'
  await frames(1)
  expect(ruleCount.value).toBe(all.length)
})

it('shows a pass whose rest fits in the next frame\'s slice only once, when done', async () => {
  const { list, filteredRules, filterText, appliedFilter, ruleCount } = await loadedHosts(6000)
  filterText.value = 'host'
  await vi.advanceTimersByTimeAsync(16)
  expect(appliedFilter.value).toBe('')
  await vi.advanceTimersByTimeAsync(16)
  expect(appliedFilter.value).toBe('host')
  expect(ruleCount.value).toBe(6000)
  expect(filteredRules.value).toEqual(list)
})
