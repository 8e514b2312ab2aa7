// What the page does when the core's state changes. The first known status is the state the page
// started in, not a change: a core found running is loaded keeping the stored latency histories
// (a fresh load would throw away what the last session measured). Only a real change later loads
// fresh: the core becoming running, or coming back as another process. A core that was seen
// running and comes back is a restart (its live data is reset) only when it really went away: it
// passed through a state other than "unknown", or it runs under another process id, also between
// two "running" answers. A failed status poll ("unknown" for a moment, then "running" with the
// same pid) changes nothing, and "unknown" answers before the first known state settle nothing.

export interface CoreMemory {
  // Whether a known state (anything but "unknown") has been seen: the state at start.
  settled: boolean
  seenRunning: boolean
  // The pid of the last "running" seen (undefined when the core gave none).
  pid: number | undefined
  // Whether the core left "running" for a real state since then (not only "unknown").
  wentAway: boolean
  // Whether the last state seen was "running", so that only changes count.
  running: boolean
}

export interface CoreReaction {
  // Reset the traffic and memory histories and the connection lists.
  resetLive: boolean
  // Empty the proxy map and drop the cached network information.
  resetRestart: boolean
  // Load the proxies ("kept": merged with the stored histories; "fresh": the core's alone) and
  // prefetch the network information a moment later.
  load: 'none' | 'kept' | 'fresh'
}

export const initialCoreMemory = (): CoreMemory => ({
  settled: false,
  seenRunning: false,
  pid: undefined,
  wentAway: false,
  running: false,
})

const NOTHING: CoreReaction = { resetLive: false, resetRestart: false, load: 'none' }
const RESTART: CoreReaction = { resetLive: true, resetRestart: true, load: 'fresh' }

export function reactToCoreState(
  memory: CoreMemory,
  status: { state: string; pid?: number | null },
): { memory: CoreMemory; reaction: CoreReaction } {
  const pid = typeof status.pid === 'number' ? status.pid : undefined
  if (status.state === 'unknown') return { memory: { ...memory, running: false }, reaction: NOTHING }
  if (!memory.settled) {
    const running = status.state === 'running'
    return {
      memory: { settled: true, seenRunning: running, pid: running ? pid : undefined, wentAway: false, running },
      reaction: running ? { ...NOTHING, load: 'kept' } : NOTHING,
    }
  }
  if (status.state === 'running') {
    const newPid = pid !== undefined && memory.pid !== undefined && pid !== memory.pid
    const next: CoreMemory = { settled: true, seenRunning: true, pid: pid ?? memory.pid, wentAway: false, running: true }
    if (!memory.seenRunning) return { memory: next, reaction: { ...NOTHING, load: 'fresh' } }
    if (memory.running) return { memory: next, reaction: newPid ? RESTART : NOTHING }
    return { memory: next, reaction: memory.wentAway || newPid ? RESTART : NOTHING }
  }
  // A real state other than running: the core stopped (or is on its way) since it was seen.
  const leaving = memory.seenRunning && !memory.wentAway
  return {
    memory: { ...memory, running: false, wentAway: memory.seenRunning },
    reaction: leaving ? { ...NOTHING, resetLive: true } : NOTHING,
  }
}

// The rule with its memory held, for a watcher that is handed each status answer in turn.
export function coreStateFollower(): (status: { state: string; pid?: number | null }) => CoreReaction {
  let memory = initialCoreMemory()
  return (status) => {
    const next = reactToCoreState(memory, status)
    memory = next.memory
    return next.reaction
  }
}
