// Reads a /connections snapshot's text without building again the connections already kept.
//
// The core sends every connection every second (10,000 of them on a busy machine), and of a
// connection only its byte counts change over its life: id, metadata, start, chains and rule stay
// as they were when it opened. Parsing the whole text made some thirty objects and strings per
// connection a second, all garbage a second later. Here the text is walked in place: a connection
// already kept (the same id and the same start) keeps its object, which takes the new counts and
// the speeds since the last snapshot; only the others (a new connection, an odd shape) are parsed,
// from their own slice of the text. The result is what JSON.parse and applyConnectionsMessage
// would make of the same text.
import type { ConnectionsMessage, CoreConnection } from './connections'
import {
  CLOSE_BRACE,
  CLOSE_BRACKET,
  COLON,
  COMMA,
  OPEN_BRACE,
  OPEN_BRACKET,
  QUOTE,
  skipSpace as spaceEnd,
  skipString as stringEnd,
} from './jsonText'

const MINUS = 45
const ZERO = 48
const NINE = 57

// Thrown where the text is not what the walk reads: the caller parses it whole instead.
const NOT_READ = new Error('not read in place')

let text = ''

function skipSpace(i: number): number {
  return spaceEnd(text, i)
}

function expect(i: number, code: number): number {
  if (text.charCodeAt(i) !== code) throw NOT_READ
  return i + 1
}

// The end of the string whose opening quote is at `i`.
function skipString(i: number): number {
  const end = stringEnd(text, i)
  if (end < 0) throw NOT_READ
  return end
}

function skipNumber(i: number): number {
  const start = i
  for (;;) {
    const c = text.charCodeAt(i)
    // Digits, sign, point and exponent: JSON.parse checks the form where the value is parsed.
    if ((c >= ZERO && c <= NINE) || c === MINUS || c === 43 || c === 46 || c === 101 || c === 69) i++
    else break
  }
  if (i === start) throw NOT_READ
  return i
}

function skipWord(i: number, word: string): number {
  if (!text.startsWith(word, i)) throw NOT_READ
  return i + word.length
}

function skipValue(i: number): number {
  const c = text.charCodeAt(i)
  if (c === QUOTE) return skipString(i)
  if (c === OPEN_BRACE) {
    i = skipSpace(i + 1)
    if (text.charCodeAt(i) === CLOSE_BRACE) return i + 1
    for (;;) {
      if (text.charCodeAt(i) !== QUOTE) throw NOT_READ
      i = skipSpace(expect(skipSpace(skipString(i)), COLON))
      i = skipSpace(skipValue(i))
      const next = text.charCodeAt(i)
      if (next === CLOSE_BRACE) return i + 1
      if (next !== COMMA) throw NOT_READ
      i = skipSpace(i + 1)
    }
  }
  if (c === OPEN_BRACKET) {
    i = skipSpace(i + 1)
    if (text.charCodeAt(i) === CLOSE_BRACKET) return i + 1
    for (;;) {
      i = skipSpace(skipValue(i))
      const next = text.charCodeAt(i)
      if (next === CLOSE_BRACKET) return i + 1
      if (next !== COMMA) throw NOT_READ
      i = skipSpace(i + 1)
    }
  }
  if (c === 116) return skipWord(i, 'true')
  if (c === 102) return skipWord(i, 'false')
  if (c === 110) return skipWord(i, 'null')
  return skipNumber(i)
}

// Whether the key whose string spans [start, end) is `key` (given with its quotes).
function keyIs(start: number, end: number, key: string): boolean {
  return end - start === key.length && text.startsWith(key, start)
}

// A plain integer count in [start, end), or -1 for any other form (read by JSON.parse then).
function count(start: number, end: number): number {
  if (end - start > 15) return -1
  let n = 0
  for (let i = start; i < end; i++) {
    const c = text.charCodeAt(i)
    if (c < ZERO || c > NINE) return -1
    n = n * 10 + (c - ZERO)
  }
  return end > start ? n : -1
}

// The text of the string value spanning [start, end) when it holds no escape, else null.
function plainString(start: number, end: number): string | null {
  if (text.charCodeAt(start) !== QUOTE) return null
  const inner = text.slice(start + 1, end - 1)
  return inner.includes('\\') ? null : inner
}

// One connection of the list, the object at `i`; returns where it ends.
function readConnection(i: number, kept: Map<string, CoreConnection>, taken: Set<string>, out: CoreConnection[]): number {
  const start = i
  let id = -1
  let idEnd = -1
  let down = -1
  let downEnd = -1
  let up = -1
  let upEnd = -1
  let started = -1
  let startedEnd = -1
  i = skipSpace(i + 1)
  if (text.charCodeAt(i) === CLOSE_BRACE) i++
  else {
    for (;;) {
      if (text.charCodeAt(i) !== QUOTE) throw NOT_READ
      const keyStart = i
      const keyEnd = skipString(i)
      const valueStart = skipSpace(expect(skipSpace(keyEnd), COLON))
      const valueEnd = skipValue(valueStart)
      if (keyIs(keyStart, keyEnd, '"id"')) {
        id = valueStart
        idEnd = valueEnd
      } else if (keyIs(keyStart, keyEnd, '"download"')) {
        down = valueStart
        downEnd = valueEnd
      } else if (keyIs(keyStart, keyEnd, '"upload"')) {
        up = valueStart
        upEnd = valueEnd
      } else if (keyIs(keyStart, keyEnd, '"start"')) {
        started = valueStart
        startedEnd = valueEnd
      }
      i = skipSpace(valueEnd)
      const next = text.charCodeAt(i)
      if (next === CLOSE_BRACE) {
        i++
        break
      }
      if (next !== COMMA) throw NOT_READ
      i = skipSpace(i + 1)
    }
  }
  const key = id >= 0 ? plainString(id, idEnd) : null
  // An id met twice in one text is read by JSON.parse, with the counts of the text's order.
  if (key !== null) {
    if (taken.has(key)) throw NOT_READ
    taken.add(key)
  }
  const old = key === null ? undefined : kept.get(key)
  const download = down >= 0 ? count(down, downEnd) : -1
  const upload = up >= 0 ? count(up, upEnd) : -1
  if (
    old !== undefined &&
    download >= 0 &&
    upload >= 0 &&
    typeof old.start === 'string' &&
    started >= 0 &&
    // The same start as written: the same characters, none of them an escape.
    text.charCodeAt(started) === QUOTE &&
    startedEnd - started === old.start.length + 2 &&
    text.startsWith(old.start, started + 1) &&
    !old.start.includes('\\')
  ) {
    updated.push(old)
    counts.push(download, upload)
    out.push(old)
  } else {
    // A connection not kept yet, or one to take as the core wrote it: parsed from its own text.
    const c = JSON.parse(text.slice(start, i)) as CoreConnection
    if (key === null && c !== null && typeof c === 'object') {
      if (taken.has(c.id)) throw NOT_READ
      taken.add(c.id)
    }
    out.push(c)
  }
  return i
}

// The kept connections met in the text and their new counts (download, upload), applied once
// the whole text has been read: a text given up half-way leaves them as they were.
const updated: CoreConnection[] = []
const counts: number[] = []
let listEnd = 0

function readList(i: number, kept: Map<string, CoreConnection>): CoreConnection[] {
  const out: CoreConnection[] = []
  const taken = new Set<string>()
  i = skipSpace(i)
  if (text.charCodeAt(i) === CLOSE_BRACKET) {
    listEnd = i + 1
    return out
  }
  for (;;) {
    if (text.charCodeAt(i) !== OPEN_BRACE) throw NOT_READ
    i = skipSpace(readConnection(i, kept, taken, out))
    const next = text.charCodeAt(i)
    if (next === CLOSE_BRACKET) {
      listEnd = i + 1
      return out
    }
    if (next !== COMMA) throw NOT_READ
    i = skipSpace(i + 1)
  }
}

// The message in `source`, with the connections of `kept` (by id: the last snapshot's) reused
// where they are the same connection: those come back updated in place, their speeds set, and
// applyConnectionsMessage takes them as they are. Null when the text is not read this way (not
// JSON, not an object with one connection list of objects): the caller parses it whole.
export function readConnectionsText(source: string, kept: Map<string, CoreConnection>): ConnectionsMessage | null {
  text = source
  updated.length = 0
  counts.length = 0
  try {
    const message: Record<string, unknown> = {}
    let connections: CoreConnection[] | null = null
    let i = skipSpace(expect(skipSpace(0), OPEN_BRACE))
    if (text.charCodeAt(i) === CLOSE_BRACE) return null
    for (;;) {
      if (text.charCodeAt(i) !== QUOTE) return null
      const keyStart = i
      const keyEnd = skipString(i)
      i = skipSpace(expect(skipSpace(keyEnd), COLON))
      if (keyIs(keyStart, keyEnd, '"connections"')) {
        if (connections !== null || text.charCodeAt(i) !== OPEN_BRACKET) return null
        connections = readList(i + 1, kept)
        i = listEnd
      } else {
        const valueEnd = skipValue(i)
        // As JSON.parse makes it: an own property whatever its name ("__proto__" among them).
        Object.defineProperty(message, JSON.parse(text.slice(keyStart, keyEnd)) as string, {
          value: JSON.parse(text.slice(i, valueEnd)),
          enumerable: true,
          writable: true,
          configurable: true,
        })
        i = valueEnd
      }
      i = skipSpace(i)
      const next = text.charCodeAt(i)
      if (next === CLOSE_BRACE) break
      if (next !== COMMA) return null
      i = skipSpace(i + 1)
    }
    if (skipSpace(i + 1) !== text.length || connections === null) return null
    for (let k = 0; k < updated.length; k++) {
      const c = updated[k]
      const download = counts[2 * k]
      const upload = counts[2 * k + 1]
      c.downloadSpeed = Math.max(0, download - c.download)
      c.uploadSpeed = Math.max(0, upload - c.upload)
      c.download = download
      c.upload = upload
    }
    message.connections = connections
    return message as unknown as ConnectionsMessage
  } catch {
    return null
  } finally {
    text = ''
    updated.length = 0
    counts.length = 0
  }
}
