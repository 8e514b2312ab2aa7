import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick } from 'vue'
import { setTransport } from '../api/transport'
import { networkFailure } from '../lib/requestFailure'
import { emitWindowVisible } from '../test/bridge'
import { FakeWebSocket } from '../test/fakeWebSocket'
import { useLogs } from './logs'
import { refreshServiceStatus } from './serviceStatus'
import { useSettings } from './settings'
import { resetSettings } from '../test/settings'
import { forgetServiceStatus } from '../test/stores'

const configs = vi.hoisted(() => ({ answer: (): Promise<unknown> => Promise.resolve({ data: {} }) }))
vi.mock('../api/coreApi', () => ({ getConfigs: () => configs.answer() }))

async function settle(): Promise<void> {
  await nextTick()
  await vi.advanceTimersByTimeAsync(150)
}

const liveLogs = () => FakeWebSocket.live('/logs')
const levelOf = (s: FakeWebSocket) => new URL(s.url).searchParams.get('level')
const feed = (s: FakeWebSocket, n: number, from = 0) => {
  for (let i = from; i < from + n; i++) s.message(JSON.stringify({ type: 'info', payload: `line ${i}` }))
}

let scope: ReturnType<typeof effectScope>
let logs: ReturnType<typeof useLogs>

beforeEach(() => {
  vi.useFakeTimers()
  vi.stubGlobal('WebSocket', FakeWebSocket)
  FakeWebSocket.all = []
  localStorage.clear()
  resetSettings()
  useSettings().setSingleClashApi('http://127.0.0.1:9090', 's')
  setTransport(async () => null)
  emitWindowVisible(true)
  configs.answer = () => Promise.resolve({ data: { 'log-level': 'debug' } })
  scope = effectScope()
  logs = scope.run(() => useLogs())!
  logs.logLevel.value = ''
  logs.paused.value = false
  logs.filterText.value = ''
})

afterEach(() => {
  scope.stop()
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('useLogs', () => {
  it.each([
    ['the core level', () => Promise.resolve({ data: { 'log-level': 'debug' } }), 'debug'],
    ['info without a level', () => Promise.resolve({ data: {} }), 'info'],
    ['info when the request fails', () => Promise.reject(new Error('refused')), 'info'],
  ])('opens the stream at %s', async (_name, answer, level) => {
    configs.answer = answer
    await logs.start()
    await settle()
    expect(logs.logLevel.value).toBe(level)
    expect(liveLogs().map(levelOf)).toEqual([level])
  })

  it('opens at info while a running core refuses its level, shows why, then follows the core level', async () => {
    setTransport(async (cmd) => (cmd === 'service_status' ? { state: 'running' } : null))
    await refreshServiceStatus()
    let tries = 0
    configs.answer = () =>
      ++tries <= 2 ? Promise.reject(networkFailure()) : Promise.resolve({ data: { 'log-level': 'warn' } })
    const started = logs.start()
    await vi.advanceTimersByTimeAsync(100)
    // The stream does not wait for the level.
    expect([logs.logLevel.value, logs.levelPhase.value, logs.levelError.value]).toEqual(['info', 'waiting', 'Network Error'])
    expect(liveLogs().map(levelOf)).toEqual(['info'])
    await vi.advanceTimersByTimeAsync(2000)
    await started
    expect([logs.logLevel.value, logs.levelPhase.value]).toEqual(['warn', 'idle'])
    expect(liveLogs().map(levelOf)).toEqual(['warn'])
    await forgetServiceStatus()
  })

  it('keeps a level the user chose while the core level was still being read', async () => {
    setTransport(async (cmd) => (cmd === 'service_status' ? { state: 'running' } : null))
    await refreshServiceStatus()
    let tries = 0
    configs.answer = () =>
      ++tries <= 1 ? Promise.reject(networkFailure()) : Promise.resolve({ data: { 'log-level': 'warn' } })
    const started = logs.start()
    await vi.advanceTimersByTimeAsync(100)
    logs.changeLevel('error')
    await vi.advanceTimersByTimeAsync(3000)
    await started
    expect([logs.logLevel.value, logs.levelPhase.value, tries]).toEqual(['error', 'idle', 1])
    expect(liveLogs().map(levelOf)).toEqual(['error'])
    await forgetServiceStatus()
  })

  it('keeps only the later stream when two starts overlap', async () => {
    let release!: (v: unknown) => void
    configs.answer = () => new Promise((r) => (release = r))
    const first = logs.start()
    logs.logLevel.value = ''
    configs.answer = () => Promise.resolve({ data: { 'log-level': 'warn' } })
    await logs.start()
    await settle()
    release({ data: { 'log-level': 'error' } })
    await first
    await settle()
    expect(liveLogs().map(levelOf)).toEqual(['warn'])
  })

  it('shows a burst of lines in order, trims to 5000 and drops lines while paused', async () => {
    await logs.start()
    await settle()
    const [s] = liveLogs()
    feed(s, 3)
    expect(logs.logs.value).toHaveLength(0) // applied with the next frame, not per line
    await settle()
    expect(logs.logs.value.map((l) => l.payload)).toEqual(['line 0', 'line 1', 'line 2'])
    feed(s, 4998, 3)
    await settle()
    expect(logs.logs.value).toHaveLength(5000)
    expect(logs.logs.value[0].payload).toBe('line 1')
    expect(logs.logs.value.at(-1)!.payload).toBe('line 5000')

    logs.paused.value = true
    feed(s, 2, 9000)
    logs.paused.value = false
    feed(s, 1, 9100)
    await settle()
    expect(logs.logs.value.at(-1)!.payload).toBe('line 9100')
    expect(logs.logs.value.some((l) => l.payload === 'line 9000')).toBe(false)

    logs.filterText.value = 'LINE 9100'
    expect(logs.filteredLogs.value.map((l) => l.payload)).toEqual(['line 9100'])
  })

  it('empties the list and reopens the stream on a level change', async () => {
    await logs.start()
    await settle()
    feed(liveLogs()[0], 2)
    await settle()
    logs.changeLevel('warn')
    await settle()
    expect(logs.logs.value).toEqual([])
    expect(liveLogs().map(levelOf)).toEqual(['warn'])
    expect(logs.logLevel.value).toBe('warn')
  })

  it('closes the stream when its last user leaves and when the window hides', async () => {
    await logs.start()
    await settle()
    emitWindowVisible(false)
    await settle()
    expect(liveLogs()).toHaveLength(0)
    emitWindowVisible(true)
    await settle()
    expect(liveLogs()).toHaveLength(1)
    scope.stop()
    expect(liveLogs()).toHaveLength(0)
  })

  it('marks where the stream was interrupted, once, before the first line after it', async () => {
    await logs.start()
    await settle()
    const first = liveLogs()[0]
    first.open()
    feed(first, 2)
    // Dropped twice before anything more arrived: one mark.
    first.drop()
    await vi.advanceTimersByTimeAsync(1000)
    liveLogs()[0].open()
    liveLogs()[0].drop()
    await vi.advanceTimersByTimeAsync(1500)
    const third = liveLogs()[0]
    third.open()
    await settle()
    expect(logs.logs.value.map((l) => l.payload)).toEqual(['line 0', 'line 1'])
    feed(third, 1, 2)
    await settle()
    const shown = logs.logs.value.map((l) => (l.gap ? 'gap' : l.payload))
    expect(shown).toEqual(['line 0', 'line 1', 'gap', 'line 2'])
    expect(logs.logs.value[2].payload).toMatch(/^日志流在 .+ 中断，.+ 重新连接，其间的日志未能收到$/)
    expect(logs.streamState.value.phase).toBe('failing')
    expect(logs.streamState.value.reason).toBe('dropping')
    // A level change starts a new list: no mark.
    third.drop()
    logs.changeLevel('warn')
    await settle()
    liveLogs()[0].open()
    feed(liveLogs()[0], 1, 3)
    await settle()
    expect(logs.logs.value.map((l) => l.payload)).toEqual(['line 3'])
  })
})
