// What the page does when the core's state changes. A core that was seen running and comes back
// is a restart (its live data is reset) only when it really went away: it passed through a state
// other than "unknown", or it comes back under another process id. A failed status poll
// ("unknown" for a moment, then "running" with the same pid) changes nothing.

export interface CoreMemory {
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
  // Load the proxies fresh and prefetch the network information a moment later.
  load: boolean
}

export const initialCoreMemory = (): CoreMemory => ({ seenRunning: false, pid: undefined, wentAway: false, running: false })

const NOTHING: CoreReaction = { resetLive: false, resetRestart: false, load: false }

export function reactToCoreState(
  memory: CoreMemory,
  status: { state: string; pid?: number | null },
): { memory: CoreMemory; reaction: CoreReaction } {
  const pid = typeof status.pid === 'number' ? status.pid : undefined
  if (status.state === 'running') {
    if (memory.running) return { memory: { ...memory, pid: pid ?? memory.pid }, reaction: NOTHING }
    if (!memory.seenRunning) {
      return {
        memory: { seenRunning: true, pid, wentAway: false, running: true },
        reaction: { resetLive: false, resetRestart: false, load: true },
      }
    }
    const restarted = memory.wentAway || (pid !== undefined && memory.pid !== undefined && pid !== memory.pid)
    return {
      memory: { seenRunning: true, pid: pid ?? memory.pid, wentAway: false, running: true },
      reaction: restarted ? { resetLive: true, resetRestart: true, load: true } : NOTHING,
    }
  }
  if (status.state === 'unknown') return { memory: { ...memory, running: false }, reaction: NOTHING }
  // A real state other than running: the core stopped (or is on its way) since it was seen.
  const leaving = memory.seenRunning && !memory.wentAway
  return {
    memory: { ...memory, running: false, wentAway: memory.seenRunning },
    reaction: leaving ? { ...NOTHING, resetLive: true } : NOTHING,
  }
}
