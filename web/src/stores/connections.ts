// The core's active connections, the recently closed ones and the traffic totals. The stream
// and its snapshots live in a worker (lib/connectionsFeed.ts); this store holds only what the
// pages draw from them: counts, totals, the rows of the connections page's view, the speeds per
// proxy name while a page asks for them, and the topology on request.
import { computed, getCurrentScope, onScopeDispose, ref, shallowRef, watch } from 'vue'
import { windowVisible } from '../api/bridge'
import { deleteConnection, deleteConnections } from '../api/coreApi'
import { openFeedPort, type FeedPort } from '../api/connectionsFeedPort'
import { coreBackend } from '../api/coreBackend'
import { coreSocketAddress } from '../api/coreSocket'
import { backendChange, type BackendIdentity } from '../lib/backendChange'
import type { FeedAnswer, FeedRequest, FeedUpdate, RowsQuery } from '../lib/connectionsFeed'
import type { Speed } from '../lib/proxies'
import type { TopologyGraph } from '../lib/topology'
import { liveTick } from './liveTick'
import { registerUser, type LiveStream } from './liveUsers'
import { useSettings } from './settings'
import { createStreamStatus } from './streamStatus'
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
// The stream's state, and whether the rows are no longer the core's live ones: after a switch to
// another backend until its first snapshot (which moves the old rows to the closed list), or
// once no snapshot came for a while although the stream is not paused. Stale rows show no speeds.
const status = createStreamStatus()
export const STALE_MS = 4000
const stale = ref(false)
let staleTimer: ReturnType<typeof setTimeout> | undefined
let open = false
let speedUsers = 0

let port: FeedPort | null = null

// The backend whose core sent the rows shown (the one active at their snapshot). After a switch
// the rows are another core's until the new one's first snapshot: closing one of them, or all,
// would reach the new core (its own connections, not those shown), so the page offers neither.
const rowsBackend = shallowRef<(BackendIdentity & { name: string }) | null>(null)
let settings: ReturnType<typeof useSettings> | null = null
function activeBackend(): (BackendIdentity & { name: string }) | null {
  settings ??= useSettings()
  const api = settings.activeClashApi.value
  return api ? { id: api.id, url: api.url, secret: api.secret, name: api.name } : null
}
// The name of the backend the shown rows came from while it is not the active one, else null.
const rowsFromOtherBackend = computed(() => {
  const from = rowsBackend.value
  const now = activeBackend()
  if (from === null || now === null || backendChange(from, now) !== 'switch') return null
  return from.name
})

function armStale(): void {
  clearTimeout(staleTimer)
  if (open && !paused.value) staleTimer = setTimeout(() => markStale(), STALE_MS)
}

function markStale(): void {
  stale.value = true
  speeds.value = new Map()
}

function receive(answer: FeedAnswer): void {
  if (answer.type === 'signal') {
    if (answer.signal.type === 'message') {
      stale.value = false
      armStale()
    }
    status.dispatch(answer.signal)
    return
  }
  if (answer.type === 'topology') {
    // The worker's connections are another core's until the active one's first snapshot: none
    // of them is drawn as the active core's.
    topologyWaiters.get(answer.id)?.(rowsFromOtherBackend.value === null ? answer.graph : { nodes: [], links: [] })
    topologyWaiters.delete(answer.id)
    return
  }
  // A snapshot the worker handled before it heard of the pause is not shown either.
  if (answer.fresh && paused.value) return
  if (answer.fresh) {
    // With the other streams' figures of the same second, where a page draws them together.
    liveTick.add('connections', () => {
      if (!paused.value) applyUpdate(answer)
    })
  } else {
    // An answer to a query comes after what waits.
    liveTick.flush()
    applyUpdate(answer)
  }
}

function applyUpdate(answer: FeedUpdate): void {
  activeCount.value = answer.active
  filteredActiveCount.value = answer.filteredActive
  closedCount.value = answer.closed
  filteredClosedCount.value = answer.filteredClosed
  downloadTotal.value = answer.downloadTotal
  uploadTotal.value = answer.uploadTotal
  hasChains.value = answer.hasChains
  if (answer.rows) rows.value = answer.rows
  if (answer.speeds && !stale.value) speeds.value = new Map(answer.speeds.map(([name, down, up]) => [name, { down, up }]))
  if (answer.fresh) {
    rowsBackend.value = activeBackend()
    snapshots.value++
    appendConnectionsSample(answer.active)
  }
}

function feed(): FeedPort {
  port ??= openFeedPort(receive)
  return port
}

watch(
  paused,
  (p) => {
    feed().post({ type: 'pause', paused: p })
    armStale()
  },
  { flush: 'sync' },
)

function start(): void {
  // As the traffic's streams: nothing opens while the window is hidden.
  if (open || !windowVisible.value) return
  status.dispatch({ type: 'start' })
  const address = coreSocketAddress('/connections')
  if (address === null) return status.dispatch({ type: 'noAddress', detail: coreBackend().url })
  open = true
  feed().post({ type: 'open', address })
  armStale()
}

function stop(): void {
  liveTick.drop('connections')
  if (open) feed().post({ type: 'close' })
  open = false
  clearTimeout(staleTimer)
  status.dispatch({ type: 'stop' })
}

function resetOnRestart(): void {
  // No worker yet means nothing kept to forget.
  port?.post({ type: 'reset' })
  stale.value = false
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
  onBackendChange(change) {
    stop()
    if (change === 'switch') markStale()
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
    streamState: status.state,
    stale,
    rowsFromOtherBackend,
    start,
    stop,
    // Opens the stream again at once, without waiting for the socket's back-off.
    reconnect() {
      stop()
      start()
    },
    resetOnRestart,
    setRowsQuery,
    requestTopology,
    watchSpeeds,
    closeConnection: async (id: string): Promise<void> => void (await deleteConnection(id)),
    closeAllConnections: async (): Promise<void> => void (await deleteConnections()),
  }
}
