import { describe, expect, it } from 'vitest'
import { planCommentToggle, scanCommentLine } from './lineComments'

describe('scanCommentLine', () => {
  it.each([
    ['  // all of it', false, [[2, 14]], false],
    ['"a": 1, // after', false, [[8, 16]], false],
    ['"url": "http://x//y", // real', false, [[22, 29]], false],
    ['"q": "say \\"//\\"" // c', false, [[18, 22]], false],
    ['/* one */ "a": 1', false, [[0, 9]], false],
    ['  /* opens', false, [[2, 10]], true],
    ['still inside', true, [[0, 12]], true],
    ['ends */ "a": 1 // not looked at', true, [[0, 7]], false],
    ['"a": 1 /* not a comment here', false, [], false],
    ['', true, [], true],
  ])('%j (in block: %s)', (line, inBlock, ranges, after) => {
    expect(scanCommentLine(line, inBlock)).toEqual({ ranges, inBlock: after })
  })
})

describe('planCommentToggle', () => {
  const lines = (...texts: string[]) => {
    let from = 0
    return texts.map((text) => {
      const line = { from, text }
      from += text.length + 1
      return line
    })
  }
  const apply = (texts: string[], plan: ReturnType<typeof planCommentToggle>) => {
    let doc = texts.join('\n')
    for (const c of [...plan.changes].sort((a, b) => b.from - a.from)) doc = doc.slice(0, c.from) + c.insert + doc.slice(c.to)
    return doc
  }

  it('comments the uncommented lines, then uncomments all', () => {
    const texts = ['  "a": 1,', '  // "b": 2,', '', '\t"c": 3']
    const first = planCommentToggle(lines(...texts))
    expect(first).toMatchObject({ uncommented: false, count: 3 })
    const commented = apply(texts, first)
    expect(commented).toBe('  // "a": 1,\n  // "b": 2,\n// \n\t// "c": 3')
    const again = commented.split('\n')
    const second = planCommentToggle(lines(...again))
    expect(second).toMatchObject({ uncommented: true, count: 4 })
    expect(apply(again, second)).toBe('  "a": 1,\n  "b": 2,\n\n\t"c": 3')
  })

  it('removes only one blank after the slashes', () => {
    const texts = ['//x', '//   y']
    expect(apply(texts, planCommentToggle(lines(...texts)))).toBe('x\n  y')
  })
})
