// JSON with comments as the core's configuration files hold it: parsing with the parser's own
// error names, the exact text of one top-level member, replacing one member's value in place, and
// the module model of the configuration editor.
import {
  applyEdits,
  modify,
  parse,
  parseTree,
  printParseErrorCode,
  type Node,
  type ParseError,
  type ParseOptions,
} from 'jsonc-parser'

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue }
export type JsonObject = { [key: string]: JsonValue }

const OPTIONS: ParseOptions = { disallowComments: false, allowTrailingComma: true, allowEmptyContent: false }

export function isJsonObject(value: unknown): value is JsonObject {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// Fails on the first error with "JSON 语法错误(<name>)，位置 <offset>".
export function parseJsonc(text: string): JsonValue {
  const errors: ParseError[] = []
  const value = parse(text, errors, OPTIONS) as JsonValue
  if (errors.length > 0) {
    const first = errors[0]
    throw new Error(`JSON 语法错误(${printParseErrorCode(first.error)})，位置 ${first.offset}`)
  }
  return value
}

// The text's root object, or undefined when it does not parse or is no object.
export function parseJsoncObject(text: string): JsonObject | undefined {
  try {
    const value = parseJsonc(text)
    return isJsonObject(value) ? value : undefined
  } catch {
    return undefined
  }
}

export const canonicalForm = (value: unknown): string => JSON.stringify(value, null, 2)
export const compactForm = (value: unknown): string => JSON.stringify(value)

function topLevelMember(text: string, key: string): Node | undefined {
  const root = parseTree(text, [], OPTIONS)
  if (!root || root.type !== 'object') return undefined
  let found: Node | undefined
  // With a repeated key the parsed value is the last one, so its text is the one that counts.
  for (const property of root.children ?? []) {
    const [name, value] = property.children ?? []
    if (name?.value === key && value) found = value
  }
  return found
}

// The exact source text of a top-level member's value, comments and layout included.
export function topLevelValueText(text: string, key: string): string | undefined {
  const node = topLevelMember(text, key)
  return node ? text.slice(node.offset, node.offset + node.length) : undefined
}

// The text with one top-level member's value replaced (or the member added); everything outside
// the replaced value stays byte for byte.
export function setTopLevelValue(text: string, key: string, value: unknown): string {
  const eol = text.includes('\r\n') ? '\r\n' : '\n'
  const edits = modify(text, [key], value, { formattingOptions: { insertSpaces: true, tabSize: 2, eol } })
  return applyEdits(text, edits)
}

function sameValue(text: string, value: unknown): boolean {
  try {
    return compactForm(parseJsonc(text)) === compactForm(value)
  } catch {
    return false
  }
}

// The file's text with the configuration's members put back as the editor shows them, so that
// what is saved is what the user sees. `shown` holds, per member, the text a module showed (the
// text its value was parsed from): it goes into the file as typed, comments and layout included,
// wherever it differs from the member's text there, also when only a comment changed. A member
// without a shown text is rewritten from its value (two-space formatting) only when the value
// changed, and a missing member is added. Everything else stays byte for byte. A text that no
// longer parses as an object is replaced by the canonical form.
export function mergeModuleTexts(
  entryText: string,
  config: JsonObject,
  shown: ReadonlyMap<string, string> = new Map(),
): string {
  const errors: ParseError[] = []
  const root = parseTree(entryText, errors, OPTIONS)
  if (errors.length > 0 || !root || root.type !== 'object') return canonicalForm(config)
  const ranges = new Map<string, { offset: number; length: number }>()
  // With a repeated key the parsed value is the last one, so its text is the one that counts.
  for (const property of root.children ?? []) {
    const [name, value] = property.children ?? []
    if (name && value && typeof name.value === 'string') ranges.set(name.value, { offset: value.offset, length: value.length })
  }
  const splices: { offset: number; length: number; text: string }[] = []
  const rewrites: string[] = []
  for (const [key, value] of Object.entries(config)) {
    const range = ranges.get(key)
    if (range === undefined) {
      rewrites.push(key)
      continue
    }
    const draft = shown.get(key)
    const written = entryText.slice(range.offset, range.offset + range.length)
    if (draft === written) continue
    if (draft !== undefined && sameValue(draft, value)) splices.push({ ...range, text: draft })
    else if (!sameValue(written, value)) rewrites.push(key)
  }
  let text = entryText
  for (const { offset, length, text: insert } of splices.sort((a, b) => b.offset - a.offset)) {
    text = text.slice(0, offset) + insert + text.slice(offset + length)
  }
  for (const key of rewrites) {
    text = setTopLevelValue(text, key, config[key])
    const draft = shown.get(key)
    if (draft === undefined || !sameValue(draft, config[key])) continue
    const node = topLevelMember(text, key)
    if (node && text.slice(node.offset, node.offset + node.length) !== draft) {
      text = text.slice(0, node.offset) + draft + text.slice(node.offset + node.length)
    }
  }
  return text
}

// The top-level members of the core's configuration, in their order, with the kind each must have.
export const KNOWN_MODULES: ReadonlyArray<readonly [string, 'object' | 'array']> = [
  ['log', 'object'],
  ['dns', 'object'],
  ['ntp', 'object'],
  ['certificate', 'object'],
  ['endpoints', 'array'],
  ['inbounds', 'array'],
  ['outbounds', 'array'],
  ['route', 'object'],
  ['services', 'array'],
  ['experimental', 'object'],
]
const KIND = new Map(KNOWN_MODULES)

export function moduleKind(key: string): 'object' | 'array' | undefined {
  return KIND.get(key)
}

export function emptyModuleValue(key: string): JsonValue {
  return moduleKind(key) === 'array' ? [] : {}
}

export function fitsModule(key: string, value: unknown): boolean {
  const kind = moduleKind(key)
  if (kind === 'array') return Array.isArray(value)
  if (kind === 'object') return isJsonObject(value)
  return true
}

// Every known module in the known order, whether the configuration has it or not (so a module
// can be added to any file), then the configuration's other members in their order.
export function moduleList(config: JsonObject | undefined): string[] {
  const keys = config ? Object.keys(config) : []
  return [...KNOWN_MODULES.map(([key]) => key), ...keys.filter((key) => !KIND.has(key))]
}

// Why a downloaded text must not replace a profile's file, or null when it is a configuration
// (a JSON-with-comments object). The address may answer anything: an error page, a 404 text.
export function downloadedConfigProblem(text: string): string | null {
  let value: JsonValue
  try {
    value = parseJsonc(text)
  } catch (error) {
    return `下载的内容不是 JSON 配置: ${(error as Error).message}`
  }
  return isJsonObject(value) ? null : '下载的内容不是 JSON 配置: 根节点不是对象'
}
