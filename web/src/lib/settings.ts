// The settings record as the page keeps it, and the normalisation that turns any stored value
// (older forms, hand-edited or damaged records) into a complete one.

export interface ApiBackend {
  id: string
  name: string
  url: string
  secret: string
}

export interface ConfigProfile {
  id: string
  name: string
  type: 'local' | 'remote'
  source: string
  lastUpdated?: string
  autoUpdateInterval: number
}

export interface AppSettings {
  clashApis: ApiBackend[]
  activeClashApiId: string
  singboxPath: string
  workingDir: string
  serviceName: string
  theme: string
  latencyTestUrl: string
  ipv6TestEnabled: boolean
  groupTestUrls: Record<string, string>
  configProfiles: ConfigProfile[]
  activeConfigProfileId: string
  closeToTray: boolean
  selfProxy: string
  latencyWarnThreshold: number
  latencyDangerThreshold: number
}

export const SETTINGS_KEY = 'quelvarin-config'
export const DEFAULT_API_URL = 'http://127.0.0.1:9090'
export const DEFAULT_LATENCY_TEST_URL = 'https://www.gstatic.com/generate_204'
export const THEMES = ['light', 'dark', 'dracula', 'nord'] as const

type Loose = Record<string, unknown>

function isObject(value: unknown): value is Loose {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function isNonEmptyText(value: unknown): value is string {
  return typeof value === 'string' && value !== ''
}

function trimmedOr(value: unknown, fallback: string): string {
  if (typeof value !== 'string') return fallback
  const trimmed = value.trim()
  return trimmed === '' ? fallback : trimmed
}

function positiveOr(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : fallback
}

function randomSuffix(): string {
  return Math.random().toString(36).slice(2, 8)
}

export function newApiId(): string {
  return `api_${Date.now()}_${randomSuffix()}`
}

export function newProfileId(): string {
  return `cfg_${Date.now()}_${randomSuffix()}`
}

// Undoes the extended-length prefix of Windows paths (\\?\UNC\ and \\?\).
export function stripExtendedPathPrefix(value: unknown): string {
  if (typeof value !== 'string') return ''
  if (value.startsWith('\\\\?\\UNC\\')) return '\\\\' + value.slice(8)
  if (value.startsWith('\\\\?\\')) return value.slice(4)
  return value
}

function normalizeBackend(raw: Loose): ApiBackend {
  return {
    id: isNonEmptyText(raw.id) ? raw.id : newApiId(),
    name: trimmedOr(raw.name, 'API'),
    url: trimmedOr(raw.url, DEFAULT_API_URL),
    secret: typeof raw.secret === 'string' ? raw.secret : '',
  }
}

function normalizeProfile(raw: Loose & { id: string }): ConfigProfile {
  const interval = raw.autoUpdateInterval
  return {
    id: raw.id,
    name: trimmedOr(raw.name, '未命名配置'),
    type: raw.type === 'remote' ? 'remote' : 'local',
    source: stripExtendedPathPrefix(raw.source),
    ...(typeof raw.lastUpdated === 'string' ? { lastUpdated: raw.lastUpdated } : {}),
    autoUpdateInterval: typeof interval === 'number' && Number.isFinite(interval) && interval >= 0 ? interval : 0,
  }
}

// Never fails: every missing or mistyped field takes its default. The order (backends, active
// backend, profiles with the legacy configPath, active profile, the rest) matters only for the
// legacy keys, which feed the first two steps and are never written back.
export function normalizeSettings(stored: unknown): AppSettings {
  const raw: Loose = isObject(stored) ? stored : {}

  let clashApis = Array.isArray(raw.clashApis) ? raw.clashApis.filter(isObject).map(normalizeBackend) : []
  if (clashApis.length === 0) {
    clashApis = [
      {
        id: newApiId(),
        name: '默认 API',
        url: trimmedOr(raw.clashApiUrl, DEFAULT_API_URL),
        secret: typeof raw.clashApiSecret === 'string' ? raw.clashApiSecret : '',
      },
    ]
  }
  const activeClashApiId = clashApis.some((api) => api.id === raw.activeClashApiId)
    ? (raw.activeClashApiId as string)
    : clashApis[0].id

  const configProfiles = Array.isArray(raw.configProfiles)
    ? raw.configProfiles
        .filter((p): p is Loose & { id: string } => isObject(p) && typeof p.id === 'string')
        .map(normalizeProfile)
    : []
  if (configProfiles.length === 0) {
    const legacyPath = stripExtendedPathPrefix(raw.configPath)
    if (legacyPath !== '') {
      configProfiles.push({ id: newProfileId(), name: '默认配置', type: 'local', source: legacyPath, autoUpdateInterval: 0 })
    }
  }
  const activeConfigProfileId = configProfiles.some((p) => p.id === raw.activeConfigProfileId)
    ? (raw.activeConfigProfileId as string)
    : (configProfiles[0]?.id ?? '')

  const groupTestUrls: Record<string, string> = {}
  if (isObject(raw.groupTestUrls)) {
    for (const [group, url] of Object.entries(raw.groupTestUrls)) {
      if (isNonEmptyText(url)) groupTestUrls[group] = url
    }
  }

  return {
    clashApis,
    activeClashApiId,
    singboxPath: stripExtendedPathPrefix(raw.singboxPath),
    workingDir: stripExtendedPathPrefix(raw.workingDir),
    serviceName: isNonEmptyText(raw.serviceName) ? raw.serviceName : 'sing-box',
    theme: isNonEmptyText(raw.theme) ? raw.theme : 'light',
    latencyTestUrl: isNonEmptyText(raw.latencyTestUrl) ? raw.latencyTestUrl : DEFAULT_LATENCY_TEST_URL,
    ipv6TestEnabled: typeof raw.ipv6TestEnabled === 'boolean' ? raw.ipv6TestEnabled : false,
    groupTestUrls,
    configProfiles,
    activeConfigProfileId,
    closeToTray: typeof raw.closeToTray === 'boolean' ? raw.closeToTray : true,
    selfProxy: typeof raw.selfProxy === 'string' ? raw.selfProxy : '',
    latencyWarnThreshold: positiveOr(raw.latencyWarnThreshold, 300),
    latencyDangerThreshold: positiveOr(raw.latencyDangerThreshold, 800),
  }
}
