// Line comments of JSON-with-comments texts, line by line: where the comments are (for the
// editor's highlighter) and how a set of lines is commented or uncommented.

export interface LineScan {
  // Ranges [from, to) within the line that are comment text.
  ranges: Array<[number, number]>
  // Whether the next line starts inside a block comment.
  inBlock: boolean
}

function firstCommentOutsideStrings(line: string): number {
  let inString = false
  for (let i = 0; i < line.length; i++) {
    const c = line[i]
    if (inString) {
      if (c === '\\') i++
      else if (c === '"') inString = false
    } else if (c === '"') {
      inString = true
    } else if (c === '/' && line[i + 1] === '/') {
      return i
    }
  }
  return -1
}

// One line, given whether it starts inside a block comment. A "/*" after other text on a line is
// not taken for a comment.
export function scanCommentLine(line: string, inBlock: boolean): LineScan {
  if (inBlock) {
    const end = line.indexOf('*/')
    if (end < 0) return { ranges: line.length ? [[0, line.length]] : [], inBlock: true }
    return { ranges: [[0, end + 2]], inBlock: false }
  }
  const start = line.length - line.trimStart().length
  if (line.startsWith('//', start)) return { ranges: [[start, line.length]], inBlock: false }
  if (line.startsWith('/*', start)) {
    const end = line.indexOf('*/', start + 2)
    if (end < 0) return { ranges: [[start, line.length]], inBlock: true }
    return { ranges: [[start, end + 2]], inBlock: false }
  }
  if (!line.includes('//')) return { ranges: [], inBlock: false }
  const at = firstCommentOutsideStrings(line)
  return { ranges: at < 0 ? [] : [[at, line.length]], inBlock: false }
}

export interface CommentLine {
  from: number // document offset of the line's start
  text: string
}

export interface CommentToggle {
  changes: Array<{ from: number; to: number; insert: string }>
  // true: every line was commented and is now uncommented.
  uncommented: boolean
  // Lines uncommented, or lines newly commented.
  count: number
}

const COMMENTED = /^(\s*)\/\/( ?)/

// Lines are given once each; comments all when any is uncommented, else uncomments all.
export function planCommentToggle(lines: CommentLine[]): CommentToggle {
  const ordered = [...lines].sort((a, b) => b.from - a.from)
  if (ordered.length > 0 && ordered.every((line) => COMMENTED.test(line.text))) {
    const changes = ordered.map((line) => {
      const m = COMMENTED.exec(line.text)!
      const from = line.from + m[1].length
      return { from, to: from + 2 + m[2].length, insert: '' }
    })
    return { changes, uncommented: true, count: changes.length }
  }
  const changes = ordered
    .filter((line) => !COMMENTED.test(line.text))
    .map((line) => {
      const at = line.from + (line.text.length - line.text.trimStart().length)
      return { from: at, to: at, insert: '// ' }
    })
  return { changes, uncommented: false, count: changes.length }
}
