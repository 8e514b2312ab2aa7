// The one way the page reaches the native side. In the application window the shell installs a
// script message handler named "quelvarin" that answers each posted {cmd, args} with the JSON
// result or rejects with the plain error text. Tests install their own transport instead.
export type Transport = (cmd: string, args: unknown) => Promise<unknown>

interface NativeHandler {
  postMessage(message: unknown): Promise<unknown>
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, NativeHandler | undefined> }
    __quelvarinEmit?: (event: string, payload: unknown) => void
  }
}

let injected: Transport | null = null

export function setTransport(transport: Transport | null): void {
  injected = transport
}

export function call(cmd: string, args: unknown = {}): Promise<unknown> {
  if (injected) return injected(cmd, args)
  const handler = window.webkit?.messageHandlers?.quelvarin
  if (!handler) return Promise.reject('native bridge unavailable')
  return handler.postMessage({ cmd, args }).catch((err: unknown) => {
    throw err instanceof Error ? err.message : err
  })
}

type Listener = (payload: unknown) => void
const listeners = new Map<string, Set<Listener>>()

window.__quelvarinEmit = (event, payload) => {
  listeners.get(event)?.forEach((listener) => listener(payload))
}

export async function listen(event: string, listener: Listener): Promise<() => void> {
  let set = listeners.get(event)
  if (!set) listeners.set(event, (set = new Set()))
  set.add(listener)
  await call('plugin:event|listen', { event })
  return () => set!.delete(listener)
}
