// The 60-point histories behind the overview's sparklines, oldest first.

export interface ChartPoint {
  name: number
  value: number
}

export const HISTORY_LENGTH = 60

export function freshHistory(): ChartPoint[] {
  return Array.from({ length: HISTORY_LENGTH }, (_, i) => ({ name: i, value: 0 }))
}

// Whether any sample has arrived since the history was made fresh (its points are named by their
// index, a sample by its time).
export function hasSamples(history: ChartPoint[]): boolean {
  return history.some((p, i) => p.name !== i || p.value !== 0)
}

export function appendPoint(history: ChartPoint[], point: ChartPoint): ChartPoint[] {
  return [...history.slice(history.length - HISTORY_LENGTH + 1), point]
}
