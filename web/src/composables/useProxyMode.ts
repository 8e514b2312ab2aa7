// The settings page's proxy mode: what the core answers on GET /configs, switched with PATCH.
// A load that fails leaves what was shown (a slow or refused answer says nothing new), except
// after the core has stopped: when no core answers then, the select shows what it shows without
// a core, the one mode "Rule", and not the stopped core's last mode.
import { ref, watch } from 'vue'
import { getConfigs, patchConfigs } from '../api/coreApi'
import { NewestAnswer } from '../lib/newestAnswer'
import { describeRequestError } from '../lib/requestError'
import { NO_CORE_MODES, proxyModesFrom } from '../lib/settingsForm'
import { useServiceStatus } from '../stores/serviceStatus'
import { useToasts } from '../stores/toasts'
import { useCoreRunning } from './useCoreRunning'

export function useProxyMode() {
  const { pushToast } = useToasts()
  const { serviceStatus } = useServiceStatus()
  const mode = ref(NO_CORE_MODES.mode)
  const modes = ref<string[]>([...NO_CORE_MODES.modes])
  const modeBusy = ref(false)
  // A slow answer from the backend used before a switch must not overwrite the current one.
  const answers = new NewestAnswer()

  async function load(afterStop = false): Promise<void> {
    const current = answers.take()
    try {
      const answer = await getConfigs()
      if (!current()) return
      const found = proxyModesFrom(answer.data)
      modes.value = found.modes
      mode.value = found.mode
    } catch {
      if (!current() || !afterStop) return
      modes.value = [...NO_CORE_MODES.modes]
      mode.value = NO_CORE_MODES.mode
    }
  }

  async function chooseMode(choice: string): Promise<void> {
    mode.value = choice
    modeBusy.value = true
    try {
      await patchConfigs({ mode: choice })
    } catch (error) {
      // The reload below shows what the core has.
      pushToast({ message: `切换代理模式失败: ${describeRequestError(error)}`, type: 'error' })
    }
    try {
      await load()
    } finally {
      modeBusy.value = false
    }
  }

  // Asked at once whatever the service's state (the backend may be a core this window does not
  // run), again whenever the core starts running, and once it has stopped.
  let loaded = false
  useCoreRunning(() => {
    loaded = true
    void load()
  })
  if (!loaded) void load()
  watch(
    () => serviceStatus.value.state,
    (now, before) => {
      if ((now === 'stopped' || now === 'not_installed') && before !== now) void load(true)
    },
  )

  return { mode, modes, modeBusy, load, chooseMode }
}
