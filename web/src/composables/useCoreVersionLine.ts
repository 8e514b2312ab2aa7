// The side column's version line: the configured core's version, checked at once and again
// whenever the service state or the core path changes. The path field changes at every
// keystroke, so a path is checked only once typing has paused; and only the newest check may
// set the line, so a slow answer for an earlier path never replaces a later one.
import { ref, watch, type Ref } from 'vue'
import { NewestAnswer } from '../lib/newestAnswer'
import { pauseCommit } from '../lib/pauseCommit'
import { coreFileMissing, describeRequestError } from '../lib/requestError'
import { cleanVersionLine } from '../lib/version'
import { checkCore } from '../stores/coreCheck'
import { useSettings } from '../stores/settings'

export const PATH_PAUSE_MS = 600

export function useCoreVersionLine(serviceState: Ref<string>): Ref<string> {
  const { config } = useSettings()
  const versionLine = ref('正在检测核心...')
  const checks = new NewestAnswer()

  async function detect(): Promise<void> {
    const isNewest = checks.take()
    const path = config.value.singboxPath.trim()
    if (path === '') {
      versionLine.value = '未配置内核路径'
      return
    }
    const result = await checkCore(path)
    let text: string
    if (result.ok) {
      text = cleanVersionLine(result.version)
    } else {
      const message = describeRequestError(result.error)
      text = coreFileMissing(message) ? '❌ 未找到内核文件' : '版本获取失败'
    }
    if (isNewest()) versionLine.value = text
  }

  const typedPath = pauseCommit(PATH_PAUSE_MS, () => void detect())
  watch(
    () => config.value.singboxPath,
    (path) => typedPath.input(path),
  )
  watch(
    serviceState,
    () => {
      typedPath.cancel()
      void detect()
    },
    { immediate: true },
  )
  return versionLine
}
