// Live streams of the core's API over a reconnecting WebSocket.
import ReconnectingWebSocket from 'reconnecting-websocket'
import { useSettings } from '../stores/settings'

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

export function coreSocketUrl(
  apiUrl: string,
  secret: string,
  path: string,
  extra: Record<string, string> = {},
): string {
  const url = new URL(path, apiUrl.replace(/^http/, 'ws'))
  // Any other scheme would make the socket library throw inside its own promise and never retry.
  if (url.protocol !== 'ws:' && url.protocol !== 'wss:') {
    throw new TypeError(`not a WebSocket address: ${apiUrl}`)
  }
  if (secret !== '') url.searchParams.set('token', secret)
  for (const [key, value] of Object.entries(extra)) url.searchParams.set(key, value)
  return url.toString()
}

export type CoreSocket = Pick<ReconnectingWebSocket, 'close'>

export function openCoreSocket(
  path: string,
  onMessage: (data: unknown) => void,
  extra: Record<string, string> = {},
  debounce = true,
): CoreSocket {
  const { clashApiUrl, clashApiSecret } = useSettings()
  const address = coreSocketUrl(clashApiUrl.value, clashApiSecret.value, path, extra)
  const socket = new ReconnectingWebSocket(address, [], {
    ...SOCKET_OPTIONS,
    WebSocket: globalThis.WebSocket,
  })

  const deliver = (raw: unknown) => {
    let value: unknown
    try {
      value = JSON.parse(String(raw))
    } catch {
      return
    }
    try {
      onMessage(value)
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
