// The core's log stream at the chosen level: the newest 5000 lines, pause and filter. Lines are
// gathered and applied together with an animation frame, so a thousand lines a second cost a few
// list updates a second instead of one per line.
import { computed, ref, shallowRef } from 'vue'
import { getConfigs } from '../api/coreApi'
import { coreBackend } from '../api/coreBackend'
import { tryOpenCoreSocket, type CoreSocket } from '../api/coreSocket'
import { NewestAnswer } from '../lib/newestAnswer'
import { LOG_LIMIT, appendLogLines, filterLogLines, gapLine, toLogLine, type StoredLogLine } from '../lib/logBuffer'
import type { StreamSignal } from '../lib/streamState'
import { createLoadState, loadFromCore, resetLoadState } from './coreLoad'
import { registerUser, type LiveStream } from './liveUsers'
import { createStreamStatus } from './streamStatus'

const logs = shallowRef<StoredLogLine[]>([])
const logLevel = ref('')
const paused = ref(false)
const filterText = ref('')
const levelLoad = createLoadState()
let socket: CoreSocket | null = null
const levelRead = new NewestAnswer()
let pending: StoredLogLine[] = []
let frame: number | null = null
let seq = 0
let lastSecond = -1
let lastTime = ''
const status = createStreamStatus()
// Where the open stream was interrupted: set at the close, completed at the next opening, and
// written as a line before the first line after it (lib/logBuffer.ts gapLine).
let gap: { from: string; to: string | null } | null = null

const filteredLogs = computed(() => filterLogLines(logs.value, filterText.value))

// Lines are applied with an animation frame, and at most every FLUSH_MS: each application
// redraws the whole visible list (at 1000 lines a second every line in view is new), so five
// times a second keeps the list moving at a fraction of the cost of once per frame.
export const FLUSH_MS = 200
let lastFlush = 0
let delay: ReturnType<typeof setTimeout> | undefined

const nextFrame: (cb: () => void) => number =
  typeof requestAnimationFrame === 'function' ? (cb) => requestAnimationFrame(cb) : (cb) => setTimeout(cb, 16) as unknown as number
const cancelFrame: (id: number) => void =
  typeof cancelAnimationFrame === 'function' ? (id) => cancelAnimationFrame(id) : (id) => clearTimeout(id)

function schedule(cb: () => void): number {
  const wait = lastFlush + FLUSH_MS - Date.now()
  if (wait <= 0) return nextFrame(cb)
  delay = setTimeout(() => {
    delay = undefined
    frame = nextFrame(cb)
  }, wait)
  return -1
}

function cancel(id: number): void {
  clearTimeout(delay)
  delay = undefined
  if (id >= 0) cancelFrame(id)
}

function flush(): void {
  frame = null
  lastFlush = Date.now()
  const batch = pending
  pending = []
  logs.value = appendLogLines(logs.value, batch)
}

// Formatting a time is the costly part of a line; lines of one second share the text.
function arrivalTime(): string {
  const now = Date.now()
  const second = Math.floor(now / 1000)
  if (second !== lastSecond) {
    lastSecond = second
    lastTime = new Date(now).toLocaleTimeString()
  }
  return lastTime
}

export function handleLogMessage(message: unknown): void {
  if (paused.value) return
  const time = arrivalTime()
  const line = toLogLine(message, time, seq++)
  if (!line) return
  if (gap?.to) pending.push(gapLine(gap.from, gap.to, seq++))
  gap = null
  pending.push(line)
  // Frames stop while the page is in the background; what waits never exceeds what is kept.
  if (pending.length > 2 * LOG_LIMIT) pending = pending.slice(pending.length - LOG_LIMIT)
  if (frame === null) frame = schedule(flush)
}

function dropPending(): void {
  if (frame !== null) cancel(frame)
  frame = null
  pending = []
}

function closeSocket(): void {
  socket?.close()
  socket = null
  gap = null
}

function onSignal(signal: StreamSignal): void {
  status.dispatch(signal)
  const now = () => new Date().toLocaleTimeString()
  if (signal.type === 'close' && signal.opened) gap ??= { from: now(), to: null }
  else if (signal.type === 'open' && gap) gap.to = now()
}

function levelFrom(data: unknown): string {
  const level = data && typeof data === 'object' ? (data as Record<string, unknown>)['log-level'] : undefined
  return typeof level === 'string' && level !== '' ? level : 'info'
}

function openStream(): void {
  closeSocket()
  status.dispatch({ type: 'start' })
  socket = tryOpenCoreSocket('/logs', handleLogMessage, { level: logLevel.value }, false, onSignal)
  if (!socket) status.dispatch({ type: 'noAddress', detail: coreBackend().url })
}

// The level is read from the core first. When the read fails while the core runs it is tried
// again (stores/coreLoad.ts), and the stream does not wait for it: it opens at "info" at once and
// follows the core's level once read, unless the user chose one meanwhile (which starts anew).
async function start(): Promise<void> {
  const isNewest = levelRead.take()
  closeSocket()
  dropPending()
  logs.value = []
  if (logLevel.value === '') {
    let standIn = false
    const outcome = await loadFromCore(levelLoad, getConfigs, isNewest, {
      onWait() {
        if (standIn || logLevel.value !== '') return
        standIn = true
        logLevel.value = 'info'
        openStream()
      },
    })
    if (outcome === null || !isNewest()) return
    const level = outcome.ok ? levelFrom(outcome.value.data) : 'info'
    if (standIn && level === logLevel.value) return
    logLevel.value = level
  }
  if (!isNewest()) return
  openStream()
}

// Reads the level from the core again and reopens the stream.
function retry(): void {
  logLevel.value = ''
  void start()
}

function stop(): void {
  levelRead.drop()
  resetLoadState(levelLoad)
  closeSocket()
  status.dispatch({ type: 'stop' })
  dropPending()
}

function clear(): void {
  dropPending()
  logs.value = []
}

function changeLevel(level: string): void {
  resetLoadState(levelLoad)
  logLevel.value = level
  void start()
}

const stream: LiveStream = {
  users: 0,
  isOpen: () => socket !== null,
  start: () => void start(),
  stop,
  onBackendChange: () => retry(),
}

export function useLogs() {
  registerUser(stream)
  return {
    logs,
    filteredLogs,
    logLevel,
    levelPhase: levelLoad.phase,
    levelError: levelLoad.error,
    levelFailures: levelLoad.failures,
    levelDetail: levelLoad.detail,
    streamState: status.state,
    paused,
    filterText,
    start,
    stop,
    clear,
    changeLevel,
    retry,
  }
}
