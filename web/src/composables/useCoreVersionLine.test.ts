import { afterEach, beforeEach, expect, it, vi } from 'vitest'
import { effectScope, ref } from 'vue'

const graph = async () => ({
  ...(await import('../api/transport')),
  ...(await import('../stores/settings')),
  ...(await import('./useCoreVersionLine')),
})
let g: Awaited<ReturnType<typeof graph>>

// Fresh modules: the core check keeps the last answer.
beforeEach(async () => {
  vi.useFakeTimers()
  localStorage.clear()
  vi.resetModules()
  g = await graph()
})
afterEach(() => vi.useRealTimers())

it('checks a typed path once typing pauses, checks at once on a state change, and keeps the newest answer', async () => {
  const asked: string[] = []
  const answers = new Map<string, (version: string) => void>()
  g.setTransport((cmd, args) => {
    if (cmd !== 'get_singbox_version') return Promise.resolve(null)
    const path = (args as { singboxPath: string }).singboxPath
    asked.push(path)
    return new Promise((resolve) => answers.set(path, resolve))
  })
  const { config } = g.useSettings()
  config.value.singboxPath = '/old/sing-box'
  const state = ref('stopped')
  const line = effectScope().run(() => g.useCoreVersionLine(state))!
  expect(asked).toEqual(['/old/sing-box'])

  const typed = '/usr/bin/sing-box'
  for (let i = 1; i <= typed.length; i++) {
    config.value.singboxPath = typed.slice(0, i)
    await vi.advanceTimersByTimeAsync(g.PATH_PAUSE_MS / 4)
  }
  await vi.advanceTimersByTimeAsync(g.PATH_PAUSE_MS)
  expect(asked).toEqual(['/old/sing-box', typed])

  answers.get(typed)!('sing-box version 1.12.0')
  await vi.advanceTimersByTimeAsync(0)
  answers.get('/old/sing-box')!('sing-box version 1.0.0')
  await vi.advanceTimersByTimeAsync(0)
  expect(line.value).toBe('sing-box 1.12.0')

  config.value.singboxPath = '/opt/sing-box'
  state.value = 'running'
  await vi.advanceTimersByTimeAsync(0)
  expect(asked).toEqual(['/old/sing-box', typed, '/opt/sing-box'])
  await vi.advanceTimersByTimeAsync(g.PATH_PAUSE_MS * 2)
  expect(asked).toHaveLength(3)
})
