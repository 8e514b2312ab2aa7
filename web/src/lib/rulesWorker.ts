// Parses the core's rule list away from the page's thread and hands it back in parts: a small
// first part for the first rows, then parts small enough that taking one in (its structured
// clone is read on the page's thread) stays a short task.
import { readRules } from './rules'

export const FIRST_PART = 2000
export const PART = 5000

const scope = self as unknown as {
  postMessage(message: unknown): void
  onmessage: ((event: MessageEvent<{ id: number; text: string }>) => void) | null
}

scope.onmessage = (event) => {
  const { id, text } = event.data
  let rules
  try {
    rules = readRules(JSON.parse(text))
  } catch (error) {
    scope.postMessage({ id, error: String(error) })
    return
  }
  if (rules.length === 0) scope.postMessage({ id, rules: [], total: 0, done: true })
  for (let at = 0; at < rules.length; ) {
    const end = at === 0 ? FIRST_PART : at + PART
    scope.postMessage({ id, rules: rules.slice(at, end), total: rules.length, done: end >= rules.length })
    at = end
  }
}
