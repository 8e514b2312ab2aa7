// A chart library chart's redraw (the option merge, the layout and the canvas painting) is a long
// piece of work: the topology's sankey takes 15 to 50 ms. Done where its data arrives, it would
// pile into one frame with whatever else arrived. Here charts take turns: one chart's update in an
// animation frame, its painting in the next one, and the next chart's update after that.
import type { EChartsType } from 'echarts/core'

type Work = () => void

// Kept in the order first asked; a newer redraw of the same chart replaces the waiting one.
const waiting = new Map<object, Work>()
let scheduled = false
// The frame after a chart's update belongs to its painting.
let painting = false

function wake(): void {
  if (scheduled) return
  scheduled = true
  requestAnimationFrame(tick)
}

function tick(): void {
  scheduled = false
  if (painting) {
    painting = false
    if (waiting.size > 0) wake()
    return
  }
  const next = waiting.entries().next()
  if (next.done) return
  const [owner, work] = next.value
  waiting.delete(owner)
  painting = true
  // Before the work, so that a chart that throws does not stop the others.
  wake()
  work()
}

// `owner` is the chart's component: one waiting redraw per chart.
export function queueChartWork(owner: object, work: Work): void {
  waiting.set(owner, work)
  wake()
}

export function dropChartWork(owner: object): void {
  waiting.delete(owner)
}

// Sets the option now and paints it on the chart's next animation frame: the library paints at
// once inside setOption otherwise, doubling the task. Only here: a resize still paints at once, or
// the resized canvas would show blank for a frame.
export function setOptionPaintLater(chart: EChartsType, option: Parameters<EChartsType['setOption']>[0]): void {
  const zr = chart.getZr()
  const flush = zr.flush
  zr.flush = () => zr.refresh()
  try {
    chart.setOption(option)
  } finally {
    zr.flush = flush
  }
}
