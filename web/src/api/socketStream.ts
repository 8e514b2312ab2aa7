// A reconnecting WebSocket that hands on each message's text, free of the page's settings so
// that a worker can run it too.
import ReconnectingWebSocket from 'reconnecting-websocket'
import type { StreamSignal } from '../lib/streamState'

// Back-off: 1000 ms x 1.5^(n-1) up to 10 s; an attempt not open in 4 s fails; a connection up
// for 5 s resets the count. The library's own defaults differ, so every value is given here.
export const SOCKET_OPTIONS = {
  minReconnectionDelay: 1000,
  maxReconnectionDelay: 10000,
  reconnectionDelayGrowFactor: 1.5,
  connectionTimeout: 4000,
  minUptime: 5000,
  maxRetries: Infinity,
}
export const DEBOUNCE_MS = 100
// An opening up this long is steady: the same span after which the socket resets its back-off.
export const STEADY_MS = SOCKET_OPTIONS.minUptime

// A stream that sends every second (the snapshot streams: /traffic, /memory, /connections) and
// has sent nothing for this long is dead, whatever its socket says: a core that hangs, a proxy in
// between that holds the socket, a TCP connection gone half-open after a sleep or a change of
// network. Nothing would ever close such a socket, so the stream closes it and opens a new one.
// Silent openings in a row back off as failed openings do (`reopenDelay`), until a message comes.
export const SILENCE_MS = 5000

// The wait before the next try after `tries` openings in a row that failed: the socket's own
// back-off (see SOCKET_OPTIONS).
export function reopenDelay(tries: number): number {
  const { minReconnectionDelay, reconnectionDelayGrowFactor, maxReconnectionDelay } = SOCKET_OPTIONS
  return Math.min(minReconnectionDelay * reconnectionDelayGrowFactor ** (tries - 1), maxReconnectionDelay)
}

// What the socket tells about itself, for the stream's state (lib/streamState.ts).
export type SocketSignal = Extract<StreamSignal, { type: 'open' | 'steady' | 'close' | 'silence' }>

export interface SocketStream {
  close(code?: number, reason?: string): void
}

// With `debounce`, only the last message of a burst (none newer within 100 ms) is handed on.
// `onSignal` hears each opening, each opening that stayed up `STEADY_MS`, each close (of an
// opening, or of an attempt that never opened), and, with `sendsEverySecond`, each opening
// closed for its silence (before its close), until `close` is called.
export function openSocketStream(
  address: string,
  onText: (text: string) => void,
  debounce: boolean,
  onSignal: (signal: SocketSignal) => void = () => {},
  { sendsEverySecond = false }: { sendsEverySecond?: boolean } = {},
): SocketStream {
  // Silent openings since the last message, and the time before which the next opening must not
  // be tried: the socket itself would open again at once after an opening it had taken as steady.
  let silentInRow = 0
  let notBefore = 0
  let release: (() => void) | undefined
  const nextAddress = (): Promise<string> => {
    const wait = notBefore - Date.now()
    if (wait <= 0) return Promise.resolve(address)
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve(address), wait)
      release = () => {
        clearTimeout(timer)
        resolve(address)
      }
    })
  }
  const socket = new ReconnectingWebSocket(nextAddress, [], {
    ...SOCKET_OPTIONS,
    WebSocket: globalThis.WebSocket,
  })
  const deliver = (raw: unknown) => {
    try {
      onText(String(raw))
    } catch {
      // A failing handler must not break the stream.
    }
  }
  let timer: ReturnType<typeof setTimeout> | undefined
  let last: unknown
  let silenceTimer: ReturnType<typeof setTimeout> | undefined
  const watchSilence = () => {
    clearTimeout(silenceTimer)
    if (!sendsEverySecond || ended) return
    silenceTimer = setTimeout(() => {
      signal({ type: 'silence' })
      if (ended) return
      // Closes this opening at once (its close is heard as any other); the next follows after
      // the back-off.
      notBefore = Date.now() + reopenDelay(++silentInRow)
      socket.reconnect()
    }, SILENCE_MS)
  }
  socket.addEventListener('message', (event) => {
    silentInRow = 0
    watchSilence()
    if (!debounce) return deliver(event.data)
    last = event.data
    clearTimeout(timer)
    timer = setTimeout(() => deliver(last), DEBOUNCE_MS)
  })
  let ended = false
  let opened = false
  let steadyTimer: ReturnType<typeof setTimeout> | undefined
  const signal = (s: SocketSignal) => {
    if (!ended) onSignal(s)
  }
  socket.addEventListener('open', () => {
    opened = true
    watchSilence()
    signal({ type: 'open' })
    steadyTimer = setTimeout(() => signal({ type: 'steady' }), STEADY_MS)
  })
  socket.addEventListener('close', () => {
    clearTimeout(steadyTimer)
    clearTimeout(silenceTimer)
    signal({ type: 'close', opened })
    opened = false
  })
  return {
    close(code?: number, reason?: string) {
      ended = true
      // An opening still waiting its turn is given up (the socket, closed, opens nothing).
      release?.()
      clearTimeout(timer)
      clearTimeout(steadyTimer)
      clearTimeout(silenceTimer)
      socket.close(code, reason)
    },
  }
}
