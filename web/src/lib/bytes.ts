// Display forms of byte counts and speeds. Values below 1 and from 1024^5 up stay within the
// unit list instead of indexing past either end of it.
const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB']
const SPEED_UNITS = ['B/s', 'KB/s', 'MB/s', 'GB/s']

function scaled(value: number, units: string[], decimals: number): string {
  const raw = Math.floor(Math.log(Math.abs(value)) / Math.log(1024))
  const i = Math.min(Math.max(raw, 0), units.length - 1)
  const factor = 10 ** decimals
  const rounded = Math.round((value / 1024 ** i) * factor) / factor
  return `${rounded} ${units[i]}`
}

export function formatBytes(value: number): string {
  if (value === 0 || !Number.isFinite(value)) return '0 B'
  return scaled(value, BYTE_UNITS, 2)
}

export function formatSpeed(value: number): string {
  if (!(value > 0) || !Number.isFinite(value)) return '0 B/s'
  return scaled(value, SPEED_UNITS, 1)
}
