// The one group in which the overview's live figures are applied together (lib/tickGroup.ts):
// the speeds and the memory (traffic.ts) and the connections' count and totals (connections.ts).
import { TickGroup } from '../lib/tickGroup'

export type LiveSource = 'traffic' | 'memory' | 'connections'

export const liveTick = new TickGroup<LiveSource>({
  now: () => performance.now(),
  setTimer: (run, ms) => setTimeout(run, ms),
  clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
})
