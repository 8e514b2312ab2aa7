// The text shown for a failed request to the core's API (or any other failure).
import axios from 'axios'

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

export function describeRequestError(error: unknown): string {
  if (axios.isAxiosError(error)) {
    const body = error.response?.data
    if (typeof body === 'string' && body.trim() !== '') return collapse(body)
    if (typeof body === 'object' && body !== null) {
      const text = collapse(firstMessage(body as Record<string, unknown>))
      if (text !== '') return text
    }
    const own = collapse(error.message ?? '')
    if (own !== '') return own
    if (error.code === 'ECONNABORTED' || error.code === 'ETIMEDOUT' || error.code === 'ERR_CANCELED') return '请求超时'
    if (error.code === 'ERR_NETWORK') return '网络错误'
    return '请求失败'
  }
  if (error instanceof Error && collapse(error.message) !== '') return collapse(error.message)
  if (typeof error === 'string' && collapse(error) !== '') return collapse(error)
  return '未知错误'
}
