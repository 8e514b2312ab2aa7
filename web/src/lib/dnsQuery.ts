// The DNS panel's stored history, its server presets, and running tasks a few at a time.

export const DNS_HISTORY_KEY = 'quelvarin-dns-history'
export const DNS_HISTORY_MAX = 3

export interface DnsHistoryEntry {
  domain: string
}

export const DNS_PRESETS = [
  { label: 'Google', address: '8.8.8.8' },
  { label: 'Cloudflare', address: '1.1.1.1' },
  { label: 'AliDNS', address: '223.5.5.5' },
  { label: 'DNSPod', address: '119.29.29.29' },
] as const

export const RECORD_TYPES = ['A', 'AAAA', 'CNAME'] as const

// The stored history as far as it holds objects with a non-empty domain text; anything else
// (not JSON, not a list, odd entries) is left out.
export function readDnsHistory(text: string | null): DnsHistoryEntry[] {
  if (text === null) return []
  let value: unknown
  try {
    value = JSON.parse(text)
  } catch {
    return []
  }
  if (!Array.isArray(value)) return []
  const entries: DnsHistoryEntry[] = []
  for (const item of value) {
    if (!item || typeof item !== 'object' || Array.isArray(item)) continue
    const domain = (item as Record<string, unknown>).domain
    if (typeof domain !== 'string' || domain.trim() === '') continue
    if (entries.some((e) => e.domain === domain)) continue
    entries.push({ domain })
    if (entries.length === DNS_HISTORY_MAX) break
  }
  return entries
}

export function pushDnsHistory(history: DnsHistoryEntry[], domain: string): DnsHistoryEntry[] {
  return [{ domain }, ...history.filter((e) => e.domain !== domain)].slice(0, DNS_HISTORY_MAX)
}

// A preset's label or address stands for that address; any other text goes as typed.
export function resolveDnsServer(text: string): string | null {
  const server = text.trim()
  if (server === '') return null
  const preset = DNS_PRESETS.find((p) => p.label === server || p.address === server)
  return preset ? preset.address : server
}
