// The probes of the network information, through the native commands.
import { fetch_url, http_ping } from './bridge'
import {
  GEO_IP_URL,
  IP_ECHO_URL,
  LATENCY_TARGETS,
  chinaAddress,
  emptyNetworkInfo,
  globalAddress,
  latencyText,
  parseIpEcho,
  readNetworkCache,
  writeNetworkCache,
} from '../lib/networkInfo'

export async function fetchChinaIP(): Promise<{ ip: string; location: string[] }> {
  return parseIpEcho(String(await fetch_url(`${IP_ECHO_URL}?t=${Date.now()}`)))
}

export async function fetchGlobalIP(): Promise<{ ip: string; country: string; organization: string }> {
  const answer = JSON.parse(String(await fetch_url(`${GEO_IP_URL}?t=${Date.now()}`))) as Record<string, unknown>
  if (!answer || typeof answer !== 'object') throw new Error('not a geo-IP answer')
  const text = (v: unknown) => (typeof v === 'string' ? v : '')
  return { ip: text(answer.ip), country: text(answer.country), organization: text(answer.organization) }
}

export async function pingSite(url: string): Promise<number> {
  try {
    const ms = Number(await http_ping(url, 3))
    return Number.isFinite(ms) && ms > 0 ? ms : 0
  } catch {
    return 0
  }
}

// Fills the session cache in the background when it lacks an address or a latency; every probe
// runs at once and each result is written as soon as it arrives.
export async function prefetchNetworkInfo(): Promise<void> {
  const cached = readNetworkCache()
  if (
    cached &&
    (cached.chinaIP.ip !== '' || cached.globalIP.ip !== '') &&
    (cached.latency.wechat !== '' || cached.latency.cloudflare !== '')
  ) {
    return
  }
  const record = emptyNetworkInfo()
  const save = () => writeNetworkCache(record)
  await Promise.allSettled([
    fetchChinaIP().then((r) => {
      record.chinaIP = chinaAddress(r)
      save()
    }),
    fetchGlobalIP().then((r) => {
      record.globalIP = globalAddress(r)
      save()
    }),
    ...LATENCY_TARGETS.map((t) =>
      pingSite(t.url).then((ms) => {
        record.latency[t.key] = latencyText(ms)
        save()
      }),
    ),
  ])
}
