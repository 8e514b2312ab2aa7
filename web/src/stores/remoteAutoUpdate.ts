// Downloads remote profiles again at their update interval while the application runs.
import { watch } from 'vue'
import { setLongInterval, setLongTimeout, type TimerHandle } from '../lib/longTimer'
import { errorMessage } from '../lib/requestError'
import type { ConfigProfile } from '../lib/settings'
import { ConfigCheckError, copyCheckedToRunningConfig, downloadRemoteProfile, ProfileDeletedError } from './configProfiles'
import { useSettings } from './settings'
import { useToasts } from './toasts'

const HOUR_MS = 3_600_000
// A profile that is already due waits this long (plus up to DUE_JITTER_MS) after being scheduled,
// so start-up is not crowded with downloads.
export const DUE_DELAY_MS = 60_000
export const DUE_JITTER_MS = 30_000

const isScheduled = (p: ConfigProfile) => p.type === 'remote' && p.autoUpdateInterval > 0

export function useRemoteAutoUpdate() {
  const { config, configProfiles, activeConfigProfileId, updateConfigProfile } = useSettings()
  const { pushToast } = useToasts()
  const timers = new Map<string, TimerHandle>()

  function cancel(id: string): void {
    timers.get(id)?.cancel()
    timers.delete(id)
  }

  async function refreshRemoteProfile(id: string): Promise<void> {
    const profile = configProfiles.value.find((p) => p.id === id)
    if (!profile) return
    const name = profile.name
    let path: string
    try {
      path = await downloadRemoteProfile(profile)
      updateConfigProfile(id, { lastUpdated: new Date().toISOString() })
    } catch (error) {
      if (!(error instanceof ProfileDeletedError)) pushToast({ message: errorMessage(`自动更新「${name}」失败: `, error), type: 'error' })
      return
    }
    // Without a core to check it, a downloaded file waits for the next "使用".
    if (activeConfigProfileId.value === id && config.value.singboxPath !== '') {
      try {
        await copyCheckedToRunningConfig(path)
      } catch (error) {
        const failure = error instanceof ConfigCheckError ? error.refusal : error
        pushToast({ message: errorMessage(`自动更新「${name}」配置校验失败: `, failure), type: 'error' }, 8000)
        return
      }
    }
    pushToast({ message: `远程配置「${name}」已自动更新`, type: 'info' })
  }

  function scheduleRemoteProfile(profile: ConfigProfile): void {
    cancel(profile.id)
    if (!isScheduled(profile)) return
    const id = profile.id
    const period = profile.autoUpdateInterval * HOUR_MS
    // A missing or unreadable time counts as never updated: due now.
    const last = profile.lastUpdated ? Date.parse(profile.lastUpdated) : NaN
    const elapsed = Number.isNaN(last) ? Infinity : Date.now() - last
    const remaining = Math.max(0, period - elapsed)
    const first = remaining > 0 ? remaining : DUE_DELAY_MS + Math.random() * DUE_JITTER_MS
    const handle = setLongTimeout(() => {
      if (timers.get(id) !== handle) return
      timers.set(id, setLongInterval(() => void refreshRemoteProfile(id), period))
      void refreshRemoteProfile(id)
    }, first)
    timers.set(id, handle)
  }

  const triples = () =>
    configProfiles.value
      .filter((p) => p.type === 'remote')
      .map((p) => ({ id: p.id, interval: p.autoUpdateInterval, source: p.source }))

  const stopWatch = watch(triples, (now, before) => {
    const old = new Map((before ?? []).map((t) => [t.id, t]))
    const ids = new Set(now.map((t) => t.id))
    for (const id of [...timers.keys()]) if (!ids.has(id)) cancel(id)
    for (const t of now) {
      const was = old.get(t.id)
      if (was && was.interval === t.interval && was.source === t.source) continue
      const profile = configProfiles.value.find((p) => p.id === t.id)
      if (profile) scheduleRemoteProfile(profile)
    }
  })

  function start(): void {
    const due = configProfiles.value.filter(isScheduled)
    const dueIds = new Set(due.map((p) => p.id))
    for (const id of [...timers.keys()]) if (!dueIds.has(id)) cancel(id)
    for (const profile of due) if (!timers.has(profile.id)) scheduleRemoteProfile(profile)
  }

  function stop(): void {
    stopWatch()
    for (const id of [...timers.keys()]) cancel(id)
  }

  return { start, stop }
}
