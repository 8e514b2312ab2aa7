// The page's one list of notifications with their countdown, which pauses under the pointer.
import { reactive } from 'vue'

export interface Toast {
  id: number
  message: string
  type: 'info' | 'error'
  duration: number
  remainingMs: number
  paused: boolean
  lastTick: number
  // Toasts about one thing (the check of the configuration that becomes the running one) share
  // a key: a newer one takes the place of the one still shown, so that one failure told twice
  // (at start-up, then by the start that meets it again) is one toast, in the newer words.
  key?: string
}

const TICK_MS = 50
const toasts = reactive<Toast[]>([])
let nextId = 1
let ticker: ReturnType<typeof setInterval> | undefined

function stopTicker(): void {
  if (ticker !== undefined) clearInterval(ticker)
  ticker = undefined
}

function ensureTicker(): void {
  if (ticker === undefined && toasts.length > 0) ticker = setInterval(tick, TICK_MS)
}

function countDown(toast: Toast, now: number): void {
  const elapsed = now - toast.lastTick
  if (elapsed > 0) {
    toast.remainingMs = Math.max(0, toast.remainingMs - elapsed)
    toast.lastTick = now
  }
}

function dropExpired(): void {
  for (let i = toasts.length - 1; i >= 0; i--) if (toasts[i].remainingMs <= 0) toasts.splice(i, 1)
  if (toasts.length === 0) stopTicker()
}

function tick(): void {
  const now = Date.now()
  for (const toast of toasts) {
    if (toast.paused) toast.lastTick = now
    else countDown(toast, now)
  }
  dropExpired()
}

function pushToast(toast: { message: string; type: Toast['type']; key?: string }, duration = 5000): number {
  const id = nextId++
  if (toast.key !== undefined) {
    for (let i = toasts.length - 1; i >= 0; i--) if (toasts[i].key === toast.key) toasts.splice(i, 1)
  }
  toasts.push({
    id,
    message: toast.message,
    type: toast.type,
    duration,
    remainingMs: duration,
    paused: false,
    lastTick: Date.now(),
    key: toast.key,
  })
  ensureTicker()
  return id
}

function removeToast(id: number): void {
  const index = toasts.findIndex((t) => t.id === id)
  if (index >= 0) toasts.splice(index, 1)
  if (toasts.length === 0) stopTicker()
}

function pauseToast(id: number): void {
  const toast = toasts.find((t) => t.id === id)
  if (!toast || toast.paused) return
  countDown(toast, Date.now())
  toast.paused = true
  dropExpired()
}

function resumeToast(id: number): void {
  const toast = toasts.find((t) => t.id === id)
  if (!toast || !toast.paused) return
  toast.paused = false
  toast.lastTick = Date.now()
  ensureTicker()
}

// The key of the toasts that tell why the configuration to run was refused.
export const CONFIG_CHECK_TOAST = 'config-check'

export function useToasts() {
  return { toasts, pushToast, removeToast, pauseToast, resumeToast }
}
