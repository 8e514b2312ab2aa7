// What the connections page derives from one connection (shown host, chain text, process, geo
// target) and the sorting of the lists. Derived texts and sort keys are computed once per
// connection id and reused by every later message, so 10,000 rows cost one pass, not a re-parse.
import { parseTime } from './time'
import type { CoreConnection } from './connections'
import { textOf } from './fieldText'

const str = textOf

export type SortColumn = 'host' | 'rule' | 'chains' | 'dlSpeed' | 'ulSpeed' | 'dl' | 'ul' | 'duration'
export type SortDirection = 'none' | 'asc' | 'desc'

export const SORT_COLUMNS: { column: SortColumn; head: string }[] = [
  { column: 'host', head: '主机' },
  { column: 'rule', head: '规则' },
  { column: 'chains', head: '链路' },
  { column: 'dlSpeed', head: '下载速度' },
  { column: 'ulSpeed', head: '上传速度' },
  { column: 'dl', head: '下载' },
  { column: 'ul', head: '上传' },
  { column: 'duration', head: '时长' },
]

// One collator for every comparison: creating one per compare is what makes a naive sort slow.
export const collator = new Intl.Collator(undefined, { numeric: false, sensitivity: 'variant' })

function looksLikeAddress(text: string): boolean {
  return /^[\d.]+$/.test(text) || text.includes(':')
}

export function displayHost(c: CoreConnection): string {
  const m = c.metadata ?? {}
  const host = str(m.host)
  if (host !== '' && !looksLikeAddress(host)) return host
  return str(m.sniffHost) || host || str(m.destinationIP) || '-'
}

export function chainText(c: CoreConnection): string {
  const chains = Array.isArray(c.chains) ? c.chains : []
  if (chains.length === 0) return '-'
  return [...chains].reverse().map(str).join(' → ')
}

export function processText(c: CoreConnection): string {
  const m = c.metadata ?? {}
  const process = str(m.process)
  if (process !== '') return process
  const path = str(m.processPath)
  if (path === '') return ''
  const parts = path.includes('/') ? path.split('/') : path.split('\\')
  return parts[parts.length - 1] || path
}

// The address whose geo information the detail dialog shows; none for the fake-IP range
// 198.18.0.0/15, whose addresses say nothing about where a site is.
export function geoTarget(c: CoreConnection): string | null {
  const ip = str(c.metadata?.destinationIP)
  if (ip === '') return null
  const parts = ip.split('.')
  if (parts.length === 4 && parts[0] === '198' && (parts[1] === '18' || parts[1] === '19')) return null
  return ip
}

function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0
}

export interface DerivedTexts {
  host: string
  chain: string
  process: string
  rule: string
  hostKey: string
  ruleKey: string
  chainKey: string
  // NaN when the start cannot be read: shown as unknown, sorted last.
  startMs: number
  start: string
}

// Keeps the derived texts of the connections seen in the last lists; what a connection's id
// names (host, chain, rule, start) does not change over its life.
export class DerivedCache {
  private map = new Map<string, DerivedTexts>()

  get(c: CoreConnection): DerivedTexts {
    let d = this.map.get(c.id)
    // An id seen again with another start time is another connection (a core restarted with
    // the same id, a stand-in's scripted one).
    if (!d || d.start !== str(c.start)) {
      const host = displayHost(c)
      const chain = chainText(c)
      const rule = str(c.rule)
      d = {
        host,
        chain,
        process: processText(c),
        rule,
        hostKey: host.toLowerCase(),
        ruleKey: rule.toLowerCase(),
        chainKey: chain.toLowerCase(),
        startMs: parseTime(c.start),
        start: str(c.start),
      }
      this.map.set(c.id, d)
    }
    return d
  }

  // Forgets the ids that none of the given lists holds any more.
  prune(lists: CoreConnection[][]): void {
    if (this.map.size <= lists.reduce((n, l) => n + l.length, 0)) return
    const keep = new Set<string>()
    for (const list of lists) for (const c of list) keep.add(c.id)
    for (const id of this.map.keys()) if (!keep.has(id)) this.map.delete(id)
  }
}

function sortValue(c: CoreConnection, d: DerivedTexts, column: SortColumn): string | number {
  switch (column) {
    case 'host':
      return d.hostKey
    case 'rule':
      return d.ruleKey
    case 'chains':
      return d.chainKey
    case 'dlSpeed':
      return num(c.downloadSpeed)
    case 'ulSpeed':
      return num(c.uploadSpeed)
    case 'dl':
      return num(c.download)
    case 'ul':
      return num(c.upload)
    case 'duration':
      return d.startMs
  }
}

// Sorts a copy; with "none" the list is returned as the store holds it.
export function sortConnections(
  list: CoreConnection[],
  column: SortColumn,
  direction: SortDirection,
  cache: DerivedCache = new DerivedCache(),
): CoreConnection[] {
  if (direction === 'none') return list
  const keyed = list.map((c) => ({ c, k: sortValue(c, cache.get(c), column) }))
  const sign = direction === 'asc' ? 1 : -1
  keyed.sort((a, b) => {
    // An unknown value (a start that cannot be read) goes last in either direction.
    const aUnknown = typeof a.k === 'number' && Number.isNaN(a.k)
    const bUnknown = typeof b.k === 'number' && Number.isNaN(b.k)
    if (aUnknown || bUnknown) return Number(aUnknown) - Number(bUnknown)
    const r =
      typeof a.k === 'number' && typeof b.k === 'number' ? a.k - b.k : collator.compare(String(a.k), String(b.k))
    return sign * r
  })
  return keyed.map((x) => x.c)
}

// A click on a column head: another column sorts ascending; the same one steps none, asc, desc.
export function nextSort(
  current: { column: SortColumn; direction: SortDirection },
  clicked: SortColumn,
): { column: SortColumn; direction: SortDirection } {
  if (clicked !== current.column) return { column: clicked, direction: 'asc' }
  const step: Record<SortDirection, SortDirection> = { none: 'asc', asc: 'desc', desc: 'none' }
  return { column: clicked, direction: step[current.direction] }
}

// The end of a connection's duration: its close time once closed, else now.
export function durationEnd(c: CoreConnection, now: number): number {
  return typeof c.closedAt === 'number' ? c.closedAt : now
}
