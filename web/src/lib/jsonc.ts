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

// Puts the members of `config` whose value differs from the one in `entryText` back into that
// text, leaving every unchanged member (and its comments) as written. A text that no longer
// parses as an object is replaced by the canonical form.
export function mergeChangedMembers(entryText: string, config: JsonObject): string {
  const entry = parseJsoncObject(entryText)
  if (!entry) return canonicalForm(config)
  let text = entryText
  for (const [key, value] of Object.entries(config)) {
    const before = Object.prototype.hasOwnProperty.call(entry, key) ? compactForm(entry[key]) : undefined
    if (before !== compactForm(value)) text = setTopLevelValue(text, key, value)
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

// The known modules the configuration has, in the known order, then its other members; all
// known modules when that is empty.
export function moduleList(config: JsonObject | undefined): string[] {
  const keys = config ? Object.keys(config) : []
  const list = [
    ...KNOWN_MODULES.map(([key]) => key).filter((key) => keys.includes(key)),
    ...keys.filter((key) => !KIND.has(key)),
  ]
  return list.length > 0 ? list : KNOWN_MODULES.map(([key]) => key)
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
