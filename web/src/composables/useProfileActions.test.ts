import { flushPromises } from '@vue/test-utils'
import { beforeEach, describe, expect, it } from 'vitest'
import { setTransport } from '../api/transport'
import { normalizeSettings, type ConfigProfile } from '../lib/settings'
import { loadJsonc } from '../stores/configProfiles'
import { useSettings } from '../stores/settings'
import { useToasts } from '../stores/toasts'
import { clearToasts } from '../test/stores'
import { useProfileActions } from './useProfileActions'

type Pending = { args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void }
let calls: string[]
let paths: Pending[]
let fetches: Pending[]

// The configuration parser comes with its first use; the tests below run with it loaded, so that
// their steps follow the answers they give, not the module's load.
beforeEach(async () => {
  await loadJsonc()
  localStorage.clear()
  clearToasts()
  calls = []
  paths = []
  fetches = []
  setTransport((cmd, args) => {
    const a = args as Record<string, unknown>
    if (!cmd.startsWith('set_')) calls.push(cmd)
    if (cmd === 'get_remote_config_path' || cmd === 'fetch_url') {
      return new Promise((resolve, reject) => (cmd === 'fetch_url' ? fetches : paths).push({ args: a, resolve, reject }))
    }
    return Promise.resolve(cmd === 'validate_config' ? 'ok' : null)
  })
})

const toasts = () => useToasts().toasts.map((t) => t.message)

function seed(active = '') {
  const profiles: ConfigProfile[] = [
    { id: 'r1', name: '订阅', type: 'remote', source: 'http://127.0.0.1/sub.json', autoUpdateInterval: 0 },
    { id: 'r2', name: '备用', type: 'remote', source: 'http://127.0.0.1/alt.json', autoUpdateInterval: 0 },
    { id: 'l1', name: '本地', type: 'local', source: '/w/config.json', autoUpdateInterval: 0 },
  ]
  useSettings().config.value = normalizeSettings({
    singboxPath: '/sb/sing-box',
    workingDir: '/w',
    activeConfigProfileId: active,
    configProfiles: profiles,
  })
  return useProfileActions()
}

describe('useProfileActions', () => {
  it('opens the file of the newest profile asked for; a late or failed older look-up changes nothing', async () => {
    const actions = seed()
    void actions.edit('r1')
    void actions.edit('r2')
    expect(actions.editingId.value).toBe('r2')
    paths[1].resolve('/data/r2.json')
    await flushPromises()
    paths[0].resolve('/data/r1.json')
    await flushPromises()
    expect(actions.editingPath.value).toBe('/data/r2.json')

    // Going back makes the look-up in flight stale, its failure included.
    void actions.edit('r1')
    actions.back()
    paths[2].reject('gone')
    await flushPromises()
    expect([actions.editingId.value, actions.editingPath.value]).toEqual(['', ''])
    expect(toasts()).toEqual([])

    void actions.edit('r1')
    paths[3].reject('Invalid profile id')
    await flushPromises()
    expect(toasts()).toEqual(['读取配置路径失败: Invalid profile id'])
  })

  it.each([
    ['the profile in use', 'l1', ['validate_config', 'copy_to_running_config'], '配置已保存并更新到运行配置'],
    ['another profile', 'r1', [], '配置已保存'],
  ])('handles a save of %s, also after the editor was left', async (_name, active, commands, toast) => {
    const actions = seed(active)
    await actions.edit('l1')
    const handler = actions.savedHandler.value!
    actions.back()
    calls = []
    handler()
    await flushPromises()
    expect(calls).toEqual(commands)
    expect(toasts()).toEqual([toast])
    expect(useSettings().configProfiles.value.find((p) => p.id === 'l1')!.lastUpdated).toBeDefined()
  })

  it('downloads a profile again once at a time, and copies it only when it is the one in use', async () => {
    const actions = seed('r1')
    void actions.downloadAgain('r1')
    void actions.downloadAgain('r1')
    void actions.downloadAgain('r2')
    await flushPromises()
    expect(fetches.map((f) => f.args.url)).toEqual(['http://127.0.0.1/sub.json', 'http://127.0.0.1/alt.json'])
    expect([...actions.updatingIds]).toEqual(['r1', 'r2'])
    fetches[0].resolve('{"log": {}}')
    fetches[1].resolve('<html>')
    await flushPromises()
    paths.forEach((p) => p.resolve(`/data/${p.args.profileId}.json`))
    await flushPromises()
    expect(calls.filter((c) => c === 'copy_to_running_config')).toHaveLength(1)
    expect(toasts()).toEqual(['更新远程配置失败: 下载的内容不是 JSON 配置: JSON 语法错误(InvalidSymbol)，位置 0', '远程配置「订阅」已更新'])
    expect(actions.updatingIds.size).toBe(0)
  })

  it.each([
    ['its download', false],
    ['the look-up of its file', true],
  ])('deletes a remote profile during %s: the late answer writes nothing and the file is deleted', async (_name, downloaded) => {
    const actions = seed()
    void actions.downloadAgain('r1')
    await flushPromises()
    if (downloaded) fetches[0].resolve('{"log": {}}')
    await flushPromises()
    void actions.remove('r1', async () => true)
    await flushPromises()
    fetches[0].resolve('{"log": {}}')
    // Every look-up of the file is answered, as it comes.
    for (let i = 0; i < 3; i++) {
      paths.forEach((p) => p.resolve('/data/r1.json'))
      await flushPromises()
    }
    expect(calls.filter((c) => c === 'write_config' || c === 'delete_file')).toEqual(['delete_file'])
    expect(toasts()).toEqual(['配置已删除'])
    expect(actions.updatingIds.size).toBe(0)
  })

  it.each([
    ['local without a name', () => seed().addLocal(' ', 'config.json'), false, '请填写名称和文件路径'],
    ['local by file name', () => seed().addLocal(' 新 ', 'config.json'), true, '已添加本地配置'],
    ['remote without an address', () => seed().addRemote('远程', ' ', 0), false, '请填写名称和远程地址'],
  ])('adds a profile: %s', async (_name, add, added, toast) => {
    expect(await add()).toBe(added)
    expect(toasts()).toEqual([toast])
    if (added) expect(useSettings().configProfiles.value.at(-1)).toMatchObject({ name: '新', source: '/w/config.json' })
  })

  it('keeps a remote profile whose first download fails, for a later try', async () => {
    const actions = seed()
    const adding = actions.addRemote('坏', 'http://127.0.0.1/missing.json', 6)
    await flushPromises()
    fetches[0].reject('HTTP 404')
    expect(await adding).toBe(false)
    expect(toasts()).toEqual(['添加远程配置失败: HTTP 404'])
    expect(useSettings().configProfiles.value.at(-1)).toMatchObject({ name: '坏', autoUpdateInterval: 6 })
  })
})
