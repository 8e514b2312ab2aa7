// The core's routing rules and the rules page's filter text, both kept when the page is left.
import { computed, readonly, ref, shallowRef, watch } from 'vue'
import { requestRules, type OnPart } from '../api/rulesRequest'
import { NewestAnswer } from '../lib/newestAnswer'
import { narrowRules, ruleSearchText, type CoreRule, type RuleMatches } from '../lib/rules'
import { SearchTexts } from '../lib/searchTexts'
import { createLoadState, loadFromCore } from './coreLoad'
import { currentCoreState } from './serviceStatus'
import { useSettings } from './settings'

export type { CoreRule }

const rules = shallowRef<CoreRule[]>([])
// The length of the whole list while its parts are still arriving.
const total = ref(0)
const loading = ref(false)
const rulesLoad = createLoadState()
const filterText = ref('')
// The filter applied to the list follows the typed text in the next animation frame: keys typed
// (or a paste) within one frame cost one pass, and the list shows the last key's matches in the
// frame after it. A pass over tens of thousands of prepared search texts fits in a frame, and a
// longer text searches only the matches of the one before it.
const appliedFilter = ref('')
let filterFrame: number | undefined
const newest = new NewestAnswer()

function applyFilter(): void {
  filterFrame = undefined
  appliedFilter.value = filterText.value
}

watch(filterText, (value) => {
  if (value === '') {
    if (filterFrame !== undefined) cancelAnimationFrame(filterFrame)
    filterFrame = undefined
    appliedFilter.value = ''
    return
  }
  filterFrame ??= requestAnimationFrame(applyFilter)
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
// The last filter's matches and the list they were found in, for the next, longer text.
let lastMatches: { list: CoreRule[]; matches: RuleMatches } | undefined
const filteredRules = computed(() => {
  const list = rules.value
  if (appliedFilter.value === '') {
    lastMatches = undefined
    return list
  }
  const within = lastMatches?.list === list ? lastMatches.matches : undefined
  const matches = narrowRules(list, searchTextsOf(list, false).all(), appliedFilter.value, within)
  lastMatches = { list, matches }
  return matches.rules
})

// A load begun with the click that opens the rules page (the router starts it while the page's
// script is still on its way), which the page's own load on mounting takes over.
let early: { at: number; done: Promise<void> } | null = null
const EARLY_MS = 2000

export function loadRulesEarly(): void {
  if (currentCoreState() !== 'running') return
  early = { at: Date.now(), done: load() }
}

function loadRules(): Promise<void> {
  const begun = early
  early = null
  if (begun && Date.now() - begun.at < EARLY_MS) return begun.done
  return load()
}

// The worker asks the core and reads the answer (api/rulesRequest.ts); a try that fails while the
// core runs is tried again (stores/coreLoad.ts). The list keeps what it showed while the store
// waits and is emptied once the store gives up.
async function load(): Promise<void> {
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
    // The filter the list shows (the typed text as of the last frame).
    appliedFilter: readonly(appliedFilter),
    loadRules,
  }
}
