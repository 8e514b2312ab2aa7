// Geo information of one address from the JSON geo-IP service, cached for the page's life.
import { fetch_url } from './bridge'
import { GEO_IP_URL } from '../lib/networkInfo'

export interface IpGeoInfo {
  ip: string
  asn: number | null
  asnOrganization: string
  city: string
  region: string
  country: string
  organization: string
}

const cache = new Map<string, IpGeoInfo>()

function text(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

// Only a real answer counts: an object naming an address or a country. An error body (a rate
// limit, a 404 page in JSON) rejects and is asked again next time.
export function parseGeoAnswer(ip: string, body: string): IpGeoInfo {
  const v = JSON.parse(body) as unknown
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw new Error('not a geo-IP answer')
  const r = v as Record<string, unknown>
  if (text(r.ip) === '' && text(r.country) === '') throw new Error('no geo information in the answer')
  return {
    ip: text(r.ip) || ip,
    asn: typeof r.asn === 'number' && Number.isFinite(r.asn) ? r.asn : null,
    asnOrganization: text(r.asn_organization),
    city: text(r.city),
    region: text(r.region),
    country: text(r.country),
    organization: text(r.organization),
  }
}

export async function lookupIpGeo(ip: string): Promise<IpGeoInfo> {
  const hit = cache.get(ip)
  if (hit) return hit
  // Percent-encoded: an IPv6 address with a zone ("fe80::1%en0") or any odd text stays one
  // path segment instead of changing what the URL asks.
  const body = await fetch_url(`${GEO_IP_URL}/${encodeURIComponent(ip)}`)
  const info = parseGeoAnswer(ip, String(body))
  cache.set(ip, info)
  return info
}
