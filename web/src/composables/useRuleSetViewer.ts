// The rule-set viewer: one provider's entries listed by the native side, filtered locally after a
// pause in typing, with a test of the typed text against the set itself after a longer pause. A
// listing or a test that answers after the viewer moved on (closed, another provider, a newer
// text) is dropped.
import { onScopeDispose, ref, shallowRef, watch } from 'vue'
import { NewestAnswer } from '../lib/newestAnswer'
import { errorMessage } from '../lib/requestError'
import { canOpenProvider, filterEntries, type RuleProvider, type RuleSetEntry } from '../lib/rules'
import { listRuleSet, matchRuleSet, runningConfigPath } from './ruleSetCommands'

export const VIEWER_FILTER_MS = 300
export const MATCH_DELAY_MS = 500

export function useRuleSetViewer() {
  const viewer = shallowRef<RuleProvider | null>(null)
  const loading = ref(false)
  const error = ref('')
  const entries = shallowRef<RuleSetEntry[]>([])
  const filter = ref('')
  const shownEntries = shallowRef<RuleSetEntry[]>([])
  const matchResult = ref<boolean | null>(null)
  const matchRunning = ref(false)
  const listing = new NewestAnswer()
  const matching = new NewestAnswer()
  let filterTimer: ReturnType<typeof setTimeout> | undefined
  let matchTimer: ReturnType<typeof setTimeout> | undefined

  function clear(): void {
    clearTimeout(filterTimer)
    clearTimeout(matchTimer)
    entries.value = []
    shownEntries.value = []
    filter.value = ''
    error.value = ''
    matchResult.value = null
    matchRunning.value = false
  }

  async function open(p: RuleProvider): Promise<void> {
    if (!canOpenProvider(p)) return
    const current = listing.take()
    matching.drop()
    viewer.value = p
    clear()
    loading.value = true
    try {
      const list = await listRuleSet(p.name, await runningConfigPath())
      if (!current()) return
      entries.value = Array.isArray(list) ? list : []
      shownEntries.value = filterEntries(entries.value, filter.value)
    } catch (failure) {
      if (!current()) return
      // The command's own text, with its raw lines kept below the sentence.
      error.value = errorMessage('', failure)
    } finally {
      if (current()) loading.value = false
    }
  }

  function close(): void {
    listing.drop()
    matching.drop()
    viewer.value = null
    clear()
    loading.value = false
  }

  watch(filter, (value) => {
    clearTimeout(filterTimer)
    clearTimeout(matchTimer)
    filterTimer = setTimeout(() => (shownEntries.value = filterEntries(entries.value, value)), VIEWER_FILTER_MS)
    const query = value.trim()
    if (query === '' || !viewer.value) {
      matching.drop()
      matchResult.value = null
      matchRunning.value = false
      return
    }
    matchTimer = setTimeout(() => void runMatch(query), MATCH_DELAY_MS)
  })

  async function runMatch(query: string): Promise<void> {
    const provider = viewer.value
    if (!provider) return
    const current = matching.take()
    matchRunning.value = true
    matchResult.value = null
    try {
      const matched = await matchRuleSet(provider.name, query, await runningConfigPath())
      if (current()) matchResult.value = matched === true
    } catch {
      // A failed test shows no badge.
    } finally {
      if (current()) matchRunning.value = false
    }
  }

  onScopeDispose(close)

  return { viewer, loading, error, entries, filter, shownEntries, matchResult, matchRunning, open, close }
}
