// A search for a text in every rule provider's set. The native match runs on the window's
// thread, so the providers are asked one after another, never two at a time, even across
// searches: a newer search waits for the call an ended one still has running, and an ended search
// stops between two providers. The search starts after a pause in typing; an emptied field shows
// every provider again at once.
import { computed, onScopeDispose, ref, shallowRef, watch, type Ref } from 'vue'
import type { RuleProvider } from '../lib/rules'
import { NewestAnswer } from '../lib/newestAnswer'
import { matchRuleSet, runningConfigPath } from './ruleSetCommands'

export const SEARCH_DELAY_MS = 500

// Per provider: matched or not, or -1 when its set could not be read.
export type SearchResults = Record<string, boolean | -1>

export function useProviderSearch(providers: Ref<RuleProvider[]>) {
  const searchText = ref('')
  const searching = ref(false)
  const searchDone = ref(false)
  const searchResults = shallowRef<SearchResults>({})
  const newest = new NewestAnswer()
  let timer: ReturnType<typeof setTimeout> | undefined
  let lastCall: Promise<unknown> = Promise.resolve()

  watch(searchText, (value) => {
    clearTimeout(timer)
    newest.drop()
    if (value.trim() === '') {
      searchResults.value = {}
      searchDone.value = false
      searching.value = false
      return
    }
    timer = setTimeout(() => void search(value.trim()), SEARCH_DELAY_MS)
  })

  async function search(query: string): Promise<void> {
    const current = newest.take()
    searching.value = true
    searchDone.value = false
    const configPath = await runningConfigPath()
    const results: SearchResults = {}
    for (const p of providers.value) {
      await lastCall.catch(() => {})
      if (!current()) return
      try {
        const call = matchRuleSet(p.name, query, configPath)
        lastCall = call
        results[p.name] = (await call) === true
      } catch (error) {
        results[p.name] = -1
        console.error(`[srs-search] ${p.name}:`, error)
      }
    }
    if (!current()) return
    searchResults.value = results
    searchDone.value = true
    searching.value = false
  }

  const showingMatches = computed(() => searchText.value.trim() !== '' && searchDone.value)
  const shownProviders = computed(() =>
    showingMatches.value ? providers.value.filter((p) => searchResults.value[p.name] === true) : providers.value,
  )

  onScopeDispose(() => {
    clearTimeout(timer)
    newest.drop()
  })

  return { searchText, searching, searchResults, showingMatches, shownProviders }
}
