import { describe, expect, it } from 'vitest'
import { streamNotice } from './streamNotice'
import { idleStream, type StreamState } from './streamState'

const state = (patch: Partial<StreamState>): StreamState => ({ ...idleStream(), ...patch })

describe('streamNotice', () => {
  it.each([
    ['idle', state({}), null],
    ['a first connection', state({ phase: 'connecting' }), null],
    ['open', state({ phase: 'open' }), null],
    ['reconnecting', state({ phase: 'connecting', again: true }), ['warning', '实时数据连接已断开，正在重新连接', '连接暂不更新', '']],
    [
      'refused',
      state({ phase: 'failing', reason: 'refused', detail: 'Network Error' }),
      ['warning', '无法连接到核心 API，正在重试', '连接暂不更新', '原因: Network Error'],
    ],
    [
      'a wrong secret',
      state({ phase: 'failing', reason: 'unauthorized', detail: 'HTTP 401: Unauthorized' }),
      ['error', '核心 API 拒绝访问，请在「设置」中检查当前后端的密钥', '连接暂不更新', '原因: HTTP 401: Unauthorized'],
    ],
    [
      'another server',
      state({ phase: 'failing', reason: 'notCore', detail: 'HTTP 200 (text/html): <html>' }),
      ['error', '后端地址返回的不是 sing-box 的 API 响应', '连接暂不更新', '原因: HTTP 200 (text/html): <html>'],
    ],
    ['dropping', state({ phase: 'failing', reason: 'dropping' }), ['warning', '实时数据连接反复断开，正在重新连接', '连接时断时续，其间的数据未能收到', '']],
    ['silent', state({ phase: 'failing', reason: 'silent' }), ['warning', '暂未收到核心的实时数据，正在重新连接', '连接暂不更新', '']],
  ] as [string, StreamState, string[] | null][])('%s', (_what, s, expected) => {
    const words = streamNotice(s, '连接')
    expect(words && [words.tone, words.title, words.effect, words.reason]).toEqual(expected)
  })
})
