// Current speeds and memory of the core, with 60-sample histories for the sparklines.
import { reactive, ref, shallowRef } from 'vue'
import { windowVisible } from '../api/bridge'
import { tryOpenCoreSocket, type CoreSocket } from '../api/coreSocket'
import { appendPoint, freshHistory } from '../lib/chartHistory'
import { registerUser, type LiveStream } from './liveUsers'

const uploadSpeedHistory = shallowRef(freshHistory())
const downloadSpeedHistory = shallowRef(freshHistory())
const memoryHistory = shallowRef(freshHistory())
const connectionsHistory = shallowRef(freshHistory())
const currentTraffic = reactive({ up: 0, down: 0 })
const memory = reactive({ inuse: 0, oslimit: 0 })

// The core sends its speeds every second; a stream open this long without a message is not
// reaching the core (its API refuses, or answers something else), which the overview says.
export const SILENCE_MS = 5000
const silent = ref(false)
let silenceTimer: ReturnType<typeof setTimeout> | undefined

function watchSilence(): void {
  clearTimeout(silenceTimer)
  silenceTimer = setTimeout(() => (silent.value = true), SILENCE_MS)
}

let trafficSocket: CoreSocket | null = null
let memorySocket: CoreSocket | null = null

export function handleTrafficMessage(message: { up: number; down: number }): void {
  silent.value = false
  if (trafficSocket) watchSilence()
  currentTraffic.up = message.up
  currentTraffic.down = message.down
  const now = Date.now()
  uploadSpeedHistory.value = appendPoint(uploadSpeedHistory.value, { name: now, value: message.up })
  downloadSpeedHistory.value = appendPoint(downloadSpeedHistory.value, { name: now, value: message.down })
}

export function handleMemoryMessage(message: { inuse: number; oslimit: number }): void {
  if (message.inuse === 0) return
  memory.inuse = message.inuse
  memory.oslimit = message.oslimit
  memoryHistory.value = appendPoint(memoryHistory.value, { name: Date.now(), value: message.inuse })
}

export function appendConnectionsSample(count: number): void {
  connectionsHistory.value = appendPoint(connectionsHistory.value, { name: Date.now(), value: count })
}

function start(): void {
  // A page mounted while the window is hidden opens nothing: the show opens the streams of every
  // user (liveUsers.ts).
  if (!windowVisible.value) return
  if (!trafficSocket) {
    trafficSocket = tryOpenCoreSocket('/traffic', handleTrafficMessage as (data: unknown) => void)
    silent.value = false
    if (trafficSocket) watchSilence()
  }
  if (!memorySocket) memorySocket = tryOpenCoreSocket('/memory', handleMemoryMessage as (data: unknown) => void)
}

function stop(): void {
  clearTimeout(silenceTimer)
  silent.value = false
  trafficSocket?.close()
  memorySocket?.close()
  trafficSocket = null
  memorySocket = null
}

function resetHistory(): void {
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
  onBackendChange() {
    stop()
    resetHistory()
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
    // No speed message came for a while although the stream is open.
    silent,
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
