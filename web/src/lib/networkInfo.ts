// The overview's network information: the public addresses as two outside services see them,
// the latency to five well-known sites, their masked forms and the session cache of the record.
// The services are reached through the native commands, so through the application's own HTTP
// client and its proxy choice.

export const IP_ECHO_HOST = 'myip.ipip.net'
export const IP_ECHO_URL = `http://${IP_ECHO_HOST}/`
export const GEO_IP_HOST = 'api.ip.sb'
export const GEO_IP_URL = `https://${GEO_IP_HOST}/geoip`

export const LATENCY_TARGETS = [
  { key: 'wechat', label: '微信', url: 'https://res.wx.qq.com/favicon.ico' },
  { key: 'bilibili', label: 'Bilibili', url: 'https://www.bilibili.com/favicon.ico' },
  { key: 'github', label: 'GitHub', url: 'https://pages.github.com/' },
  { key: 'cloudflare', label: 'Cloudflare', url: 'https://www.cloudflare.com/favicon.ico' },
  { key: 'youtube', label: 'YouTube', url: 'https://www.youtube.com/favicon.ico' },
] as const

export type LatencyKey = (typeof LATENCY_TARGETS)[number]['key']

export interface AddressInfo {
  ip: string
  location: string
  locationMasked: string
}

export interface NetworkInfoCache {
  chinaIP: AddressInfo
  globalIP: AddressInfo
  latency: Record<LatencyKey, string>
}

export const NETWORK_CACHE_KEY = 'quelvarin-network'

export function emptyAddress(): AddressInfo {
  return { ip: '', location: '', locationMasked: '' }
}

export function emptyLatency(): Record<LatencyKey, string> {
  return { wechat: '', bilibili: '', github: '', cloudflare: '', youtube: '' }
}

export function emptyNetworkInfo(): NetworkInfoCache {
  return { chinaIP: emptyAddress(), globalIP: emptyAddress(), latency: emptyLatency() }
}

function textOf(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

function addressOf(value: unknown): AddressInfo {
  const v = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>
  return { ip: textOf(v.ip), location: textOf(v.location), locationMasked: textOf(v.locationMasked) }
}

// A missing or unreadable record is no record; a readable one is taken field by field, so a
// record from an older page cannot put a non-text where a text is shown.
export function readNetworkCache(storage: Storage = sessionStorage): NetworkInfoCache | null {
  try {
    const raw = storage.getItem(NETWORK_CACHE_KEY)
    if (raw === null) return null
    const v = JSON.parse(raw) as unknown
    if (!v || typeof v !== 'object' || Array.isArray(v)) return null
    const r = v as Record<string, unknown>
    const lat = (r.latency && typeof r.latency === 'object' ? r.latency : {}) as Record<string, unknown>
    const latency = emptyLatency()
    for (const t of LATENCY_TARGETS) latency[t.key] = textOf(lat[t.key])
    return { chinaIP: addressOf(r.chinaIP), globalIP: addressOf(r.globalIP), latency }
  } catch {
    return null
  }
}

export function writeNetworkCache(record: NetworkInfoCache, storage: Storage = sessionStorage): void {
  try {
    storage.setItem(NETWORK_CACHE_KEY, JSON.stringify(record))
  } catch {
    // A full or refused storage only costs a measurement on the next visit.
  }
}

export function removeNetworkCache(storage: Storage = sessionStorage): void {
  try {
    storage.removeItem(NETWORK_CACHE_KEY)
  } catch {
    // Nothing to remove.
  }
}

export function maskLocation(words: string[]): string {
  if (words.length === 0) return ''
  return [words[0], ...words.slice(1).map(() => '**')].join(' ') + (words.length === 1 ? ' ' : '')
}

export function maskAddress(ip: string): string {
  if (ip === '') return '***.***.***.***'
  return ip.replace(/[0-9a-fA-F]/g, '*')
}

// "当前 IP：1.2.3.4  来自于：中国 北京 北京 电信" -> the address and the location's words.
export function parseIpEcho(text: string): { ip: string; location: string[] } {
  const ip = /IP[：:]\s*(\S+)/.exec(text)?.[1] ?? ''
  const rest = /来自于[：:]\s*([^\r\n]*)/.exec(text)?.[1] ?? ''
  return { ip, location: rest.trim().split(/\s+/).filter((w) => w !== '') }
}

export function chinaAddress(parsed: { ip: string; location: string[] }): AddressInfo {
  return { ip: parsed.ip, location: parsed.location.join(' '), locationMasked: maskLocation(parsed.location) }
}

export function globalAddress(answer: { ip?: unknown; country?: unknown; organization?: unknown }): AddressInfo {
  const location = [textOf(answer.country), textOf(answer.organization)].filter((w) => w !== '').join(' ')
  return { ip: textOf(answer.ip), location, locationMasked: location }
}

export function latencyText(ms: number): string {
  return ms > 0 ? String(Math.round(ms)) : '超时'
}

// The colour of a latency text: neutral unless it is a positive number; fixed limits.
export function latencyTone(value: string): 'none' | 'good' | 'warn' | 'bad' {
  if (!/^\d+$/.test(value) || Number(value) <= 0) return 'none'
  const ms = Number(value)
  if (ms < 200) return 'good'
  if (ms < 500) return 'warn'
  return 'bad'
}

// A lookup that failed has a location ("检测失败") but no address: nothing goes in brackets,
// masked or not, rather than empty brackets or the stars of an address that is not there.
export function addressDisplay(info: AddressInfo, masked: boolean): string {
  if (info.location === '') return '未检测'
  if (info.ip === '') return (masked ? info.locationMasked : info.location).trim()
  return masked ? `${info.locationMasked} (${maskAddress(info.ip)})` : `${info.location} (${info.ip})`
}
