// Whether an answer came from the core's API. An address may lead to another web server (a
// dashboard, a router's page, another API) that answers 200 with HTML or JSON of another shape:
// read as the core's data, that would show an empty, healthy core. The core answers its GET
// routes with JSON of a known shape and its other routes with nothing (204) or JSON; its streams
// send JSON objects of a known shape. Anything else is a failure with these words and the raw
// answer as the detail.
import { isRequestFailure } from './requestFailure'
import type { Diagnosis } from './streamState'

export const NOT_CORE_TEXT = '后端地址返回的不是 sing-box 的 API 响应'

export class NotCoreAnswer extends Error {
  constructor(readonly detail: string) {
    super(NOT_CORE_TEXT)
    this.name = 'NotCoreAnswer'
  }
}

type Shape = (data: Record<string, unknown>) => boolean

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value)

// The GET routes whose answers the pages read, with the field that every answer of the core has.
const GET_SHAPES: [RegExp, Shape][] = [
  [/^\/proxies$/, (d) => isRecord(d.proxies)],
  [/^\/proxies\/[^/]+$/, (d) => typeof d.name === 'string'],
  [/^\/proxies\/[^/]+\/delay$/, (d) => typeof d.delay === 'number'],
  [/^\/rules$/, (d) => d.rules === null || Array.isArray(d.rules)],
  [/^\/configs$/, (d) => typeof d.mode === 'string'],
  [/^\/providers\/(?:proxies|rules)$/, (d) => 'providers' in d],
  [/^\/connections$/, (d) => Array.isArray(d.connections)],
  [/^\/version$/, (d) => typeof d.version === 'string'],
]

const STREAM_SHAPES: Record<string, Shape> = {
  '/traffic': (d) => typeof d.up === 'number' && typeof d.down === 'number',
  '/memory': (d) => typeof d.inuse === 'number',
  '/connections': (d) => Array.isArray(d.connections),
  '/logs': (d) => typeof d.type === 'string' && 'payload' in d,
}

const DETAIL_LIMIT = 200

// The start of an answer as text, on one line, for the detail line of a failure.
export function answerText(data: unknown): string {
  let text: string
  if (typeof data === 'string') text = data
  else {
    try {
      text = JSON.stringify(data) ?? String(data)
    } catch {
      text = String(data)
    }
  }
  text = text.replace(/\s+/g, ' ').trim()
  return text.length > DETAIL_LIMIT ? `${text.slice(0, DETAIL_LIMIT)}…` : text
}

// Whether a successful answer (2xx) to `method path` is not the core's. The body is as the core
// client hands it: parsed where it is JSON, else the text (empty for no body).
export function isForeignAnswer(method: string, path: string, data: unknown): boolean {
  const shape = method.toUpperCase() === 'GET' ? shapeOf(path) : null
  if (shape) return !(isRecord(data) && shape(data))
  return typeof data === 'string' && data.trim() !== ''
}

function shapeOf(path: string): Shape | null {
  return GET_SHAPES.find(([pattern]) => pattern.test(path))?.[1] ?? null
}

// Whether a stream's message is of the core's shape.
export function isStreamMessage(path: string, message: unknown): boolean {
  const shape = STREAM_SHAPES[path]
  return shape === undefined || (isRecord(message) && shape(message))
}

// What a failed request to the API tells about a stream that could not be opened at the same
// address with the same secret: no answer, a refused secret, or an answer that is not the core's.
// A request that succeeded means the API is there and only the stream fails.
export function diagnoseFailure(error: unknown): Diagnosis {
  if (error === null) return { reason: 'noStream', detail: '' }
  if (error instanceof NotCoreAnswer) return { reason: 'notCore', detail: error.detail }
  if (!isRequestFailure(error)) return { reason: 'refused', detail: error instanceof Error ? error.message : String(error) }
  if (error.kind !== 'status') return { reason: 'refused', detail: error.message }
  const body = answerText(error.body)
  if (error.status === 401 || error.status === 403) {
    const message = isRecord(error.body) && typeof error.body.message === 'string' ? error.body.message : body
    return { reason: 'unauthorized', detail: `HTTP ${error.status}: ${message}` }
  }
  return { reason: 'notCore', detail: `HTTP ${error.status}: ${body}` }
}
