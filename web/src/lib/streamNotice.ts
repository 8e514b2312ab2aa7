// The words a page shows for its live stream's state (lib/streamState.ts), alike on every page:
// what is wrong, what does not update, and the raw detail behind it. An open stream, and a first
// connection in progress, show nothing.
import { NOT_CORE_TEXT } from './coreAnswer'
import { UNAUTHORIZED_TEXT } from './requestError'
import { STORED_ADDRESS_TEXT } from './settingsForm'
import type { StreamReason, StreamState } from './streamState'

export interface StreamNoticeWords {
  // 'error' when waiting will not help (the user must change something), else 'warning'.
  tone: 'warning' | 'error'
  title: string
  // What does not update meanwhile.
  effect: string
  // The raw detail ("原因: …"), or empty.
  reason: string
}

const TITLES: Record<StreamReason, string> = {
  refused: '无法连接到核心 API，正在重试',
  unauthorized: UNAUTHORIZED_TEXT,
  notCore: NOT_CORE_TEXT,
  noStream: '核心 API 可以访问，但实时数据流无法连接，正在重试',
  dropping: '实时数据连接反复断开，正在重新连接',
  silent: '暂未收到核心的实时数据，正在重新连接',
  address: STORED_ADDRESS_TEXT,
}

const WAITING_HELPS: ReadonlySet<StreamReason> = new Set(['refused', 'noStream', 'dropping', 'silent'])

// `what`: the data the stream brings, as in "流量、内存和连接数暂不更新".
export function streamNotice(state: StreamState, what: string): StreamNoticeWords | null {
  if (state.phase === 'connecting' && state.again) {
    return { tone: 'warning', title: '实时数据连接已断开，正在重新连接', effect: `${what}暂不更新`, reason: '' }
  }
  if (state.phase !== 'failing' || state.reason === null) return null
  const effect = state.reason === 'dropping' ? `${what}时断时续，其间的数据未能收到` : `${what}暂不更新`
  return {
    tone: WAITING_HELPS.has(state.reason) ? 'warning' : 'error',
    title: TITLES[state.reason],
    effect,
    reason: state.detail === '' ? '' : `原因: ${state.detail}`,
  }
}
