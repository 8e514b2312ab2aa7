import { beforeEach, describe, expect, it } from 'vitest'
import { timeoutFailure } from '../lib/requestFailure'
import { batchUpdate } from './useProviderUpdates'
import { useToasts } from '../stores/toasts'
import { clearToasts } from '../test/stores'

describe('batchUpdate', () => {
  beforeEach(() => clearToasts())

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
        if (name === 'slow') throw timeoutFailure(120000)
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
    clearToasts()
    await batchUpdate([{ name: 'a' }], async () => {}, '订阅')
    expect(useToasts().toasts).toHaveLength(0)
  })
})
