// The probes of the network information, through the native commands.
import { fetch_url, http_ping } from './bridge'
import { NewestAnswer } from '../lib/newestAnswer'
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

// The probes on their way, by service: an outside service is asked one question at a time, and
// whoever wants its answer meanwhile (the overview's panel, the background fill) shares it.
const inFlight = new Map<string, Promise<unknown>>()
// What was asked before the core stopped or restarted is no answer after it.
const probes = new NewestAnswer()

function shared<T>(key: string, ask: () => Promise<T>): Promise<T> {
  const pending = inFlight.get(key)
  if (pending) return pending as Promise<T>
  const answer = ask().finally(() => {
    if (inFlight.get(key) === answer) inFlight.delete(key)
  })
  inFlight.set(key, answer)
  return answer
}

// The core stopped or came back as another process: the probes on their way measured the network
// through the core that was, so later callers ask anew and a background fill under way writes nothing.
export function dropNetworkProbes(): void {
  inFlight.clear()
  probes.drop()
}

export function fetchChinaIP(): Promise<{ ip: string; location: string[] }> {
  return shared(`fetch ${IP_ECHO_URL}`, async () =>
    parseIpEcho(String(await fetch_url(`${IP_ECHO_URL}?t=${Date.now()}`))),
  )
}

export function fetchGlobalIP(): Promise<{ ip: string; country: string; organization: string }> {
  return shared(`fetch ${GEO_IP_URL}`, async () => {
    const answer = JSON.parse(String(await fetch_url(`${GEO_IP_URL}?t=${Date.now()}`))) as Record<string, unknown>
    if (!answer || typeof answer !== 'object') throw new Error('not a geo-IP answer')
    const text = (v: unknown) => (typeof v === 'string' ? v : '')
    return { ip: text(answer.ip), country: text(answer.country), organization: text(answer.organization) }
  })
}

export function pingSite(url: string): Promise<number> {
  return shared(`ping ${url}`, async () => {
    try {
      const ms = Number(await http_ping(url, 3))
      return Number.isFinite(ms) && ms > 0 ? ms : 0
    } catch {
      return 0
    }
  })
}

// Fills the session cache in the background when it lacks an address or a latency; every probe
// runs at once and each result is written as soon as it arrives. While a probe is on its way (the
// overview's panel measuring on a slow start), that run writes the record and this one asks nothing.
export async function prefetchNetworkInfo(): Promise<void> {
  if (inFlight.size > 0) return
  const cached = readNetworkCache()
  if (
    cached &&
    (cached.chinaIP.ip !== '' || cached.globalIP.ip !== '') &&
    (cached.latency.wechat !== '' || cached.latency.cloudflare !== '')
  ) {
    return
  }
  const record = emptyNetworkInfo()
  const current = probes.current()
  const save = () => {
    if (current()) writeNetworkCache(record)
  }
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
