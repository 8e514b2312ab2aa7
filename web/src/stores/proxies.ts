// The core's proxies, groups and proxy providers, their latency histories (kept across restarts),
// the latency and IPv6 tests, switching a group's member and the test queues that survive a
// restart of the page.
import { computed, effectScope, ref, shallowReactive, shallowRef, watch } from 'vue'
import type { AxiosResponse } from 'axios'
import { getProxies, getProxyDelay, getProxyProviders, NameNotInPath, selectProxy } from '../api/coreApi'
import { DEFAULT_LATENCY_TEST_URL } from '../lib/settings'
import {
  appendSample,
  chooseTestUrl,
  GROUP_TEST_CONCURRENCY,
  HISTORY_KEY,
  historiesToStore,
  IPV6_KEY,
  IPV6_QUEUE_KEY,
  IPV6_TEST_URL,
  IPV6_TIMEOUT_MS,
  ipv6FromExtra,
  lastDelay,
  LATENCY_TIMEOUT_MS,
  mergeProxies,
  QUEUE_CONCURRENCY,
  readBoolMap,
  readHistoryMap,
  readNameList,
  readProxyList,
  readProxyProviders,
  resolveProxy,
  SAVE_DELAY_MS,
  TEST_QUEUE_KEY,
  type CoreProxy,
  type LatencySample,
  type ProxyMap,
  type ProxyProvider,
} from '../lib/proxies'
import { NewestAnswer } from '../lib/newestAnswer'
import { runPool } from '../lib/pool'
import { isRequestFailure } from '../lib/requestFailure'
import { backendChange } from '../lib/backendChange'
import { createLoadState, loadFromCore, resetLoadState } from './coreLoad'
import { useSettings } from './settings'

export type { CoreProxy, LatencySample, ProxyProvider }

// Each proxy is shallowly reactive, so a new sample or a switch re-renders only what shows that
// proxy, not every tile of a large group.
const proxyMap = shallowRef<ProxyMap>({})
const providers = shallowRef<ProxyProvider[]>([])
const loading = ref(false)
const proxiesLoad = createLoadState()
const ipv6Map = shallowReactive(new Map<string, boolean>())
const proxiesRead = new NewestAnswer()
let saveTimer: ReturnType<typeof setTimeout> | undefined
const queueTimers = new Map<string, ReturnType<typeof setTimeout>>()
const queueLatest = new Map<string, string[]>()

const proxyGroups = computed(() => Object.values(proxyMap.value).filter((p) => (p.all?.length ?? 0) > 0))

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null
  } catch {
    return null
  }
}

function readKey(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null
  } catch {
    return null
  }
}

function writeKey(key: string, value: unknown | null): void {
  try {
    const s = storage()
    if (!s) return
    if (value === null) s.removeItem(key)
    else s.setItem(key, JSON.stringify(value))
  } catch {
    // A full storage keeps the data in memory only.
  }
}

function reactiveMap(map: ProxyMap): ProxyMap {
  const out: ProxyMap = {}
  for (const [name, proxy] of Object.entries(map)) out[name] = shallowReactive(proxy)
  return out
}

function saveHistoriesNow(): void {
  clearTimeout(saveTimer)
  saveTimer = undefined
  writeKey(HISTORY_KEY, historiesToStore(proxyMap.value))
}

function requestSave(): void {
  if (saveTimer !== undefined) return
  saveTimer = setTimeout(saveHistoriesNow, SAVE_DELAY_MS)
}

function saveIpv6Map(): void {
  writeKey(IPV6_KEY, Object.fromEntries(ipv6Map))
}

// Queue writes are collapsed like history writes: a large queue would otherwise be serialised
// once per name taken.
function storeQueue(key: string, names: string[], now = false): void {
  queueLatest.set(key, names)
  if (now || names.length === 0) {
    clearTimeout(queueTimers.get(key))
    queueTimers.delete(key)
    writeKey(key, names.length ? names : null)
    return
  }
  if (queueTimers.has(key)) return
  queueTimers.set(
    key,
    setTimeout(() => {
      queueTimers.delete(key)
      const latest = queueLatest.get(key) ?? []
      writeKey(key, latest.length ? latest : null)
    }, SAVE_DELAY_MS),
  )
}

function flushPending(): void {
  if (saveTimer !== undefined) saveHistoriesNow()
  for (const key of [...queueTimers.keys()]) storeQueue(key, queueLatest.get(key) ?? [], true)
}

if (typeof window !== 'undefined') window.addEventListener('pagehide', flushPending)

function getTestUrl(group?: string): string {
  const { config } = useSettings()
  return chooseTestUrl(group, config.value, proxyMap.value, providers.value, DEFAULT_LATENCY_TEST_URL)
}

function appendLatency(name: string, delay: number, time = new Date().toISOString()): void {
  const proxy = proxyMap.value[name]
  if (!proxy) return
  proxy.history = appendSample(proxy.history, { time, delay })
  requestSave()
}

// A group test's samples are applied together a few times a second: one redraw per batch
// instead of one per answer keeps a large group's page fluid while it is tested.
export const SAMPLE_BATCH_MS = 200
let pendingSamples: { name: string; delay: number; time: string }[] = []
let batchTimer: ReturnType<typeof setTimeout> | undefined

function queueSample(name: string, delay: number, time: string): void {
  pendingSamples.push({ name, delay, time })
  batchTimer ??= setTimeout(flushSamples, SAMPLE_BATCH_MS)
}

function flushSamples(): void {
  clearTimeout(batchTimer)
  batchTimer = undefined
  const batch = pendingSamples
  pendingSamples = []
  for (const { name, delay, time } of batch) appendLatency(name, delay, time)
}

// The delay, or 0 when the test failed. A name that no request path can carry was never tested:
// with `refusal` set that rejects (NameNotInPath) instead of counting as a failed test.
// `onUnanswered` hears a test the core never answered (no answer at all, as while it restarts),
// as opposed to a test the core ran and failed.
async function measure(
  name: string,
  url: string,
  timeout: number,
  refusal = false,
  onUnanswered: () => void = () => {},
): Promise<number> {
  try {
    const { data } = await getProxyDelay(name, url, timeout)
    const delay = (data as { delay?: unknown })?.delay
    return typeof delay === 'number' && Number.isFinite(delay) && delay > 0 ? delay : 0
  } catch (error) {
    if (refusal && error instanceof NameNotInPath) throw error
    if (isRequestFailure(error) && error.kind !== 'status') onUnanswered()
    return 0
  }
}

// A load that fails while the core runs is tried again (stores/coreLoad.ts): the map keeps what it
// showed while the store waits, and is emptied only once the store gives up.
async function loadProxies(fresh = false): Promise<void> {
  loading.value = true
  const isNewest = proxiesRead.take()
  let provided: PromiseSettledResult<AxiosResponse> | undefined
  const outcome = await loadFromCore(
    proxiesLoad,
    async () => {
      const [core, providerAnswer] = await Promise.allSettled([getProxies(), getProxyProviders()])
      provided = providerAnswer
      if (core.status === 'rejected') throw core.reason
      return core.value
    },
    isNewest,
  )
  if (outcome === null) return

  const providerList = provided?.status === 'fulfilled' ? readProxyProviders(provided.value.data) : []
  providers.value = providerList
  if (outcome.ok) {
    const previous = fresh ? {} : proxyMap.value
    const stored = fresh ? {} : readHistoryMap(readKey(HISTORY_KEY))
    const merged = mergeProxies(readProxyList(outcome.value.data), providerList, previous, stored)
    proxyMap.value = reactiveMap(merged)
    if (fresh) saveHistoriesNow()
    else requestSave()
    for (const [name, flag] of Object.entries(ipv6FromExtra(merged))) ipv6Map.set(name, flag)
    saveIpv6Map()
  } else {
    proxyMap.value = {}
  }
  loading.value = false
}

async function switchProxy(group: string, name: string): Promise<void> {
  await selectProxy(group, name)
  const proxy = proxyMap.value[group]
  if (proxy) proxy.now = name
}

async function checkIpv6(name: string): Promise<boolean> {
  const resolved = resolveProxy(proxyMap.value, name)
  const ok = (await measure(resolved, IPV6_TEST_URL, IPV6_TIMEOUT_MS)) > 0
  ipv6Map.set(resolved, ok)
  saveIpv6Map()
  return ok
}

async function testNodeLatency(name: string, group?: string): Promise<number> {
  const { config } = useSettings()
  if (config.value.ipv6TestEnabled) void checkIpv6(name)
  const delay = await measure(name, getTestUrl(group), LATENCY_TIMEOUT_MS, true)
  appendLatency(name, delay)
  return delay
}

// Resolves to the number of members whose test the core never answered (0 when it answered all).
async function testGroupNodes(group: string): Promise<number> {
  const members = proxyMap.value[group]?.all
  if (!members || members.length === 0) return 0
  const url = getTestUrl(group)
  const ipv6 = useSettings().config.value.ipv6TestEnabled
  let unanswered = 0
  await runPool(members, GROUP_TEST_CONCURRENCY, async (member) => {
    const time = new Date().toISOString()
    queueSample(member, await measure(member, url, LATENCY_TIMEOUT_MS, false, () => unanswered++), time)
    if (ipv6) {
      const ok = (await measure(member, IPV6_TEST_URL, IPV6_TIMEOUT_MS)) > 0
      ipv6Map.set(resolveProxy(proxyMap.value, member), ok)
    }
  })
  flushSamples()
  if (ipv6) saveIpv6Map()
  saveHistoriesNow()
  await loadProxies()
  return unanswered
}

async function runQueue(key: string, names: string[], work: (name: string) => Promise<unknown>): Promise<void> {
  storeQueue(key, names, true)
  await runPool(names, QUEUE_CONCURRENCY, async (name, remaining) => {
    storeQueue(key, [...remaining])
    await work(name)
  })
  if (key === TEST_QUEUE_KEY) saveHistoriesNow()
  storeQueue(key, [], true)
}

function testAllNodes(names: string[]): Promise<void> {
  // A name that cannot be tested is passed over; the queue goes on.
  return runQueue(TEST_QUEUE_KEY, names, (name) => testNodeLatency(name).catch(() => 0))
}

function testAllNodesIPv6(names: string[]): Promise<void> {
  return runQueue(IPV6_QUEUE_KEY, names, checkIpv6)
}

async function resumePendingTests(): Promise<void> {
  const latency = readNameList(readKey(TEST_QUEUE_KEY))
  const ipv6 = readNameList(readKey(IPV6_QUEUE_KEY))
  await Promise.all([
    latency.length ? testAllNodes(latency) : undefined,
    ipv6.length ? testAllNodesIPv6(ipv6) : undefined,
  ])
}

function getProxy(name: string): CoreProxy | undefined {
  return proxyMap.value[name]
}

function getLatency(name: string): number {
  return lastDelay(proxyMap.value[resolveProxy(proxyMap.value, name)])
}

function isIPv6(name: string): boolean {
  return ipv6Map.get(resolveProxy(proxyMap.value, name)) === true || ipv6Map.get(name) === true
}

// Emptied when the core is started again after having run; the next load fills it.
function clearProxies(): void {
  proxyMap.value = {}
}

// Another backend is another core: its groups are not the ones shown, and a click on one of those
// would reach the new core with the old one's names. So a switch (another backend, or another
// address for it) empties the groups and providers at once, and a load still on its way to the
// old core is dropped; the next load fills them from the new core. A new secret for the same
// address is the same core: what is shown stays.
let backendFollowed = false
function followBackend(): void {
  if (backendFollowed) return
  backendFollowed = true
  effectScope(true).run(() => {
    const { activeClashApiId, clashApiUrl, clashApiSecret } = useSettings()
    const backend = computed(() => ({ id: activeClashApiId.value, url: clashApiUrl.value, secret: clashApiSecret.value }))
    watch(backend, (now, before) => {
      if (backendChange(before, now) !== 'switch') return
      proxiesRead.drop()
      proxyMap.value = {}
      providers.value = []
      resetLoadState(proxiesLoad)
      loading.value = false
    })
  })
}

let ipv6Loaded = false

export function useProxies() {
  followBackend()
  if (!ipv6Loaded) {
    ipv6Loaded = true
    for (const [name, flag] of Object.entries(readBoolMap(readKey(IPV6_KEY)))) ipv6Map.set(name, flag)
  }
  return {
    proxyMap,
    proxyGroups,
    providers,
    loading,
    // Whether the last load failed or waits for the core's API, and why.
    loadPhase: proxiesLoad.phase,
    loadError: proxiesLoad.error,
    loadDetail: proxiesLoad.detail,
    loadFailures: proxiesLoad.failures,
    loadProxies,
    switchProxy,
    testNodeLatency,
    testGroupNodes,
    testAllNodes,
    testAllNodesIPv6,
    resumePendingTests,
    getProxy,
    getLatency,
    getTestUrl,
    isIPv6,
    clearProxies,
  }
}
