// The core's connections as the page keeps them: the handling of one /connections snapshot
// (speeds, closures, the capped closed list) and the text filter.
import { textOf } from './fieldText'

export const CLOSED_LIMIT = 500

export interface ConnectionMetadata {
  network?: string
  type?: string
  sourceIP?: string
  sourcePort?: string
  destinationIP?: string
  destinationPort?: string
  host?: string
  sniffHost?: string
  dnsMode?: string
  process?: string
  processPath?: string
}

export interface CoreConnection {
  id: string
  metadata: ConnectionMetadata
  upload: number
  download: number
  start: string
  chains: string[]
  rule: string
  rulePayload: string
  downloadSpeed?: number
  uploadSpeed?: number
  // Set when the connection leaves the active list, so its duration stops there.
  closedAt?: number
}

export interface ConnectionsMessage {
  downloadTotal: number
  uploadTotal: number
  connections: CoreConnection[]
}

export interface ConnectionsState {
  connections: CoreConnection[]
  closedConnections: CoreConnection[]
  downloadTotal: number
  uploadTotal: number
  // The last snapshot's connections by id, with the counts they had then.
  previous: Map<string, CoreConnection>
}

// The active list in a stable order, because the core sends its connections in no defined
// order: the ones already listed keep their places, those seen for the first time follow in the
// message's order, and closed ones simply leave. Rows that jumped every second could not be read,
// and a click could land on another connection than the one aimed at.
export function keepArrivalOrder<T extends { id: string }>(listed: readonly T[], message: readonly T[]): T[] {
  const byId = new Map<string, T>()
  for (const c of message) if (!byId.has(c.id)) byId.set(c.id, c)
  const out: T[] = []
  for (const old of listed) {
    const now = byId.get(old.id)
    if (now === undefined) continue
    out.push(now)
    byId.delete(old.id)
  }
  for (const c of message) {
    if (byId.get(c.id) !== c) continue
    out.push(c)
    byId.delete(c.id)
  }
  return out
}

// Throws on a message without a connection list, so the caller drops it whole.
export function applyConnectionsMessage(
  state: ConnectionsState,
  message: ConnectionsMessage,
  now: number = Date.now(),
): ConnectionsState {
  if (!message || !Array.isArray(message.connections)) throw new Error('no connection list')
  // The message's objects are owned by the store: the speeds are set on them in place, and they
  // serve as the next message's previous counts, instead of copying 10,000 objects a second. One
  // that is the previous object itself was kept by readConnectionsText, which set its new counts
  // and speeds.
  const connections = message.connections
  const previous = new Map<string, CoreConnection>()
  for (const c of connections) {
    const before = state.previous.get(c.id)
    previous.set(c.id, c)
    if (before === c) continue
    c.downloadSpeed = before ? Math.max(0, c.download - before.download) : 0
    c.uploadSpeed = before ? Math.max(0, c.upload - before.upload) : 0
  }
  const closed = state.connections.filter((c) => !previous.has(c.id)).map((c) => ({ ...c, closedAt: now }))
  const closedConnections = closed.length
    ? [...closed, ...state.closedConnections].slice(0, CLOSED_LIMIT)
    : state.closedConnections
  return {
    connections: keepArrivalOrder(state.connections, connections),
    closedConnections,
    downloadTotal: message.downloadTotal,
    uploadTotal: message.uploadTotal,
    previous,
  }
}

export function filterConnections(list: CoreConnection[], filterText: string): CoreConnection[] {
  if (filterText === '') return list
  const needle = filterText.toLowerCase()
  return list.filter((c) => {
    const m = c.metadata ?? {}
    const fields = [
      m.host,
      m.sniffHost,
      m.destinationIP,
      m.sourceIP,
      m.process,
      m.processPath,
      (c.chains ?? []).join(' '),
      c.rule,
      c.rulePayload,
    ]
    return fields.some((f) => textOf(f).toLowerCase().includes(needle))
  })
}
