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

// What the socket tells about itself, for the stream's state (lib/streamState.ts).
export type SocketSignal = Extract<StreamSignal, { type: 'open' | 'steady' | 'close' }>

export interface SocketStream {
  close(code?: number, reason?: string): void
}

// With `debounce`, only the last message of a burst (none newer within 100 ms) is handed on.
// `onSignal` hears each opening, each opening that stayed up `STEADY_MS`, and each close (of an
// opening, or of an attempt that never opened), until `close` is called.
export function openSocketStream(
  address: string,
  onText: (text: string) => void,
  debounce: boolean,
  onSignal: (signal: SocketSignal) => void = () => {},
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
  socket.addEventListener('message', (event) => {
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
    signal({ type: 'open' })
    steadyTimer = setTimeout(() => signal({ type: 'steady' }), STEADY_MS)
  })
  socket.addEventListener('close', () => {
    clearTimeout(steadyTimer)
    signal({ type: 'close', opened })
    opened = false
  })
  return {
    close(code?: number, reason?: string) {
      ended = true
      clearTimeout(timer)
      clearTimeout(steadyTimer)
      socket.close(code, reason)
    },
  }
}
