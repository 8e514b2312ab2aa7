// The chart library is fetched and evaluated on the first chart that has something to draw, not
// with the overview's chunk: a page that shows no data yet (the window's first view, a stopped
// core) then never pays for its half megabyte of script nor its engine heap.
import type { EChartsType } from 'echarts/core'

export type { EChartsType }

let loading: Promise<typeof import('./charts')> | null = null

export function loadCharts(): Promise<typeof import('./charts')> {
  loading ??= import('./charts').catch((error: unknown) => {
    // A failed fetch may succeed on the next chart's try.
    loading = null
    throw error
  })
  return loading
}
