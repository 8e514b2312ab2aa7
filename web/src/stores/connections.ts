// The core's active connections, the recently closed ones and the traffic totals. The stream
// and its snapshots live in a worker (lib/connectionsFeed.ts); this store holds only what the
// pages draw from them: counts, totals, the rows of the connections page's view, the speeds per
// proxy name while a page asks for them, and the topology on request.
import { getCurrentScope, onScopeDispose, ref, shallowRef, watch } from 'vue'
import { windowVisible } from '../api/bridge'
import { deleteConnection, deleteConnections } from '../api/coreApi'
import { openFeedPort, type FeedPort } from '../api/connectionsFeedPort'
import { coreSocketAddress } from '../api/coreSocket'
import type { FeedAnswer, FeedRequest, FeedUpdate, RowsQuery } from '../lib/connectionsFeed'
import type { Speed } from '../lib/proxies'
import type { TopologyGraph } from '../lib/topology'
import { registerUser, type LiveStream } from './liveUsers'
import { appendConnectionsSample } from './traffic'

export type { RowsQuery }
export type ConnectionRows = NonNullable<FeedUpdate['rows']>

const activeCount = ref(0)
const filteredActiveCount = ref(0)
const closedCount = ref(0)
const filteredClosedCount = ref(0)
const downloadTotal = ref(0)
const uploadTotal = ref(0)
const hasChains = ref(false)
// Counts the snapshots taken, so a drawing can tell a new one from a new query.
const snapshots = ref(0)
const rows = shallowRef<ConnectionRows | null>(null)
const speeds = shallowRef(new Map<string, Speed>())
const paused = ref(false)
const filterText = ref('')
let open = false
let speedUsers = 0

let port: FeedPort | null = null

function receive(answer: FeedAnswer): void {
  if (answer.type === 'topology') {
    topologyWaiters.get(answer.id)?.(answer.graph)
    topologyWaiters.delete(answer.id)
    return
  }
  // A snapshot the worker handled before it heard of the pause is not shown either.
  if (answer.fresh && paused.value) return
  activeCount.value = answer.active
  filteredActiveCount.value = answer.filteredActive
  closedCount.value = answer.closed
  filteredClosedCount.value = answer.filteredClosed
  downloadTotal.value = answer.downloadTotal
  uploadTotal.value = answer.uploadTotal
  hasChains.value = answer.hasChains
  if (answer.rows) rows.value = answer.rows
  if (answer.speeds) speeds.value = new Map(answer.speeds.map(([name, down, up]) => [name, { down, up }]))
  if (answer.fresh) {
    snapshots.value++
    appendConnectionsSample(answer.active)
  }
}

function feed(): FeedPort {
  port ??= openFeedPort(receive)
  return port
}

// Snapshots handed in directly (the unit tests' way; the page's come from the socket).
export function handleConnectionsMessage(message: unknown): void {
  feed().post({ type: 'snapshot', message })
}

watch(paused, (p) => feed().post({ type: 'pause', paused: p }), { flush: 'sync' })

function start(): void {
  // As the traffic's streams: nothing opens while the window is hidden.
  if (open || !windowVisible.value) return
  const address = coreSocketAddress('/connections')
  if (address === null) return
  open = true
  feed().post({ type: 'open', address })
}

function stop(): void {
  if (open) feed().post({ type: 'close' })
  open = false
}

function resetOnRestart(): void {
  // No worker yet means nothing kept to forget.
  port?.post({ type: 'reset' })
}

// The connections page's view; null when it is not shown.
function setRowsQuery(query: RowsQuery | null): void {
  if (query === null) {
    rows.value = null
    port?.post({ type: 'rows', query: null })
  } else {
    feed().post({ type: 'rows', query: { ...query } })
  }
}

let topologyIds = 0
const topologyWaiters = new Map<number, (graph: TopologyGraph) => void>()

function requestTopology(): Promise<TopologyGraph> {
  const id = ++topologyIds
  return new Promise((resolve) => {
    topologyWaiters.set(id, resolve)
    feed().post({ type: 'topology', id })
  })
}

// The speeds per proxy name follow each snapshot while a caller's scope lives.
function watchSpeeds(): void {
  if (speedUsers++ === 0) feed().post({ type: 'speeds', on: true })
  if (getCurrentScope()) {
    onScopeDispose(() => {
      if (--speedUsers === 0) {
        feed().post({ type: 'speeds', on: false })
        speeds.value = new Map()
      }
    })
  }
}

const stream: LiveStream = {
  users: 0,
  isOpen: () => open,
  start,
  stop,
  onBackendChange() {
    stop()
    start()
  },
}

export function useConnections() {
  registerUser(stream)
  return {
    activeCount,
    filteredActiveCount,
    closedCount,
    filteredClosedCount,
    downloadTotal,
    uploadTotal,
    hasChains,
    snapshots,
    rows,
    speeds,
    paused,
    filterText,
    start,
    stop,
    resetOnRestart,
    setRowsQuery,
    requestTopology,
    watchSpeeds,
    closeConnection: async (id: string): Promise<void> => void (await deleteConnection(id)),
    closeAllConnections: async (): Promise<void> => void (await deleteConnections()),
  }
}
