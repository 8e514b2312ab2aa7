import { expect, it } from 'vitest'
import { visibleWindow } from './virtualWindow'

it.each([
  [10000, 0, 400, 0, 35],
  [10000, 28 * 500, 400, 490, 35],
  [10000, 28 * 9995, 400, 9985, 15],
  [3, 0, 400, 0, 3],
  [0, 0, 400, 0, 0],
  // A scroll position left over from a longer list starts past the end: nothing to draw.
  [5, 28 * 100, 400, 90, 0],
])('%i rows at %i px', (total, top, height, first, count) => {
  expect(visibleWindow(total, top, height, 28)).toEqual({ first, count })
})
