import { beforeEach, describe, expect, it, vi } from 'vitest'
import { GEO_IP_URL, IP_ECHO_URL, LATENCY_TARGETS, readNetworkCache } from '../lib/networkInfo'

// The outside services, held until a test lets them answer.
const asked: string[] = []
let held: Array<() => void> = []
const answerAll = async () => {
  for (const release of held.splice(0)) release()
  await new Promise((resolve) => setTimeout(resolve))
}
const answerOf = (url: string) =>
  url.startsWith(IP_ECHO_URL)
    ? '当前 IP：1.2.3.4  来自于：中国 北京'
    : JSON.stringify({ ip: '5.6.7.8', country: 'Japan', organization: 'Net' })

vi.mock('./bridge', () => ({
  fetch_url: (url: string) => {
    asked.push(url.replace(/\?t=\d+$/, ''))
    return new Promise((resolve) => held.push(() => resolve(answerOf(url))))
  },
  http_ping: (url: string) => {
    asked.push(`ping ${url}`)
    return new Promise((resolve) => held.push(() => resolve(42)))
  },
}))

const { dropNetworkProbes, fetchChinaIP, fetchGlobalIP, pingSite, prefetchNetworkInfo } = await import('./netProbes')

describe('network probes', () => {
  beforeEach(async () => {
    await answerAll()
    asked.length = 0
    sessionStorage.clear()
  })

  it('asks a service once while a question to it is on its way, and anew after its answer', async () => {
    const [a, b] = [fetchChinaIP(), fetchChinaIP()]
    const [p, q] = [pingSite(LATENCY_TARGETS[0].url), pingSite(LATENCY_TARGETS[0].url)]
    expect(asked).toEqual([IP_ECHO_URL, `ping ${LATENCY_TARGETS[0].url}`])
    await answerAll()
    expect(await a).toEqual(await b)
    expect([await p, await q]).toEqual([42, 42])
    void fetchChinaIP()
    expect(asked.filter((u) => u === IP_ECHO_URL)).toHaveLength(2)
  })

  it('leaves the record to a run already measuring, and fills it when none is', async () => {
    const panel = fetchGlobalIP()
    await prefetchNetworkInfo()
    expect(asked).toEqual([GEO_IP_URL])
    await answerAll()
    await panel

    const fill = prefetchNetworkInfo()
    expect(asked).toHaveLength(1 + 2 + LATENCY_TARGETS.length)
    await answerAll()
    await fill
    const record = readNetworkCache()
    const measured = [record?.chinaIP.ip, record?.globalIP.ip, record?.latency[LATENCY_TARGETS[0].key]]
    expect(measured).toEqual(['1.2.3.4', '5.6.7.8', '42'])
  })

  it('asks anew after the core stopped, and a fill from before it writes nothing', async () => {
    const fill = prefetchNetworkInfo()
    dropNetworkProbes()
    void fetchChinaIP()
    expect(asked.filter((u) => u === IP_ECHO_URL)).toHaveLength(2)
    await answerAll()
    await fill
    expect(readNetworkCache()).toBeNull()
  })
})
