// Start, restart and stop of the core from the side column, with their exact command sequences,
// and installing and removing the service from the settings page.
import { computed, ref } from 'vue'
import {
  check_system_proxy_inbound,
  clear_macos_system_proxy,
  get_running_config_path,
  helper_running,
  service_install,
  service_start,
  service_stop,
  service_uninstall,
  validate_config,
} from '../api/bridge'
import { errorMessage, nativeErrorText } from '../lib/requestError'
import { ConfigCheckError, copyCheckedToRunningConfig, resolveProfilePath } from './configProfiles'
import { checkCore, useCoreCheck, type CoreCheckResult } from './coreCheck'
import { refreshServiceStatus, useServiceStatus } from './serviceStatus'
import { useSettings } from './settings'
import { CONFIG_CHECK_TOAST, useToasts } from './toasts'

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
      await copyCheckedToRunningConfig(await resolveProfilePath(profile))
    } else {
      await validate_config(singboxPath, await get_running_config_path(), workingDir)
    }
    return true
  } catch (error) {
    // Without a profile in use the running configuration is all there is; when the core
    // refuses it, the way out is to choose a profile, whatever the core's words were.
    if (profile) {
      const failure = error instanceof ConfigCheckError ? error.refusal : error
      pushToast({ message: errorMessage('校验失败: ', failure), type: 'error', key: CONFIG_CHECK_TOAST })
    } else {
      const { text, detail } = nativeErrorText(error)
      pushToast({ message: `校验失败: ${NO_PROFILE}\n${detail || text}`, type: 'error', key: CONFIG_CHECK_TOAST })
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

// Installing the service asks for the administrator's password, so it is refused before any
// prompt unless the configured core path is absolute and the last check of that core succeeded.
// After a failed install the daemon may already be there (it is installed first, in the same
// prompt): the page then learns so from the daemon itself and offers "卸载服务" to take it away.

// Why "安装服务" is not offered for this core path and its last check, or null when it is.
export function installRefusal(singboxPath: string, lastCheck: Readonly<CoreCheckResult> | null): string | null {
  const path = singboxPath.trim()
  if (path === '') return '请先在「服务配置」中设置 sing-box 可执行文件路径'
  if (!path.startsWith('/')) return 'sing-box 可执行文件路径须为以 / 开头的完整路径'
  if (lastCheck === null || lastCheck.path !== path) return '正在检测内核…'
  if (!lastCheck.ok) return '内核检测失败，请检查 sing-box 可执行文件路径'
  return null
}

const setupBusy = ref<'' | 'install' | 'uninstall'>('')
// Whether the daemon answered while no service is installed: null until asked.
const daemonPresent = ref<boolean | null>(null)

export async function checkDaemon(): Promise<void> {
  try {
    daemonPresent.value = await helper_running()
  } catch {
    daemonPresent.value = null
  }
}

async function act(action: 'install' | 'uninstall'): Promise<void> {
  if (setupBusy.value !== '') return
  setupBusy.value = action
  const { config, serviceName } = useSettings()
  const { pushToast } = useToasts()
  try {
    const { singboxPath, workingDir } = config.value
    if (action === 'install') {
      // The path may have changed since the button was drawn: check it now, before any prompt.
      const refusal = installRefusal(singboxPath, await checkCore(singboxPath))
      if (refusal !== null) {
        pushToast({ message: `无法安装服务: ${refusal}`, type: 'error' }, 6000)
        return
      }
      const configPath = await get_running_config_path()
      await service_install(serviceName.value, singboxPath.trim(), configPath, workingDir.trim())
    } else {
      await service_uninstall(serviceName.value)
      daemonPresent.value = false
    }
    // The button stays busy until the page has the new state: until then it would offer the
    // action just done again.
    await new Promise((resolve) => setTimeout(resolve, REFRESH_AFTER_MS))
    await refreshServiceStatus()
  } catch (error) {
    pushToast({ message: errorMessage('操作失败: ', error), type: 'error' }, 6000)
    // Part of the work may have been done: show what is there now.
    await Promise.all([refreshServiceStatus(), checkDaemon()])
  } finally {
    setupBusy.value = ''
  }
}

export function useServiceSetup() {
  const { config } = useSettings()
  const { serviceStatus } = useServiceStatus()
  const { lastCoreCheck } = useCoreCheck()
  const state = computed(() => serviceStatus.value.state)
  const refusal = computed(() => installRefusal(config.value.singboxPath, lastCoreCheck.value))
  const canInstall = computed(() => state.value === 'not_installed' && refusal.value === null)
  // The daemon without a service (left by a failed install) can be removed like a service.
  const canUninstall = computed(() => state.value !== 'not_installed' || daemonPresent.value === true)
  return {
    busy: setupBusy,
    daemonPresent,
    refusal,
    canInstall,
    canUninstall,
    install: () => act('install'),
    uninstall: () => act('uninstall'),
    checkDaemon,
  }
}
