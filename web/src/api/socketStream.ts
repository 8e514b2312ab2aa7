// A reconnecting WebSocket that hands on each message's text, free of the page's settings so
// that a worker can run it too.
import ReconnectingWebSocket from 'reconnecting-websocket'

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

export interface SocketStream {
  close(code?: number, reason?: string): void
}

// With `debounce`, only the last message of a burst (none newer within 100 ms) is handed on.
export function openSocketStream(address: string, onText: (text: string) => void, debounce: boolean): SocketStream {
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
  return {
    close(code?: number, reason?: string) {
      clearTimeout(timer)
      socket.close(code, reason)
    },
  }
}
