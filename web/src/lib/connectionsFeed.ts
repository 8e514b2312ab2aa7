// The /connections stream's side away from the page: it keeps the core's snapshots (parse,
// speeds, closures), filters and sorts them, and answers with only what the page draws: the
// rows in view, the counts and totals, the speeds per proxy name and the topology's nodes.
// It runs in a worker (connectionsWorker.ts); the page talks to it with the messages below.
import { DerivedCache, sortConnections, type DerivedTexts, type SortColumn, type SortDirection } from './connectionsView'
import { applyConnectionsMessage, filterConnections, type ConnectionsState, type CoreConnection } from './connections'
import { readConnectionsText } from './connectionsText'
import { answerText, isStreamMessage } from './coreAnswer'
import { speedsByChain } from './proxies'
import type { StreamSignal } from './streamState'
import { buildTopology, type TopologyGraph } from './topology'

export interface RowsQuery {
  tab: 'active' | 'closed'
  filter: string
  column: SortColumn
  direction: SortDirection
  first: number
  count: number
}

export type FeedRequest =
  | { type: 'open'; address: string }
  | { type: 'close' }
  | { type: 'pause'; paused: boolean }
  | { type: 'reset' }
  | { type: 'rows'; query: RowsQuery | null }
  | { type: 'speeds'; on: boolean }
  | { type: 'topology'; id: number }

export interface FeedRow {
  c: CoreConnection
  d: DerivedTexts
}

export interface FeedUpdate {
  type: 'update'
  // True when the update follows a new snapshot (not only a new query).
  fresh: boolean
  active: number
  filteredActive: number
  closed: number
  filteredClosed: number
  downloadTotal: number
  uploadTotal: number
  hasChains: boolean
  // The answer to the last rows query: `total` rows after filtering, those from `first` on.
  rows?: { query: RowsQuery; total: number; first: number; list: FeedRow[] }
  speeds?: [string, number, number][]
}

export type FeedRows = NonNullable<FeedUpdate['rows']>

// The rows at hand ordered as the feed orders its list for `column` and `direction` (the same sort
// over the same derived texts): what the page shows at once for a new sort, until the feed's
// answer brings the rows of the list's own order. Null when there is no order to give.
export function reorderRows(rows: FeedRows, column: SortColumn, direction: SortDirection): FeedRows | null {
  if (direction === 'none') return null
  const byId = new Map(rows.list.map((r) => [r.c.id, r]))
  const order = sortConnections(
    rows.list.map((r) => r.c),
    column,
    direction,
  )
  return { ...rows, list: order.map((c) => byId.get(c.id)!) }
}

export type FeedAnswer =
  | FeedUpdate
  | { type: 'topology'; id: number; graph: TopologyGraph }
  // What the stream tells about itself, for its state on the page (lib/streamState.ts).
  | { type: 'signal'; signal: StreamSignal }

export interface SocketOpener {
  (address: string, onText: (text: string) => void, onSignal: (signal: StreamSignal) => void): { close(): void }
}

export class ConnectionsFeed {
  private state: ConnectionsState = { connections: [], closedConnections: [], downloadTotal: 0, uploadTotal: 0, previous: new Map() }
  private paused = false
  private query: RowsQuery | null = null
  private speeds = false
  private socket: { close(): void } | null = null
  private cache = new DerivedCache()
  // The shown list of the current query, kept until the snapshot, filter, tab or sort changes,
  // so that a scroll only slices it.
  private shown: { key: string; source: CoreConnection[]; list: CoreConnection[] } | null = null
  private filtered = new Map<CoreConnection[], { filter: string; list: CoreConnection[] }>()

  constructor(
    private post: (answer: FeedAnswer) => void,
    private openSocket: SocketOpener,
  ) {}

  handle(request: FeedRequest): void {
    switch (request.type) {
      case 'open':
        this.socket?.close()
        this.state.previous = new Map()
        this.socket = this.openSocket(
          request.address,
          (text) => this.receiveText(text),
          (signal) => this.post({ type: 'signal', signal }),
        )
        return
      case 'close':
        this.socket?.close()
        this.socket = null
        this.state.previous = new Map()
        return
      case 'pause':
        this.paused = request.paused
        return
      case 'reset':
        this.state = { ...this.state, connections: [], closedConnections: [], downloadTotal: 0, uploadTotal: 0 }
        this.post(this.update(false))
        return
      case 'rows':
        this.query = request.query
        if (request.query) this.post(this.update(false))
        return
      case 'speeds':
        this.speeds = request.on
        if (request.on) this.post(this.update(false))
        return
      case 'topology':
        this.post({ type: 'topology', id: request.id, graph: buildTopology(this.state.connections) })
        return
    }
  }

  private receiveText(text: string): void {
    // Dropped unread while paused: parsing megabytes only to throw them away is the cost saved.
    if (this.paused) return
    // Read in place where it can be (the connections kept stay as they are), else parsed whole.
    let message: unknown = readConnectionsText(text, this.state.previous)
    if (message === null) {
      try {
        message = JSON.parse(text)
      } catch {
        return this.post({ type: 'signal', signal: { type: 'foreign', detail: answerText(text) } })
      }
    }
    if (!isStreamMessage('/connections', message)) {
      return this.post({ type: 'signal', signal: { type: 'foreign', detail: answerText(message) } })
    }
    this.post({ type: 'signal', signal: { type: 'message' } })
    try {
      this.state = applyConnectionsMessage(this.state, message as Parameters<typeof applyConnectionsMessage>[1])
    } catch {
      return
    }
    this.filtered.clear()
    this.cache.prune([this.state.connections, this.state.closedConnections])
    this.post(this.update(true))
  }

  private filter(list: CoreConnection[], filter: string): CoreConnection[] {
    const kept = this.filtered.get(list)
    if (kept && kept.filter === filter) return kept.list
    const out = filterConnections(list, filter)
    this.filtered.set(list, { filter, list: out })
    return out
  }

  private shownList(q: RowsQuery): CoreConnection[] {
    const source = q.tab === 'active' ? this.state.connections : this.state.closedConnections
    const key = `${q.tab}\u0000${q.column}\u0000${q.direction}\u0000${q.filter}`
    if (this.shown && this.shown.key === key && this.shown.source === source) return this.shown.list
    const list = sortConnections(this.filter(source, q.filter), q.column, q.direction, this.cache)
    this.shown = { key, source, list }
    return list
  }

  private update(fresh: boolean): FeedUpdate {
    const { connections, closedConnections } = this.state
    const filter = this.query?.filter ?? ''
    const out: FeedUpdate = {
      type: 'update',
      fresh,
      active: connections.length,
      filteredActive: this.filter(connections, filter).length,
      closed: closedConnections.length,
      filteredClosed: this.filter(closedConnections, filter).length,
      downloadTotal: this.state.downloadTotal,
      uploadTotal: this.state.uploadTotal,
      hasChains: connections.some((c) => Array.isArray(c.chains) && c.chains.length > 0),
    }
    const q = this.query
    if (q) {
      const list = this.shownList(q)
      const first = Math.max(0, Math.min(q.first, list.length))
      const rows = list.slice(first, first + Math.max(0, q.count)).map((c) => ({ c, d: this.cache.get(c) }))
      out.rows = { query: q, total: list.length, first, list: rows }
    }
    if (this.speeds) out.speeds = [...speedsByChain(connections)].map(([name, s]) => [name, s.down, s.up])
    return out
  }
}
