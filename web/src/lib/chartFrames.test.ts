import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { EChartsType } from 'echarts/core'

let frames: FrameRequestCallback[] = []

function nextFrame(): void {
  const due = frames
  frames = []
  for (const callback of due) callback(0)
}

beforeEach(() => {
  vi.resetModules()
  frames = []
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback))
})
afterEach(() => vi.unstubAllGlobals())

describe('queueChartWork', () => {
  it('runs one chart per frame, leaves the next frame to its painting, and keeps only the newest work of a chart', async () => {
    const { dropChartWork, queueChartWork } = await import('./chartFrames')
    const ran: string[] = []
    const up = {}
    const down = {}
    const topology = {}
    queueChartWork(up, () => ran.push('up 1'))
    queueChartWork(down, () => ran.push('down'))
    queueChartWork(topology, () => ran.push('topology'))
    // A newer redraw of a waiting chart replaces it and keeps its turn.
    queueChartWork(up, () => ran.push('up 2'))
    dropChartWork(topology)
    const perFrame: string[][] = []
    for (let i = 0; i < 5; i++) {
      nextFrame()
      perFrame.push(ran.splice(0))
    }
    expect(perFrame).toEqual([['up 2'], [], ['down'], [], []])
    expect(frames).toEqual([])
  })

  it('goes on with the other charts after one throws', async () => {
    const { queueChartWork } = await import('./chartFrames')
    const ran: string[] = []
    queueChartWork({}, () => {
      throw new Error('broken chart')
    })
    queueChartWork({}, () => ran.push('next'))
    expect(() => nextFrame()).toThrow('broken chart')
    nextFrame()
    nextFrame()
    expect(ran).toEqual(['next'])
  })
})

describe('setOptionPaintLater', () => {
  it('turns the paint inside setOption into a paint on the next frame, and only inside it', async () => {
    const { setOptionPaintLater } = await import('./chartFrames')
    const calls: string[] = []
    const zr = { flush: () => calls.push('paint now'), refresh: () => calls.push('paint next frame') }
    const chart = {
      getZr: () => zr,
      setOption: () => {
        calls.push('set')
        zr.flush()
      },
    }
    setOptionPaintLater(chart as unknown as EChartsType, {})
    zr.flush()
    expect(calls).toEqual(['set', 'paint next frame', 'paint now'])
  })
})
