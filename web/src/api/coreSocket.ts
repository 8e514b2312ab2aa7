// Live streams of the core's API over a reconnecting WebSocket.
import { answerText, isStreamMessage } from '../lib/coreAnswer'
import { storedAddressProblem } from '../lib/settingsForm'
import type { StreamSignal } from '../lib/streamState'
import { openSocketStream, type SocketStream } from './socketStream'
import { coreBackend } from './coreBackend'

export { DEBOUNCE_MS, SOCKET_OPTIONS } from './socketStream'

export function coreSocketUrl(
  apiUrl: string,
  secret: string,
  path: string,
  extra: Record<string, string> = {},
): string {
  // Only an address the form would take: a stored "ws://…" must not reach a core the requests
  // cannot (lib/settingsForm.ts).
  if (storedAddressProblem(apiUrl) !== null) throw new TypeError(`not a backend address: ${apiUrl}`)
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

// The streams that send every second whatever happens (the core's tickers), whose silence is a
// dead stream; /logs sends only when there are lines.
const TICKING_PATHS: ReadonlySet<string> = new Set(['/traffic', '/memory', '/connections'])

// The address of a stream of the active backend, or null when the backend's address does not
// parse (the next start or backend change tries again).
export function coreSocketAddress(path: string, extra: Record<string, string> = {}): string | null {
  const { url, secret } = coreBackend()
  try {
    return coreSocketUrl(url, secret, path, extra)
  } catch {
    return null
  }
}

// The live stores' one way to open a stream: the socket, or nothing when the address does not
// parse. Only messages of the core's shape for `path` are handed on; `onSignal` hears the socket's
// signals, each message of the core's shape, and each one that is not (with its start as text).
export function tryOpenCoreSocket(
  path: string,
  onMessage: (data: unknown) => void,
  extra: Record<string, string> = {},
  debounce = true,
  onSignal: (signal: StreamSignal) => void = () => {},
): CoreSocket | null {
  try {
    return openCoreSocket(path, onMessage, extra, debounce, onSignal)
  } catch {
    return null
  }
}

export function openCoreSocket(
  path: string,
  onMessage: (data: unknown) => void,
  extra: Record<string, string> = {},
  debounce = true,
  onSignal: (signal: StreamSignal) => void = () => {},
): CoreSocket {
  const { url, secret } = coreBackend()
  const address = coreSocketUrl(url, secret, path, extra)
  return openSocketStream(address, (text) => readMessage(path, text, onMessage, onSignal), debounce, onSignal, {
    sendsEverySecond: TICKING_PATHS.has(path),
  })
}

function readMessage(
  path: string,
  text: string,
  onMessage: (data: unknown) => void,
  onSignal: (signal: StreamSignal) => void,
): void {
  let value: unknown
  try {
    value = JSON.parse(text)
  } catch {
    return onSignal({ type: 'foreign', detail: answerText(text) })
  }
  if (!isStreamMessage(path, value)) return onSignal({ type: 'foreign', detail: answerText(value) })
  onSignal({ type: 'message' })
  onMessage(value)
}
