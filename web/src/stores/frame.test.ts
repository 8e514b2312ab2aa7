import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { setTransport } from '../api/transport'
import { useServiceStatus } from './serviceStatus'
import { resetSettings } from '../test/settings'
import { useToasts } from './toasts'
import { clearToasts, forgetServiceStatus } from '../test/stores'

beforeEach(async () => {
  vi.useFakeTimers()
  localStorage.clear()
  resetSettings()
  clearToasts()
  await forgetServiceStatus()
})
afterEach(() => vi.useRealTimers())

describe('useServiceStatus', () => {
  it('polls every 2 s while used, falls back to unknown and restarts the uptime clock', async () => {
    const answers: unknown[] = [{ state: 'running', pid: 7 }, 'daemon gone', { state: 'running' }]
    const asked: unknown[] = []
    setTransport(async (cmd, args) => {
      if (cmd !== 'service_status') return null
      asked.push([cmd, args])
      const answer = answers.shift() ?? { state: 'running' }
      if (typeof answer === 'string') throw answer
      return answer
    })
    const scope = effectScope()
    const { serviceStatus, statusText, ready } = scope.run(() => useServiceStatus())!
    await ready
    expect(asked).toEqual([['service_status', { serviceName: 'sing-box' }]])
    expect(serviceStatus.value).toEqual({ state: 'running', pid: 7 })
    await vi.advanceTimersByTimeAsync(1000)
    expect(statusText.value).toBe('已运行 0:00:01')
    await vi.advanceTimersByTimeAsync(1000)
    expect(statusText.value).toBe('未知')
    await vi.advanceTimersByTimeAsync(2000)
    expect(statusText.value).toBe('已运行 0:00:00')
    await vi.advanceTimersByTimeAsync(3723000)
    expect(statusText.value).toBe('已运行 1:02:03')
    scope.stop()
    const count = asked.length
    await vi.advanceTimersByTimeAsync(10000)
    expect(asked.length).toBe(count)
  })

  it.each([
    ['stopped', '服务已安装 核心未运行'],
    ['not_installed', '请先在设置中安装服务'],
    ['starting', '启动中'],
    ['weird', '未知'],
  ])('shows %s as %s', async (state, text) => {
    setTransport(async () => ({ state }))
    const scope = effectScope()
    const { statusText, ready } = scope.run(() => useServiceStatus())!
    await ready
    await vi.advanceTimersByTimeAsync(0)
    expect(statusText.value).toBe(text)
    scope.stop()
  })
})

describe('useToasts', () => {
  it('counts down only while not paused', async () => {
    const { toasts, pushToast, pauseToast, resumeToast } = useToasts()
    const id = pushToast({ message: 'a\nb', type: 'error' })
    pushToast({ message: 'short', type: 'info' }, 1000)
    expect(toasts.map((t) => t.id)).toEqual([id, id + 1])
    await vi.advanceTimersByTimeAsync(1000)
    pauseToast(id)
    expect(toasts.map((t) => t.message)).toEqual(['a\nb'])
    await vi.advanceTimersByTimeAsync(10000)
    expect(toasts[0].remainingMs).toBeGreaterThanOrEqual(3900)
    resumeToast(id)
    await vi.advanceTimersByTimeAsync(3900)
    expect(toasts).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(200)
    expect(toasts).toHaveLength(0)
  })
})
