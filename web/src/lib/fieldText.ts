// A field the core sends as text, as text. A field of another kind (a rule or a log payload given
// as an object) is shown as its JSON, never as "[object Object]".
export function textOf(value: unknown): string {
  if (typeof value === 'string') return value
  if (value == null) return ''
  if (typeof value === 'object') {
    try {
      return JSON.stringify(value) ?? ''
    } catch {
      return ''
    }
  }
  return String(value)
}
