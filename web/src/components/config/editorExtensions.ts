// The configuration editor's CodeMirror set-up: the usual editing aids, the JSON grammar coloured
// from the theme, comment highlighting, and the line-comment toggle.
import { closeBrackets, closeBracketsKeymap } from '@codemirror/autocomplete'
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands'
import { json } from '@codemirror/lang-json'
import {
  bracketMatching,
  foldGutter,
  foldKeymap,
  HighlightStyle,
  indentOnInput,
  syntaxHighlighting,
} from '@codemirror/language'
import { highlightSelectionMatches, search, searchKeymap } from '@codemirror/search'
import { type EditorState, type Extension, Prec, RangeSetBuilder } from '@codemirror/state'
import {
  Decoration,
  type DecorationSet,
  EditorView,
  highlightActiveLine,
  highlightActiveLineGutter,
  highlightSpecialChars,
  keymap,
  lineNumbers,
  ViewPlugin,
  type ViewUpdate,
} from '@codemirror/view'
import { tags } from '@lezer/highlight'
import { planCommentToggle, scanCommentLine } from '../../lib/lineComments'

const DIM = { opacity: '0.6' }

const jsonColours = HighlightStyle.define([
  { tag: tags.string, color: 'var(--color-success)' },
  { tag: tags.number, color: 'var(--color-warning)' },
  { tag: tags.bool, color: 'var(--color-error)' },
  { tag: tags.null, ...DIM },
  { tag: [tags.separator, tags.brace, tags.squareBracket, tags.punctuation], ...DIM },
  { tag: tags.propertyName, color: 'var(--color-primary)' },
])

const look = EditorView.theme({
  '&': { fontSize: '13px', height: '100%', backgroundColor: 'var(--color-base-100)', color: 'var(--color-base-content)' },
  '.cm-scroller': { fontFamily: "'Cascadia Code', 'Fira Code', 'JetBrains Mono', Consolas, monospace" },
  '.cm-gutters': { backgroundColor: 'var(--color-base-200)', color: 'var(--color-base-content)', borderRight: 'none' },
  '.cm-activeLine': { backgroundColor: 'color-mix(in oklab, var(--color-base-content) 6%, transparent)' },
  '.cm-activeLineGutter': { backgroundColor: 'var(--color-base-300)', color: 'var(--color-primary)', fontWeight: '600' },
  '.cm-cursor': { borderLeftColor: 'var(--color-base-content)' },
  '&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection': {
    backgroundColor: 'color-mix(in oklab, var(--color-primary) 25%, transparent) !important',
  },
  // Over any other colouring, whether the grammar's span sits inside the mark or around it.
  '.cm-jsonc-comment, .cm-jsonc-comment *': {
    color: 'var(--color-base-content) !important',
    opacity: '0.55',
    fontStyle: 'italic',
  },
  '.cm-jsonc-comment *': { opacity: '1' },
})

const commentMark = Decoration.mark({ class: 'cm-jsonc-comment' })
// Block-comment state is kept at the start of every CHECKPOINT-th line, so a change re-scans
// only from the checkpoint before it and a jump far down scans each line once.
const CHECKPOINT = 256

export class CommentHighlighter {
  decorations: DecorationSet
  // checkpoints[k]: whether line k * CHECKPOINT + 1 starts inside a block comment.
  private checkpoints: boolean[] = [false]

  constructor(view: EditorView) {
    this.decorations = this.build(view)
  }

  update(update: ViewUpdate): void {
    if (update.docChanged) {
      let first = Infinity
      update.changes.iterChangedRanges((fromA) => {
        first = Math.min(first, update.startState.doc.lineAt(fromA).number)
      })
      // Checkpoints at or before the first changed line stay valid.
      this.checkpoints.length = Math.max(1, Math.min(this.checkpoints.length, Math.floor((first - 1) / CHECKPOINT) + 1))
    }
    if (update.docChanged || update.viewportChanged) this.decorations = this.build(update.view)
  }

  // Whether the given line starts inside a block comment.
  stateAt(state: EditorState, lineNumber: number): boolean {
    const k = Math.min(Math.floor((lineNumber - 1) / CHECKPOINT), this.checkpoints.length - 1)
    let inBlock = this.checkpoints[k]
    for (let n = k * CHECKPOINT + 1; n < lineNumber; n++) {
      inBlock = scanCommentLine(state.doc.line(n).text, inBlock).inBlock
      if (n % CHECKPOINT === 0) this.checkpoints[n / CHECKPOINT] = inBlock
    }
    return inBlock
  }

  private build(view: EditorView): DecorationSet {
    const builder = new RangeSetBuilder<Decoration>()
    const { doc } = view.state
    for (const { from, to } of view.visibleRanges) {
      let n = doc.lineAt(from).number
      const last = doc.lineAt(to).number
      let inBlock = this.stateAt(view.state, n)
      for (; n <= last; n++) {
        const line = doc.line(n)
        const scan = scanCommentLine(line.text, inBlock)
        for (const [a, b] of scan.ranges) if (b > a) builder.add(line.from + a, line.from + b, commentMark)
        inBlock = scan.inBlock
        if (n % CHECKPOINT === 0 && this.checkpoints.length === n / CHECKPOINT) this.checkpoints.push(inBlock)
      }
    }
    return builder.finish()
  }
}

export const commentHighlighter = ViewPlugin.fromClass(CommentHighlighter, { decorations: (v) => v.decorations })

// Comments every selected line when any is uncommented, else uncomments them all; one undo step.
export function toggleLineComments(view: EditorView): { uncommented: boolean; count: number } {
  const { state } = view
  const numbers = new Set<number>()
  for (const range of state.selection.ranges) {
    const first = state.doc.lineAt(range.from).number
    let last = state.doc.lineAt(range.to).number
    if (!range.empty && last > first && state.doc.line(last).from === range.to) last--
    for (let n = first; n <= last; n++) numbers.add(n)
  }
  const lines = [...numbers].map((n) => {
    const line = state.doc.line(n)
    return { from: line.from, text: line.text }
  })
  const plan = planCommentToggle(lines)
  if (plan.changes.length > 0) view.dispatch({ changes: [...plan.changes].reverse(), userEvent: 'input.comment' })
  return { uncommented: plan.uncommented, count: plan.count }
}

export interface EditorHooks {
  onChange(): void
  onToggleComments(view: EditorView): boolean
  onSave(): boolean
}

export function editorExtensions(hooks: EditorHooks): Extension[] {
  return [
    Prec.highest(
      keymap.of([
        { key: 'Ctrl-/', run: (view) => hooks.onToggleComments(view) },
        { key: 'Mod-/', run: (view) => hooks.onToggleComments(view) },
        { key: 'Mod-s', run: () => hooks.onSave(), preventDefault: true },
      ]),
    ),
    lineNumbers(),
    highlightActiveLineGutter(),
    highlightSpecialChars(),
    history(),
    foldGutter(),
    indentOnInput(),
    bracketMatching(),
    closeBrackets(),
    highlightActiveLine(),
    highlightSelectionMatches(),
    search({ top: true }),
    keymap.of([...closeBracketsKeymap, ...defaultKeymap, ...searchKeymap, ...historyKeymap, ...foldKeymap, indentWithTab]),
    json(),
    syntaxHighlighting(jsonColours),
    commentHighlighter,
    look,
    EditorView.updateListener.of((update) => {
      if (update.docChanged) hooks.onChange()
    }),
  ]
}
