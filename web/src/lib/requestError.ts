// The texts shown for a failure. Which one to use:
// - A request to the core's API (a RequestFailure): describeRequestError, the core's own message
//   where its answer has one, else the client's words. A load shows it in the page (its notice);
//   an action the user started (an update, a mode switch, "断开全部") toasts it after lead words.
// - A native command: one sentence first, then the raw text whole as the detail, so nothing is
//   lost for a bug report. errorMessage for a toast (an action's failure: lead words, sentence,
//   the detail on its own line); nativeErrorText where the page shows it (a card, a dialog).
// - rawText where the failure's own text is the content (a core's check output in the editor).
// Two readings of the pages' own are kept as named rules below: coreFileMissing (the side
// column's version line) and detectionFailure (the set-up wizard).
import { isRequestFailure, type RequestFailure } from './requestFailure'

function collapse(text: string): string {
  return text.replace(/\s+/g, ' ').trim()
}

function firstMessage(body: Record<string, unknown>): string {
  for (const key of ['message', 'error', 'msg']) {
    const value = body[key]
    if (typeof value === 'string' && value !== '') return value
  }
  return ''
}

// A refused secret, in the same words wherever it shows (a load's notice, a stream's, a toast),
// with the hint where to mend it.
export const UNAUTHORIZED_TEXT = '核心 API 拒绝访问，请在「设置」中检查当前后端的密钥'

export function describeRequestError(error: unknown): string {
  if (isRequestFailure(error)) {
    if (error.kind === 'status' && (error.status === 401 || error.status === 403)) {
      return `${answerMessage(error) || '请求失败'}（HTTP ${error.status}）：${UNAUTHORIZED_TEXT}`
    }
    return answerMessage(error) || { network: '网络错误', timeout: '请求超时', status: '请求失败' }[error.kind]
  }
  if (error instanceof Error && collapse(error.message) !== '') return collapse(error.message)
  if (typeof error === 'string' && collapse(error) !== '') return collapse(error)
  return '未知错误'
}

// The core's own message where its answer has one, else the client's words; empty when neither.
function answerMessage(error: RequestFailure): string {
  const { body } = error
  if (typeof body === 'string' && body.trim() !== '') return collapse(body)
  if (typeof body === 'object' && body !== null) {
    const text = collapse(firstMessage(body as Record<string, unknown>))
    if (text !== '') return text
  }
  return collapse(error.message)
}

// What a user reads for a failed native command: one sentence, and the raw text (an
// administrator prompt's "0:545: execution error: … (1)", a core's "FATAL[0000] …") kept whole
// as the detail for a second line, so nothing is lost for a bug report.
export interface ErrorText {
  text: string
  detail: string
}

const CJK = /[\u3400-\u9fff\uff00-\uffef]/
// osascript's failure line: "0:545: execution error: TEXT (CODE)", after our own prefix.
const ADMIN_FAILURE = /^(?:管理员权限操作失败: )?(?:\d+:\d+: )?execution error: ([\s\S]*) \((-?\d+)\)$/
const ADMIN_CANCELLED = -128
const CANCELLED = /User cancell?ed\.? \(-128\)$/
const CORE_LINE = /^(?:FATAL|ERROR)\[\d+\] (.*)$/m
const OS_ERROR = /\(os error (\d+)\)/

// A failure's own text with its lines (a core's check output), for a toast that shows the reason
// whole after its lead words.
export function rawText(error: unknown): string {
  if (typeof error === 'string') return error.trim()
  if (error instanceof Error && error.message.trim() !== '') return error.message.trim()
  return describeRequestError(error)
}

function coreFileSentence(osError: string | undefined): string {
  if (osError === '2') return '找不到 sing-box 内核文件，请在「服务配置」中检查可执行文件路径'
  if (osError === '13') return '没有权限读取 sing-box 内核文件'
  return '无法读取 sing-box 内核文件'
}

function coreSentence(line: string): string {
  if (/^read config at .*no such file or directory/i.test(line)) return '内核找不到配置文件'
  if (/^read config at /.test(line)) return '内核无法读取配置文件'
  if (/^decode config/.test(line)) return '配置文件格式有误'
  if (/^(?:start service|create service|initialize)/.test(line)) return '内核启动失败'
  return '内核拒绝了这份配置'
}

// The DNS tool's failures: its own checks of the question, then what the resolver met. The
// texts name the question ("for www.example.com. A"), which the detail keeps.
const DNS_SENTENCES: [RegExp, (m: RegExpExecArray) => string][] = [
  [/^domain is empty$/, () => '域名为空'],
  [/^DNS record type is empty$/, () => '记录类型为空'],
  [/^unsupported DNS record type: (.*)$/, (m) => `不支持的记录类型 ${m[1]}`],
  [/^DNS server must be an IP address$/, () => 'DNS 服务器须填写 IP 地址'],
  [/^DNS server port is invalid$/, () => 'DNS 服务器端口无效'],
  [/^invalid domain name /, () => '域名格式无效'],
  [/^protocol error: /, () => '无法读取本机 DNS 配置'],
  [/^DNS server answered NXDOMAIN for /, () => '域名不存在'],
  [/^DNS server answered SERVFAIL for /, () => 'DNS 服务器无法解析该域名'],
  [/^DNS server answered REFUSED for /, () => 'DNS 服务器拒绝了查询'],
  [/^DNS server answered (\S+) for /, (m) => `DNS 服务器返回错误 ${m[1]}`],
  [/^no records found for \S+ (\S+)$/, (m) => `该域名没有 ${m[1]} 记录`],
  [/^DNS query for \S+ \S+ failed: /, () => 'DNS 服务器没有回答（超时或网络不通）'],
]

// The sentence for a text, or null when the text is no pattern we know.
function sentenceFor(raw: string): string | null {
  if (CANCELLED.test(raw)) return '已取消管理员授权'
  for (const [pattern, sentence] of DNS_SENTENCES) {
    const m = pattern.exec(raw)
    if (m) return sentence(m)
  }
  const admin = ADMIN_FAILURE.exec(raw)
  if (admin) {
    if (Number(admin[2]) === ADMIN_CANCELLED) return '已取消管理员授权'
    return sentenceFor(admin[1].trim()) ?? '管理员权限操作失败'
  }
  if (raw.startsWith('无法读取 sing-box 内核')) return coreFileSentence(OS_ERROR.exec(raw)?.[1])
  const core = CORE_LINE.exec(raw)
  if (core) return coreSentence(core[1])
  // "写入参数失败: Permission denied (os error 13)": our sentence, then the system's words.
  const colon = raw.indexOf(': ')
  if (colon > 0) {
    const head = raw.slice(0, colon)
    const tail = raw.slice(colon + 2)
    if (CJK.test(head) && !CJK.test(tail) && !head.includes('\n')) return sentenceFor(tail) ?? head
  }
  return null
}

export function nativeErrorText(error: unknown): ErrorText {
  const raw = rawText(error)
  const sentence = sentenceFor(raw)
  if (sentence === null || sentence === raw) return { text: collapse(raw) || '未知错误', detail: '' }
  // A cancelled prompt is the user's own choice: nothing more to tell.
  if (sentence === '已取消管理员授权') return { text: sentence, detail: '' }
  return { text: sentence, detail: collapse(raw) }
}

// A toast's message: the lead words, the sentence, and the detail on its own line.
export function errorMessage(lead: string, error: unknown): string {
  const { text, detail } = nativeErrorText(error)
  return detail === '' ? `${lead}${text}` : `${lead}${text}\n${detail}`
}

// The side column's version line reads a failed version check as a missing core when its text
// says "not found" or holds the character "2". The "2" is meant for the system's
// "(os error 2)" (no such file), but it takes any 2 (an exit status, a path with a 2 in it) as a
// missing file too; the line is a hint beside the path field, and this is how it has always read.
export function coreFileMissing(message: string): boolean {
  return message.includes('not found') || message.includes('2')
}

export const DETECTION_FAILED = '自动检测失败，请检查工作目录是否有效。'

// The set-up wizard's failed detection: the sentence, with the native side's text as its detail.
// (The wizard used to show the failure's message only for an Error object, but the native side
// rejects with a plain text, never an Error, so its words were lost.)
export function detectionFailure(failure: unknown): ErrorText {
  const raw = collapse(rawText(failure))
  return { text: DETECTION_FAILED, detail: raw === '未知错误' ? '' : raw }
}
