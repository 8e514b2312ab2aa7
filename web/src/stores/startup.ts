// What App does after the window is shown, in order, and how it follows the core's state so
// that the page's live data stays consistent across core restarts.
import { watch, type Ref } from 'vue'
import { dropNetworkProbes } from '../api/netProbes'
import type { ServiceStatus } from '../api/types'
import { coreStateFollower } from '../lib/coreReaction'
import { removeNetworkCache } from '../lib/networkInfo'
import { ConfigCheckError, copyCheckedToRunningConfig, resolveProfilePath } from './configProfiles'
import { useProxies } from './proxies'
import { useSettings } from './settings'
import { CONFIG_CHECK_TOAST, useToasts } from './toasts'

export const PREFETCH_DELAY_MS = 3000

// Copies the active profile's file into the running configuration, checked as "使用" checks it
// (see copyCheckedToRunningConfig); otherwise the last good running configuration stays, with a
// console line, and a toast when the core refused the file.
export async function syncActiveProfile(): Promise<void> {
  const { configProfiles, config } = useSettings()
  const id = config.value.activeConfigProfileId
  if (id === '') return
  const profile = configProfiles.value.find((p) => p.id === id)
  if (!profile) return
  try {
    await copyCheckedToRunningConfig(await resolveProfilePath(profile))
  } catch (error) {
    console.error('Failed to sync active config on startup:', error)
    if (error instanceof ConfigCheckError) {
      useToasts().pushToast({ message: `配置校验失败，未更新运行配置:\n${error.words}`, type: 'error', key: CONFIG_CHECK_TOAST }, 8000)
    }
  }
}

export interface StartupHooks {
  openWizard: () => void
  startAutoUpdate: () => void
}

// The start-up steps, strictly in order.
export async function runStartupSteps(hooks: StartupHooks): Promise<void> {
  hooks.openWizard()
  await syncActiveProfile()
  const { loadProxies, resumePendingTests } = useProxies()
  await loadProxies(false)
  void resumePendingTests()
  hooks.startAutoUpdate()
}

export interface CoreStateHooks {
  serviceStatus: Readonly<Ref<ServiceStatus>>
  resetHistory: () => void
  resetOnRestart: () => void
  // Fills the cached network information in the background.
  prefetch: () => Promise<unknown>
}

// Follows the service state from its current value on; the first known state is the state at
// start (see coreReaction.ts).
export function watchCoreState({ serviceStatus, resetHistory, resetOnRestart, prefetch }: CoreStateHooks): () => void {
  const { clearProxies, loadProxies } = useProxies()
  const follow = coreStateFollower()
  return watch(
    () => serviceStatus.value,
    (status) => {
      const reaction = follow(status)
      if (reaction.resetLive) {
        resetHistory()
        resetOnRestart()
      }
      if (reaction.resetRestart) {
        clearProxies()
        removeNetworkCache()
        dropNetworkProbes()
      }
      if (reaction.load !== 'none') {
        void loadProxies(reaction.load === 'fresh')
        setTimeout(() => void prefetch().catch(() => {}), PREFETCH_DELAY_MS)
      }
    },
    { immediate: true },
  )
}
