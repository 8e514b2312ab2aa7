// What the configuration page and the automatic updates share about profiles: where a profile's
// file is, downloading a remote profile into it, and making a file the running configuration.
import {
  copy_to_running_config,
  fetch_url,
  get_remote_config_path,
  read_config,
  validate_config,
  write_config,
} from '../api/bridge'
import { downloadedConfigProblem, parseJsoncObject } from '../lib/jsonc'
import { isValidProfileId } from '../lib/profilePath'
import { nativeErrorText } from '../lib/requestError'
import type { ConfigProfile } from '../lib/settings'
import { useSettings } from './settings'
import { useToasts } from './toasts'

export async function resolveProfilePath(profile: ConfigProfile): Promise<string> {
  if (profile.type !== 'remote') return profile.source
  if (!isValidProfileId(profile.id)) throw new Error(`无效的配置 ID: ${profile.id}`)
  return get_remote_config_path(profile.id)
}

const downloads = new Map<string, Promise<unknown>>()

// Fetches a remote profile's address and writes the answer into its file, but only when it is
// a configuration; otherwise the old file stays and the reason is the rejection. Downloads of
// one profile run one after another, so an older answer never overwrites a newer one.
export function downloadRemoteProfile(profile: Pick<ConfigProfile, 'id' | 'type' | 'source'>): Promise<string> {
  const previous = downloads.get(profile.id) ?? Promise.resolve()
  const run = previous
    .catch(() => {})
    .then(async () => {
      const text = await fetch_url(profile.source)
      const problem = downloadedConfigProblem(text)
      if (problem) throw new Error(problem)
      const path = await resolveProfilePath({ ...profile, name: '', autoUpdateInterval: 0 })
      await write_config(path, text)
      return path
    })
  const settled = run.catch(() => {})
  downloads.set(profile.id, settled)
  void settled.then(() => {
    if (downloads.get(profile.id) === settled) downloads.delete(profile.id)
  })
  return run
}

// The core refused a configuration; `refusal` is its answer as the check gave it, lines and all.
export class ConfigCheckError extends Error {
  constructor(readonly refusal: unknown) {
    super('the core refused the configuration')
  }

  // The core's own words, whole, for the line under a toast's lead words.
  get words(): string {
    const { text, detail } = nativeErrorText(this.refusal)
    return detail || text
  }
}

// Copies a file into the running configuration, but only one the core accepts (`check -c`, when a
// core path is set) or, without a core, one that holds a configuration object. Otherwise it
// rejects (a refusal by the core as a ConfigCheckError) and the last good running configuration
// stays for the core's next start.
export async function copyCheckedToRunningConfig(path: string): Promise<void> {
  const { singboxPath, workingDir } = useSettings().config.value
  if (singboxPath !== '') {
    try {
      await validate_config(singboxPath, path, workingDir)
    } catch (error) {
      throw new ConfigCheckError(error)
    }
  } else if (parseJsoncObject(await read_config(path)) === undefined) {
    throw new Error(`not a configuration object: ${path}`)
  }
  await copy_to_running_config(path)
}

// Makes a file the running configuration for "使用" and saves: only with a core path set, and only
// a file the core accepts. False (with its toast) otherwise; a failed copy still throws.
export async function applyToRunningConfig(path: string): Promise<boolean> {
  const { pushToast } = useToasts()
  if (useSettings().config.value.singboxPath === '') {
    pushToast({ message: '请先在设置中配置 sing-box 路径', type: 'error' })
    return false
  }
  try {
    await copyCheckedToRunningConfig(path)
  } catch (error) {
    if (!(error instanceof ConfigCheckError)) throw error
    pushToast({ message: `配置校验失败，未更新运行配置:\n${error.words}`, type: 'error' }, 8000)
    return false
  }
  return true
}
