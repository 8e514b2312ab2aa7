// What the configuration page does with its profiles: using one, downloading a remote one again,
// deleting, adding and changing them, and which profile's file the editor has open. The page
// holds the cards, the dialogs and the editor, and calls these.
import { reactive, ref, shallowRef } from 'vue'
import { openDialog } from '../api/bridge'
import { completeLocalPath } from '../lib/profilePath'
import { NewestAnswer } from '../lib/newestAnswer'
import { rawText } from '../lib/requestError'
import {
  activeProfileAwaitsCopy,
  applyToRunningConfig,
  deleteRemoteProfileFile,
  downloadRemoteProfile,
  ProfileDeletedError,
  resolveProfilePath,
} from '../stores/configProfiles'
import { useSettings } from '../stores/settings'
import { useToasts } from '../stores/toasts'

export interface ProfileChanges {
  name: string
  source: string
  // Undefined leaves the interval as it was (an emptied number field).
  autoUpdateInterval?: number
}

// Asks before a deletion; true to go on.
export type Confirm = (options: { title: string; message: string; confirmText: string; variant: 'danger' }) => Promise<boolean>

// A number field that was emptied gives "" through v-model.number.
export const intervalOf = (value: number | string): number | undefined =>
  typeof value === 'number' && Number.isFinite(value) ? value : undefined

export function useProfileActions() {
  const {
    config,
    configProfiles,
    activeConfigProfileId,
    addConfigProfile,
    removeConfigProfile,
    setActiveConfigProfile,
    updateConfigProfile,
  } = useSettings()
  const { pushToast } = useToasts()
  const info = (message: string) => pushToast({ message, type: 'info' })
  const fail = (message: string) => pushToast({ message, type: 'error' })
  const find = (id: string) => configProfiles.value.find((p) => p.id === id)

  // One download per profile at a time: its button is disabled while its download runs.
  const updatingIds = reactive(new Set<string>())

  const editingId = ref('')
  const editingPath = ref('')
  // Bound to the profile and file when the editor opens: a save that ends after "← 返回" is
  // still handled for the profile it was made for.
  const savedHandler = shallowRef<(() => void) | undefined>()
  // Opening another profile, or going back, makes an unfinished path look-up stale.
  const edits = new NewestAnswer()

  async function use(id: string): Promise<void> {
    const profile = find(id)
    if (!profile) return
    try {
      if (!(await applyToRunningConfig(await resolveProfilePath(profile)))) return
      setActiveConfigProfile(id)
      info(`已选用配置「${profile.name}」，重启核心后生效`)
    } catch (error) {
      fail(`选用配置失败: ${rawText(error)}`)
    }
  }

  async function downloadAgain(id: string): Promise<void> {
    const profile = find(id)
    if (!profile || profile.type !== 'remote' || updatingIds.has(id)) return
    const name = profile.name
    updatingIds.add(id)
    try {
      const path = await downloadRemoteProfile(profile)
      updateConfigProfile(id, { lastUpdated: new Date().toISOString() })
      if (activeConfigProfileId.value === id) {
        if (await applyToRunningConfig(path)) info(`远程配置「${name}」已更新`)
      } else {
        info(`远程配置「${name}」已更新`)
      }
    } catch (error) {
      if (!(error instanceof ProfileDeletedError)) fail(`更新远程配置失败: ${rawText(error)}`)
    } finally {
      updatingIds.delete(id)
    }
  }

  // Deleting the profile in use leaves the running configuration as it is; the first remaining
  // profile becomes the one in use and is copied at the next start.
  function inUseNote(id: string): string {
    const next = configProfiles.value.find((p) => p.id !== id)
    return next
      ? `\n该配置正在使用中：删除后运行配置保持不变，下次启动核心时改用「${next.name}」。`
      : '\n该配置正在使用中：删除后运行配置保持不变，直到选用其他配置。'
  }

  async function remove(id: string, confirm: Confirm): Promise<void> {
    const profile = find(id)
    if (!profile) return
    const inUse = activeConfigProfileId.value === id
    const message =
      (profile.type === 'remote'
        ? `确定删除配置「${profile.name}」？\n同时会删除已下载的远程配置文件。`
        : `确定删除配置「${profile.name}」？\n仅从面板移除，不会删除本地源文件。`) + (inUse ? inUseNote(id) : '')
    if (!(await confirm({ title: '删除配置', message, confirmText: '删除', variant: 'danger' }))) return
    // The profile goes first, so that a download still running for it does not write its file back.
    removeConfigProfile(id)
    // The running configuration stays the deleted profile's until the next copy.
    if (inUse) activeProfileAwaitsCopy(activeConfigProfileId.value)
    if (editingId.value === id) back()
    if (profile.type === 'remote') {
      // The file may be gone already; the profile is gone either way.
      await deleteRemoteProfileFile(profile).catch(() => {})
    }
    info('配置已删除')
  }

  // A JSON file chosen in the working folder; undefined when none was chosen.
  async function chooseFile(): Promise<string | undefined> {
    const dir = config.value.workingDir.trim()
    try {
      const chosen = await openDialog({
        multiple: false,
        filters: [{ name: 'JSON', extensions: ['json'] }],
        ...(dir !== '' ? { defaultPath: dir } : {}),
      })
      return typeof chosen === 'string' && chosen !== '' ? chosen : undefined
    } catch (error) {
      fail(rawText(error))
      return undefined
    }
  }

  // True when the profile was added (the dialog closes).
  function addLocal(rawName: string, rawPath: string): boolean {
    const name = rawName.trim()
    const path = rawPath.trim()
    if (name === '' || path === '') {
      fail('请填写名称和文件路径')
      return false
    }
    const completed = completeLocalPath(path, config.value.workingDir)
    if ('error' in completed) {
      fail(completed.error)
      return false
    }
    addConfigProfile(name, 'local', completed.path)
    info('已添加本地配置')
    return true
  }

  // The profile is kept even when its first download fails, to be downloaded again later; true
  // when the download succeeded (the dialog closes).
  async function addRemote(rawName: string, rawUrl: string, interval: number | undefined): Promise<boolean> {
    const name = rawName.trim()
    const url = rawUrl.trim()
    if (name === '' || url === '') {
      fail('请填写名称和远程地址')
      return false
    }
    try {
      const id = addConfigProfile(name, 'remote', url, interval ?? 0)
      await downloadRemoteProfile({ id, type: 'remote', source: url })
      info('已添加远程配置')
      return true
    } catch (error) {
      fail(`添加远程配置失败: ${rawText(error)}`)
      return false
    }
  }

  // False (the dialog stays) when the name or the source is empty.
  function changeInfo(id: string, changes: ProfileChanges): boolean {
    const name = changes.name.trim()
    const source = changes.source.trim()
    if (name === '' || source === '') return false
    const interval = changes.autoUpdateInterval
    updateConfigProfile(id, { name, source, ...(interval !== undefined ? { autoUpdateInterval: interval } : {}) })
    return true
  }

  async function edit(id: string): Promise<void> {
    const profile = find(id)
    if (!profile) return
    const newest = edits.take()
    editingId.value = id
    editingPath.value = ''
    try {
      const path = await resolveProfilePath(profile)
      if (!newest()) return
      savedHandler.value = () => void onSaved(id, path)
      editingPath.value = path
    } catch (error) {
      if (newest()) fail(`读取配置路径失败: ${rawText(error)}`)
    }
  }

  function back(): void {
    edits.drop()
    editingId.value = ''
    editingPath.value = ''
  }

  async function onSaved(id: string, path: string): Promise<void> {
    updateConfigProfile(id, { lastUpdated: new Date().toISOString() })
    if (activeConfigProfileId.value !== id) {
      info('配置已保存')
      return
    }
    try {
      if (await applyToRunningConfig(path)) info('配置已保存并更新到运行配置')
    } catch (error) {
      fail(`更新运行配置失败: ${rawText(error)}`)
    }
  }

  return {
    find,
    updatingIds,
    editingId,
    editingPath,
    savedHandler,
    use,
    downloadAgain,
    remove,
    chooseFile,
    addLocal,
    addRemote,
    changeInfo,
    edit,
    back,
  }
}

