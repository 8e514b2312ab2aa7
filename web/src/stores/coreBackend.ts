// Hands the active backend of the settings to the core API's client and sockets.
import { setCoreBackend } from '../api/coreBackend'
import { useSettings } from './settings'

export function connectCoreBackend(): void {
  setCoreBackend(() => {
    const { clashApiUrl, clashApiSecret } = useSettings()
    return { url: clashApiUrl.value, secret: clashApiSecret.value }
  })
}
