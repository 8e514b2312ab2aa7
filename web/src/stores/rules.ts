// The core's routing rules and the rules page's filter text, both kept when the page is left.
import { computed, ref, shallowRef, watch } from 'vue'
import { getRules } from '../api/coreApi'
import { filterRules, readRules, ruleSearchTexts, type CoreRule } from '../lib/rules'
import { createLoadState, loadFromCore, resetLoadState } from './coreLoad'

export type { CoreRule }

export const FILTER_DELAY_MS = 150

const rules = shallowRef<CoreRule[]>([])
const loading = ref(false)
const rulesLoad = createLoadState()
const filterText = ref('')
// The filter applied to the list follows the typed text after a short pause, so typing into a
// list of tens of thousands of rules never waits for a full pass per keystroke.
const appliedFilter = ref('')
let filterTimer: ReturnType<typeof setTimeout> | undefined
let generation = 0

watch(filterText, (value) => {
  clearTimeout(filterTimer)
  if (value === '') {
    appliedFilter.value = ''
    return
  }
  filterTimer = setTimeout(() => (appliedFilter.value = value), FILTER_DELAY_MS)
})

// Prepared on the first filter after a load, not while the list is first drawn.
const searchTexts = computed(() => ruleSearchTexts(rules.value))
const filteredRules = computed(() =>
  appliedFilter.value === '' ? rules.value : filterRules(rules.value, searchTexts.value, appliedFilter.value),
)

// A load that fails while the core runs is tried again (stores/coreLoad.ts); the list keeps what
// it showed while the store waits and is emptied once the store gives up.
async function loadRules(): Promise<void> {
  const mine = ++generation
  loading.value = true
  const outcome = await loadFromCore(rulesLoad, getRules, () => mine === generation)
  if (outcome === null) return
  rules.value = outcome.ok ? readRules(outcome.value.data) : []
  loading.value = false
}

export function useRules() {
  return {
    rules,
    filteredRules,
    loading,
    loadPhase: rulesLoad.phase,
    loadError: rulesLoad.error,
    loadFailures: rulesLoad.failures,
    filterText,
    loadRules,
  }
}

export function resetRulesForTest(): void {
  clearTimeout(filterTimer)
  rules.value = []
  loading.value = false
  resetLoadState(rulesLoad)
  filterText.value = ''
  appliedFilter.value = ''
  generation = 0
}
