// What App does after the window is shown, in order, and how it follows the core's state so
// that the page's live data stays consistent across core restarts.
import { watch, type Ref } from 'vue'
import { copy_to_running_config, read_config } from '../api/bridge'
import type { ServiceStatus } from '../api/types'
import { coreStateFollower } from '../lib/coreReaction'
import { parseJsoncObject } from '../lib/jsonc'
import { resolveProfilePath } from './configProfiles'
import { useProxies } from './proxies'
import { useSettings } from './settings'

export const NETWORK_CACHE_KEY = 'quelvarin-network'
export const PREFETCH_DELAY_MS = 3000

// Copies the active profile's file into the running configuration, but only a file that holds
// a configuration object (comments allowed); otherwise the last good running configuration stays.
export async function syncActiveProfile(): Promise<void> {
  const { configProfiles, config } = useSettings()
  const id = config.value.activeConfigProfileId
  if (id === '') return
  const profile = configProfiles.value.find((p) => p.id === id)
  if (!profile) return
  try {
    const path = await resolveProfilePath(profile)
    if (parseJsoncObject(await read_config(path)) === undefined) throw new Error(`not a configuration object: ${path}`)
    await copy_to_running_config(path)
  } catch (error) {
    console.error('Failed to sync active config on startup:', error)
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
        try {
          sessionStorage.removeItem(NETWORK_CACHE_KEY)
        } catch {
          // Storage unavailable: nothing cached to drop.
        }
      }
      if (reaction.load !== 'none') {
        void loadProxies(reaction.load === 'fresh')
        setTimeout(() => void prefetch().catch(() => {}), PREFETCH_DELAY_MS)
      }
    },
    { immediate: true },
  )
}
