// Pure steps of the live data stores: the 60-point histories and the handling of one
// /connections snapshot (speeds, closures, the capped closed list) and the text filter.

export interface ChartPoint {
  name: number
  value: number
}

export const HISTORY_LENGTH = 60
export const CLOSED_LIMIT = 500

export function freshHistory(): ChartPoint[] {
  return Array.from({ length: HISTORY_LENGTH }, (_, i) => ({ name: i, value: 0 }))
}

// Whether any sample has arrived since the history was made fresh (its points are named by their
// index, a sample by its time).
export function hasSamples(history: ChartPoint[]): boolean {
  return history.some((p, i) => p.name !== i || p.value !== 0)
}

export function appendPoint(history: ChartPoint[], point: ChartPoint): ChartPoint[] {
  return [...history.slice(history.length - HISTORY_LENGTH + 1), point]
}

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
  previous: Map<string, { download: number; upload: number }>
}

// Throws on a message without a connection list, so the caller drops it whole.
export function applyConnectionsMessage(
  state: ConnectionsState,
  message: ConnectionsMessage,
  now: number = Date.now(),
): ConnectionsState {
  if (!message || !Array.isArray(message.connections)) throw new Error('no connection list')
  // The message's objects are fresh from JSON.parse and owned by the store: the speeds are set on
  // them in place, and they serve as the next message's previous counts, instead of copying
  // 10,000 objects a second.
  const connections = message.connections
  const previous = new Map<string, { download: number; upload: number }>()
  for (const c of connections) {
    const before = state.previous.get(c.id)
    previous.set(c.id, c)
    c.downloadSpeed = before ? Math.max(0, c.download - before.download) : 0
    c.uploadSpeed = before ? Math.max(0, c.upload - before.upload) : 0
  }
  const closed = state.connections.filter((c) => !previous.has(c.id)).map((c) => ({ ...c, closedAt: now }))
  const closedConnections = closed.length
    ? [...closed, ...state.closedConnections].slice(0, CLOSED_LIMIT)
    : state.closedConnections
  return {
    connections,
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
    return fields.some((f) => String(f ?? '').toLowerCase().includes(needle))
  })
}
