import { AxiosError, AxiosHeaders, type AxiosResponse } from 'axios'
import { beforeEach, describe, expect, it } from 'vitest'
import { useToasts, resetToastsForTest } from '../stores/toasts'
import { batchUpdate, describeRequestError } from './batchUpdate'

function axiosError(message: string, code?: string, data?: unknown, status = 500): AxiosError {
  const config = { headers: new AxiosHeaders() }
  const response =
    data === undefined
      ? undefined
      : ({ data, status, statusText: '', headers: {}, config } as unknown as AxiosResponse)
  return new AxiosError(message, code, config, {}, response)
}

describe('describeRequestError', () => {
  it.each([
    ['text body', axiosError('Request failed with status code 502', 'ERR_BAD_RESPONSE', '  bad\n\n gateway '), 'bad gateway'],
    ['message field', axiosError('x', undefined, { message: ' proxy\tnot  found ' }), 'proxy not found'],
    ['error after empty message', axiosError('x', undefined, { message: '', error: 'e1', msg: 'm' }), 'e1'],
    ['blank first field stops the search', axiosError('own msg', undefined, { message: '  ', error: 'e1' }), 'own msg'],
    ['blank text body', axiosError('Request failed with status code 404', undefined, '   '), 'Request failed with status code 404'],
    ['timeout', axiosError('timeout of 120000ms exceeded', 'ECONNABORTED'), 'timeout of 120000ms exceeded'],
    ['timeout without message', axiosError('', 'ECONNABORTED'), '请求超时'],
    ['network without message', axiosError('', 'ERR_NETWORK'), '网络错误'],
    ['nothing at all', axiosError(''), '请求失败'],
    ['plain error', new Error(' boom \n now'), 'boom now'],
    ['plain text', '  native\nfailure ', 'native failure'],
    ['empty error', new Error('   '), '未知错误'],
    ['other value', { x: 1 }, '未知错误'],
  ])('%s', (_, error, text) => {
    expect(describeRequestError(error)).toBe(text)
  })
})

describe('batchUpdate', () => {
  beforeEach(() => resetToastsForTest())

  it('skips inline providers and reports failures once with distinct reasons', async () => {
    const called: string[] = []
    await batchUpdate(
      [
        { name: 'inline', vehicleType: 'Inline' },
        { name: 'ok', vehicleType: 'HTTP' },
        { name: 'slow', vehicleType: 'HTTP' },
      ],
      async (name) => {
        called.push(name)
        if (name === 'slow') throw axiosError('timeout of 120000ms exceeded', 'ECONNABORTED')
      },
      '规则集',
    )
    expect(called).toEqual(['ok', 'slow'])
    const { toasts } = useToasts()
    expect(toasts).toHaveLength(1)
    expect(toasts[0]).toMatchObject({
      type: 'error',
      duration: 5000,
      message: '部分规则集更新失败 (1/2)\n原因: timeout of 120000ms exceeded',
    })
  })

  it('joins distinct reasons in order of first appearance and stays silent on success', async () => {
    await batchUpdate([{ name: 'a' }, { name: 'b' }, { name: 'c' }], async (n) => {
      throw new Error(n === 'b' ? 'second' : 'first')
    }, '订阅')
    expect(useToasts().toasts[0].message).toBe('部分订阅更新失败 (3/3)\n原因: first；second')
    resetToastsForTest()
    await batchUpdate([{ name: 'a' }], async () => {}, '订阅')
    expect(useToasts().toasts).toHaveLength(0)
  })
})
