// Start, restart and stop of the core from the side column, with their exact command sequences.
import { ref } from 'vue'
import {
  check_system_proxy_inbound,
  clear_macos_system_proxy,
  copy_to_running_config,
  get_remote_config_path,
  get_running_config_path,
  service_start,
  service_stop,
  validate_config,
} from '../api/bridge'
import { errorMessage, nativeErrorText } from '../lib/requestError'
import { refreshServiceStatus } from './serviceStatus'
import { useSettings } from './settings'
import { useToasts } from './toasts'

export type CoreAction = 'start' | 'restart' | 'stop'

export const REFRESH_AFTER_MS = 1000
export const BUSY_AFTER_MS = 2000

const busy = ref<CoreAction | null>(null)

export const NO_PROFILE = '尚未使用任何配置，请先在「配置」页添加一个配置并点击「使用」'

// Validates the active profile (and makes it the running configuration) or, without one, the
// running configuration itself. Returns false after telling the user why.
async function validate(): Promise<boolean> {
  const { config, activeConfigProfile } = useSettings()
  const { pushToast } = useToasts()
  const { singboxPath, workingDir } = config.value
  if (singboxPath === '') {
    pushToast({ message: '请先在设置中配置内核路径', type: 'error' })
    return false
  }
  const profile = activeConfigProfile.value
  try {
    if (profile) {
      const path = profile.type === 'remote' ? await get_remote_config_path(profile.id) : profile.source
      await validate_config(singboxPath, path, workingDir)
      await copy_to_running_config(path)
    } else {
      await validate_config(singboxPath, await get_running_config_path(), workingDir)
    }
    return true
  } catch (error) {
    // Without a profile in use the running configuration is all there is; when the core
    // refuses it, the way out is to choose a profile, whatever the core's words were.
    if (profile) {
      pushToast({ message: errorMessage('校验失败: ', error), type: 'error' })
    } else {
      const { text, detail } = nativeErrorText(error)
      pushToast({ message: `校验失败: ${NO_PROFILE}\n${detail || text}`, type: 'error' })
    }
    return false
  }
}

async function systemProxyStep(): Promise<void> {
  try {
    if (await check_system_proxy_inbound('')) await clear_macos_system_proxy()
  } catch {
    // Never fails an action.
  }
}

async function perform(action: CoreAction, serviceName: string): Promise<void> {
  if (action === 'start') {
    await service_start(serviceName)
  } else if (action === 'restart') {
    await service_stop(serviceName)
    await systemProxyStep()
    await service_stop(serviceName)
    await service_start(serviceName)
  } else {
    await systemProxyStep()
    await service_stop(serviceName)
  }
}

async function run(action: CoreAction): Promise<void> {
  if (busy.value) return
  busy.value = action
  try {
    if (action !== 'stop' && !(await validate())) return
    try {
      await perform(action, useSettings().serviceName.value)
      setTimeout(() => void refreshServiceStatus(), REFRESH_AFTER_MS)
    } catch (error) {
      useToasts().pushToast({ message: errorMessage('操作失败: ', error), type: 'error' })
    }
  } finally {
    setTimeout(() => {
      busy.value = null
    }, BUSY_AFTER_MS)
  }
}

export function useCoreControl() {
  return { busy, run }
}
