import { expect, it } from 'vitest'
import { visibleWindow } from './virtualWindow'

it.each([
  [10000, 0, 400, 1, 0, 35],
  [10000, 28 * 500, 400, 1, 490, 35],
  [10000, 28 * 9995, 400, 1, 9985, 15],
  [3, 0, 400, 1, 0, 3],
  [0, 0, 400, 1, 0, 0],
  // A scroll position left over from a longer list starts past the end: nothing to draw.
  [5, 28 * 100, 400, 1, 90, 0],
  // Tiles: whole rows of them, the last row short.
  [10000, 28 * 500, 400, 4, 1960, 140],
  [1001, 28 * 240, 400, 4, 920, 81],
  // A list that begins below the top of its page's view: its rows down to the view's bottom,
  // or only the margin while the whole list is further down.
  [10000, -300, 400, 3, 0, 42],
  [10000, -900, 400, 3, 0, 30],
])('%i items at %i px, %i a row', (total, top, height, columns, first, count) => {
  expect(visibleWindow(total, top, height, 28, undefined, columns)).toEqual({ first, count })
})
