// The core service's status, polled every 2 s while any component uses it, with the uptime clock.
import { computed, getCurrentScope, onScopeDispose, ref, watch } from 'vue'
import { service_status } from '../api/bridge'
import type { ServiceStatus } from '../api/types'
import { useSettings } from './settings'

export const POLL_MS = 2000

const serviceStatus = ref<ServiceStatus>({ state: 'unknown' })
const uptime = ref('0:00:00')
let users = 0
let timer: ReturnType<typeof setInterval> | undefined
let resolveReady!: () => void
let ready = new Promise<void>((resolve) => (resolveReady = resolve))
let clock: ReturnType<typeof setInterval> | undefined
let runningSince = 0

// The state last seen, for code that must not count as a user of the poll.
export function currentCoreState(): string {
  return serviceStatus.value.state
}

export function formatUptime(seconds: number): string {
  const h = Math.floor(seconds / 3600)
  const m = Math.floor((seconds % 3600) / 60)
  const s = seconds % 60
  return `${h}:${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}`
}

function tickClock(): void {
  uptime.value = formatUptime(Math.floor((Date.now() - runningSince) / 1000))
}

watch(
  () => serviceStatus.value.state,
  (state, before) => {
    if (state === 'running' && before !== 'running') {
      runningSince = Date.now()
      clearInterval(clock)
      tickClock()
      clock = setInterval(tickClock, 1000)
    } else if (state !== 'running') {
      clearInterval(clock)
      clock = undefined
      uptime.value = '0:00:00'
    }
  },
)

export async function refreshServiceStatus(): Promise<void> {
  try {
    serviceStatus.value = await service_status(useSettings().serviceName.value)
  } catch {
    serviceStatus.value = { state: 'unknown' }
  }
  resolveReady()
}

// The colour of the status dot for each state.
const STATE_DOT: Record<string, string> = {
  running: 'bg-success',
  stopped: 'bg-error',
  starting: 'bg-warning animate-pulse',
  stopping: 'bg-warning animate-pulse',
  not_installed: 'bg-error opacity-50',
}
const stateDot = computed(() => STATE_DOT[serviceStatus.value.state] ?? 'bg-neutral')

const STATUS_TEXT: Record<string, string> = {
  stopped: '服务已安装 核心未运行',
  starting: '启动中',
  stopping: '停止中',
  not_installed: '请先在设置中安装服务',
}

const statusText = computed(() => {
  const state = serviceStatus.value.state
  if (state === 'running') return `已运行 ${uptime.value}`
  return STATUS_TEXT[state] ?? '未知'
})

export function useServiceStatus() {
  if (users === 0) {
    void refreshServiceStatus()
    timer = setInterval(() => void refreshServiceStatus(), POLL_MS)
  }
  users++
  if (getCurrentScope()) {
    onScopeDispose(() => {
      users--
      if (users === 0) {
        clearInterval(timer)
        timer = undefined
      }
    })
  }
  return { serviceStatus, statusText, stateDot, ready, refresh: refreshServiceStatus }
}
