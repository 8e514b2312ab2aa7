// The core's routing rules and the rules page's filter text, both kept when the page is left.
import { computed, readonly, ref, shallowRef, watch } from 'vue'
import { requestRules, type OnPart } from '../api/rulesRequest'
import { NewestAnswer } from '../lib/newestAnswer'
import { filterRules, ruleSearchText, type CoreRule } from '../lib/rules'
import { SearchTexts } from '../lib/searchTexts'
import { createLoadState, loadFromCore } from './coreLoad'
import { useSettings } from './settings'

export type { CoreRule }

export const FILTER_DELAY_MS = 150

const rules = shallowRef<CoreRule[]>([])
// The length of the whole list while its parts are still arriving.
const total = ref(0)
const loading = ref(false)
const rulesLoad = createLoadState()
const filterText = ref('')
// The filter applied to the list follows the typed text after a short pause, so typing into a
// list of tens of thousands of rules never waits for a full pass per keystroke.
const appliedFilter = ref('')
let filterTimer: ReturnType<typeof setTimeout> | undefined
const newest = new NewestAnswer()

watch(filterText, (value) => {
  clearTimeout(filterTimer)
  if (value === '') {
    appliedFilter.value = ''
    return
  }
  filterTimer = setTimeout(() => (appliedFilter.value = value), FILTER_DELAY_MS)
})

// Prepared in idle slices once a list is in, not while it is first drawn; a filter applied
// before they are all prepared finishes them at once.
let searchTexts: SearchTexts | null = null
function searchTextsOf(list: CoreRule[], idle: boolean): SearchTexts {
  if (searchTexts?.rules !== list) {
    searchTexts?.stop()
    searchTexts = new SearchTexts(list, ruleSearchText, idle, searchTexts ?? undefined)
  }
  return searchTexts
}
const filteredRules = computed(() =>
  appliedFilter.value === ''
    ? rules.value
    : filterRules(rules.value, searchTextsOf(rules.value, false).all(), appliedFilter.value),
)

// The worker asks the core and reads the answer (api/rulesRequest.ts); a try that fails while the
// core runs is tried again (stores/coreLoad.ts). The list keeps what it showed while the store
// waits and is emptied once the store gives up.
async function loadRules(): Promise<void> {
  const current = newest.take()
  loading.value = true
  const { clashApiUrl, clashApiSecret } = useSettings()
  // The first part shows the first rows and the whole count; the list is drawn again only once
  // the others are all in, not once per part (each drawing of the grown list costs a frame).
  const onPart: OnPart = (list, done, whole) => {
    if (!current()) return
    total.value = whole
    if (done || list[0] !== rules.value[0]) rules.value = list
    if (done) searchTextsOf(list, true)
  }
  const outcome = await loadFromCore(
    rulesLoad,
    () => requestRules({ url: clashApiUrl.value, secret: clashApiSecret.value }, onPart),
    current,
  )
  if (outcome === null) return
  if (outcome.ok) await outcome.value.whole
  else if (current()) rules.value = []
  if (!current()) return
  total.value = rules.value.length
  loading.value = false
}

// What the rules tab counts: the whole list, even while its last parts are on their way.
const ruleCount = computed(() => (appliedFilter.value === '' ? Math.max(total.value, rules.value.length) : filteredRules.value.length))

export function useRules() {
  return {
    rules,
    filteredRules,
    ruleCount,
    loading,
    loadPhase: rulesLoad.phase,
    loadError: rulesLoad.error,
    loadDetail: rulesLoad.detail,
    loadFailures: rulesLoad.failures,
    filterText,
    // The filter the list shows (the typed text after its pause).
    appliedFilter: readonly(appliedFilter),
    loadRules,
  }
}
