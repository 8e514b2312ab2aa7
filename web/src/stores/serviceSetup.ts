// Installing and removing the core service from the settings page. Installing asks for the
// administrator's password, so it is refused before any prompt unless the configured core path
// is absolute and the last check of that core succeeded. After a failed install the daemon may
// already be there (it is installed first, in the same prompt): the page then learns so from
// the daemon itself and offers "卸载服务" to take it away again.
import { computed, ref } from 'vue'
import { get_running_config_path, helper_running, service_install, service_uninstall } from '../api/bridge'
import { errorMessage } from '../lib/requestError'
import { checkCore, useCoreCheck, type CoreCheckResult } from './coreCheck'
import { refreshServiceStatus, useServiceStatus } from './serviceStatus'
import { useSettings } from './settings'
import { useToasts } from './toasts'

export const REFRESH_AFTER_MS = 1000

// Why "安装服务" is not offered for this core path and its last check, or null when it is.
export function installRefusal(singboxPath: string, lastCheck: Readonly<CoreCheckResult> | null): string | null {
  const path = singboxPath.trim()
  if (path === '') return '请先在「服务配置」中设置 sing-box 可执行文件路径'
  if (!path.startsWith('/')) return 'sing-box 可执行文件路径须为以 / 开头的完整路径'
  if (lastCheck === null || lastCheck.path !== path) return '正在检测内核…'
  if (!lastCheck.ok) return '内核检测失败，请检查 sing-box 可执行文件路径'
  return null
}

const busy = ref<'' | 'install' | 'uninstall'>('')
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
  if (busy.value !== '') return
  busy.value = action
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
    setTimeout(() => void refreshServiceStatus(), REFRESH_AFTER_MS)
  } catch (error) {
    pushToast({ message: errorMessage('操作失败: ', error), type: 'error' }, 6000)
    // Part of the work may have been done: show what is there now.
    await Promise.all([refreshServiceStatus(), checkDaemon()])
  } finally {
    busy.value = ''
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
    busy,
    daemonPresent,
    refusal,
    canInstall,
    canUninstall,
    install: () => act('install'),
    uninstall: () => act('uninstall'),
    checkDaemon,
  }
}

export function resetServiceSetupForTest(): void {
  busy.value = ''
  daemonPresent.value = null
}
