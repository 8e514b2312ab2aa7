// Live streams of the core's API over a reconnecting WebSocket.
import { openSocketStream, type SocketStream } from './socketStream'
import { useSettings } from '../stores/settings'

export { DEBOUNCE_MS, SOCKET_OPTIONS } from './socketStream'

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

export type CoreSocket = SocketStream

export function openCoreSocket(
  path: string,
  onMessage: (data: unknown) => void,
  extra: Record<string, string> = {},
  debounce = true,
): CoreSocket {
  const { clashApiUrl, clashApiSecret } = useSettings()
  const address = coreSocketUrl(clashApiUrl.value, clashApiSecret.value, path, extra)
  return openSocketStream(
    address,
    (text) => {
      let value: unknown
      try {
        value = JSON.parse(text)
      } catch {
        return
      }
      onMessage(value)
    },
    debounce,
  )
}
