// The core's routing rules and the rules page's filter text, both kept when the page is left.
import { computed, ref, shallowRef, watch } from 'vue'
import { getRulesText } from '../api/coreApi'
import { filterRules, readRules, ruleSearchText, type CoreRule } from '../lib/rules'
import { parseRulesText, SearchTexts } from '../lib/rulesParse'

export type { CoreRule }

export const FILTER_DELAY_MS = 150

const rules = shallowRef<CoreRule[]>([])
// The length of the whole list while its parts are still arriving.
const total = ref(0)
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

// Prepared in idle slices once a list is in, not while it is first drawn; a filter applied
// before they are all prepared finishes them at once.
let searchTexts: SearchTexts | null = null
function searchTextsOf(list: CoreRule[], idle: boolean): SearchTexts {
  if (searchTexts?.rules !== list) {
    searchTexts?.stop()
    searchTexts = new SearchTexts(list, ruleSearchText, idle)
  }
  return searchTexts
}
const filteredRules = computed(() =>
  appliedFilter.value === ''
    ? rules.value
    : filterRules(rules.value, searchTextsOf(rules.value, false).all(), appliedFilter.value),
)

async function loadRules(): Promise<void> {
  const mine = ++generation
  loading.value = true
  try {
    const { data } = await getRulesText()
    if (typeof data === 'string') {
      // The first part shows the first rows; the list grows as the others come.
      await parseRulesText(data, (list, done, whole) => {
        if (mine !== generation) return
        total.value = whole
        rules.value = list
        if (done) searchTextsOf(list, true)
      })
    } else if (mine === generation) {
      rules.value = readRules(data)
      total.value = rules.value.length
    }
  } catch {
    if (mine === generation) {
      rules.value = []
      total.value = 0
    }
  }
  if (mine !== generation) return
  loading.value = false
}

// What the rules tab counts: the whole list, even while its last parts are on their way.
const ruleCount = computed(() => (appliedFilter.value === '' ? Math.max(total.value, rules.value.length) : filteredRules.value.length))

export function useRules() {
  return { rules, filteredRules, ruleCount, loading, filterText, loadRules }
}

export function resetRulesForTest(): void {
  searchTexts?.stop()
  searchTexts = null
  clearTimeout(filterTimer)
  rules.value = []
  total.value = 0
  loading.value = false
  filterText.value = ''
  appliedFilter.value = ''
  generation = 0
}
