// The sparkline draws in the frame after what it shows changed, and asks for no frame when a new
// sample leaves the picture as it was (a quiet core's zeros): the overview rests.
import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { appendPoint, freshHistory, type ChartPoint } from '../../lib/chartHistory'
import { smoothSegments, sparkPoints, sparkScale } from '../../lib/sparkline'
import SparkLine from './SparkLine.vue'

let frames: FrameRequestCallback[] = []
let resized: (() => void)[] = []
let strokes = 0

function runFrames(): number {
  const due = frames
  frames = []
  for (const f of due) f(0)
  return due.length
}

beforeEach(() => {
  frames = []
  resized = []
  strokes = 0
  vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f))
  vi.stubGlobal('cancelAnimationFrame', () => {})
  vi.stubGlobal(
    'ResizeObserver',
    class {
      constructor(private callback: ResizeObserverCallback) {}
      observe() {
        resized.push(() => this.callback([{ contentRect: { width: 200, height: 56 } } as ResizeObserverEntry], this as unknown as ResizeObserver))
      }
      disconnect() {}
    },
  )
  const noop = () => {}
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(
    () =>
      ({
        setTransform: noop,
        clearRect: noop,
        createLinearGradient: () => ({ addColorStop: noop }),
        beginPath: noop,
        moveTo: noop,
        lineTo: noop,
        bezierCurveTo: noop,
        closePath: noop,
        fill: noop,
        stroke: () => strokes++,
        fillText: noop,
        measureText: (t: string) => ({ width: t.length * 5 }),
      }) as unknown as CanvasRenderingContext2D,
  )
})
afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('SparkLine', () => {
  it('draws when a sample changes the picture, and asks for no frame when it does not', async () => {
    let data: ChartPoint[] = freshHistory()
    const wrapper = mount(SparkLine, { props: { data, color: '#10b981', min: 10, labelFormatter: String } })
    // No sample yet: the empty scale, no canvas.
    expect(wrapper.find('canvas').exists()).toBe(false)
    expect(wrapper.find('[data-testid=sparkline-empty]').exists()).toBe(true)

    data = appendPoint(data, { name: 1000, value: 3 })
    await wrapper.setProps({ data })
    expect(wrapper.find('canvas').exists()).toBe(true)
    expect(wrapper.find('[data-testid=sparkline-empty]').exists()).toBe(false)
    // Laid out: drawn at once, in the frame of the new size.
    resized.forEach((r) => r())
    expect(strokes).toBe(1)
    runFrames()

    // A new sample: one frame, one drawing.
    data = appendPoint(data, { name: 2000, value: 7 })
    await wrapper.setProps({ data })
    expect(runFrames()).toBe(1)
    expect(strokes).toBe(2)

    // Sixty samples of the same value: the line is flat and stays flat.
    for (let i = 0; i < 60; i++) data = appendPoint(data, { name: 3000 + i, value: 5 })
    await wrapper.setProps({ data })
    runFrames()
    expect(strokes).toBe(3)
    data = appendPoint(data, { name: 9000, value: 5 })
    await wrapper.setProps({ data })
    await nextTick()
    expect(frames.length).toBe(0)
    expect(strokes).toBe(3)

    // A new colour shows.
    await wrapper.setProps({ color: '#67d4e2' })
    expect(runFrames()).toBe(1)
    expect(strokes).toBe(4)
    wrapper.unmount()
  })
})

describe('sparkline geometry', () => {
  it('keeps the smooth curve inside the range of the points it joins', () => {
    const values = [0, 10, 0, 0, 50, 49, 51, 0, 100, 100, 0]
    const { top } = sparkScale(values, 10)
    const points = sparkPoints(values, top, { left: 0, top: 8, width: 100, height: 48 })
    expect(points[0]).toEqual([0, 56])
    expect(points[points.length - 1]).toEqual([100, 56])
    expect(points[8][1]).toBe(8)
    const segments = smoothSegments(points)
    expect(segments).toHaveLength(values.length - 1)
    segments.forEach((s, i) => {
      const [x0, y0] = points[i]
      const [x1, y1] = points[i + 1]
      expect(s.slice(4)).toEqual([x1, y1])
      for (const [x, y] of [s.slice(0, 2), s.slice(2, 4)]) {
        expect(x).toBeGreaterThanOrEqual(Math.min(x0, x1) - 1e-9)
        expect(x).toBeLessThanOrEqual(Math.max(x0, x1) + 1e-9)
        // Never above the scale's top nor below its bottom.
        expect(y).toBeGreaterThanOrEqual(8 - 1e-9)
        expect(y).toBeLessThanOrEqual(56 + 1e-9)
      }
    })
  })

  it('labels the top of the scale and its half, never zero', () => {
    expect(sparkScale([0, 0], 10, String).labels).toEqual([
      { value: 10, text: '10' },
      { value: 5, text: '5' },
    ])
    expect(sparkScale([0, 40], 10, String).top).toBe(40)
    expect(sparkScale([0, 0], 0, String).labels).toEqual([])
    expect(sparkScale([1, 2], 1).labels).toEqual([])
  })
})
