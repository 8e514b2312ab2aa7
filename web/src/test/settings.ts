// For tests that share one module graph: puts the one settings record back to what a first start
// with empty storage gives. Tests that need the record read from a seeded storage start from
// fresh modules instead (`vi.resetModules()`).
import { normalizeSettings } from '../lib/settings'
import { useSettings } from '../stores/settings'

export function resetSettings(): void {
  useSettings().config.value = normalizeSettings({})
}
