// The user counting shared by the live stores: every caller is one user for as long as its
// component (effect scope) lives; each user reacts to backend and visibility changes.
import { getCurrentScope, onScopeDispose, watch } from 'vue'
import { windowVisible } from '../api/bridge'
import { useSettings } from './settings'

export interface LiveStream {
  users: number
  isOpen(): boolean
  start(): void
  stop(): void
  onBackendChange(): void
}

export function registerUser(stream: LiveStream): void {
  stream.users++
  const { activeClashApiId } = useSettings()
  const stopBackend = watch(activeClashApiId, () => {
    if (stream.isOpen()) stream.onBackendChange()
  })
  const stopVisible = watch(windowVisible, (visible) => {
    if (visible) {
      if (!stream.isOpen() && stream.users > 0) stream.start()
    } else {
      stream.stop()
    }
  })
  if (getCurrentScope()) {
    onScopeDispose(() => {
      stopBackend()
      stopVisible()
      stream.users--
      if (stream.users === 0) stream.stop()
    })
  }
}
