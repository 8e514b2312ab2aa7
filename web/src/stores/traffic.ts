// Current speeds and memory of the core, with 60-sample histories for the sparklines.
import { reactive, shallowRef } from 'vue'
import { windowVisible } from '../api/bridge'
import { coreBackend } from '../api/coreBackend'
import { tryOpenCoreSocket, type CoreSocket } from '../api/coreSocket'
import { appendPoint, freshHistory } from '../lib/chartHistory'
import { liveTick } from './liveTick'
import { registerUser, type LiveStream } from './liveUsers'
import { createStreamStatus } from './streamStatus'

const uploadSpeedHistory = shallowRef(freshHistory())
const downloadSpeedHistory = shallowRef(freshHistory())
const memoryHistory = shallowRef(freshHistory())
const connectionsHistory = shallowRef(freshHistory())
const currentTraffic = reactive({ up: 0, down: 0 })
const memory = reactive({ inuse: 0, oslimit: 0 })

// The state of the speeds' stream, which the memory's shares: both come from the same core.
const status = createStreamStatus()

let trafficSocket: CoreSocket | null = null
let memorySocket: CoreSocket | null = null

// Each message's figures are applied with the other streams' of the same second (liveTick.ts).
export function handleTrafficMessage(message: { up: number; down: number }): void {
  const now = Date.now()
  liveTick.add('traffic', () => {
    currentTraffic.up = message.up
    currentTraffic.down = message.down
    uploadSpeedHistory.value = appendPoint(uploadSpeedHistory.value, { name: now, value: message.up })
    downloadSpeedHistory.value = appendPoint(downloadSpeedHistory.value, { name: now, value: message.down })
  })
}

export function handleMemoryMessage(message: { inuse: number; oslimit: number }): void {
  if (message.inuse === 0) return
  const now = Date.now()
  liveTick.add('memory', () => {
    memory.inuse = message.inuse
    memory.oslimit = message.oslimit
    memoryHistory.value = appendPoint(memoryHistory.value, { name: now, value: message.inuse })
  })
}

export function appendConnectionsSample(count: number): void {
  connectionsHistory.value = appendPoint(connectionsHistory.value, { name: Date.now(), value: count })
}

function start(): void {
  // A page mounted while the window is hidden opens nothing: the show opens the streams of every
  // user (liveUsers.ts).
  if (!windowVisible.value) return
  if (!trafficSocket) {
    status.dispatch({ type: 'start' })
    trafficSocket = tryOpenCoreSocket('/traffic', handleTrafficMessage as (data: unknown) => void, {}, true, status.dispatch)
    if (!trafficSocket) status.dispatch({ type: 'noAddress', detail: coreBackend().url })
  }
  if (!memorySocket) memorySocket = tryOpenCoreSocket('/memory', handleMemoryMessage as (data: unknown) => void)
}

function stop(): void {
  liveTick.drop('traffic')
  liveTick.drop('memory')
  status.dispatch({ type: 'stop' })
  trafficSocket?.close()
  memorySocket?.close()
  trafficSocket = null
  memorySocket = null
}

function resetHistory(): void {
  liveTick.drop('traffic')
  liveTick.drop('memory')
  Object.assign(currentTraffic, { up: 0, down: 0 })
  Object.assign(memory, { inuse: 0, oslimit: 0 })
  uploadSpeedHistory.value = freshHistory()
  downloadSpeedHistory.value = freshHistory()
  memoryHistory.value = freshHistory()
  connectionsHistory.value = freshHistory()
}

const stream: LiveStream = {
  users: 0,
  // Reopened on show only when both streams are closed.
  isOpen: () => trafficSocket !== null || memorySocket !== null,
  start,
  stop,
  onBackendChange(change) {
    stop()
    if (change === 'switch') resetHistory()
    start()
  },
}

export function useTraffic() {
  registerUser(stream)
  return {
    uploadSpeedHistory,
    downloadSpeedHistory,
    memoryHistory,
    connectionsHistory,
    currentTraffic,
    memory,
    // The speeds' stream: connecting, open, or failing and why.
    streamState: status.state,
    start,
    stop,
    resetHistory,
    // Opens the streams again at once, without waiting for the socket's back-off.
    reconnect() {
      stop()
      start()
    },
  }
}
