// A primary-button press on a window drag region moves the window; buttons and links inside
// the region keep their clicks.
import { windowAction } from './bridge'

export function startDragging(event: MouseEvent): void {
  if (event.button !== 0) return
  const target = event.target as Element | null
  if (!target || target.closest('button, a, input, select, textarea')) return
  if (!target.closest('[data-drag-region]')) return
  void windowAction('start_dragging').catch(() => {})
}
