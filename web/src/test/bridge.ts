// The shell's events as the native side sends them, through the page's own listener.
import { listenWindowVisibility } from '../api/bridge'

export function emitWindowVisible(visible: boolean): void {
  listenWindowVisibility()
  window.__quelvarinEmit?.('window-visibility', visible)
}
