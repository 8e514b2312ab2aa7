// Pure steps of the proxy store: reading the core's proxy and provider lists (which the real core
// and other cores shape differently), merging them, choosing between histories, reading the
// stored data back, following `now` chains and choosing a group's test URL.

export interface LatencySample {
  time: string
  delay: number
}

export interface CoreProxy {
  name: string
  type: string
  all?: string[]
  now?: string
  udp?: boolean
  xudp?: boolean
  history?: LatencySample[]
  extra?: Record<string, { history?: LatencySample[] }>
  testUrl?: string
}

export interface SubscriptionInfo {
  Upload?: number
  Download?: number
  Total?: number
  Expire?: number
}

export interface ProxyProvider {
  name: string
  vehicleType: string
  proxies: CoreProxy[]
  subscriptionInfo?: SubscriptionInfo
  updatedAt?: string
  testUrl?: string
}

export type ProxyMap = Record<string, CoreProxy>

export const LATENCY_TIMEOUT_MS = 5000
export const IPV6_TIMEOUT_MS = 2000
export const GROUP_TEST_CONCURRENCY = 5
export const QUEUE_CONCURRENCY = 8
export const HISTORY_LIMIT = 10
export const IPV6_TEST_URL = 'https://ipv6.google.com/generate_204'
export const SAVE_DELAY_MS = 500

export const HISTORY_KEY = 'quelvarin/proxy-latency-history'
export const IPV6_KEY = 'quelvarin/ipv6-map'
export const TEST_QUEUE_KEY = 'quelvarin/pending-test-queue'
export const IPV6_QUEUE_KEY = 'quelvarin/pending-ipv6-queue'

type Loose = Record<string, unknown>

function isObject(value: unknown): value is Loose {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function isSample(value: unknown): value is LatencySample {
  return isObject(value) && typeof value.time === 'string' && typeof value.delay === 'number' && Number.isFinite(value.delay)
}

export function readHistoryMap(text: string | null): Record<string, LatencySample[]> {
  const out: Record<string, LatencySample[]> = {}
  let parsed: unknown
  try {
    parsed = text === null ? null : JSON.parse(text)
  } catch {
    return out
  }
  if (!isObject(parsed)) return out
  for (const [name, list] of Object.entries(parsed)) {
    if (!Array.isArray(list)) continue
    const samples = list.filter(isSample).map((s) => ({ time: s.time, delay: s.delay }))
    if (samples.length > 0) out[name] = samples
  }
  return out
}

export function readBoolMap(text: string | null): Record<string, boolean> {
  try {
    const parsed: unknown = text === null ? null : JSON.parse(text)
    if (!isObject(parsed)) return {}
    const out: Record<string, boolean> = {}
    for (const [name, value] of Object.entries(parsed)) if (typeof value === 'boolean') out[name] = value
    return out
  } catch {
    return {}
  }
}

export function readNameList(text: string | null): string[] {
  try {
    const parsed: unknown = text === null ? null : JSON.parse(text)
    return Array.isArray(parsed) ? parsed.filter((n): n is string => typeof n === 'string') : []
  } catch {
    return []
  }
}

function toTime(text: string): number {
  return Date.parse(text)
}

// The first is taken only when its last sample is strictly later than the second's.
export function pickNewerHistory(first: LatencySample[] | undefined, second: LatencySample[] | undefined): LatencySample[] {
  if (!first || first.length === 0) return second ?? []
  if (!second || second.length === 0) return first
  const a = first[first.length - 1].time
  const b = second[second.length - 1].time
  const ta = toTime(a)
  const tb = toTime(b)
  const firstLater = Number.isFinite(ta) && Number.isFinite(tb) ? ta > tb : a > b
  return firstLater ? first : second
}

function samples(value: unknown): LatencySample[] {
  return Array.isArray(value) ? value.filter(isSample) : []
}

// One proxy entry as the core sent it, made safe to read: texts where texts are expected,
// lists where lists are expected. Unknown fields are kept.
export function normaliseProxy(name: string, raw: unknown): CoreProxy | null {
  if (!isObject(raw)) return null
  const proxy = { ...raw } as Loose
  proxy.name = typeof raw.name === 'string' && raw.name !== '' ? raw.name : name
  proxy.type = typeof raw.type === 'string' ? raw.type : ''
  proxy.history = samples(raw.history)
  if (raw.all !== undefined) proxy.all = Array.isArray(raw.all) ? raw.all.filter((n): n is string => typeof n === 'string') : []
  if (raw.now !== undefined && typeof raw.now !== 'string') delete proxy.now
  if (raw.extra !== undefined && !isObject(raw.extra)) delete proxy.extra
  return proxy as unknown as CoreProxy
}

// The core answers an object keyed by name; a list of named entries is read the same way.
function entries(value: unknown): [string, unknown][] {
  if (Array.isArray(value)) return value.map((v) => [isObject(v) && typeof v.name === 'string' ? v.name : '', v])
  if (isObject(value)) return Object.entries(value)
  return []
}

export function readProxyList(body: unknown): ProxyMap {
  const out: ProxyMap = {}
  if (!isObject(body)) return out
  for (const [name, raw] of entries(body.proxies)) {
    const proxy = normaliseProxy(name, raw)
    if (proxy && proxy.name !== '') out[proxy.name] = proxy
  }
  return out
}

// Providers the store and the page list: without "default" and without "Compatible" ones.
export function readProxyProviders(body: unknown): ProxyProvider[] {
  if (!isObject(body)) return []
  const out: ProxyProvider[] = []
  for (const [key, raw] of entries(body.providers)) {
    if (!isObject(raw)) continue
    const name = typeof raw.name === 'string' && raw.name !== '' ? raw.name : key
    const vehicleType = typeof raw.vehicleType === 'string' ? raw.vehicleType : ''
    if (name === '' || name === 'default' || vehicleType === 'Compatible') continue
    const proxies = (Array.isArray(raw.proxies) ? raw.proxies : [])
      .map((p) => normaliseProxy(isObject(p) && typeof p.name === 'string' ? p.name : '', p))
      .filter((p): p is CoreProxy => p !== null && p.name !== '')
    out.push({
      ...(raw as object),
      name,
      vehicleType,
      proxies,
      subscriptionInfo: isObject(raw.subscriptionInfo) ? (raw.subscriptionInfo as SubscriptionInfo) : undefined,
      updatedAt: typeof raw.updatedAt === 'string' ? raw.updatedAt : undefined,
      testUrl: typeof raw.testUrl === 'string' ? raw.testUrl : undefined,
    })
  }
  return out
}

// Steps 4 and 5 of a load: provider proxies merged into the core's list (the provider's fields
// win), then each history the newest of what the core, memory and storage hold.
export function mergeProxies(
  core: ProxyMap,
  providers: ProxyProvider[],
  previous: ProxyMap,
  stored: Record<string, LatencySample[]>,
): ProxyMap {
  const fromProviders = new Map<string, CoreProxy>()
  for (const provider of providers) for (const proxy of provider.proxies) fromProviders.set(proxy.name, proxy)
  const merged: ProxyMap = { ...core }
  for (const [name, proxy] of fromProviders) {
    const own = merged[name]
    merged[name] = own ? { ...own, ...proxy, history: pickNewerHistory(own.history, proxy.history) } : { ...proxy }
  }
  for (const [name, proxy] of Object.entries(merged)) {
    if (!(name in previous) && !(name in stored)) continue
    const kept = pickNewerHistory(previous[name]?.history, stored[name])
    merged[name] = { ...proxy, history: pickNewerHistory(proxy.history, kept) }
  }
  return merged
}

export function resolveProxy(map: ProxyMap, name: string): string {
  const visited = new Set<string>()
  let current = name
  for (;;) {
    if (visited.has(current)) return current
    visited.add(current)
    const now = map[current]?.now
    if (!now || now === current) return current
    current = now
  }
}

export function lastDelay(proxy: CoreProxy | undefined): number {
  const history = proxy?.history
  return history && history.length > 0 ? history[history.length - 1].delay : 0
}

export function appendSample(history: LatencySample[] | undefined, sample: LatencySample): LatencySample[] {
  const next = [...(history ?? []), sample]
  return next.length > HISTORY_LIMIT ? next.slice(next.length - HISTORY_LIMIT) : next
}

// The stored form: every proxy with a non-empty history; null when none has one.
export function historiesToStore(map: ProxyMap): Record<string, LatencySample[]> | null {
  const out: Record<string, LatencySample[]> = {}
  let any = false
  for (const [name, proxy] of Object.entries(map)) {
    if (proxy.history && proxy.history.length > 0) {
      out[name] = proxy.history
      any = true
    }
  }
  return any ? out : null
}

// IPv6 results the core itself keeps for the IPv6 test URL.
export function ipv6FromExtra(map: ProxyMap): Record<string, boolean> {
  const out: Record<string, boolean> = {}
  for (const [name, proxy] of Object.entries(map)) {
    const history = proxy.extra?.[IPV6_TEST_URL]?.history
    if (Array.isArray(history) && history.length > 0) out[name] = (history[history.length - 1]?.delay ?? 0) > 0
  }
  return out
}

export interface TestUrlSettings {
  latencyTestUrl: string
  groupTestUrls: Record<string, string>
}

export function chooseTestUrl(
  group: string | undefined,
  settings: TestUrlSettings,
  map: ProxyMap,
  providers: ProxyProvider[],
  builtIn: string,
): string {
  const fallback = settings.latencyTestUrl || builtIn
  if (!group) return fallback
  const own = settings.groupTestUrls[group]
  if (own) return own
  const source = map[group] ?? providers.find((p) => p.name === group)
  if (source?.testUrl) return source.testUrl
  return fallback
}

// The type shown on a tile: short forms of long type names, the UDP ability and the IPv6 result.
export function proxyTypeLabel(proxy: CoreProxy | undefined, ipv6: boolean): string {
  if (!proxy) return ''
  const type = String(proxy.type ?? '')
    .toLowerCase()
    .replace('shadowsocks', 'ss')
    .replace('hysteria', 'hy')
    .replace('wireguard', 'wg')
  const udp = proxy.udp ? (proxy.xudp ? 'xudp' : 'udp') : ''
  return [type, udp, ipv6 ? 'IPv6' : ''].filter((p) => p !== '').join(' / ')
}

export interface Speed {
  down: number
  up: number
}

export function speedsByChain(connections: { chains?: string[]; downloadSpeed?: number; uploadSpeed?: number }[]): Map<string, Speed> {
  const out = new Map<string, Speed>()
  for (const c of connections) {
    for (const name of c.chains ?? []) {
      let s = out.get(name)
      if (!s) out.set(name, (s = { down: 0, up: 0 }))
      s.down += c.downloadSpeed ?? 0
      s.up += c.uploadSpeed ?? 0
    }
  }
  return out
}

// The share of a subscription used, "25.00" for a quarter.
export function usageShare(info: SubscriptionInfo): string {
  const total = info.Total ?? 0
  if (!total) return '0.00'
  return ((((info.Upload ?? 0) + (info.Download ?? 0)) / total) * 100).toFixed(2)
}
