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
// A silent opening has been up longer than `minUptime`, so the new one follows at once, as after
// any steady connection lost; the silence itself spaces the tries.
export const SILENCE_MS = 5000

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
  const socket = new ReconnectingWebSocket(address, [], {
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
      // Closes this opening at once (its close is heard as any other) and opens the next.
      if (!ended) socket.reconnect()
    }, SILENCE_MS)
  }
  socket.addEventListener('message', (event) => {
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
      clearTimeout(timer)
      clearTimeout(steadyTimer)
      clearTimeout(silenceTimer)
      socket.close(code, reason)
    },
  }
}
