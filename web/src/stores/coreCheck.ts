// The last check of the configured core executable (its version answer), shared by the side
// column's version line and the settings page, which offers "安装服务" only for a core that
// answered: installing asks for the administrator's password, and a path that names no core
// would fail only after the daemon had been installed.
import { readonly, ref } from 'vue'
import { get_singbox_version } from '../api/bridge'
import { NewestAnswer } from '../lib/newestAnswer'

export interface CoreCheckResult {
  path: string
  ok: boolean
  version: string
  error: unknown
}

const last = ref<CoreCheckResult | null>(null)
let inflight: { path: string; promise: Promise<CoreCheckResult> } | null = null
const checks = new NewestAnswer()

async function check(path: string): Promise<CoreCheckResult> {
  if (path === '') return { path, ok: false, version: '', error: '' }
  try {
    return { path, ok: true, version: await get_singbox_version(path), error: '' }
  } catch (error) {
    return { path, ok: false, version: '', error }
  }
}

// Checks the core at `path` (trimmed). Calls for the path already being checked share that
// check; the newest check decides `last`.
export function checkCore(path: string): Promise<CoreCheckResult> {
  const trimmed = path.trim()
  if (inflight && inflight.path === trimmed) return inflight.promise
  const current = checks.take()
  const promise = check(trimmed).then((result) => {
    if (current()) {
      inflight = null
      last.value = result
    }
    return result
  })
  inflight = { path: trimmed, promise }
  return promise
}

export function useCoreCheck() {
  return { lastCoreCheck: readonly(last), checkCore }
}
