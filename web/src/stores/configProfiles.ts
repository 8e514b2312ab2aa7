// What the configuration page and the automatic updates share about profiles: where a profile's
// file is, downloading a remote profile into it, and making a file the running configuration.
import { readonly, ref } from 'vue'
import {
  copy_to_running_config,
  delete_file,
  fetch_url,
  get_remote_config_path,
  read_config,
  validate_config,
  write_config,
} from '../api/bridge'
import { isValidProfileId } from '../lib/profilePath'
import { nativeErrorText } from '../lib/requestError'
import type { ConfigProfile } from '../lib/settings'
import { useSettings } from './settings'
import { CONFIG_CHECK_TOAST, useToasts } from './toasts'

// The parser of configuration files, loaded with its first use: the page's start only needs it
// when a profile is copied or downloaded, after the window has drawn.
let jsonc: Promise<typeof import('../lib/jsonc')> | undefined
export function loadJsonc(): Promise<typeof import('../lib/jsonc')> {
  // A load that failed is tried again at the next use.
  jsonc ??= import('../lib/jsonc').catch((error: unknown) => {
    jsonc = undefined
    throw error
  })
  return jsonc
}

export async function resolveProfilePath(profile: ConfigProfile): Promise<string> {
  if (profile.type !== 'remote') return profile.source
  if (!isValidProfileId(profile.id)) throw new Error(`无效的配置 ID: ${profile.id}`)
  return get_remote_config_path(profile.id)
}

// Work on one remote profile's file runs one job after another: an older download never
// overwrites a newer one, and a deletion comes after every download that began before it.
const fileJobs = new Map<string, Promise<unknown>>()

function queueFileJob<T>(id: string, job: () => Promise<T>): Promise<T> {
  const previous = fileJobs.get(id) ?? Promise.resolve()
  const run = previous.catch(() => {}).then(job)
  const settled = run.catch(() => {})
  fileJobs.set(id, settled)
  void settled.then(() => {
    if (fileJobs.get(id) === settled) fileJobs.delete(id)
  })
  return run
}

// The profile was deleted while its download ran: nothing was written, and nothing is to be said.
export class ProfileDeletedError extends Error {
  constructor(readonly profileId: string) {
    super(`profile deleted: ${profileId}`)
  }
}

// Fetches a remote profile's address and writes the answer into its file, but only when it is
// a configuration; otherwise the old file stays and the reason is the rejection.
export function downloadRemoteProfile(profile: Pick<ConfigProfile, 'id' | 'type' | 'source'>): Promise<string> {
  return queueFileJob(profile.id, async () => {
    const text = await fetch_url(profile.source)
    const problem = (await loadJsonc()).downloadedConfigProblem(text)
    if (problem) throw new Error(problem)
    const path = await resolveProfilePath({ ...profile, name: '', autoUpdateInterval: 0 })
    // Written back, the answer would recreate the file of a profile that no longer exists.
    if (!useSettings().configProfiles.value.some((p) => p.id === profile.id)) throw new ProfileDeletedError(profile.id)
    await write_config(path, text)
    return path
  })
}

// Deletes a remote profile's downloaded file once the downloads already under way have ended.
export function deleteRemoteProfileFile(profile: ConfigProfile): Promise<void> {
  return queueFileJob(profile.id, async () => {
    await delete_file(await resolveProfilePath(profile))
  })
}

// The profile that became the one in use because the one in use was deleted. The running
// configuration still holds the deleted profile's file until a file is next copied into it (a
// start or restart, "使用", a save or a download of the profile in use), so the page must not
// show this profile as the one the core runs before then.
const successor = ref('')
export const waitingActiveProfileId = readonly(successor)

export function activeProfileAwaitsCopy(id: string): void {
  successor.value = id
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
  } else if ((await loadJsonc()).parseJsoncObject(await read_config(path)) === undefined) {
    throw new Error(`not a configuration object: ${path}`)
  }
  await copy_to_running_config(path)
  successor.value = ''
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
    pushToast({ message: `配置校验失败，未更新运行配置:\n${error.words}`, type: 'error', key: CONFIG_CHECK_TOAST }, 8000)
    return false
  }
  return true
}
