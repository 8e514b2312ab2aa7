// The core's routing rules and the rules page's filter text, both kept when the page is left.
import { computed, readonly, ref, shallowRef, watch } from 'vue'
import { requestRules, type OnPart } from '../api/rulesRequest'
import { NewestAnswer } from '../lib/newestAnswer'
import { RuleFilter } from '../lib/ruleFilter'
import { ruleSearchText, type CoreRule } from '../lib/rules'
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
const newest = new NewestAnswer()
const filterText = ref('')
// The filter follows the typed text from the next animation frame: keys typed (or a paste) within
// one frame cost one pass. A pass searches for at most `SLICE_MS` in a frame and goes on in the
// next, so that no frame waits for a whole pass over tens of thousands of rules: the list shows
// the new text's matches once they fill the list's view (or the pass is done), and the count
// follows once the rest are found. A longer text searches only the matches of the one before it,
// and a text typed again (a key taken back) is remembered.
const SLICE_MS = 8
// More than a window's rows in view and those drawn around them.
const FIRST_SCREEN = 200
// The filter of the matches shown (the typed text as of the frame that first showed them).
const appliedFilter = ref('')
// The matches shown, an array that grows while its pass goes on, and how many it holds.
const shown = shallowRef<CoreRule[]>([])
const shownCount = ref(0)
const passes = new RuleFilter()
let filterFrame: number | undefined

// Prepared in idle slices once a list is in (or filtered), not while it is first drawn; a filter
// applied before they are all prepared searches the other rules field by field.
let searchTexts: SearchTexts | null = null
function searchTextsOf(list: CoreRule[]): SearchTexts {
  if (searchTexts?.rules !== list) {
    searchTexts?.stop()
    searchTexts = new SearchTexts(list, ruleSearchText, true, searchTexts ?? undefined)
  }
  return searchTexts
}

function filterStep(): void {
  filterFrame = undefined
  const text = filterText.value
  if (text === '') return
  const list = rules.value
  const texts = searchTextsOf(list)
  const pass = passes.passFor(list, () => texts.prepared, text)
  const left = pass.remaining
  const start = performance.now()
  const done = pass.run(start + SLICE_MS)
  if (done) passes.finish(pass)
  else filterFrame = requestAnimationFrame(filterStep)
  // Shown once its first matches fill the view, and again once done: each change of the count
  // redraws the whole list (its height changes), so not on every slice between, nor first when
  // the rest takes no more than the next slice (one drawing in the next frame then).
  const more = done ? 0 : (pass.remaining * (performance.now() - start)) / Math.max(1, left - pass.remaining)
  if (done || (shown.value !== pass.rules && pass.rules.length >= FIRST_SCREEN && more > SLICE_MS)) {
    shown.value = pass.rules
    shownCount.value = pass.rules.length
    appliedFilter.value = text
  }
}

function filterLater(): void {
  filterFrame ??= requestAnimationFrame(filterStep)
}

watch(filterText, (value) => {
  if (value !== '') return filterLater()
  if (filterFrame !== undefined) cancelAnimationFrame(filterFrame)
  filterFrame = undefined
  appliedFilter.value = ''
})
// A new list is filtered anew; meanwhile the matches of the one before stay.
watch(rules, () => {
  if (filterText.value !== '') filterLater()
})

const filteredRules = computed(() => (appliedFilter.value === '' ? rules.value : shown.value))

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
    if (done) searchTextsOf(list)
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
const ruleCount = computed(() => (appliedFilter.value === '' ? Math.max(total.value, rules.value.length) : shownCount.value))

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
