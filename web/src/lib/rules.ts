// Pure steps of the rules page: reading the core's rule and rule-provider lists, a rule's
// outbound chain and its colours, and the viewer's local filter over rule-set entries.
import { textOf } from './fieldText'

export interface CoreRule {
  type: string
  payload: string
  proxy: string
}

export interface RuleProvider {
  name: string
  behavior: string
  vehicleType: string
  ruleCount: number
  updatedAt: string
}

export interface RuleSetEntry {
  type: string
  value: string
}

type Loose = Record<string, unknown>

function isObject(value: unknown): value is Loose {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// The real core answers `{"rules": null}` when it has none.
export function readRules(body: unknown): CoreRule[] {
  if (!isObject(body) || !Array.isArray(body.rules)) return []
  const out: CoreRule[] = []
  for (const r of body.rules) {
    if (!isObject(r)) continue
    // Well-formed entries are kept as they came: tens of thousands of copies cost a collection.
    if (typeof r.type === 'string' && typeof r.payload === 'string' && typeof r.proxy === 'string') out.push(r as unknown as CoreRule)
    else out.push({ type: textOf(r.type), payload: textOf(r.payload), proxy: textOf(r.proxy) })
  }
  return out
}

// An object keyed by name, or (as the real core sends it) a list.
export function readRuleProviders(body: unknown): RuleProvider[] {
  if (!isObject(body)) return []
  const raw = body.providers
  const list: [string, unknown][] = Array.isArray(raw)
    ? raw.map((v) => ['', v])
    : isObject(raw)
      ? Object.entries(raw)
      : []
  const out: RuleProvider[] = []
  for (const [key, v] of list) {
    if (!isObject(v)) continue
    const name = textOf(v.name) || key
    if (name === '') continue
    const count = Number(v.ruleCount)
    out.push({
      name,
      behavior: textOf(v.behavior),
      vehicleType: textOf(v.vehicleType),
      ruleCount: Number.isFinite(count) ? count : 0,
      updatedAt: textOf(v.updatedAt),
    })
  }
  return out
}

// Lower-cased search texts prepared once per rule list, so filtering tens of thousands of rules
// is one `includes` per rule (lib/ruleFilter.ts).
export function ruleSearchTexts(rules: CoreRule[]): string[] {
  return rules.map(ruleSearchText)
}

export function ruleSearchText(r: CoreRule): string {
  return `${r.payload}\u0000${r.proxy}\u0000${r.type}`.toLowerCase()
}

// Whether a rule holds the lower-cased `needle`, without its search text (the same answer).
export function ruleHolds(r: CoreRule, needle: string): boolean {
  return r.payload.toLowerCase().includes(needle) || r.proxy.toLowerCase().includes(needle) || r.type.toLowerCase().includes(needle)
}

// The real core reports a rule's target as its action text; "route(X)" and
// "route(X,override-port=…)" send the flow to outbound X.
export function ruleOutbound(proxy: string): string {
  const m = /^route\(([^,()]+)(?:,[^()]*)?\)$/.exec(proxy)
  return m ? m[1] : proxy
}

export function proxyChainOf(proxy: string, nowOf: (name: string) => string | undefined): string[] {
  const first = ruleOutbound(proxy)
  const chain = [first]
  const visited = new Set<string>()
  let current = first
  for (;;) {
    if (visited.has(current)) break
    visited.add(current)
    const now = nowOf(current)
    if (!now || now === current) break
    chain.push(now)
    current = now
  }
  return chain
}

export type ChainColour = 'error' | 'success' | 'neutral' | 'primary'

const NEUTRAL = new Set(['sniff', 'hijack-dns', 'resolve', 'resolve(match_only)', 'route-options'])

export function chainColour(element: string): ChainColour {
  const lower = element.toLowerCase()
  if (lower.includes('reject')) return 'error'
  if (lower === 'direct') return 'success'
  // The real core adds its options in parentheses: "sniff(tls,http)", "resolve(…)".
  if (NEUTRAL.has(lower) || NEUTRAL.has(lower.replace(/\(.*$/, ''))) return 'neutral'
  return 'primary'
}

export function canUpdateProvider(p: { vehicleType: string }): boolean {
  return p.vehicleType !== 'Inline'
}

export function canOpenProvider(p: { vehicleType: string; behavior: string }): boolean {
  return p.vehicleType !== 'Inline' && p.behavior !== 'SOURCE'
}

export function parseIPv4(value: string): number | null {
  const parts = value.split('.')
  if (parts.length !== 4) return null
  let out = 0
  for (const part of parts) {
    if (!/^\d{1,3}$/.test(part)) return null
    const n = Number(part)
    if (n > 255) return null
    out = out * 256 + n
  }
  return out
}

// A plain IPv6 address (with "::" and an optional dotted IPv4 tail) as a 128-bit number.
export function parseIPv6(value: string): bigint | null {
  if (!value.includes(':') || /[^0-9a-f:.]/i.test(value)) return null
  let s = value
  const lastColon = s.lastIndexOf(':')
  const tail = s.slice(lastColon + 1)
  if (tail.includes('.')) {
    const v4 = parseIPv4(tail)
    if (v4 === null) return null
    s = `${s.slice(0, lastColon + 1)}${Math.floor(v4 / 65536).toString(16)}:${(v4 % 65536).toString(16)}`
  }
  const halves = s.split('::')
  if (halves.length > 2) return null
  const groups = (part: string) => (part === '' ? [] : part.split(':'))
  const left = groups(halves[0])
  const right = halves.length === 2 ? groups(halves[1]) : []
  const fill = halves.length === 2 ? 8 - left.length - right.length : 0
  if (halves.length === 1 ? left.length !== 8 : fill < 1) return null
  let out = 0n
  for (const g of [...left, ...Array<string>(fill).fill('0'), ...right]) {
    if (!/^[0-9a-f]{1,4}$/i.test(g)) return null
    out = (out << 16n) | BigInt(parseInt(g, 16))
  }
  return out
}

// Whether `address` lies in `cidr`. A prefix of 0 covers every address of its family; shifts
// are done on 128-bit numbers so no prefix length wraps around.
export function cidrContains(cidr: string, address: string): boolean {
  const slash = cidr.indexOf('/')
  if (slash < 0) return false
  const base = cidr.slice(0, slash)
  const lengthText = cidr.slice(slash + 1)
  if (!/^\d{1,3}$/.test(lengthText)) return false
  const length = Number(lengthText)
  const v4Base = parseIPv4(base)
  const v4 = parseIPv4(address)
  if (v4Base !== null && v4 !== null) {
    if (length > 32) return false
    const shift = BigInt(32 - length)
    return BigInt(v4Base) >> shift === BigInt(v4) >> shift
  }
  const v6Base = parseIPv6(base)
  const v6 = parseIPv6(address)
  if (v6Base !== null && v6 !== null) {
    if (length > 128) return false
    const shift = BigInt(128 - length)
    return v6Base >> shift === v6 >> shift
  }
  return false
}

function domainMatches(type: string, value: string, needle: string): boolean {
  const v = value.toLowerCase()
  switch (type) {
    case 'domain':
      return needle === v
    case 'domain_suffix':
      return needle.endsWith(v) || needle.endsWith('.' + v.replace(/^\./, ''))
    case 'domain_keyword':
      return needle.includes(v)
    default:
      return false
  }
}

// The entries shown for a filter text: a text match, or an address inside a listed CIDR, or a
// domain the listed domain item would match.
export function filterEntries(entries: RuleSetEntry[], filter: string): RuleSetEntry[] {
  const needle = filter.trim().toLowerCase()
  if (needle === '') return entries
  const isAddress = parseIPv4(needle) !== null || parseIPv6(needle) !== null
  return entries.filter((e) => {
    const type = String(e.type ?? '')
    const value = String(e.value ?? '')
    if (value.toLowerCase().includes(needle) || type.toLowerCase().includes(needle)) return true
    if (isAddress) return (type === 'ip_cidr' || type === 'source_ip_cidr') && cidrContains(value, needle)
    return domainMatches(type, value, needle)
  })
}
