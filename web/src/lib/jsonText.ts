// Steps for walking a JSON text in place, by character code, where parsing the whole of it would
// build far more than the reader needs (the rule list's parts, the connections snapshots).

export const QUOTE = 34
export const BACKSLASH = 92
export const COMMA = 44
export const COLON = 58
export const OPEN_BRACE = 123
export const CLOSE_BRACE = 125
export const OPEN_BRACKET = 91
export const CLOSE_BRACKET = 93

// The index of the first character at or after `i` that is not JSON white space.
export function skipSpace(text: string, i: number): number {
  for (;;) {
    const c = text.charCodeAt(i)
    if (c !== 32 && c !== 10 && c !== 13 && c !== 9) return i
    i++
  }
}

// The index just past the string whose opening quote is at `i`, or -1 where the text ends first.
export function skipString(text: string, i: number): number {
  for (let at = i + 1; ; ) {
    const quote = text.indexOf('"', at)
    if (quote < 0) return -1
    let slashes = 0
    while (text.charCodeAt(quote - 1 - slashes) === BACKSLASH) slashes++
    if (slashes % 2 === 0) return quote + 1
    at = quote + 1
  }
}
