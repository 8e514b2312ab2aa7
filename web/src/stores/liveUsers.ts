// The user counting shared by the live stores: every caller is one user for as long as its
// component (effect scope) lives; each user reacts to backend and visibility changes. A change
// of the active backend (another one, or a new address or secret for it: lib/backendChange.ts)
// reopens an open stream with the new values.
import { computed, effectScope, getCurrentScope, onScopeDispose, watch, type EffectScope } from 'vue'
import { windowVisible } from '../api/bridge'
import { backendChange } from '../lib/backendChange'
import { useSettings } from './settings'

export interface LiveStream {
  users: number
  isOpen(): boolean
  start(): void
  stop(): void
  // 'switch': another core (its data starts over); 'secret': the same core with a new key.
  onBackendChange(change: 'secret' | 'switch'): void
}

// One backend watcher per stream while it has users, so that a change reopens it once.
const backendWatchers = new Map<LiveStream, EffectScope>()

function followBackend(stream: LiveStream): void {
  if (backendWatchers.has(stream)) return
  const scope = effectScope(true)
  scope.run(() => {
    const { activeClashApiId, clashApiUrl, clashApiSecret } = useSettings()
    const backend = computed(() => ({ id: activeClashApiId.value, url: clashApiUrl.value, secret: clashApiSecret.value }))
    watch(backend, (now, before) => {
      const change = backendChange(before, now)
      if (change !== 'none' && stream.isOpen()) stream.onBackendChange(change)
    })
  })
  backendWatchers.set(stream, scope)
}

export function registerUser(stream: LiveStream): void {
  stream.users++
  followBackend(stream)
  const stopVisible = watch(windowVisible, (visible) => {
    if (visible) {
      if (!stream.isOpen() && stream.users > 0) stream.start()
    } else {
      stream.stop()
    }
  })
  if (getCurrentScope()) {
    onScopeDispose(() => {
      stopVisible()
      stream.users--
      if (stream.users > 0) return
      stream.stop()
      backendWatchers.get(stream)?.stop()
      backendWatchers.delete(stream)
    })
  }
}
