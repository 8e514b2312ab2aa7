// Which rows of a fixed-height list are drawn: those in view, and a few more on each side so that
// a short scroll shows rows already laid out.
export interface RowWindow {
  first: number
  count: number
}

export const OVERSCAN = 10

export function visibleWindow(total: number, scrollTop: number, height: number, rowHeight: number, overscan = OVERSCAN): RowWindow {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan)
  const count = Math.min(Math.ceil(height / rowHeight) + 2 * overscan, Math.max(0, total - first))
  return { first, count }
}
