// Load a page's data when the core is running at mount or starts running later. The rule is the
// one in coreReaction.ts: the first known state is the state at mount ("kept": keep what the last
// session stored), a later start or a restart loads fresh, and a failed status poll in between
// ("unknown" for a moment, then "running" under the same pid) loads nothing.
import { watch } from 'vue'
import { coreStateFollower } from '../lib/coreReaction'
import { useServiceStatus } from '../stores/serviceStatus'

export function useCoreRunning(load: (fresh: boolean) => void): void {
  const { serviceStatus } = useServiceStatus()
  const follow = coreStateFollower()
  watch(
    () => serviceStatus.value,
    (status) => {
      const { load: what } = follow(status)
      if (what !== 'none') load(what === 'fresh')
    },
    { immediate: true },
  )
}
