// The core's active connections, the recently closed ones and the traffic totals.
import { computed, ref, shallowRef } from 'vue'
import { deleteConnection, deleteConnections } from '../api/coreApi'
import { openCoreSocket, type CoreSocket } from '../api/coreSocket'
import {
  applyConnectionsMessage,
  filterConnections,
  type ConnectionsMessage,
  type ConnectionsState,
  type CoreConnection,
} from '../lib/live'
import { registerUser, type LiveStream } from './liveUsers'
import { appendConnectionsSample } from './traffic'

const connections = shallowRef<CoreConnection[]>([])
const closedConnections = shallowRef<CoreConnection[]>([])
const downloadTotal = ref(0)
const uploadTotal = ref(0)
const paused = ref(false)
const filterText = ref('')
let previous: ConnectionsState['previous'] = new Map()
let socket: CoreSocket | null = null

const filteredConnections = computed(() => filterConnections(connections.value, filterText.value))
const filteredClosedConnections = computed(() => filterConnections(closedConnections.value, filterText.value))

export function handleConnectionsMessage(message: ConnectionsMessage): void {
  if (paused.value) return
  const next = applyConnectionsMessage(
    {
      connections: connections.value,
      closedConnections: closedConnections.value,
      downloadTotal: downloadTotal.value,
      uploadTotal: uploadTotal.value,
      previous,
    },
    message,
  )
  downloadTotal.value = next.downloadTotal
  uploadTotal.value = next.uploadTotal
  closedConnections.value = next.closedConnections
  previous = next.previous
  connections.value = next.connections
  appendConnectionsSample(next.connections.length)
}

function start(): void {
  if (socket) return
  try {
    socket = openCoreSocket('/connections', (data) => handleConnectionsMessage(data as ConnectionsMessage))
  } catch {
    socket = null
  }
}

function stop(): void {
  socket?.close()
  socket = null
  previous = new Map()
}

function resetOnRestart(): void {
  closedConnections.value = []
  connections.value = []
  downloadTotal.value = 0
  uploadTotal.value = 0
}

const stream: LiveStream = {
  users: 0,
  isOpen: () => socket !== null,
  start,
  stop,
  onBackendChange() {
    socket?.close()
    socket = null
    start()
  },
}

export function useConnections() {
  registerUser(stream)
  return {
    connections,
    filteredConnections,
    closedConnections,
    filteredClosedConnections,
    downloadTotal,
    uploadTotal,
    paused,
    filterText,
    start,
    stop,
    resetOnRestart,
    closeConnection: async (id: string): Promise<void> => void (await deleteConnection(id)),
    closeAllConnections: async (): Promise<void> => void (await deleteConnections()),
  }
}

export function connectionsUsersForTest(): number {
  return stream.users
}
