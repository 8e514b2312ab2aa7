import { describe, expect, it } from 'vitest'
import { ConfigDocument, type Step } from './configDocument'

const FILE = [
  '{',
  '  // 日志',
  '  "log": { "level": "info" },',
  '  "dns": { "servers": [] /* none */ },',
  '  "route": { "final": "direct" }',
  '}',
  '',
].join('\n')

function opened(content = FILE): ConfigDocument {
  const doc = new ConfigDocument()
  doc.loaded(doc.startLoad(), content)
  return doc
}

// Module mode on the loaded file, showing the module (the log module is shown first).
function inModule(doc: ConfigDocument, module: string): void {
  doc.toModules(FILE)
  doc.chooseModule(module, '{ "level": "info" }')
}

const shown = (step: Step | null) => (step && 'show' in step ? step.show : step)

describe('ConfigDocument', () => {
  it('takes only the newest load, and a load starts over in whole mode', () => {
    const doc = opened()
    doc.toModules(FILE)
    const first = doc.startLoad()
    expect([doc.mode, doc.loading, doc.dirty]).toEqual(['whole', true, false])
    const second = doc.startLoad()
    expect(doc.loaded(first, '{"old": 1}')).toBe(false)
    expect(doc.loadFailed(first)).toBe(false)
    expect(doc.loading).toBe(true)
    expect(doc.loaded(second, '{"new": 2}')).toBe(true)
    expect(doc.loading).toBe(false)
    expect(doc.isDirty('{"new": 2}')).toBe(false)
    doc.leave()
    expect(second()).toBe(false)
  })

  it.each([
    ['whole: as loaded', null, FILE, false],
    ['whole: one character other', null, FILE.replace('info', 'warn'), true],
    ['log module: as written', 'log', '{ "level": "info" }', false],
    ['log module: a comment only', 'log', '{ "level": "info" /* x */ }', true],
    ['log module: not JSON', 'log', '{ "level": ', true],
    ['log module: not an object', 'log', '[]', true],
    ['inbounds module, absent from the file: a save adds it', 'inbounds', '[]', true],
  ])('unsaved flag, %s', (_name, module, text, dirty) => {
    const doc = opened()
    if (module !== null) inModule(doc, module)
    doc.edited(text.length)
    expect(doc.settle(text)).toBe(dirty)
  })

  it('marks a whole-text change of length at once and leaves the rest to settle', () => {
    const doc = opened()
    expect(doc.edited(FILE.length + 1)).toBe(false)
    expect(doc.dirty).toBe(true)
    expect(doc.edited(FILE.length)).toBe(true)
    expect(doc.dirty).toBe(true) // behind until settled
    expect(doc.settle(FILE)).toBe(false)
  })

  it('edits one module and saves it into the file, keeping every other byte', () => {
    const doc = opened()
    expect(shown(doc.toModules(FILE))).toBe('{ "level": "info" }')
    expect(shown(doc.chooseModule('dns', '{ "level": "info" }'))).toBe('{ "servers": [] /* none */ }')
    expect(shown(doc.chooseModule('route', '{ "servers": [] /* none */ }'))).toBe('{ "final": "direct" }')
    const edited = '{ "final": "proxy" }'
    doc.edited(edited.length)
    expect(doc.settle(edited)).toBe(true)
    const expected = FILE.replace('{ "final": "direct" }', edited)
    const planned = doc.planSave(edited)
    expect(planned).toEqual({ plan: { content: expected } })
    if (!('plan' in planned)) return
    expect(doc.saved(doc.beginSave()!, planned.plan, edited)).toBe(true)
    expect(doc.dirty).toBe(false)
    expect(shown(doc.toWhole(edited))).toBe(expected)
    expect(doc.dirty).toBe(false)
  })

  it('carries the flag across switches: a clear flag stays clear, a set one is worked out again', () => {
    const clean = opened()
    clean.toModules(FILE)
    expect(clean.dirty).toBe(false)

    const changed = FILE.replace('info', 'warn')
    const doc = opened()
    doc.edited(changed.length)
    doc.toModules(changed)
    expect(doc.dirty).toBe(true) // the log module differs from the file as loaded
    doc.chooseModule('route', '{ "level": "warn" }')
    expect(doc.dirty).toBe(true) // the log draft still does
    expect(shown(doc.chooseModule('log', '{ "final": "direct" }'))).toBe('{ "level": "warn" }')
    doc.edited(19)
    expect(doc.settle('{ "level": "info" }')).toBe(false) // typed back as loaded
  })

  it.each([
    ['a whole text that is a list', 'whole', '[1, 2]', '配置根节点必须是 JSON 对象'],
    ['an empty whole text', 'whole', '', 'JSON 语法错误: JSON 语法错误(ValueExpected)，位置 0'],
    ['an object module given a list', 'route', '[]', 'route 模块必须是 JSON 对象'],
    ['a list module given an object', 'inbounds', '{}', 'inbounds 模块必须是 JSON 数组'],
    ['a module that does not parse', 'log', '{', 'JSON 语法错误: JSON 语法错误(CloseBraceExpected)，位置 1'],
  ])('refuses %s in every step that needs the text', (_name, module, text, problem) => {
    const doc = opened()
    if (module !== 'whole') {
      inModule(doc, module)
      expect(doc.chooseModule('dns', text)).toEqual({ problem })
      expect(doc.module).toBe(module)
      expect(doc.toWhole(text)).toEqual({ problem })
      expect(doc.mode).toBe('module')
    } else {
      expect(doc.toModules(text)).toEqual({ problem })
      expect(doc.mode).toBe('whole')
    }
    expect(doc.formatted(text)).toEqual({ problem })
    expect(doc.checkedContent(text)).toEqual({ problem })
    expect(doc.planSave(text)).toEqual({ problem })
  })

  it('runs saves one at a time: asked for meanwhile, one more follows', () => {
    const doc = opened()
    const first = doc.beginSave()!
    expect(doc.saving).toBe(true)
    expect(doc.beginSave()).toBeUndefined()
    expect(doc.beginSave()).toBeUndefined()
    expect(doc.endSave(first)).toBe(true) // the two presses make one more save
    const second = doc.beginSave()!
    expect(doc.endSave(second)).toBe(false)
    expect(doc.saving).toBe(false)
  })

  it('drops the result of a save that ends after another load, and starts none while loading', () => {
    const doc = opened()
    const ticket = doc.beginSave()!
    const planned = doc.planSave('{"a": 1}')
    doc.beginSave()
    doc.startLoad()
    expect(doc.beginSave()).toBeUndefined()
    if (!('plan' in planned)) throw new Error('no plan')
    expect(doc.saved(ticket, planned.plan, '')).toBe(false)
    expect(doc.endSave(ticket)).toBe(false) // the queued save belonged to the old file
    expect(doc.isDirty('{"a": 1}')).toBe(true) // the baseline is the new load's, not the write
  })

  it('formats the shown value and hands the core the configuration with the shown module', () => {
    const doc = opened()
    expect(shown(doc.formatted('{"a":[1]}'))).toBe('{\n  "a": [\n    1\n  ]\n}')
    expect(doc.checkedContent(FILE)).toEqual({ content: FILE })
    doc.toModules(FILE)
    expect(shown(doc.formatted('{"level":"warn"}'))).toBe('{\n  "level": "warn"\n}')
    const checked = doc.checkedContent('{ "level": "debug" }')
    expect('content' in checked && JSON.parse(checked.content).log).toEqual({ level: 'debug' })
  })
})
