// The one settings record of the page: loaded and normalised once when the entry script runs,
// persisted whole on every change, and the two program-wide values pushed to the native side.
import { computed, reactive, watch, toRaw } from 'vue'
import { set_close_to_tray, set_self_proxy } from '../api/bridge'
import {
  normalizeSettings,
  newApiId,
  newProfileId,
  SETTINGS_KEY,
  type AppSettings,
  type ApiBackend,
  type ConfigProfile,
} from '../lib/settings'

function readStored(): unknown {
  try {
    const text = localStorage.getItem(SETTINGS_KEY)
    return text ? JSON.parse(text) : {}
  } catch {
    return {}
  }
}

function applyTheme(theme: string): void {
  document.documentElement.setAttribute('data-theme', theme)
}

let state: { config: AppSettings } | null = null

// Loads the record and starts persisting it. Runs before App is created; later calls reuse it.
export function loadSettings(): void {
  if (state) return
  state = reactive({ config: normalizeSettings(readStored()) })
  const s = state
  applyTheme(s.config.theme)
  set_close_to_tray(s.config.closeToTray).catch(() => {})
  set_self_proxy(s.config.selfProxy).catch(() => {})

  watch(
    () => s.config,
    (config) => {
      try {
        localStorage.setItem(SETTINGS_KEY, JSON.stringify(toRaw(config)))
      } catch {
        // A full or unavailable storage must not break the page; the record stays in memory.
      }
      applyTheme(config.theme)
    },
    { deep: true },
  )
  watch(
    () => s.config.closeToTray,
    (enabled) => void set_close_to_tray(enabled).catch(() => {}),
  )
  watch(
    () => s.config.selfProxy,
    (proxy) => void set_self_proxy(proxy).catch(() => {}),
  )
}

export function useSettings() {
  loadSettings()
  const s = state!

  const config = computed<AppSettings>({
    get: () => s.config,
    set: (value) => {
      s.config = value
    },
  })
  const activeClashApi = computed<ApiBackend | undefined>(
    () => s.config.clashApis.find((api) => api.id === s.config.activeClashApiId) ?? s.config.clashApis[0],
  )
  const activeConfigProfile = computed<ConfigProfile | undefined>(() =>
    s.config.configProfiles.find((p) => p.id === s.config.activeConfigProfileId),
  )

  function updateConfig(patch: Partial<AppSettings>): void {
    s.config = normalizeSettings({ ...toRaw(s.config), ...patch })
  }

  function setActiveClashApi(id: string): void {
    if (s.config.clashApis.some((api) => api.id === id)) s.config.activeClashApiId = id
  }

  function addClashApi(name: string, url: string, secret: string): string {
    const id = newApiId()
    s.config.clashApis.push({ id, name, url, secret })
    return id
  }

  function updateActiveClashApi(patch: Partial<Pick<ApiBackend, 'name' | 'url' | 'secret'>>): void {
    const api = activeClashApi.value
    if (!api) return
    if (typeof patch.name === 'string') api.name = patch.name
    if (typeof patch.url === 'string') api.url = patch.url
    if (typeof patch.secret === 'string') api.secret = patch.secret
  }

  function removeClashApi(id: string): boolean {
    const index = s.config.clashApis.findIndex((api) => api.id === id)
    if (s.config.clashApis.length <= 1 || index < 0) return false
    s.config.clashApis.splice(index, 1)
    if (s.config.activeClashApiId === id) s.config.activeClashApiId = s.config.clashApis[0].id
    return true
  }

  function setSingleClashApi(url: string, secret: string, name = '默认 API'): void {
    const id = newApiId()
    s.config.clashApis = [{ id, name, url, secret }]
    s.config.activeClashApiId = id
  }

  function addConfigProfile(
    name: string,
    type: ConfigProfile['type'],
    source: string,
    autoUpdateInterval = 0,
  ): string {
    const id = newProfileId()
    s.config.configProfiles.push({ id, name, type, source, lastUpdated: new Date().toISOString(), autoUpdateInterval })
    return id
  }

  function removeConfigProfile(id: string): boolean {
    const index = s.config.configProfiles.findIndex((p) => p.id === id)
    if (index < 0) return false
    s.config.configProfiles.splice(index, 1)
    if (s.config.activeConfigProfileId === id) s.config.activeConfigProfileId = s.config.configProfiles[0]?.id ?? ''
    return true
  }

  function setActiveConfigProfile(id: string): void {
    if (s.config.configProfiles.some((p) => p.id === id)) s.config.activeConfigProfileId = id
  }

  function updateConfigProfile(id: string, patch: Partial<ConfigProfile>): void {
    const profile = s.config.configProfiles.find((p) => p.id === id)
    if (!profile) return
    if (typeof patch.name === 'string') profile.name = patch.name
    if (typeof patch.source === 'string') profile.source = patch.source
    if (typeof patch.type === 'string') profile.type = patch.type
    if (typeof patch.lastUpdated === 'string') profile.lastUpdated = patch.lastUpdated
    if (typeof patch.autoUpdateInterval === 'number') profile.autoUpdateInterval = patch.autoUpdateInterval
  }

  return {
    config,
    clashApis: computed(() => s.config.clashApis),
    activeClashApi,
    activeClashApiId: computed(() => s.config.activeClashApiId),
    clashApiUrl: computed(() => activeClashApi.value?.url ?? ''),
    clashApiSecret: computed(() => activeClashApi.value?.secret ?? ''),
    serviceName: computed(() => s.config.serviceName),
    configProfiles: computed(() => s.config.configProfiles),
    activeConfigProfileId: computed(() => s.config.activeConfigProfileId),
    activeConfigProfile,
    updateConfig,
    setActiveClashApi,
    addClashApi,
    updateActiveClashApi,
    removeClashApi,
    setSingleClashApi,
    addConfigProfile,
    removeConfigProfile,
    setActiveConfigProfile,
    updateConfigProfile,
  }
}
