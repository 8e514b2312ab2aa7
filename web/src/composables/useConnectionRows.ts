// The connections table's rows as the page shows them: the feed's rows, put at once in a new
// sort's order until the feed's answer brings its own (reorderRows sorts as the feed does), and
// the clock the durations are read against. The durations move with each snapshot; the clock only
// fills in while none comes (paused, a quiet core), so the rows are laid out once a second, not
// twice.
import { computed, onScopeDispose, ref, shallowRef, watch, type Ref } from 'vue'
import { reorderRows, type FeedRows } from '../lib/connectionsFeed'
import type { SortColumn, SortDirection } from '../lib/connectionsView'

export const CLOCK_STEP_MS = 1000
const CLOCK_LOOK_MS = 250

export function useConnectionRows(rows: Ref<FeedRows | null>, sort: Ref<{ column: SortColumn; direction: SortDirection }>) {
  const provisional = shallowRef<FeedRows | null>(null)
  watch(sort, (s) => {
    provisional.value = rows.value && reorderRows(rows.value, s.column, s.direction)
  })

  const now = ref(Date.now())
  let clockAt = now.value
  watch(rows, () => {
    provisional.value = null
    now.value = clockAt = Date.now()
  })
  const clock = setInterval(() => {
    if (Date.now() - clockAt >= CLOCK_STEP_MS) now.value = clockAt = Date.now()
  }, CLOCK_LOOK_MS)
  onScopeDispose(() => clearInterval(clock))

  const shownRows = computed(() => provisional.value ?? rows.value)
  return { shownRows, now }
}
