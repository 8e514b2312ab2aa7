import { EditorState } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { afterEach, describe, expect, it } from 'vitest'
import { commentHighlighter, type CommentHighlighter } from './editorExtensions'

let view: EditorView
afterEach(() => view?.destroy())

// 1000 lines; a block comment opens on line 5 and closes on line 700.
function open(): CommentHighlighter {
  const lines = Array.from({ length: 1000 }, (_, i) => `  "k${i + 1}": ${i + 1},`)
  lines[4] = '  /* opened'
  lines[699] = '  closed */'
  view = new EditorView({ state: EditorState.create({ doc: lines.join('\n'), extensions: [commentHighlighter] }), parent: document.body })
  return view.plugin(commentHighlighter)!
}

const lineStart = (n: number) => view.state.doc.line(n).from

describe('commentHighlighter', () => {
  it('marks the comments of the visible lines', () => {
    open()
    const marked = [...view.dom.querySelectorAll('.cm-jsonc-comment')].map((e) => e.textContent)
    expect(marked.slice(0, 2)).toEqual(['/* opened', '  "k6": 6,'])
  })

  it('keeps the block state of far lines right across edits before and after them', () => {
    const plugin = open()
    expect([600, 700, 701, 1000].map((n) => plugin.stateAt(view.state, n))).toEqual([true, true, false, false])
    // Closing the block early changes every line after it, though the cached lines were scanned.
    view.dispatch({ changes: { from: lineStart(10), insert: '*/' } })
    expect([9, 10, 11, 600, 701].map((n) => plugin.stateAt(view.state, n))).toEqual([true, true, false, false, false])
    // An edit far below changes nothing above it.
    view.dispatch({ changes: { from: lineStart(900), insert: '/*' } })
    expect([11, 600, 900, 901].map((n) => plugin.stateAt(view.state, n))).toEqual([false, false, false, true])
    // Undoing the early close by deleting it brings the long block back.
    view.dispatch({ changes: { from: lineStart(10), to: lineStart(10) + 2 } })
    expect([600, 701, 901].map((n) => plugin.stateAt(view.state, n))).toEqual([true, false, true])
  })
})
