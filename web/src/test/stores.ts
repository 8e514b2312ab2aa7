// Returns shared stores to their start between tests, through their own actions.
import { setTransport } from '../api/transport'
import { refreshServiceStatus } from '../stores/serviceStatus'
import { useToasts } from '../stores/toasts'

export function clearToasts(): void {
  const { toasts, removeToast } = useToasts()
  for (const toast of [...toasts]) removeToast(toast.id)
}

// A failed status read is the store's "unknown", its state at start. The transport is left
// uninstalled: tests install their own afterwards.
export async function forgetServiceStatus(): Promise<void> {
  setTransport(() => Promise.reject('reset'))
  await refreshServiceStatus()
  setTransport(null)
}
