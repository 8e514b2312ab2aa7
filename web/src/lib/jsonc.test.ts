import { describe, expect, it } from 'vitest'
import {
  downloadedConfigProblem,
  mergeModuleTexts,
  moduleList,
  parseJsonc,
  parseJsoncObject,
  setTopLevelValue,
  topLevelValueText,
} from './jsonc'

const FILE = `{
  // logging
  "log": { "level": "info" /* quiet */ },
  "dns": {
    "servers": [
      { "tag": "local", "address": "local" }, // trailing comma next
    ],
  },
  /* routing */
  "route": { "final": "direct" },
  "custom": 1,
}
`

const KNOWN = ['log', 'dns', 'ntp', 'certificate', 'endpoints', 'inbounds', 'outbounds', 'route', 'services', 'experimental']

describe('parseJsonc', () => {
  it.each([
    ['', 'JSON 语法错误(ValueExpected)，位置 0'],
    ['{"a": }', 'JSON 语法错误(ValueExpected)，位置 6'],
    ['{"a" 1}', 'JSON 语法错误(ColonExpected)，位置 5'],
    ['{"a": 1} {}', 'JSON 语法错误(EndOfFileExpected)，位置 9'],
    ['<html>404</html>', 'JSON 语法错误(InvalidSymbol)，位置 0'],
  ])('fails on %j with the parser error name and offset', (text, message) => {
    expect(() => parseJsonc(text)).toThrow(message)
  })

  it('reads comments and trailing commas', () => {
    expect(parseJsonc(FILE)).toEqual({
      log: { level: 'info' },
      dns: { servers: [{ tag: 'local', address: 'local' }] },
      route: { final: 'direct' },
      custom: 1,
    })
  })
})

describe('module split and merge', () => {
  it('gives each member exactly as written, comments included', () => {
    expect(topLevelValueText(FILE, 'log')).toBe('{ "level": "info" /* quiet */ }')
    expect(topLevelValueText(FILE, 'dns')).toContain('// trailing comma next')
    expect(topLevelValueText(FILE, 'missing')).toBeUndefined()
    expect(topLevelValueText('[1]', '0')).toBeUndefined()
    expect(topLevelValueText('{"a": 1, "a": 2}', 'a')).toBe('2')
  })

  it('puts back only changed members, byte for byte elsewhere', () => {
    const config = parseJsoncObject(FILE)!
    expect(mergeModuleTexts(FILE, config)).toBe(FILE)

    config.route = { final: 'proxy', rules: [] }
    const merged = mergeModuleTexts(FILE, config)
    expect(merged).toContain('// logging')
    expect(merged).toContain('/* quiet */')
    expect(merged).toContain('// trailing comma next')
    expect(merged).toContain('/* routing */')
    expect(parseJsonc(merged)).toEqual(config)
    // Everything before the route member is untouched.
    const before = FILE.slice(0, FILE.indexOf('"route"'))
    expect(merged.startsWith(before)).toBe(true)
  })

  it('adds a member that was missing and keeps the rest', () => {
    const merged = mergeModuleTexts('{\n  // only dns\n  "dns": {}\n}\n', { dns: {}, log: {} })
    expect(merged).toContain('// only dns')
    expect(parseJsonc(merged)).toEqual({ dns: {}, log: {} })
  })

  it('falls back to the canonical form when the entry text no longer parses', () => {
    expect(mergeModuleTexts('{ broken', { log: {} })).toBe('{\n  "log": {}\n}')
  })

  // What a module-mode save writes (and whether it is unsaved: the result differs from the file):
  // the entry text, the modules as the editor shows them, and the configuration they parse to.
  const BASE = '{\n  // logging\n  "log": { "level": "info" },\n  "dns": {}\n}\n'
  it.each([
    ['nothing edited', { log: '{ "level": "info" }', dns: '{}' }, BASE],
    ['a comment added inside a module', { log: '{ "level": "info" /* keep */ }' }, BASE.replace('"info" }', '"info" /* keep */ }')],
    ['a comment line added to a module', { dns: '{\n    // none yet\n  }' }, BASE.replace('"dns": {}', '"dns": {\n    // none yet\n  }')],
    ['a value changed as typed', { log: '{ "level": "warn" } ' }, BASE.replace('{ "level": "info" }', '{ "level": "warn" } ')],
    ['a module viewed that the file lacks', { ntp: '{}' }, BASE.replace('"dns": {}\n', '"dns": {},\n  "ntp": {}\n')],
    ['a new module typed with a comment', { ntp: '{ /* new */ }' }, BASE.replace('"dns": {}\n', '"dns": {},\n  "ntp": { /* new */ }\n')],
  ])('module texts: %s', (_name, shown, saved) => {
    const config = parseJsoncObject(BASE)!
    for (const [key, text] of Object.entries(shown)) config[key] = parseJsonc(text)
    const result = mergeModuleTexts(BASE, config, new Map(Object.entries(shown)))
    expect(result).toBe(saved)
    expect(parseJsonc(result)).toEqual(config)
    expect(result !== BASE).toBe(_name !== 'nothing edited')
  })

  it('rewrites a member whose shown text is not what its value was parsed from', () => {
    const config = { ...parseJsoncObject(BASE)!, log: { level: 'debug' } }
    const result = mergeModuleTexts(BASE, config, new Map([['log', '{ "level": "info" } // stale']]))
    expect(parseJsonc(result)).toEqual(config)
    expect(result).toContain('// logging')
  })

  it('replaces one value with two-space formatting', () => {
    const text = '{\n  "a": 1, // keep\n  "b": 2\n}'
    expect(setTopLevelValue(text, 'b', { x: [1] })).toBe('{\n  "a": 1, // keep\n  "b": {\n    "x": [\n      1\n    ]\n  }\n}')
  })

  it.each([
    [{ dns: {}, custom: 1 }, [...KNOWN, 'custom']],
    [{ custom: 1, route: {}, x: [], log: {} }, [...KNOWN, 'custom', 'x']],
    [{}, KNOWN],
    [{ log: {} }, KNOWN],
  ])('lists the modules of %j', (config, list) => {
    expect(moduleList(config)).toEqual(list)
  })
})

describe('downloadedConfigProblem', () => {
  it.each([
    ['{"log": {}}', null],
    ['// from the subscription\n{"outbounds": [],}', null],
    ['<!DOCTYPE html><html><body>502 Bad Gateway</body></html>', '下载的内容不是 JSON 配置: JSON 语法错误(InvalidSymbol)，位置 0'],
    ['404 page not found', '下载的内容不是 JSON 配置: JSON 语法错误(InvalidSymbol)，位置 4'],
    ['404', '下载的内容不是 JSON 配置: 根节点不是对象'],
    ['', '下载的内容不是 JSON 配置: JSON 语法错误(ValueExpected)，位置 0'],
    ['[{"type": "direct"}]', '下载的内容不是 JSON 配置: 根节点不是对象'],
    ['"text"', '下载的内容不是 JSON 配置: 根节点不是对象'],
  ])('%j', (text, problem) => {
    expect(downloadedConfigProblem(text)).toBe(problem)
  })
})
