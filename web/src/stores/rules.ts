// The core's routing rules and the rules page's filter text, both kept when the page is left.
import { computed, ref, shallowRef, watch } from 'vue'
import { getRules } from '../api/coreApi'
import { filterRules, readRules, ruleSearchTexts, type CoreRule } from '../lib/rules'

export type { CoreRule }

export const FILTER_DELAY_MS = 150

const rules = shallowRef<CoreRule[]>([])
const loading = ref(false)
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

async function loadRules(): Promise<void> {
  const mine = ++generation
  loading.value = true
  let next: CoreRule[] = []
  try {
    next = readRules((await getRules()).data)
  } catch {
    next = []
  }
  if (mine !== generation) return
  rules.value = next
  loading.value = false
}

export function useRules() {
  return { rules, filteredRules, loading, filterText, loadRules }
}

export function resetRulesForTest(): void {
  clearTimeout(filterTimer)
  rules.value = []
  loading.value = false
  filterText.value = ''
  appliedFilter.value = ''
  generation = 0
}
