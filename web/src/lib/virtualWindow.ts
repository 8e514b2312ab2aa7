// Which items of a list of fixed-height rows are drawn: those in view, and a few rows more on each
// side so that a short scroll shows rows already laid out. A row holds `columns` items (tiles of a
// grid) or one.
export interface RowWindow {
  first: number
  count: number
}

export const OVERSCAN = 10

export function visibleWindow(
  total: number,
  scrollTop: number,
  height: number,
  rowHeight: number,
  overscan = OVERSCAN,
  columns = 1,
): RowWindow {
  const firstRow = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan)
  // A list that begins below the view's top (one part of a scrolled page) needs rows down to the
  // view's bottom, and none above its first.
  const rows =
    scrollTop < 0 ? Math.max(0, Math.ceil((scrollTop + height) / rowHeight)) + overscan : Math.ceil(height / rowHeight) + 2 * overscan
  const first = firstRow * columns
  return { first, count: Math.min(rows * columns, Math.max(0, total - first)) }
}
