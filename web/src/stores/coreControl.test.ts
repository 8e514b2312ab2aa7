import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, watch } from 'vue'
import { NO_PROFILE, installRefusal } from './coreControl'

const CORE = '/opt/sing-box/sing-box'

const graph = async () => ({
  ...(await import('../api/transport')),
  ...(await import('./coreCheck')),
  ...(await import('./coreControl')),
  ...(await import('./settings')),
  ...(await import('./toasts')),
})
type Graph = Awaited<ReturnType<typeof graph>>
let setTransport: Graph['setTransport']
let checkCore: Graph['checkCore']
let useCoreCheck: Graph['useCoreCheck']
let useCoreControl: Graph['useCoreControl']
let useServiceSetup: Graph['useServiceSetup']
let useSettings: Graph['useSettings']
let useToasts: Graph['useToasts']

// Every test starts from a fresh set of modules, so from fresh stores.
beforeEach(async () => {
  vi.useFakeTimers()
  localStorage.clear()
  vi.resetModules()
  ;({ setTransport, checkCore, useCoreCheck, useCoreControl, useServiceSetup, useSettings, useToasts } = await graph())
})
afterEach(() => vi.useRealTimers())

describe('installRefusal', () => {
  const ok = { path: CORE, ok: true, version: 'sing-box version 1.11.4', error: '' }
  it.each([
    ['no path', '  ', ok, '请先在「服务配置」中设置 sing-box 可执行文件路径'],
    ['a relative path', 'sing-box', { ...ok, path: 'sing-box' }, 'sing-box 可执行文件路径须为以 / 开头的完整路径'],
    ['a path never checked', CORE, null, '正在检测内核…'],
    ['a check of another path', CORE, { ...ok, path: '/usr/bin/sing-box' }, '正在检测内核…'],
    ['a failed check', CORE, { ...ok, ok: false, error: 'No such file or directory (os error 2)' }, '内核检测失败，请检查 sing-box 可执行文件路径'],
    ['a checked core, path with blanks around it', ` ${CORE} `, ok, null],
  ])('%s', (_, path, check, refusal) => {
    expect(installRefusal(path, check)).toBe(refusal)
  })
})

// A native side with a service manager: what was asked, in order, and the daemon's presence.
function scriptedNative(options: { coreExists: boolean; installFailure?: string }) {
  const calls: string[] = []
  const world = { state: 'not_installed', daemon: false }
  setTransport(async (cmd) => {
    calls.push(cmd)
    switch (cmd) {
      case 'get_singbox_version':
        if (!options.coreExists) throw 'No such file or directory (os error 2)'
        return 'sing-box version 1.11.4\n'
      case 'service_status':
        return { state: world.state }
      case 'helper_running':
        return world.daemon
      case 'get_running_config_path':
        return '/data/running-config.json'
      case 'service_install':
        // The daemon comes first, in the same prompt; the core's approval can then fail.
        world.daemon = true
        if (options.installFailure) throw options.installFailure
        world.state = 'stopped'
        return null
      default:
        return null
    }
  })
  return { calls, world }
}

describe('checkCore', () => {
  it('shares a check of the same path, and keeps the newest path\'s answer over a late older one', async () => {
    const asked: string[] = []
    const answers = new Map<string, (v: string) => void>()
    setTransport((_cmd, args) => {
      const path = (args as { singboxPath: string }).singboxPath
      asked.push(path)
      return new Promise((resolve) => answers.set(path, resolve))
    })
    const { lastCoreCheck } = useCoreCheck()
    const first = checkCore('/old/sing-box')
    const second = checkCore(' /new/sing-box ')
    const again = checkCore('/new/sing-box')
    expect(asked).toEqual(['/old/sing-box', '/new/sing-box'])
    answers.get('/new/sing-box')!('sing-box version 1.12.0')
    await second
    answers.get('/old/sing-box')!('sing-box version 1.0.0')
    await first
    expect(await again).toBe(await second)
    expect(lastCoreCheck.value).toMatchObject({ path: '/new/sing-box', ok: true, version: 'sing-box version 1.12.0' })
  })
})

describe('installing the service', () => {
  it('asks for no administrator step while the core path names no core', async () => {
    const { calls } = scriptedNative({ coreExists: false })
    useSettings().config.value.singboxPath = CORE
    const scope = effectScope()
    const setup = scope.run(() => useServiceSetup())!
    await checkCore(CORE)
    await vi.advanceTimersByTimeAsync(0)
    expect(setup.canInstall.value).toBe(false)
    expect(setup.refusal.value).toBe('内核检测失败，请检查 sing-box 可执行文件路径')
    await setup.install()
    expect(calls).not.toContain('service_install')
    expect(useToasts().toasts.map((t) => t.message)).toEqual(['无法安装服务: 内核检测失败，请检查 sing-box 可执行文件路径'])
    scope.stop()
  })

  it('stays busy until the page shows the installed service, never offering the install again', async () => {
    const { calls } = scriptedNative({ coreExists: true })
    useSettings().config.value.singboxPath = CORE
    const { useServiceStatus } = await import('./serviceStatus')
    const { serviceStatus } = useServiceStatus()
    const scope = effectScope()
    const setup = scope.run(() => useServiceSetup())!
    await checkCore(CORE)
    await vi.advanceTimersByTimeAsync(0)
    // What the button offers after each step: busy, or the install for a state not installed.
    const seen: string[] = []
    scope.run(() => watch([setup.busy, serviceStatus], ([busy, status]) => {
      const shown = busy || status.state
      if (seen.at(-1) !== shown) seen.push(shown)
    }, { flush: 'sync' }))
    const done = setup.install()
    await vi.advanceTimersByTimeAsync(0)
    expect(calls).toContain('service_install')
    expect(setup.busy.value).toBe('install')
    await vi.advanceTimersByTimeAsync(1000)
    await done
    expect(seen).toEqual(['install', 'stopped'])
    expect(setup.canInstall.value).toBe(false)
    scope.stop()
  })

  it('after a failed install shows what is there: the daemon, to be removed again', async () => {
    const failure = '管理员权限操作失败: 0:545: execution error: 无法保存内核批准记录: Operation not permitted (os error 1) (1)'
    const { calls } = scriptedNative({ coreExists: true, installFailure: failure })
    useSettings().config.value.singboxPath = CORE
    const scope = effectScope()
    const setup = scope.run(() => useServiceSetup())!
    await checkCore(CORE)
    await vi.advanceTimersByTimeAsync(0)
    expect(setup.canInstall.value).toBe(true)
    expect(setup.canUninstall.value).toBe(false)
    await setup.install()
    expect(useToasts().toasts.map((t) => t.message)).toEqual([`操作失败: 无法保存内核批准记录\n${failure}`])
    expect(calls.slice(calls.indexOf('service_install'))).toEqual(['service_install', 'service_status', 'helper_running'])
    expect(setup.daemonPresent.value).toBe(true)
    expect(setup.canUninstall.value).toBe(true)
    expect(setup.canInstall.value).toBe(true)
    scope.stop()
  })
})

describe('starting without a profile', () => {
  it('says to choose a configuration, with the core\'s words on the second line', async () => {
    const fatal = 'FATAL[0000] read config at /data/running-config.json: open /data/running-config.json: no such file or directory'
    const calls: string[] = []
    setTransport(async (cmd) => {
      calls.push(cmd)
      if (cmd === 'get_running_config_path') return '/data/running-config.json'
      if (cmd === 'validate_config') throw fatal
      return null
    })
    useSettings().config.value.singboxPath = CORE
    await useCoreControl().run('start')
    expect(calls).not.toContain('service_start')
    expect(useToasts().toasts.map((t) => t.message)).toEqual([`校验失败: ${NO_PROFILE}\n${fatal}`])
    await vi.advanceTimersByTimeAsync(2000)
  })
})

describe('starting with a profile', () => {
  const refusal = 'INFO[0000] loading\nFATAL[0000] start service: start clash api: listen 127.0.0.1:9090: address in use'
  it.each([
    ['a remote profile the core accepts', 'r1', false, ['get_remote_config_path', 'validate_config', 'copy_to_running_config', 'service_start'], []],
    // The core's answer reaches the toast with its lines, so its FATAL line is found under the INFO line.
    ['a remote profile the core refuses', 'r1', true, ['get_remote_config_path', 'validate_config'], [`校验失败: 内核启动失败\n${refusal.replace('\n', ' ')}`]],
    ['a stored id that could name another file', '../x', false, [], ['校验失败: 无效的配置 ID\n无效的配置 ID: ../x']],
  ])('%s', async (_, id, refuses, asked, toasts) => {
    const calls: string[] = []
    setTransport(async (cmd) => {
      if (cmd.startsWith('set_')) return null
      if (cmd === 'service_status') return { state: 'running' }
      calls.push(cmd)
      if (cmd === 'get_remote_config_path') return `/data/${id}.json`
      if (cmd === 'validate_config' && refuses) throw refusal
      return null
    })
    const { config } = useSettings()
    config.value.singboxPath = CORE
    config.value.configProfiles = [{ id, name: 'r', type: 'remote', source: 'http://127.0.0.1/r', autoUpdateInterval: 0 }]
    config.value.activeConfigProfileId = id
    await useCoreControl().run('start')
    expect(calls).toEqual(asked)
    expect(useToasts().toasts.map((t) => t.message)).toEqual(toasts)
    await vi.advanceTimersByTimeAsync(2000)
  })
})
